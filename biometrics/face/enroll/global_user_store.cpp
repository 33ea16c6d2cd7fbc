#define LOG_TAG "BiometricsFace@1.0"

#include "biometrics/face/enroll/global_user_store.h"

#include <android-base/logging.h>
#include <android-base/unique_fd.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <sstream>
#include <utility>
#include <vector>

#include "biometrics/face/enroll/manager.h"
#include "biometrics/face/enroll/user_files.h"
#include "biometrics/face/util/system_props.h"

namespace android {
namespace biometrics {
namespace face {

namespace {

using android::base::unique_fd;

constexpr char kStoreFileName[] = "users.pb";
constexpr char kTemporarySuffix[] = ".tmp";

void UpdateGlobalUsersState(GlobalUsersState* state, int user_id, int8_t profile_id,
                            const std::string& metadata_path) {
  UserEntry* entry = state->add_users();
  entry->set_user_id(user_id);
  entry->add_profile_ids(profile_id);
  entry->set_metadata_path(metadata_path);
}

// Only entries as this store writes them are acted upon. A damaged file may hold anything, and
// offering a made-up profile for clean-up could delete another user's enrollment.
bool IsWellFormed(const UserEntry& entry) {
  return entry.user_id() >= 0 && entry.profile_ids_size() > 0 &&
         IsCoprocessorProfileId(entry.profile_ids(0)) &&
         !entry.metadata_path().empty() &&
         entry.metadata_path().find('\0') == std::string::npos;
}

bool SyncDirectory(const std::string& dir) {
  unique_fd fd(TEMP_FAILURE_RETRY(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  return fd.ok() && fsync(fd.get()) == 0;
}

// True when a failed stat means the path really is not there, as opposed to not being able to
// tell (I/O error, descriptor exhaustion, a symbolic link loop and the like).
bool IsAbsenceError(int error) { return error == ENOENT || error == ENOTDIR; }

}  // namespace

GlobalUserStore::GlobalUserStore(const std::string& store_dir)
    : store_dir_(store_dir), store_path_(store_dir + "/" + kStoreFileName) {
  // Without a readable store there is simply nothing to clean up yet.
  LoadPersistantUserState();
}

GlobalUserStore::~GlobalUserStore() = default;

bool GlobalUserStore::AddUser(int user_id, int8_t profile_id, const std::string& metadata_path) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  GlobalUsersState new_state = state_.has_value() ? *state_ : GlobalUsersState();
  UpdateGlobalUsersState(&new_state, user_id, profile_id, metadata_path);
  return CommitNewUserState(std::move(new_state));
}

bool GlobalUserStore::RemoveUser(int user_id) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!state_.has_value()) {
    LOG(ERROR) << "User does not exist in global store:" << user_id;
    return false;
  }
  int found = -1;
  for (int i = 0; i < state_->users_size(); ++i) {
    if (state_->users(i).user_id() == user_id) {
      found = i;
      break;
    }
  }
  return RemoveEntryAt(found, user_id);
}

bool GlobalUserStore::RemoveAddedUser(int user_id, int8_t profile_id,
                                      const std::string& metadata_path) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!state_.has_value()) {
    LOG(ERROR) << "User does not exist in global store:" << user_id;
    return false;
  }
  // AddUser appends, so the entry it added is the last one that matches.
  int found = -1;
  for (int i = state_->users_size() - 1; i >= 0; --i) {
    const UserEntry& entry = state_->users(i);
    if (entry.user_id() == user_id && entry.profile_ids_size() > 0 &&
        entry.profile_ids(0) == profile_id && entry.metadata_path() == metadata_path) {
      found = i;
      break;
    }
  }
  return RemoveEntryAt(found, user_id);
}

bool GlobalUserStore::RemoveEntryAt(int index, int user_id) {
  if (index < 0) {
    LOG(ERROR) << "Could not find user in global store:" << user_id;
    return false;
  }
  GlobalUsersState new_state;
  for (int i = 0; i < state_->users_size(); ++i) {
    if (i != index) *new_state.add_users() = state_->users(i);
  }
  return CommitNewUserState(std::move(new_state));
}

bool GlobalUserStore::CleanupLeakedUsers(std::function<bool(int8_t)> cleanup) {
  CHECK(cleanup != nullptr);
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!state_.has_value() || state_->users_size() == 0) return false;

  const GlobalUsersState before = *state_;
  // A profile is handed out again only after it was freed, so the last entry that lists a
  // profile holds it, and any earlier one is stale whatever its user's files say. Freeing the
  // profile for a stale entry would delete the later user's enrollment.
  std::map<int32_t, int> holders;
  for (int i = 0; i < before.users_size(); ++i) {
    if (IsWellFormed(before.users(i))) holders[before.users(i).profile_ids(0)] = i;
  }
  enum class Fate { kKept, kStale, kLeaked };
  std::vector<Fate> fates(static_cast<size_t>(before.users_size()), Fate::kKept);
  bool dropped = false;
  for (int i = 0; i < before.users_size(); ++i) {
    const UserEntry& entry = before.users(i);
    if (!IsWellFormed(entry)) {
      LOG(ERROR) << "Ignoring malformed entry in global store, user_id: " << entry.user_id();
      continue;
    }
    // Also for a stale entry: reading the user's state removes files that name a profile the
    // store gives to someone else.
    const bool exists = UserSpecificStateExists(entry.user_id(), entry.metadata_path());
    if (holders[entry.profile_ids(0)] != i) {
      LOG(ERROR) << "Dropping stale entry of user_id: " << entry.user_id()
                 << ", profile_id: " << entry.profile_ids(0)
                 << "; a later enrollment holds the profile";
      fates[i] = Fate::kStale;
      dropped = true;
    } else if (!exists) {
      fates[i] = Fate::kLeaked;
      dropped = true;
    }
  }
  if (!dropped) return false;

  auto kept_entries = [&before, &fates] {
    GlobalUsersState state;
    for (int i = 0; i < before.users_size(); ++i) {
      if (fates[i] != Fate::kKept) continue;
      const UserEntry& entry = before.users(i);
      if (IsWellFormed(entry)) {
        UpdateGlobalUsersState(&state, entry.user_id(), static_cast<int8_t>(entry.profile_ids(0)),
                               entry.metadata_path());
      } else {
        *state.add_users() = entry;
      }
    }
    return state;
  };
  // The store lets go of the leaked profiles before any is freed: a profile freed while it is
  // still listed goes to the next enrollment, and a later clean-up that still finds the old
  // entry would free it again, from under its new user.
  if (!CommitNewUserState(kept_entries())) return false;
  bool freed = false;
  bool refused = false;
  for (int i = 0; i < before.users_size(); ++i) {
    if (fates[i] != Fate::kLeaked) continue;
    const UserEntry& entry = before.users(i);
    const int8_t profile_id = static_cast<int8_t>(entry.profile_ids(0));
    if (cleanup(profile_id)) {
      LOG(INFO) << "Cleaning up user_id: " << entry.user_id()
                << ", profile_id: " << static_cast<int>(profile_id);
      freed = true;
    } else {
      fates[i] = Fate::kKept;  // listed again, to be tried before the next enrollment
      refused = true;
    }
  }
  // Should this fail, a refused profile stays allocated without an entry: a lost slot, never a
  // profile that two users share.
  if (refused && !CommitNewUserState(kept_entries())) {
    LOG(ERROR) << "Could not list again the leaked profiles that were not cleaned up";
  }
  return freed || std::find(fates.begin(), fates.end(), Fate::kStale) != fates.end();
}

std::optional<int8_t> GlobalUserStore::ListedProfileId(int user_id,
                                                       const std::string& metadata_path) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!state_.has_value()) return std::nullopt;
  std::optional<int8_t> listed;
  for (const UserEntry& entry : state_->users()) {
    if (entry.user_id() != user_id || entry.metadata_path() != metadata_path) continue;
    if (!IsWellFormed(entry)) return std::nullopt;
    const int8_t profile_id = static_cast<int8_t>(entry.profile_ids(0));
    if (listed.has_value() && *listed != profile_id) return std::nullopt;  // ambiguous
    listed = profile_id;
  }
  return listed;
}

bool GlobalUserStore::Disowns(int user_id, const std::string& metadata_path,
                              int8_t profile_id) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!state_.has_value()) return false;
  bool user_listed = false;
  std::optional<bool> held_by_user;  // by the last entry that lists the profile
  for (const UserEntry& entry : state_->users()) {
    if (!IsWellFormed(entry)) continue;
    const bool same_user = entry.user_id() == user_id && entry.metadata_path() == metadata_path;
    user_listed = user_listed || same_user;
    if (entry.profile_ids(0) == profile_id) held_by_user = same_user;
  }
  return held_by_user.has_value() ? !*held_by_user : user_listed;
}

bool GlobalUserStore::LoadPersistantUserState() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Without O_NONBLOCK a FIFO in place of the store would hold start-up until a writer came.
  unique_fd fd(TEMP_FAILURE_RETRY(open(store_path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)));
  if (!fd.ok()) return false;
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    LOG(ERROR) << "Global user state is not a regular file";
    return false;
  }
  GlobalUsersState state;
  if (!state.ParseFromFileDescriptor(fd)) {
    LOG(ERROR) << "Could not parse global user state";
    return false;
  }
  state_ = std::move(state);
  PrintDebugString();
  return true;
}

bool GlobalUserStore::CommitNewUserState(GlobalUsersState new_state) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const std::string temporary_path = store_path_ + kTemporarySuffix;
  unique_fd fd(TEMP_FAILURE_RETRY(
      open(temporary_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)));
  // The data must be on disk before the rename makes it the store; otherwise a crash could
  // leave an empty or partial "users.pb" behind.
  bool written = fd.ok() && new_state.SerializeToFileDescriptor(fd) && fsync(fd) == 0;
  if (fd.ok() && close(fd.release()) != 0) written = false;
  if (!written) {
    LOG(ERROR) << "Could not write global user state";
    return false;
  }
  if (rename(temporary_path.c_str(), store_path_.c_str()) != 0) {
    LOG(ERROR) << "Could not commit global user state";
    return false;
  }
  // The rename is in place now; syncing the directory makes it survive a power cut. A failure
  // here cannot be undone and is only reported.
  if (!SyncDirectory(store_dir_)) {
    PLOG(ERROR) << "Could not sync the global user state directory";
  }
  state_ = std::move(new_state);
  PrintDebugString();
  return true;
}

bool GlobalUserStore::UserSpecificStateExists(int user_id, const std::string& metadata_path) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  struct stat st;
  if (stat(metadata_path.c_str(), &st) != 0) {
    if (IsAbsenceError(errno)) return false;
    PLOG(ERROR) << "Could not check the state of user_id: " << user_id;
    return true;
  }
  if (user_id < 0) return true;  // not a user id; never offered for clean-up

  // A temporary manager reads the state exactly as the service would. It refers to this store
  // without owning it; on a damaged profile id file it asks the store for the listed profile,
  // under the store's lock, which this thread already holds (the lock is recursive).
  UserManager user(user_id, metadata_path,
                   std::shared_ptr<GlobalUserStore>(std::shared_ptr<GlobalUserStore>(), this));
  if (user.IsEnrolled()) return true;

  // Not enrolled means some enrollment file did not open. Only a file that is really absent
  // makes the state gone; one that exists but failed to open may still be a live enrollment.
  for (const char* name : {user_files::kAuthenticatorIdFile, user_files::kProfileIdFile,
                           user_files::kEmbeddingVersionFile}) {
    const std::string path = metadata_path + "/" + name;
    if (stat(path.c_str(), &st) != 0 && IsAbsenceError(errno)) return false;
  }
  LOG(ERROR) << "Could not read the enrollment state of user_id: " << user_id;
  return true;
}

void GlobalUserStore::PrintDebugString() {
  if (SystemProps::GetInstance()->IsUserBuild()) return;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!state_.has_value() || state_->users_size() == 0) {
    LOG(INFO) << "enrolled user store is empty";
    return;
  }
  std::ostringstream text;
  text << "enrolled user store:\n";
  for (const UserEntry& entry : state_->users()) {
    text << "user_id: " << entry.user_id() << ", profile_id: ";
    if (entry.profile_ids_size() > 0) {
      text << entry.profile_ids(0);
    } else {
      text << "none";
    }
    text << ", metadata_path: " << entry.metadata_path() << "\n";
  }
  LOG(INFO) << text.str();
}

}  // namespace face
}  // namespace biometrics
}  // namespace android
