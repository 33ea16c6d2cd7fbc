#pragma once

// The provisioning tool's run: parses the command line, proves the device's identity and runs the
// chosen job on the security chip, the keymasters and the modem. The program, its tests and the
// simulated device run this very function; the peers are whatever the platform reaches (the chip
// daemon, the keymaster services, the modem service, the keymaster provisioning library), and
// the options below point the device paths and built-in values elsewhere.

#include <chrono>
#include <iostream>
#include <ostream>
#include <string>

#include "tools/provision/constants.h"

namespace orbeck_provision {

struct RunOptions {
  // The chip firmware image and how long to wait for the firmware update service to stop.
  std::string firmware_image_path = "/vendor/firmware/orbeck/ec.bin";
  std::chrono::milliseconds init_wait{30000};
  // Replaces the built-in constants for the run; null keeps them.
  const BuiltInConstants* constants = nullptr;
};

// Writes the usage text to standard error.
void Usage();

// Runs the tool over `argv` (argv[0] is the program name) and returns the exit status. Runs on the
// calling thread; not reentrant (getopt's state and the tool's streams are process-wide).
int Run(int argc, char* argv[], const RunOptions& options = RunOptions(),
        std::ostream& out = std::cout, std::ostream& err = std::cerr);

}  // namespace orbeck_provision
