// The name under which this computer is shown on paired tablets.
#pragma once

#include <filesystem>
#include <string>

namespace shell {

// Where the name is looked for, in this order; tests point both elsewhere.
struct ComputerNameSources {
  std::filesystem::path hostname_file = "/etc/hostname";
  std::string hostname_program = "hostname";  // run without arguments and without a shell
};

// The hostname file trimmed of white space, else the program's output
// (exit status 0 only), else "This computer"; then without control characters
// and cut to 60 characters. It may be empty. Blocks (reads a file, may run a
// program); any thread, but never one of the async runtime's workers.
std::string computer_name(const ComputerNameSources& sources = {});

}  // namespace shell
