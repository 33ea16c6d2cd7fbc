#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "global_users_state.pb.h"

namespace android {
namespace biometrics {
namespace face {

using ::varnel::GlobalUsersState;
using ::varnel::UserEntry;

// Whether `profile_id` names one of the co-processor's profiles, which run from 1 to 6.
inline constexpr bool IsCoprocessorProfileId(int profile_id) {
  return profile_id >= 1 && profile_id <= 6;
}

// Directory of the device-wide store file.
inline constexpr char kGlobalUserStoreDir[] = "/data/vendor/face";

// Device-wide list of enrolled users ("users.pb"), used to find co-processor profiles that were
// left behind when a user's face directory or enrollment files disappeared.
class GlobalUserStore {
 public:
  explicit GlobalUserStore(const std::string& store_dir = kGlobalUserStoreDir);
  virtual ~GlobalUserStore();

  GlobalUserStore(const GlobalUserStore&) = delete;
  GlobalUserStore& operator=(const GlobalUserStore&) = delete;

  // Appends an entry for the user and commits; an existing entry of the same user is kept.
  virtual bool AddUser(int user_id, int8_t profile_id, const std::string& metadata_path);
  // Drops the first entry of the user and commits.
  virtual bool RemoveUser(int user_id);
  // Frees, through `cleanup`, the profile of every listed user whose state is gone. A profile is
  // offered only after a commit has dropped its entry; an entry whose profile `cleanup` refused
  // is listed again. Entries of a profile that a later entry lists are stale and dropped without
  // freeing anything. True when the store lists fewer entries for good.
  virtual bool CleanupLeakedUsers(std::function<bool(int8_t)> cleanup);
  // Takes back what AddUser(user_id, profile_id, metadata_path) added: drops the last entry
  // that matches all three and commits. An older entry of the same user stays.
  virtual bool RemoveAddedUser(int user_id, int8_t profile_id, const std::string& metadata_path);

  // The profile the store lists for the user and directory, when its entries name one valid
  // profile; what a damaged "profile_id" file is read back from.
  std::optional<int8_t> ListedProfileId(int user_id, const std::string& metadata_path);

  // True when the store rules out that the user, with this directory, holds `profile_id`: the
  // last entry listing the profile is another user's (or another directory's), or the user is
  // listed without it. False without a loaded state or when the store lists neither.
  bool Disowns(int user_id, const std::string& metadata_path, int8_t profile_id);

 private:
  bool LoadPersistantUserState();
  bool CommitNewUserState(GlobalUsersState new_state);
  // Commits the state without the entry at `index` (the caller holds mutex_); -1: not found.
  bool RemoveEntryAt(int index, int user_id);
  bool UserSpecificStateExists(int user_id, const std::string& metadata_path);
  void PrintDebugString();

  const std::string store_dir_;
  const std::string store_path_;
  std::recursive_mutex mutex_;
  std::optional<GlobalUsersState> state_;
};

}  // namespace face
}  // namespace biometrics
}  // namespace android
