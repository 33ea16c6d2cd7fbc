#pragma once

// Runs a program's main-like entry point with `args` as argv[1...] behind the program's own name,
// as the device runner starts the device's tools.

#include <string>
#include <vector>

namespace host {
namespace device {

template <typename Main>
int RunWithArgv(const char* program, std::vector<std::string> args, Main main) {
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return main(static_cast<int>(args.size()), argv.data());
}

}  // namespace device
}  // namespace host
