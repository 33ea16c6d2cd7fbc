#define LOG_TAG "BiometricsFace@1.0"

#include "biometrics/face/enroll/manager.h"

#include <android-base/file.h>
#include <android-base/logging.h>
#include <android-base/unique_fd.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <functional>
#include <istream>
#include <streambuf>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "biometrics/face/enroll/user_files.h"

namespace android {
namespace biometrics {
namespace face {

namespace {

using android::base::RemoveFileIfExists;
using android::base::unique_fd;
using android::base::WriteStringToFd;

// Skips white space, then reads a decimal number. False when there is none or it does not fit;
// the value is then left alone. Trailing text is ignored.
template <typename T>
bool ReadDecimal(std::istream& in, T* value) {
  constexpr int kEof = std::char_traits<char>::eof();
  in >> std::ws;
  std::string text;
  if (std::is_signed_v<T> && in.peek() == '-') text.push_back(static_cast<char>(in.get()));
  const size_t sign_length = text.size();
  // Leading zeros are dropped so that the kept digits stay short: more than fit in T cannot be
  // a value of T, and a damaged file must not make us buffer it whole.
  constexpr size_t kMaxDigits = std::numeric_limits<T>::digits10 + 1;
  bool any_digit = false;
  bool too_long = false;
  for (int c = in.peek(); c != kEof && c >= '0' && c <= '9'; c = in.peek()) {
    in.get();
    any_digit = true;
    if (c == '0' && text.size() == sign_length) continue;
    if (text.size() - sign_length == kMaxDigits) {
      too_long = true;
      break;
    }
    text.push_back(static_cast<char>(c));
  }
  if (!any_digit || too_long) return false;
  if (text.size() == sign_length) text.push_back('0');
  T parsed{};
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, parsed);
  if (ec != std::errc() || ptr != end) return false;
  *value = parsed;
  return true;
}

// Keeps `fd` only when it is a regular file. Anything else in place of a user file (a FIFO, a
// device, a directory) is not an enrollment file, and reading or writing it could block the
// service or reach something that is not ours.
unique_fd KeepIfRegular(unique_fd fd) {
  struct stat st;
  if (!fd.ok() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return unique_fd();
  return fd;
}

// Opening never blocks (O_NONBLOCK: a FIFO would otherwise wait for a writer).
unique_fd OpenForReading(const std::string& path) {
  return KeepIfRegular(
      unique_fd(TEMP_FAILURE_RETRY(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC))));
}

// Neither blocks nor follows a symbolic link: the user directory belongs to the framework, and
// a link placed there must not make the service write elsewhere.
unique_fd OpenForWriting(const std::string& path) {
  return KeepIfRegular(unique_fd(TEMP_FAILURE_RETRY(
      open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC,
           0600))));
}

// Writes `content`, flushes it to the disk and closes the file, reporting any of them failing.
bool WriteSyncAndClose(unique_fd fd, const std::string& content) {
  bool written = WriteStringToFd(content, fd) && fsync(fd.get()) == 0;
  return close(fd.release()) == 0 && written;
}

// Makes the names of newly created files in `dir` durable.
bool SyncDirectory(const std::string& dir) {
  unique_fd fd(TEMP_FAILURE_RETRY(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  return fd.ok() && fsync(fd.get()) == 0;
}

// An input stream over a descriptor, so that the per-user files are parsed exactly as streams
// parse them while the descriptor is the one that was checked to be a regular file.
class FdStreamBuf : public std::streambuf {
 public:
  explicit FdStreamBuf(int fd) : fd_(fd) {}

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    ssize_t n = TEMP_FAILURE_RETRY(read(fd_, buffer_, sizeof(buffer_)));
    if (n <= 0) return traits_type::eof();
    setg(buffer_, buffer_, buffer_ + n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  const int fd_;
  char buffer_[256];
};

}  // namespace

UserManager::UserManager(int32_t user_id, const std::string& user_dir,
                         std::shared_ptr<GlobalUserStore> store)
    : user_id_(user_id),
      user_dir_(user_dir),
      authenticator_id_path_(user_dir + "/" + user_files::kAuthenticatorIdFile),
      profile_id_path_(user_dir + "/" + user_files::kProfileIdFile),
      embedding_version_path_(user_dir + "/" + user_files::kEmbeddingVersionFile),
      consent_path_(user_dir + "/" + user_files::kConsentFile),
      store_(std::move(store)) {
  CHECK(user_id_ >= 0);

  // No lock here: the global store builds temporary managers while it holds its own lock.
  unique_fd authenticator_id_fd = OpenForReading(authenticator_id_path_);
  unique_fd profile_id_fd = OpenForReading(profile_id_path_);
  unique_fd embedding_version_fd = OpenForReading(embedding_version_path_);
  if (authenticator_id_fd.ok() && profile_id_fd.ok() && embedding_version_fd.ok()) {
    // Damaged contents leave the fields at their initial values; the files' presence alone
    // makes the user enrolled.
    FdStreamBuf authenticator_id_buf(authenticator_id_fd.get());
    std::istream authenticator_id_file(&authenticator_id_buf);
    ReadDecimal(authenticator_id_file, &authenticator_id_);
    FdStreamBuf profile_id_buf(profile_id_fd.get());
    std::istream profile_id_file(&profile_id_buf);
    profile_id_file >> std::ws;
    int c = profile_id_file.get();
    if (c != std::char_traits<char>::eof()) {
      profile_id_ = static_cast<int8_t>(static_cast<unsigned char>(c));
    }
    FdStreamBuf embedding_version_buf(embedding_version_fd.get());
    std::istream embedding_version_file(&embedding_version_buf);
    ReadDecimal(embedding_version_file, &embedding_version_);
    enrolled_ = true;
    // A damaged profile id would leave the enrollment unusable and impossible to remove (the
    // co-processor knows no such profile); the store lists the profile it was made with.
    if (!IsCoprocessorProfileId(profile_id_)) {
      const std::optional<int8_t> listed =
          store_ != nullptr ? store_->ListedProfileId(user_id_, user_dir_) : std::nullopt;
      if (listed.has_value()) {
        LOG(ERROR) << "Damaged profile id file of user " << user_id_ << "; using profile "
                   << static_cast<int>(*listed) << " from the global store";
        profile_id_ = *listed;
      } else {
        LOG(ERROR) << "Damaged profile id file of user " << user_id_;
      }
    }
    // Files can outlive the enrollment they record (a removal that failed half way, a copy put
    // back). Where the store gives their profile to someone else, or lists this user without
    // it, they would unlock this user with another user's face: they are no enrollment.
    if (IsCoprocessorProfileId(profile_id_) && store_ != nullptr &&
        store_->Disowns(user_id_, user_dir_, profile_id_)) {
      LOG(ERROR) << "Enrollment files of user " << user_id_ << " name profile "
                 << static_cast<int>(profile_id_)
                 << ", which the global store does not give to this user; removing them";
      RemoveEnrollmentFiles();
      enrolled_ = false;
      profile_id_ = -1;
      embedding_version_ = 0;
      authenticator_id_ = 0;
    }
  }
  consented_ = OpenForReading(consent_path_).ok();
}

UserManager::~UserManager() = default;

bool UserManager::Enroll(int8_t profile_id, int embedding_version, uint64_t authenticator_id) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (IsEnrolled()) return false;

  unique_fd authenticator_id_fd = OpenForWriting(authenticator_id_path_);
  unique_fd profile_id_fd = OpenForWriting(profile_id_path_);
  unique_fd embedding_version_fd = OpenForWriting(embedding_version_path_);
  if (!authenticator_id_fd.ok() || !profile_id_fd.ok() || !embedding_version_fd.ok()) {
    LOG(ERROR) << "Could not create persistant enrollment state";
    RemoveEnrollmentFiles();
    return false;
  }

  if (!store_->AddUser(user_id(), profile_id, user_dir_)) {
    LOG(ERROR) << "Could not commit user to global store";
    RemoveEnrollmentFiles();
    return false;
  }

  // Files that exist but lack their values would still read as an enrollment (with profile -1),
  // so a failed write undoes the whole record instead of reporting success. The values and the
  // files' names are on the disk before success is reported: a power cut afterwards must not
  // leave empty files behind.
  bool written =
      WriteSyncAndClose(std::move(authenticator_id_fd), std::to_string(authenticator_id));
  written = WriteSyncAndClose(std::move(profile_id_fd),
                              std::string(1, static_cast<char>(profile_id))) && written;
  written = WriteSyncAndClose(std::move(embedding_version_fd),
                              std::to_string(embedding_version)) && written;
  written = written && SyncDirectory(user_dir_);
  if (!written) {
    LOG(ERROR) << "Could not create persistant enrollment state";
    RemoveEnrollmentFiles();
    // Exactly the entry added above: an older entry of the same user must stay.
    if (!store_->RemoveAddedUser(user_id(), profile_id, user_dir_)) {
      LOG(ERROR) << "Could not remove user from global store";
    }
    return false;
  }

  profile_id_ = profile_id;
  authenticator_id_ = authenticator_id;
  embedding_version_ = embedding_version;
  enrolled_ = true;
  return true;
}

bool UserManager::Unenroll(const std::function<bool(int8_t)>& release_profile) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  CHECK(IsEnrolled());
  CHECK(release_profile != nullptr);

  // Files left behind would make the user read as enrolled again with the freed profile, which
  // the co-processor would hand to the next user who enrolls: one face would unlock both.
  if (!RemoveEnrollmentFiles()) {
    LOG(ERROR) << "Could not remove persistant enrollment state";
    RestoreEnrollmentFiles();
    return false;
  }
  if (!release_profile(profile_id_)) {
    LOG(ERROR) << "Could not release profile " << static_cast<int>(profile_id_) << " of user "
               << user_id_;
    RestoreEnrollmentFiles();
    return false;
  }
  // A store entry left behind only makes the next enrollment's clean-up offer a free profile.
  if (!store_->RemoveUser(user_id())) {
    LOG(ERROR) << "Could not remove user from global store";
  }

  embedding_version_ = 0;
  authenticator_id_ = 0;
  profile_id_ = -1;
  enrolled_ = false;
  return true;
}

bool UserManager::RestoreEnrollmentFiles() {
  // Only files that are gone are written again: one still in place is sound, and truncating it
  // on a failing disk could leave it empty.
  const std::pair<const std::string*, std::string> files[] = {
      {&authenticator_id_path_, std::to_string(authenticator_id_)},
      {&profile_id_path_, std::string(1, static_cast<char>(profile_id_))},
      {&embedding_version_path_, std::to_string(embedding_version_)},
  };
  bool restored = true;
  for (const auto& [path, content] : files) {
    unique_fd fd(TEMP_FAILURE_RETRY(
        open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC,
             0600)));
    if (!fd.ok()) {
      struct stat st;
      restored = restored && lstat(path->c_str(), &st) == 0;  // still in place
      continue;
    }
    restored = WriteSyncAndClose(std::move(fd), content) && restored;
  }
  restored = SyncDirectory(user_dir_) && restored;
  // The store still lists the user with the profile, and the profile is still allocated: an
  // enrollment that reads as gone is cleaned up before the next enrollment.
  if (!restored) LOG(ERROR) << "Could not restore persistant enrollment state";
  return restored;
}

bool UserManager::IsEnrolled() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return enrolled_;
}

void UserManager::SetConsentedToDebug(bool consented) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (consented == consented_) return;

  bool persisted;
  if (consented) {
    unique_fd fd = OpenForWriting(consent_path_);
    persisted = fd.ok() && close(fd.release()) == 0;
  } else {
    persisted = RemoveFileIfExists(consent_path_);
  }
  if (!persisted) {
    LOG(ERROR) << "Could not persist user's debugging consent";
  }
  consented_ = consented;
}

bool UserManager::IsConsentedToDebug() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return consented_;
}

int32_t UserManager::user_id() { return user_id_; }

int8_t UserManager::profile_id() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return profile_id_;
}

int32_t UserManager::embedding_version() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return embedding_version_;
}

uint64_t UserManager::authenticator_id() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return IsEnrolled() ? authenticator_id_ : 0;
}

bool UserManager::RemoveEnrollmentFiles() {
  // A file that is already absent counts as removed: absence is what removal is for.
  bool removed = true;
  if (!RemoveFileIfExists(authenticator_id_path_)) {
    LOG(ERROR) << "Could not remove user metadata file";
    removed = false;
  }
  if (!RemoveFileIfExists(profile_id_path_)) {
    LOG(ERROR) << "Could not remove user profile id file";
    removed = false;
  }
  if (!RemoveFileIfExists(embedding_version_path_)) {
    LOG(ERROR) << "Could not remove user embedding version file";
    removed = false;
  }
  return removed;
}

}  // namespace face
}  // namespace biometrics
}  // namespace android
