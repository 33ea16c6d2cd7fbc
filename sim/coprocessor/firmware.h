#pragma once

// The face firmware that runs on the simulated co-processor: six profiles of face embeddings,
// an enrollment in progress, the outstanding challenge, failure counts and lockouts, and signed
// hardware authentication tokens. It sees requests after the driver has checked and read them.
//
// Numbers it works by:
// - a rejected authentication counts one failure of the profile; every kTemporaryLockoutFailures
//   failures lock the profile for kTemporaryLockoutSeconds, kPermanentLockoutFailures lock it
//   until a lockout reset; a match clears the count;
// - time is the simulation's own clock in seconds, moved only by AdvanceTime;
// - a face matches a profile when its embedding has a dot product of at least kMatchThreshold
//   with one of the profile's embeddings, both made by the same embedding version;
// - a frame is usable only when the calibration words of the request triangulate the face's
//   projector dots to a depth between kMinFaceDepth and kMaxFaceDepth (stereo_depth.h);
// - tokens: enrollment steps, completion and the profile operations take a hardware
//   authentication token for the outstanding challenge (one user per enrollment), an
//   authentication takes a keymaster verification token signed with the shared verification key
//   whose challenge is 0 or the operation's. All-zero tokens pass only on the evaluation setting
//   (FirmwareRequest::evaluation_tokens).
//
// Result bytes and error words follow the driver protocol; the error words it makes up for its
// own conditions are the kError constants below.

#include "sim/coprocessor/debug_dump.h"
#include "sim/coprocessor/hardware_auth_token.h"
#include "sim/coprocessor/start_record.h"
#include "sim/nir_images/nir_images.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace host {

struct FirmwareImage {
  std::string name;        // what the selection file names
  uint32_t version = 0;    // reported in every answer
  int embedding_version = 0;  // the model its embeddings come from (0 to 9)
};

constexpr int kProfileCount = 6;
constexpr uint32_t kTemporaryLockoutFailures = 5;
constexpr uint32_t kPermanentLockoutFailures = 20;
constexpr uint32_t kTemporaryLockoutSeconds = 30;
constexpr uint32_t kPermanentLockoutDuration = 0xFFFFFFFFu;
constexpr float kMatchThreshold = 0.8f;
constexpr size_t kMaxPendingEmbeddings = 1024;
constexpr int kMaxPoseDegrees = 35;  // beyond it the firmware asks for a straighter head
constexpr int kTooDarkBelow = 60;
constexpr int kTooBrightAbove = 200;
constexpr int kMinDotsOnFace = 200;
// The depth range in which the firmware accepts a face, metres (measured by triangulating the
// projector dots with the calibration it is handed, stereo_depth.h).
constexpr double kMinFaceDepth = 0.2;
constexpr double kMaxFaceDepth = 1.0;
// Migration answer (second output word).
constexpr uint32_t kMigrationDone = 20;
constexpr uint32_t kMigrationNothingToDo = 21;

enum FirmwareResult : uint8_t {
  kResultOk = 1,
  kResultNotDetected = 2,
  kResultInsufficient = 3,
  kResultPoorGaze = 4,
  kResultTooDark = 10,
  kResultTooBright = 11,
  kResultTiltTooExtreme = 12,
  kResultPanTooExtreme = 13,
  kResultTooClose = 14,
  kResultTooFar = 15,
  kResultNoSpace = 16,
  kResultRejected = 21,
  kResultWorkloadError = 22,
};

constexpr int32_t kErrorNotEnrolled = -2;
constexpr int32_t kErrorInvalidToken = -13;
constexpr int32_t kErrorInvalidRequest = -22;
constexpr int32_t kErrorLockedOut = -36;
constexpr int32_t kErrorReenrollRequired = -41;
constexpr int32_t kErrorMigrationNeedsAuthentication = -46;
constexpr int32_t kErrorMigrationNoNewerVersion = -47;
constexpr int32_t kErrorMigrationNeedsSecondary = -79;
constexpr int32_t kErrorMigrationInvalidProfile = -80;

struct ProfileSnapshot {
  bool enrolled = false;
  uint64_t authenticator_id = 0;
  uint64_t secure_user_id = 0;
  int embedding_version = -1;
  uint32_t feature_flags = 0;
  size_t embedding_count = 0;
  uint32_t failed_attempts = 0;
  bool locked_permanently = false;
  uint32_t lockout_remaining_seconds = 0;
};

// What the driver hands the firmware with one start request.
struct FirmwareRequest {
  StartRecord record;
  const NirImageSet* images = nullptr;  // Enroll and Authenticate
  const std::vector<uint8_t>* calibration = nullptr;  // Enroll and Authenticate: 164 bytes
  std::vector<uint8_t> token;           // the token buffer as the client filled it
  const FirmwareImage* running = nullptr;  // the firmware answering (never null)
  const FirmwareImage* primary = nullptr;  // the primary subsystem's firmware
  bool secondary_running = false;
  uint64_t init_flags = 0;
  // The evaluation setting of the simulation: all-zero token buffers (the evaluation tool's) pass
  // for enrollment steps and authentications.
  bool evaluation_tokens = false;
};

struct FirmwareResponse {
  StartOutputs outputs;
  std::optional<std::array<uint8_t, kHardwareAuthTokenSize>> token_out;  // Authenticate
  std::string log;
  std::optional<DumpContents> dump;  // Enroll and Authenticate
};

class SimulatedFirmware {
 public:
  SimulatedFirmware(const AuthTokenKey& key, const VerificationKey& verification_key, uint64_t seed,
                    bool dump_images);

  FirmwareResponse Run(const FirmwareRequest& request);
  // Like Run, but answers with the given result byte and error word without doing the work.
  FirmwareResponse Scripted(const FirmwareRequest& request, uint8_t result, int32_t error_word,
                            uint32_t output_word, uint64_t output_value);

  // The primary firmware stopped: the enrollment in progress and the record of a successful
  // authentication are lost; profiles and the challenge are kept in the co-processor's storage.
  void OnPrimaryShutdown();
  void AdvanceTime(std::chrono::seconds seconds) { now_seconds_ += seconds.count(); }
  // The challenges and authenticator ids drawn from here on start from `seed`.
  void Reseed(uint64_t seed) { random_state_ = seed; }

  ProfileSnapshot GetProfile(int profile_id) const;
  std::optional<uint64_t> challenge() const { return challenge_; }

 private:
  struct Profile {
    bool enrolled = false;
    uint64_t authenticator_id = 0;
    uint64_t secure_user_id = 0;
    int embedding_version = -1;
    uint32_t feature_flags = 0;
    std::vector<NirEmbedding> embeddings;
    uint32_t failed_attempts = 0;
    uint64_t locked_until = 0;
    bool locked_permanently = false;
  };
  struct Outcome;

  void Enroll(const FirmwareRequest& request, Outcome* out);
  void CompleteEnrollment(const FirmwareRequest& request, Outcome* out);
  void Authenticate(const FirmwareRequest& request, Outcome* out);
  void GetUserInfo(const FirmwareRequest& request, Outcome* out);
  void SetFeatures(const FirmwareRequest& request, bool enable, Outcome* out);
  void ResetLockout(const FirmwareRequest& request, Outcome* out);
  void Migrate(const FirmwareRequest& request, Outcome* out);

  bool TokenValid(const std::vector<uint8_t>& token, const Profile* profile, Outcome* out) const;
  // The keymaster verification token of an authentication: its mac, and a challenge of 0 (a
  // token that only carries the time) or the operation's own.
  bool VerificationTokenValid(const FirmwareRequest& request, Outcome* out) const;
  // The enrollment in progress belongs to one user: the user of its first step's token.
  bool SameEnrollmentUser(const std::vector<uint8_t>& token, Outcome* out) const;
  // The acquisition result byte for the analysed frame, kResultOk when it is usable.
  uint8_t CheckFrame(const NirFaceAnalysis& analysis, bool gaze_required, Outcome* out) const;
  // The depth check of a usable frame: kResultOk when the calibration triangulates the face's
  // dots to a depth in range.
  uint8_t CheckDepth(const FirmwareRequest& request, Outcome* out) const;
  Profile* ProfileFor(int8_t profile_id, Outcome* out);
  uint32_t LockoutRemaining(const Profile& profile) const;
  uint64_t NextRandom();
  DumpContents MakeDump(const FirmwareRequest& request, const Outcome& out) const;

  const AuthTokenKey key_;
  const VerificationKey verification_key_;
  const bool dump_images_;
  uint64_t random_state_;
  uint64_t now_seconds_ = 0;
  std::array<Profile, kProfileCount> profiles_;
  std::optional<uint64_t> challenge_;
  struct PendingEmbedding {
    NirEmbedding features;  // version-independent
    NirPose pose;
  };
  std::vector<PendingEmbedding> pending_;
  // Whose enrollment is in progress: the user of the first step's token; none when its steps ran
  // on the evaluation setting's all-zero tokens, which no completion accepts.
  std::optional<uint64_t> pending_user_;
  bool authenticated_since_boot_ = false;
  uint32_t attempts_ = 0;
};

// The embedding that firmware of `embedding_version` stores for a face's features: each model
// orders and signs the features its own way, so embeddings of two versions do not compare.
NirEmbedding ProjectEmbedding(const NirEmbedding& features, int embedding_version);
NirEmbedding UnprojectEmbedding(const NirEmbedding& embedding, int embedding_version);

}  // namespace host
