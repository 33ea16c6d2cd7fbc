#pragma once

// A temporary directory laid out with the device files the co-processor client opens: the driver
// node, the two firmware subsystem nodes, their sysfs directories with the firmware selection
// files, and the firmware configuration listing the simulation's firmware. Removed with the
// object.
//
//   <root>/dev/pelorin
//   <root>/dev/subsys_pelorin, <root>/dev/subsys_pelorin_b
//   <root>/sys/devices/platform/soc/soc:qcom,pelorin_fws/{power/, subsys2/firmware_name, uevent}
//   <root>/sys/devices/platform/soc/soc:qcom,pelorin_fws_b/{subsys3/firmware_name, uevent}
//   <root>/vendor/firmware/pelorin_config.yaml

#include "coprocessor/firmware_loader.h"
#include "sim/coprocessor/simulated_coprocessor.h"

#include <memory>
#include <string>
#include <vector>

namespace host {

class CoprocessorDeviceTree {
 public:
  // Null when the directory cannot be made. Each image's embedding version must be a single
  // digit, as the configuration format allows.
  static std::unique_ptr<CoprocessorDeviceTree> Create(
      const std::vector<FirmwareImage>& firmware = DefaultFirmwareImages());
  ~CoprocessorDeviceTree();
  CoprocessorDeviceTree(const CoprocessorDeviceTree&) = delete;
  CoprocessorDeviceTree& operator=(const CoprocessorDeviceTree&) = delete;

  const std::string& root() const { return root_; }
  std::string DriverPath() const;
  std::string ConfigPath() const;
  std::string PrimarySysfsDirectory() const;
  std::string SecondarySysfsDirectory() const;
  std::string PrimarySelectionPath() const;
  std::string SecondarySelectionPath() const;
  std::string PrimaryNodePath() const;
  std::string SecondaryNodePath() const;
  const std::vector<FirmwareImage>& firmware() const { return firmware_; }

  // Simulation options pointing at this tree.
  SimulatedCoprocessorOptions Options() const;
  // The client's firmware-loader paths pointing at this tree.
  nimbra::pelorin::FirmwareLoaderOptions LoaderOptions() const;

 private:
  CoprocessorDeviceTree(std::string root, std::vector<FirmwareImage> firmware);
  bool Populate() const;

  const std::string root_;
  const std::vector<FirmwareImage> firmware_;
};

}  // namespace host
