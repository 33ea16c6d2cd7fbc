#pragma once

// The simulated device runner's command line:
//   face_device [--properties <file>] [--data <directory>] [<verb> [<arguments>...]]
// boots the simulated device and runs one of the device's programs on it, given by its verb;
// without a verb it runs "unlock" without arguments.

#include <ostream>
#include <string>
#include <vector>

namespace host {
namespace device {

// Returns the exit code: the program's own, 1 when the device cannot come up, 2 for a usage
// error of the runner.
int FaceDeviceMain(int argc, char* argv[], std::ostream& out, std::ostream& err);

// The same with the arguments after the program name as strings.
int FaceDeviceMain(std::vector<std::string> args, std::ostream& out, std::ostream& err);

}  // namespace device
}  // namespace host
