#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "biometrics/face/enroll/global_user_store.h"

namespace android {
namespace biometrics {
namespace face {

// Persistent enrollment state and debug consent of one Android user, kept as small files in the
// user's face directory. The device-wide store is updated alongside.
class UserManager {
 public:
  // Reads the user's state from `user_dir`. `user_id` must be non-negative.
  UserManager(int32_t user_id, const std::string& user_dir,
              std::shared_ptr<GlobalUserStore> store);
  virtual ~UserManager();

  UserManager(const UserManager&) = delete;
  UserManager& operator=(const UserManager&) = delete;

  // Records a completed enrollment; refused (false) when the user is already enrolled.
  virtual bool Enroll(int8_t profile_id, int embedding_version, uint64_t authenticator_id);
  // Forgets the enrollment: the files, then the profile through `release_profile` (which frees
  // it on the co-processor), then the store entry. The profile is freed only once no file names
  // it any more, since the co-processor hands a freed profile to the next user who enrolls. When
  // the files cannot be removed or the profile is not released, the removed files are put back
  // and the enrollment stays as it was (false). The user must be enrolled.
  virtual bool Unenroll(const std::function<bool(int8_t)>& release_profile);
  virtual bool IsEnrolled();
  virtual void SetConsentedToDebug(bool consented);
  virtual bool IsConsentedToDebug();
  virtual int32_t user_id();
  virtual int8_t profile_id();
  virtual int32_t embedding_version();
  virtual uint64_t authenticator_id();

 private:
  // The caller holds mutex_, or is the constructor.
  bool RemoveEnrollmentFiles();
  bool RestoreEnrollmentFiles();

  const int32_t user_id_;
  const std::string user_dir_;
  const std::string authenticator_id_path_;
  const std::string profile_id_path_;
  const std::string embedding_version_path_;
  const std::string consent_path_;

  std::recursive_mutex mutex_;
  std::shared_ptr<GlobalUserStore> store_;
  bool enrolled_ = false;
  bool consented_ = false;
  int8_t profile_id_ = -1;
  int32_t embedding_version_ = 0;
  uint64_t authenticator_id_ = 0;
};

}  // namespace face
}  // namespace biometrics
}  // namespace android
