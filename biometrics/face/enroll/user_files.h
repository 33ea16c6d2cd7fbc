#pragma once

// Names of the per-user files in a user's face directory. The user manager owns these files; the
// global user store looks at them to tell whether a listed user's state still exists.

namespace android {
namespace biometrics {
namespace face {
namespace user_files {

inline constexpr char kAuthenticatorIdFile[] = "authenticator_id";
inline constexpr char kProfileIdFile[] = "profile_id";
inline constexpr char kEmbeddingVersionFile[] = "embedding_version";
inline constexpr char kConsentFile[] = "user_consented";

}  // namespace user_files
}  // namespace face
}  // namespace biometrics
}  // namespace android
