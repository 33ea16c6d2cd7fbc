#define LOG_TAG "npl"

#include "coprocessor/firmware_loader.h"

#include "coprocessor/utils.h"

#include <android-base/file.h>
#include <android-base/logging.h>
#include <android-base/parseint.h>
#include <android-base/strings.h>

#include <re2/re2.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <utility>

namespace nimbra {
namespace pelorin {

namespace {

// One entry of the configuration as the pattern "(\d).*\[(.*),(.*)\]" finds it, offsets into the
// text.
struct EntryMatch {
  size_t digit = 0;
  size_t name_begin = 0, name_end = 0;
  size_t version_begin = 0, version_end = 0;
  size_t end = 0;  // one past the closing bracket
};

bool IsLineEnd(char c) { return c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// RE2 runs in linear time; the standard library's backtracking matcher recursed once per
// character and overflowed the stack on a long line.
const RE2& EntryPattern() {
  // Latin-1: every byte is one character, whether or not the file is UTF-8.
  static const RE2* const pattern = new RE2(R"((\d).*\[(.*),(.*)\])", RE2::Latin1);
  return *pattern;
}

// Searches the text from `from` for the next entry. No part of the pattern matches a line end,
// and '.' stops at '\n' and '\r' as in the ECMAScript grammar, so each line is searched on its
// own (RE2's '.' would take '\r').
bool FindNextEntry(std::string_view text, size_t from, EntryMatch* match) {
  const RE2& pattern = EntryPattern();
  size_t line_begin = from;
  while (line_begin < text.size()) {
    size_t line_end = line_begin;
    while (line_end < text.size() && !IsLineEnd(text[line_end])) ++line_end;
    const re2::StringPiece line(text.data() + line_begin, line_end - line_begin);
    re2::StringPiece groups[4];
    if (pattern.Match(line, 0, line.size(), RE2::UNANCHORED, groups, 4)) {
      const auto offset = [&](const char* p) { return static_cast<size_t>(p - text.data()); };
      match->digit = offset(groups[1].data());
      match->name_begin = offset(groups[2].data());
      match->name_end = match->name_begin + groups[2].size();
      match->version_begin = offset(groups[3].data());
      match->version_end = match->version_begin + groups[3].size();
      match->end = offset(groups[0].data()) + groups[0].size();
      return true;
    }
    line_begin = line_end + 1;
  }
  return false;
}

// Decimal, or hexadecimal after "0x"/"0X"; the whole text must be the number. No sign of
// either kind: strtoull would take "+5" as 5 and "-5" as a huge value.
bool ParseFirmwareVersionNumber(const std::string& text, uint32_t* version) {
  const char* const text_end = text.data() + text.size();
  const char* s = text.data();
  while (s < text_end && isspace(static_cast<unsigned char>(*s))) ++s;
  if (s == text_end || *s == '-' || *s == '+') return false;
  const bool hex = text_end - s >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = strtoull(s, &end, hex ? 16 : 10);
  if (errno != 0 || end == s || end != text_end) return false;
  if (value > std::numeric_limits<uint32_t>::max()) return false;
  *version = static_cast<uint32_t>(value);
  return true;
}

bool IsSubsystemEntry(const char* name) {
  static constexpr char kPrefix[] = "subsys";
  const size_t prefix_length = sizeof(kPrefix) - 1;
  if (std::string_view(name).substr(0, prefix_length) != kPrefix) return false;
  const char* digits = name + prefix_length;
  if (*digits == '\0') return false;
  for (; *digits != '\0'; ++digits) {
    if (!IsDigit(*digits)) return false;
  }
  return true;
}

}  // namespace

std::map<int, FirmwareVersion> ParseConfigToEmbeddingVersionMap(const std::string& config) {
  std::map<int, FirmwareVersion> map;
  EntryMatch match;
  size_t from = 0;
  while (FindNextEntry(config, from, &match)) {
    from = match.end;
    const std::string key_text(1, config[match.digit]);
    int key = 0;
    if (!android::base::ParseInt(key_text, &key)) {
      LOG(ERROR) << "Failed to parse embedding version to int: " << key_text;
      continue;
    }
    const std::string name =
        android::base::Trim(config.substr(match.name_begin, match.name_end - match.name_begin));
    const std::string version_text = android::base::Trim(
        config.substr(match.version_begin, match.version_end - match.version_begin));
    uint32_t version = 0;
    if (!ParseFirmwareVersionNumber(version_text, &version)) {
      LOG(ERROR) << "Failed to parse firmware version number to int: " << version_text;
      continue;
    }
    LOG(INFO) << "Embedding version to firmware name and version mapping [" << key << ": ("
              << name << ", 0x" << std::hex << version << std::dec << ")]";
    map[key] = FirmwareVersion{name, version};
  }
  return map;
}

std::unique_ptr<FirmwareLoader> FirmwareLoader::CreateFirmwareLoader(FirmwareLoaderOptions options) {
  auto loader = std::make_unique<FirmwareLoader>(std::move(options));
  if (!loader->Initialize()) return nullptr;
  return loader;
}

FirmwareLoader::FirmwareLoader(FirmwareLoaderOptions options) : options_(std::move(options)) {}

FirmwareLoader::~FirmwareLoader() = default;

bool FirmwareLoader::Initialize() {
  if (!embedding_version_map_.empty() && !primary_selection_path_.empty() &&
      !secondary_selection_path_.empty()) {
    LOG(VERBOSE) << "Skipping FirmwareLoader::Initialize - already initialized";
    return true;
  }

  std::string config;
  if (!android::base::ReadFileToString(options_.config_path, &config, false)) {
    PLOG(ERROR) << "Failed to read pelorin firmware config file!";
    return false;
  }

  // Kept aside until everything is found, so that a failed attempt leaves the loader as empty as
  // it was and a later attempt does not take half a configuration for a finished one.
  std::map<int, FirmwareVersion> map = ParseConfigToEmbeddingVersionMap(config);
  if (map.empty()) {
    LOG(ERROR) << "Failed to populate the embedding version to firmware name map.";
    return false;
  }

  std::string primary = GetFirmwareSelectionPath(options_.primary_subsystem_directory);
  std::string secondary = GetFirmwareSelectionPath(options_.secondary_subsystem_directory);
  if (primary.empty() || secondary.empty() || access(primary.c_str(), F_OK) != 0 ||
      access(secondary.c_str(), F_OK) != 0) {
    LOG(ERROR) << "Unable to find firmware loading subsystems!";
    return false;
  }

  embedding_version_map_ = std::move(map);
  primary_selection_path_ = std::move(primary);
  secondary_selection_path_ = std::move(secondary);
  return true;
}

bool FirmwareLoader::LoadPrimary(int embedding_version) {
  return LoadFirmware(embedding_version, true);
}

bool FirmwareLoader::LoadSecondary(int embedding_version) {
  if (!primary_fd_.ok()) {
    LOG(ERROR) << "Invalid attempt to load secondary firmware before loading primary!";
    return false;
  }
  return LoadFirmware(embedding_version, false);
}

bool FirmwareLoader::LoadFirmware(int embedding_version, bool primary) {
  const auto entry = embedding_version_map_.find(embedding_version);
  if (entry == embedding_version_map_.end()) {
    LOG(ERROR) << "No firmware found for embedding version: " << embedding_version;
    return false;
  }
  android::base::unique_fd& node_fd = primary ? primary_fd_ : secondary_fd_;
  if (node_fd.ok()) {
    LOG(ERROR) << "Attempt to load firmware when it is already loaded!";
    return false;
  }

  const std::string& selection_path = primary ? primary_selection_path_ : secondary_selection_path_;
  const FirmwareVersion& firmware = entry->second;
  LOG(DEBUG) << "Choosing pelorin firmware to load. Name: " << firmware.name
             << ", Version: " << firmware.version << ", Firmware selection path: " << selection_path;

  if (!android::base::WriteStringToFile(firmware.name, selection_path, false)) {
    PLOG(ERROR) << "Failed to select pelorin firmware version! Write failed to path: "
                << selection_path;
    return false;
  }
  // Whatever the stack still holds at or above this subsystem's place is the record of an earlier
  // selection whose node never opened (an open node is only closed by an unload, which drops its
  // record); the new selection takes its place.
  const size_t below = primary ? 0 : 1;
  while (loaded_firmware_.size() > below) loaded_firmware_.pop_back();
  // Recorded before the node opens: when the open fails, the next version check compares against
  // the firmware that was selected rather than against an older record.
  loaded_firmware_.push_back(firmware);

  const std::string& node_path = primary ? options_.primary_node_path : options_.secondary_node_path;
  return utils::OpenFile(node_path, O_RDONLY | O_CLOEXEC, &node_fd);
}

// The stack holds at most two records: the primary's at the bottom and, above it, the
// secondary's. A record stays when its node failed to open (see LoadFirmware), so the records, not
// the descriptors, say what an unload has to drop.
bool FirmwareLoader::UnloadPrimary() {
  if (secondary_fd_.ok()) {
    LOG(WARNING) << "Invalid attempt to unload primary firmware before unloading secondary!";
    utils::CloseFile(&secondary_fd_);
  }
  if (loaded_firmware_.size() > 1) loaded_firmware_.pop_back();
  if (!loaded_firmware_.empty()) loaded_firmware_.pop_back();
  return utils::CloseFile(&primary_fd_);
}

bool FirmwareLoader::UnloadSecondary() {
  // Only the secondary's own record goes: without one the top is the primary's, and dropping it
  // would fail the version check of every later workload on the primary firmware.
  if (loaded_firmware_.size() > 1) loaded_firmware_.pop_back();
  return utils::CloseFile(&secondary_fd_);
}

int FirmwareLoader::GetMaxEmbeddingVersion() const {
  if (embedding_version_map_.empty()) {
    LOG(ERROR) << "FirmwareLoader::GetMaxEmbeddingVersion called before "
               << "FirmwareLoader::Initialize() completed.";
    return -1;
  }
  return embedding_version_map_.rbegin()->first;
}

std::optional<FirmwareVersion> FirmwareLoader::GetCurrentlyLoadedFirmwareVersion() const {
  if (loaded_firmware_.empty()) return std::nullopt;
  return loaded_firmware_.back();
}

bool FirmwareLoader::EmbeddingVersionIsValid(int embedding_version) const {
  return embedding_version_map_.count(embedding_version) != 0;
}

std::string FirmwareLoader::GetFirmwareSelectionPath(const std::string& directory) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(directory.c_str()), closedir);
  if (dir == nullptr) {
    LOG(ERROR) << "Unable to open directory: " << directory;
    LOG(ERROR) << "Unable to find firmware selection path at " << directory;
    return "";
  }
  while (const dirent* entry = readdir(dir.get())) {
    if (!IsSubsystemEntry(entry->d_name)) continue;
    std::string path = directory + "/" + entry->d_name + "/firmware_name";
    LOG(DEBUG) << "FirmwareLoader found fimware selection path: " << path;
    return path;
  }
  LOG(ERROR) << "Unable to find firmware selection path at " << directory;
  return "";
}

}  // namespace pelorin
}  // namespace nimbra
