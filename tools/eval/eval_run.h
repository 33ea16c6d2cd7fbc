#pragma once

// The evaluation tool's run: parses the command line, brings the co-processor up, runs one
// enrollment step or authentication per numbered image set of the input directory and writes each
// attempt's debug entry to the output directory. The program, its tests and the simulated device
// all run this very function; only the authenticator factory and the streams differ.

#include <functional>
#include <iostream>
#include <memory>
#include <ostream>

#include "coprocessor/nimbra_authenticator.h"

namespace nimbra {
namespace pelorin {
namespace test {

using AuthenticatorFactory = std::function<std::unique_ptr<NimbraAuthenticator>()>;

// Prints the usage text.
void Usage(std::ostream& out);

// Runs the tool over `argv` (argv[0] is the program name) and returns its exit code. The tool's
// messages go to `out` and `err`, those of the file functions included. Runs on the calling
// thread; not reentrant (getopt's state is process-wide).
int Run(int argc, char* argv[], const AuthenticatorFactory& factory = CreateAuthenticator,
        std::ostream& out = std::cout, std::ostream& err = std::cerr);

}  // namespace test
}  // namespace pelorin
}  // namespace nimbra
