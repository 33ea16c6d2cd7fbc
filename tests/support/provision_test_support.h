#pragma once

// Runs the provisioning tool on a simulated provisioning device and keeps what it wrote.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "device/provision_device.h"

namespace orbeck_provision {
namespace testing {

struct ToolResult {
  int status = -1;
  std::string out;
  std::string err;
};

// One run of the tool on the device: its exit status and what it printed.
inline ToolResult RunProvisioning(host::device::ProvisionDevice* device,
                                  const std::vector<std::string>& args) {
  std::ostringstream out;
  std::ostringstream err;
  ToolResult result;
  result.status = device->Run(args, out, err);
  result.out = out.str();
  result.err = err.str();
  return result;
}

// The arguments of a provisioning as a "tamrisk" device, then `extra`.
inline std::vector<std::string> TamriskArguments(const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {"--type", "tamrisk"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

class ProvisionTest : public ::testing::Test {
 protected:
  explicit ProvisionTest(const host::device::ProvisionDeviceOptions& options =
                             host::device::ProvisionDeviceOptions())
      : device_(options) {}

  ToolResult RunTool(const std::vector<std::string>& args) {
    return RunProvisioning(&device_, args);
  }

  ToolResult Provision(std::vector<std::string> extra = {}) {
    return RunTool(TamriskArguments(extra));
  }

  host::device::ProvisionDevice device_;
};

// How often `needle` occurs in `text`.
inline int Occurrences(const std::string& text, const std::string& needle) {
  int count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

}  // namespace testing
}  // namespace orbeck_provision
