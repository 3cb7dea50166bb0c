// Prints the package kind recorded in this program file, or "none".
#include <cstdio>

#include "webview/app.h"

int main() {
  auto kind = webview::package_kind();
  std::printf("%s\n", kind ? kind->c_str() : "none");
  return 0;
}
