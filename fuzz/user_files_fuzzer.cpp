// The per-user files of a user's face directory, as the service reads them when the user comes
// up. The first four bytes give the lengths of the four files, cut from the rest in order.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "biometrics/face/enroll/global_user_store.h"
#include "biometrics/face/enroll/manager.h"
#include "biometrics/face/enroll/user_files.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (fuzz::QuietLog(), true);
  (void)quiet;
  namespace files = ::android::biometrics::face::user_files;
  if (size < 4) return 0;
  const std::string& dir = fuzz::ScratchDir();
  const char* const names[] = {files::kAuthenticatorIdFile, files::kProfileIdFile,
                               files::kEmbeddingVersionFile, files::kConsentFile};
  size_t at = 4;
  for (int i = 0; i < 4; ++i) {
    const size_t length = std::min<size_t>(data[i], size - at);
    const std::string path = dir + "/" + names[i];
    // A zero length leaves the file out, as on a device where it was never written.
    unlink(path.c_str());
    if (data[i] != 0) fuzz::WriteFile(path, data + at, length);
    at += length;
  }
  const std::string store_dir = dir + "/store";
  static const bool made = (mkdir(store_dir.c_str(), 0700), true);
  (void)made;
  auto store = std::make_shared<::android::biometrics::face::GlobalUserStore>(store_dir);
  ::android::biometrics::face::UserManager user(0, dir, store);
  user.IsEnrolled();
  user.IsConsentedToDebug();
  user.profile_id();
  user.embedding_version();
  user.authenticator_id();
  return 0;
}
