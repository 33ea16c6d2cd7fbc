#pragma once

// The face unlock of a phone, played on the simulated device by the framework's side: set the
// callback and the active user, generate a challenge, enroll one synthetic person in front of
// the camera rig, unlock with that person (the token is checked by the gatekeeper's key), try
// another person until the lockout, reset the lockout, remove the face and enumerate, and dump
// the debug data. Every callback is printed as one line with its time since the call that
// caused it, then a summary.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "device/simulated_device.h"

namespace host {
namespace device {

struct UnlockScenarioOptions {
  bool enroll = true;
  bool unlock = true;
  bool impostor = true;  // another person until the lockout
  bool reset = true;     // reset the lockout (with the impostor part)
  bool remove = true;    // remove and enumerate
  bool dump = true;      // debug dump at the end
  uint32_t person = 7;
  uint32_t impostor_person = 8;
};

// Parses the scenario's own options (see UnlockScenarioUsage); false with the reason in `*error`.
bool ParseUnlockScenarioOptions(const std::vector<std::string>& args,
                                UnlockScenarioOptions* options, std::string* error);
const char* UnlockScenarioUsage();

// 0 when every part that ran ended as a phone's face unlock should; 1 otherwise.
int RunUnlockScenario(SimulatedDevice* device, const UnlockScenarioOptions& options,
                      std::ostream& out, std::ostream& err);

}  // namespace device
}  // namespace host
