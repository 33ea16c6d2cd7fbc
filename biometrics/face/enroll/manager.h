#pragma once

#include <cstdint>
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
  // Forgets the enrollment. The in-memory state is cleared in any case; the result tells
  // whether the enrollment files are really gone, because files left behind would make the
  // user read as enrolled again, with a profile id the co-processor may hand to someone else.
  // The user must be enrolled.
  virtual bool Unenroll();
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
