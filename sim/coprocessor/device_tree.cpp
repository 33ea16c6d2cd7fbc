#include "sim/coprocessor/device_tree.h"

#include <android-base/file.h>
#include <android-base/logging.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <system_error>

namespace host {

namespace {
constexpr char kPrimarySysfs[] = "/sys/devices/platform/soc/soc:qcom,pelorin_fws";
constexpr char kSecondarySysfs[] = "/sys/devices/platform/soc/soc:qcom,pelorin_fws_b";
}  // namespace

std::unique_ptr<CoprocessorDeviceTree> CoprocessorDeviceTree::Create(
    const std::vector<FirmwareImage>& firmware) {
  for (const FirmwareImage& image : firmware) {
    CHECK(image.embedding_version >= 0 && image.embedding_version <= 9)
        << "embedding version " << image.embedding_version << " of " << image.name;
  }
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/pelorin_dev.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return nullptr;
  std::unique_ptr<CoprocessorDeviceTree> tree(new CoprocessorDeviceTree(pattern, firmware));
  if (!tree->Populate()) return nullptr;  // the destructor removes what was made
  return tree;
}

CoprocessorDeviceTree::CoprocessorDeviceTree(std::string root, std::vector<FirmwareImage> firmware)
    : root_(std::move(root)), firmware_(std::move(firmware)) {}

CoprocessorDeviceTree::~CoprocessorDeviceTree() {
  std::error_code error;
  std::filesystem::remove_all(root_, error);
}

std::string CoprocessorDeviceTree::DriverPath() const { return root_ + "/dev/pelorin"; }
std::string CoprocessorDeviceTree::ConfigPath() const { return root_ + "/vendor/firmware/pelorin_config.yaml"; }
std::string CoprocessorDeviceTree::PrimarySysfsDirectory() const { return root_ + kPrimarySysfs; }
std::string CoprocessorDeviceTree::SecondarySysfsDirectory() const { return root_ + kSecondarySysfs; }
std::string CoprocessorDeviceTree::PrimarySelectionPath() const {
  return PrimarySysfsDirectory() + "/subsys2/firmware_name";
}
std::string CoprocessorDeviceTree::SecondarySelectionPath() const {
  return SecondarySysfsDirectory() + "/subsys3/firmware_name";
}
std::string CoprocessorDeviceTree::PrimaryNodePath() const { return root_ + "/dev/subsys_pelorin"; }
std::string CoprocessorDeviceTree::SecondaryNodePath() const { return root_ + "/dev/subsys_pelorin_b"; }

bool CoprocessorDeviceTree::Populate() const {
  std::error_code error;
  for (const std::string& dir :
       {root_ + "/dev", root_ + "/vendor/firmware", PrimarySysfsDirectory() + "/power",
        PrimarySysfsDirectory() + "/subsys2", SecondarySysfsDirectory() + "/subsys3"}) {
    if (!std::filesystem::create_directories(dir, error) && error) return false;
  }
  std::ostringstream config;
  config << "# Face firmware images by embedding version\n"
         << "embedding_versions:\n";
  for (const FirmwareImage& image : firmware_) {
    config << "  " << image.embedding_version << ": [" << image.name << ", 0x" << std::hex
           << image.version << std::dec << "]\n";
  }
  const std::pair<std::string, std::string> files[] = {
      {DriverPath(), ""},
      {PrimaryNodePath(), ""},
      {SecondaryNodePath(), ""},
      {PrimarySelectionPath(), ""},
      {SecondarySelectionPath(), ""},
      {PrimarySysfsDirectory() + "/uevent", "DRIVER=pelorin_fw\n"},
      {SecondarySysfsDirectory() + "/uevent", "DRIVER=pelorin_fw\n"},
      {ConfigPath(), config.str()},
  };
  for (const auto& [path, content] : files) {
    if (!android::base::WriteStringToFile(content, path)) return false;
  }
  return true;
}

SimulatedCoprocessorOptions CoprocessorDeviceTree::Options() const {
  SimulatedCoprocessorOptions options;
  options.driver_path = DriverPath();
  options.primary_node_path = PrimaryNodePath();
  options.secondary_node_path = SecondaryNodePath();
  options.primary_selection_path = PrimarySelectionPath();
  options.secondary_selection_path = SecondarySelectionPath();
  options.firmware = firmware_;
  return options;
}

nimbra::pelorin::FirmwareLoaderOptions CoprocessorDeviceTree::LoaderOptions() const {
  nimbra::pelorin::FirmwareLoaderOptions options;
  options.config_path = ConfigPath();
  options.primary_subsystem_directory = PrimarySysfsDirectory();
  options.secondary_subsystem_directory = SecondarySysfsDirectory();
  options.primary_node_path = PrimaryNodePath();
  options.secondary_node_path = SecondaryNodePath();
  return options;
}

}  // namespace host
