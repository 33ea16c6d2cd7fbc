#pragma once

// Chooses and boots the face firmware of the co-processor. Embeddings are only comparable with
// embeddings made by the same model, so the firmware that runs must match the embedding version a
// user enrolled with. Writing a firmware name into a subsystem's selection file selects the
// image; an open descriptor of the subsystem's node keeps it running, closing it stops it.
//
// No lock of its own: the authenticator uses it under its state mutex, and after Initialize the
// embedding-version map is only read.

#include <android-base/unique_fd.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace nimbra {
namespace pelorin {

struct FirmwareVersion {
  std::string name;      // written into the selection file
  uint32_t version = 0;  // reported by the firmware in every workload answer

  bool operator==(const FirmwareVersion& other) const {
    return name == other.name && version == other.version;
  }
  bool operator!=(const FirmwareVersion& other) const { return !(*this == other); }
};

// Where the loader finds its files; the defaults are the device's.
struct FirmwareLoaderOptions {
  std::string config_path = "/vendor/firmware/pelorin_config.yaml";
  std::string primary_subsystem_directory = "/sys/devices/platform/soc/soc:qcom,pelorin_fws";
  std::string secondary_subsystem_directory = "/sys/devices/platform/soc/soc:qcom,pelorin_fws_b";
  std::string primary_node_path = "/dev/subsys_pelorin";
  std::string secondary_node_path = "/dev/subsys_pelorin_b";
};

// Reads the entries "<digit>...[<name>, <version>]" of the firmware configuration, one per line;
// every other line is ignored. Entries whose version does not parse are logged and skipped; a
// later entry for the same embedding version replaces the earlier one.
std::map<int, FirmwareVersion> ParseConfigToEmbeddingVersionMap(const std::string& config);

class FirmwareLoader {
 public:
  // An initialised loader, or null when the configuration has no usable entry or a selection
  // file is missing.
  static std::unique_ptr<FirmwareLoader> CreateFirmwareLoader(
      FirmwareLoaderOptions options = FirmwareLoaderOptions());

  // An empty loader: nothing loaded, no map until Initialize.
  explicit FirmwareLoader(FirmwareLoaderOptions options = FirmwareLoaderOptions());
  // Closes both node descriptors, which stops whatever firmware runs.
  virtual ~FirmwareLoader();
  FirmwareLoader(const FirmwareLoader&) = delete;
  FirmwareLoader& operator=(const FirmwareLoader&) = delete;

  // Reads the configuration and finds both selection files; true when already done.
  bool Initialize();

  bool LoadPrimary(int embedding_version);
  // Needs the primary firmware to run.
  bool LoadSecondary(int embedding_version);
  bool LoadFirmware(int embedding_version, bool primary);
  // Unloads the secondary firmware too when it still runs.
  bool UnloadPrimary();
  bool UnloadSecondary();

  // The largest embedding version of the configuration; -1 before Initialize.
  int GetMaxEmbeddingVersion() const;
  // The firmware selected last and not unloaded since; empty when there is none.
  std::optional<FirmwareVersion> GetCurrentlyLoadedFirmwareVersion() const;
  bool EmbeddingVersionIsValid(int embedding_version) const;

  // "<directory>/<first entry named subsys<digits>>/firmware_name", or "" when none is found.
  static std::string GetFirmwareSelectionPath(const std::string& directory);

 private:
  android::base::unique_fd primary_fd_;
  android::base::unique_fd secondary_fd_;
  // One record per selection made; the top is the firmware that runs now.
  std::deque<FirmwareVersion> loaded_firmware_;
  std::map<int, FirmwareVersion> embedding_version_map_;
  std::string primary_selection_path_;
  std::string secondary_selection_path_;
  const FirmwareLoaderOptions options_;
};

}  // namespace pelorin
}  // namespace nimbra
