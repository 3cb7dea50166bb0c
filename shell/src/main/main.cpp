// The desktop shell lumareth.
#include "main/shell_main.h"

int main() { return shell::shell_main(); }
