#include "sim/coprocessor/firmware.h"

#include "sim/coprocessor/stereo_depth.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <set>
#include <sstream>

namespace host {

namespace {

struct Projection {
  std::array<int, kNirEmbeddingSize> order;
  std::array<float, kNirEmbeddingSize> sign;
};

Projection ProjectionFor(int embedding_version) {
  Projection p;
  std::iota(p.order.begin(), p.order.end(), 0);
  uint64_t state = 0xE3BEDull + static_cast<uint64_t>(embedding_version) * 0x10001ull;
  for (int i = kNirEmbeddingSize - 1; i > 0; --i) {
    std::swap(p.order[i], p.order[SplitMix64(&state) % static_cast<uint64_t>(i + 1)]);
  }
  for (float& s : p.sign) s = (SplitMix64(&state) & 1) ? -1.0f : 1.0f;
  return p;
}

const char* OpName(uint8_t op) {
  switch (op) {
    case kOpEnroll: return "enroll";
    case kOpCompleteEnrollment: return "complete_enrollment";
    case kOpClear: return "clear";
    case kOpAuthenticate: return "authenticate";
    case kOpGenerateChallenge: return "generate_challenge";
    case kOpRevokeChallenge: return "revoke_challenge";
    case kOpGetUserInfo: return "get_user_info";
    case kOpEnableFeatures: return "enable_features";
    case kOpDisableFeatures: return "disable_features";
    case kOpResetLockout: return "reset_lockout";
    case kOpMigrate: return "migrate";
    case kOpVerifyHat: return "verify_hat";
    default: return "unknown";
  }
}

int32_t Fixed16(double value) { return static_cast<int32_t>(std::lround(value * 65536.0)); }

std::string Padded(const std::string& s) { return s.substr(0, dump_layout::kModelVersionSize); }

}  // namespace

NirEmbedding ProjectEmbedding(const NirEmbedding& features, int embedding_version) {
  const Projection p = ProjectionFor(embedding_version);
  NirEmbedding out{};
  for (int i = 0; i < kNirEmbeddingSize; ++i) out[i] = p.sign[i] * features[p.order[i]];
  return out;
}

NirEmbedding UnprojectEmbedding(const NirEmbedding& embedding, int embedding_version) {
  const Projection p = ProjectionFor(embedding_version);
  NirEmbedding out{};
  for (int i = 0; i < kNirEmbeddingSize; ++i) out[p.order[i]] = p.sign[i] * embedding[i];
  return out;
}

struct SimulatedFirmware::Outcome {
  StartOutputs outputs;
  std::ostringstream log;
  std::optional<NirFaceAnalysis> analysis;
  std::optional<NirEmbedding> embedding;  // the live embedding in the running version
  uint32_t feature_flags = 0;
  std::optional<std::array<uint8_t, kHardwareAuthTokenSize>> token_out;

  void Fail(int32_t error) {
    outputs.result = kResultWorkloadError;
    outputs.error_word = error;
    log << "workload error " << error << "\n";
  }
};

SimulatedFirmware::SimulatedFirmware(const AuthTokenKey& key, const VerificationKey& verification_key,
                                     uint64_t seed, bool dump_images)
    : key_(key), verification_key_(verification_key), dump_images_(dump_images), random_state_(seed) {}

uint64_t SimulatedFirmware::NextRandom() {
  uint64_t value;
  do {
    value = SplitMix64(&random_state_);
  } while (value == 0);  // 0 means "none" to every reader of these numbers
  return value;
}

void SimulatedFirmware::OnPrimaryShutdown() {
  pending_.clear();
  pending_user_.reset();
  authenticated_since_boot_ = false;
  attempts_ = 0;
}

ProfileSnapshot SimulatedFirmware::GetProfile(int profile_id) const {
  ProfileSnapshot snapshot;
  if (profile_id < 1 || profile_id > kProfileCount) return snapshot;
  const Profile& p = profiles_[profile_id - 1];
  snapshot.enrolled = p.enrolled;
  snapshot.authenticator_id = p.authenticator_id;
  snapshot.secure_user_id = p.secure_user_id;
  snapshot.embedding_version = p.embedding_version;
  snapshot.feature_flags = p.feature_flags;
  snapshot.embedding_count = p.embeddings.size();
  snapshot.failed_attempts = p.failed_attempts;
  snapshot.locked_permanently = p.locked_permanently;
  snapshot.lockout_remaining_seconds = LockoutRemaining(p);
  return snapshot;
}

uint32_t SimulatedFirmware::LockoutRemaining(const Profile& p) const {
  if (p.locked_permanently) return kPermanentLockoutDuration;
  if (p.locked_until > now_seconds_) return static_cast<uint32_t>(p.locked_until - now_seconds_);
  return 0;
}

FirmwareResponse SimulatedFirmware::Run(const FirmwareRequest& request) {
  Outcome out;
  const StartRecord& r = request.record;
  out.outputs.firmware_version = request.running->version;
  out.log << "pelorin fw " << request.running->name << " 0x" << std::hex << request.running->version
          << std::dec << ": " << OpName(r.op_code) << " profile " << static_cast<int>(r.profile_id)
          << "\n";
  switch (r.op_code) {
    case kOpEnroll:
      Enroll(request, &out);
      break;
    case kOpCompleteEnrollment:
      CompleteEnrollment(request, &out);
      break;
    case kOpClear:
      if (Profile* p = ProfileFor(r.profile_id, &out)) {
        *p = Profile{};
        out.outputs.result = kResultOk;
      }
      break;
    case kOpAuthenticate:
      Authenticate(request, &out);
      break;
    case kOpGenerateChallenge:
      challenge_ = NextRandom();
      out.outputs.output_value = *challenge_;
      out.outputs.result = kResultOk;
      break;
    case kOpRevokeChallenge:
      challenge_.reset();
      out.outputs.result = kResultOk;
      break;
    case kOpGetUserInfo:
      GetUserInfo(request, &out);
      break;
    case kOpEnableFeatures:
    case kOpDisableFeatures:
      SetFeatures(request, r.op_code == kOpEnableFeatures, &out);
      break;
    case kOpResetLockout:
      ResetLockout(request, &out);
      break;
    case kOpMigrate:
      Migrate(request, &out);
      break;
    case kOpVerifyHat:
      if (TokenValid(request.token, nullptr, &out)) out.outputs.result = kResultOk;
      break;
    default:
      out.Fail(kErrorInvalidRequest);
      break;
  }
  out.log << "result " << static_cast<int>(out.outputs.result) << " error " << out.outputs.error_word
          << "\n";
  FirmwareResponse response;
  response.outputs = out.outputs;
  response.token_out = out.token_out;
  if (r.op_code == kOpEnroll || r.op_code == kOpAuthenticate) response.dump = MakeDump(request, out);
  response.log = out.log.str();
  return response;
}

FirmwareResponse SimulatedFirmware::Scripted(const FirmwareRequest& request, uint8_t result,
                                             int32_t error_word, uint32_t output_word,
                                             uint64_t output_value) {
  Outcome out;
  out.outputs.firmware_version = request.running->version;
  out.outputs.result = result;
  out.outputs.error_word = error_word;
  out.outputs.output_word = output_word;
  out.outputs.output_value = output_value;
  out.log << "pelorin fw " << request.running->name << ": " << OpName(request.record.op_code)
          << " answered as scripted: result " << static_cast<int>(result) << " error " << error_word
          << "\n";
  FirmwareResponse response;
  response.outputs = out.outputs;
  const uint8_t op = request.record.op_code;
  if (op == kOpEnroll || op == kOpAuthenticate) response.dump = MakeDump(request, out);
  response.log = out.log.str();
  return response;
}

SimulatedFirmware::Profile* SimulatedFirmware::ProfileFor(int8_t profile_id, Outcome* out) {
  if (profile_id < 1 || profile_id > kProfileCount) {
    out->Fail(kErrorInvalidRequest);
    return nullptr;
  }
  return &profiles_[profile_id - 1];
}

bool SimulatedFirmware::TokenValid(const std::vector<uint8_t>& token, const Profile* profile,
                                   Outcome* out) const {
  HardwareAuthToken parsed;
  const char* problem = nullptr;
  if (!ParseHardwareAuthToken(token.data(), token.size(), &parsed)) {
    problem = "malformed";
  } else if (parsed.version != 0) {
    problem = "unknown version";
  } else if (!VerifyHardwareAuthToken(key_, token)) {
    problem = "bad mac";
  } else if (!challenge_.has_value() || parsed.challenge != *challenge_) {
    problem = "challenge not outstanding";
  } else if (profile != nullptr && parsed.user_id != profile->secure_user_id) {
    problem = "user mismatch";
  }
  if (problem == nullptr) return true;
  out->log << "auth token refused: " << problem << "\n";
  out->Fail(kErrorInvalidToken);
  return false;
}

bool SimulatedFirmware::VerificationTokenValid(const FirmwareRequest& request, Outcome* out) const {
  const std::vector<uint8_t>& token = request.token;
  const bool zero = std::all_of(token.begin(), token.end(), [](uint8_t b) { return b == 0; });
  if (zero && request.evaluation_tokens) return true;
  const char* problem = nullptr;
  if (token.size() != kHardwareAuthTokenSize || !VerifyVerificationToken(verification_key_, token)) {
    problem = "bad mac";
  } else {
    const uint64_t challenge = LoadLittleEndian<uint64_t>(token.data());
    if (challenge != 0 && challenge != request.record.input_value) problem = "challenge mismatch";
  }
  if (problem == nullptr) return true;
  out->log << "verification token refused: " << problem << "\n";
  out->Fail(kErrorInvalidToken);
  return false;
}

bool SimulatedFirmware::SameEnrollmentUser(const std::vector<uint8_t>& token, Outcome* out) const {
  if (pending_.empty()) return true;
  HardwareAuthToken parsed;
  ParseHardwareAuthToken(token.data(), token.size(), &parsed);
  if (pending_user_.has_value() && parsed.user_id == *pending_user_) return true;
  out->log << "auth token refused: another user's enrollment is in progress\n";
  out->Fail(kErrorInvalidToken);
  return false;
}

uint8_t SimulatedFirmware::CheckFrame(const NirFaceAnalysis& a, bool gaze_required, Outcome* out) const {
  if (!a.face_found) return kResultNotDetected;
  out->log << "face at (" << a.center_x << "," << a.center_y << ") pan " << a.pose.pan << " tilt "
           << a.pose.tilt << " brightness " << a.mean_brightness << " dots " << a.dots_on_face << "\n";
  // The firmware's pan runs along the image axis, opposite to the head pose convention.
  out->outputs.pan = static_cast<int8_t>(-a.pose.pan);
  out->outputs.tilt = static_cast<int8_t>(a.pose.tilt);
  if (a.mean_brightness < kTooDarkBelow) return kResultTooDark;
  if (a.mean_brightness > kTooBrightAbove) return kResultTooBright;
  if (std::abs(a.pose.tilt) > kMaxPoseDegrees) return kResultTiltTooExtreme;
  if (std::abs(a.pose.pan) > kMaxPoseDegrees) return kResultPanTooExtreme;
  if (a.dots_on_face < kMinDotsOnFace) return kResultInsufficient;
  if (gaze_required && !a.eyes_open) return kResultPoorGaze;
  return kResultOk;
}

uint8_t SimulatedFirmware::CheckDepth(const FirmwareRequest& request, Outcome* out) const {
  const std::optional<SosStereoGeometry> geometry =
      request.calibration != nullptr ? SosStereoGeometry::Decode(*request.calibration) : std::nullopt;
  if (!geometry.has_value()) {
    out->log << "depth: calibration unusable\n";
    return kResultInsufficient;
  }
  const NirImageSet& images = *request.images;
  const FaceDepth depth = MeasureFaceDepth(*geometry, images.dot_left.data(),
                                           images.dot_right.data(), images.dot_left.size());
  if (!depth.measured) {
    out->log << "depth: " << depth.matched_dots << " of " << depth.face_dots
             << " dots matched, no depth\n";
    return kResultInsufficient;
  }
  out->log << "depth " << depth.depth << " m from " << depth.matched_dots << " of "
           << depth.face_dots << " dots\n";
  if (depth.depth < kMinFaceDepth) return kResultTooClose;
  if (depth.depth > kMaxFaceDepth) return kResultTooFar;
  return kResultOk;
}

void SimulatedFirmware::Enroll(const FirmwareRequest& request, Outcome* out) {
  ++attempts_;
  out->outputs.embedding_id = -1;  // until an embedding is added
  // Steps verify their token as completion does. Only the evaluation setting lets the evaluation
  // tool's all-zero token through; such steps compute embeddings that no completion accepts.
  const bool unauthenticated_step =
      request.evaluation_tokens && !request.token.empty() &&
      std::all_of(request.token.begin(), request.token.end(), [](uint8_t b) { return b == 0; });
  if (unauthenticated_step) {
    if (!pending_.empty() && pending_user_.has_value()) {
      out->log << "auth token refused: another user's enrollment is in progress\n";
      out->Fail(kErrorInvalidToken);
      return;
    }
  } else if (!TokenValid(request.token, nullptr, out) || !SameEnrollmentUser(request.token, out)) {
    return;
  }
  out->analysis = AnalyzeNirImages(*request.images);
  const bool gaze_required = (request.init_flags & kInitGazeDetectionDisabled) == 0;
  uint8_t frame = CheckFrame(*out->analysis, gaze_required, out);
  if (frame == kResultOk) frame = CheckDepth(request, out);
  if (out->analysis->face_found) {
    out->embedding = ProjectEmbedding(out->analysis->embedding, request.running->embedding_version);
  }
  if (frame != kResultOk) {
    out->outputs.result = frame;
    return;
  }
  if (pending_.size() >= kMaxPendingEmbeddings) {
    out->outputs.result = kResultNoSpace;
    return;
  }
  if (pending_.empty()) {
    pending_user_.reset();
    HardwareAuthToken parsed;
    if (!unauthenticated_step && ParseHardwareAuthToken(request.token.data(), request.token.size(), &parsed)) {
      pending_user_ = parsed.user_id;
    }
  }
  out->outputs.embedding_id = static_cast<int16_t>(pending_.size());
  pending_.push_back({out->analysis->embedding, out->analysis->pose});
  out->log << "embedding " << out->outputs.embedding_id << " added\n";
  out->outputs.result = kResultOk;
}

void SimulatedFirmware::CompleteEnrollment(const FirmwareRequest& request, Outcome* out) {
  if (!TokenValid(request.token, nullptr, out) || !SameEnrollmentUser(request.token, out)) return;
  const StartRecord& r = request.record;
  if (pending_.empty() || r.flush_count == 0) {
    out->log << "nothing to enroll\n";
    out->Fail(kErrorInvalidRequest);
    return;
  }
  std::set<int16_t> keep;
  for (uint32_t i = 0; i < r.flush_count; ++i) {
    const int16_t index = r.flush_indexes[i];
    if (index < 0 || static_cast<size_t>(index) >= pending_.size()) {
      out->log << "unknown embedding " << index << "\n";
      out->Fail(kErrorInvalidRequest);
      return;
    }
    keep.insert(index);
  }
  auto free_profile = std::find_if(profiles_.begin(), profiles_.end(),
                                   [](const Profile& p) { return !p.enrolled; });
  if (free_profile == profiles_.end()) {
    out->log << "no free profile\n";
    out->outputs.result = kResultNoSpace;
    return;
  }
  HardwareAuthToken token;
  ParseHardwareAuthToken(request.token.data(), request.token.size(), &token);
  Profile profile;
  profile.enrolled = true;
  profile.authenticator_id = NextRandom();
  profile.secure_user_id = token.user_id;
  profile.embedding_version = request.running->embedding_version;
  for (int16_t index : keep) {
    profile.embeddings.push_back(ProjectEmbedding(pending_[index].features, profile.embedding_version));
  }
  *free_profile = std::move(profile);
  pending_.clear();
  pending_user_.reset();
  const int profile_id = static_cast<int>(free_profile - profiles_.begin()) + 1;
  out->log << "profile " << profile_id << " enrolled with " << keep.size() << " embeddings\n";
  out->outputs.output_word = static_cast<uint32_t>(profile_id);
  out->outputs.output_value = free_profile->authenticator_id;
  out->outputs.result = kResultOk;
}

void SimulatedFirmware::Authenticate(const FirmwareRequest& request, Outcome* out) {
  ++attempts_;
  const StartRecord& r = request.record;
  Profile* profile = ProfileFor(r.profile_id, out);
  if (profile == nullptr) return;
  if (!VerificationTokenValid(request, out)) return;
  out->feature_flags = profile->feature_flags;
  // An empty profile runs the whole pipeline, has nothing to match and so rejects, counting the
  // failure towards a lockout like any other rejection.
  if (LockoutRemaining(*profile) != 0) {
    out->log << "profile locked out\n";
    out->Fail(kErrorLockedOut);
    return;
  }
  const int version = request.running->embedding_version;
  if (profile->enrolled && profile->embedding_version != version) {
    out->log << "profile holds embedding version " << profile->embedding_version << ", firmware runs "
             << version << "\n";
    out->Fail(kErrorReenrollRequired);
    return;
  }
  out->analysis = AnalyzeNirImages(*request.images);
  // Bit 0 of the profile's flags waives the attention requirement.
  const bool gaze_required = (request.init_flags & kInitGazeDetectionDisabled) == 0 &&
                             (profile->feature_flags & 1u) == 0;
  uint8_t frame = CheckFrame(*out->analysis, gaze_required, out);
  if (frame == kResultOk) frame = CheckDepth(request, out);
  out->outputs.pan = 0;
  out->outputs.tilt = 0;
  out->outputs.embedding_id = 0;
  if (frame != kResultOk) {
    out->outputs.result = frame;
    return;
  }
  const NirEmbedding live = ProjectEmbedding(out->analysis->embedding, version);
  out->embedding = live;
  uint32_t matched = 0;
  for (int i = 0; i < kProfileCount; ++i) {
    const Profile& p = profiles_[i];
    if (!p.enrolled || p.embedding_version != version) continue;
    float best = -1.0f;
    for (const NirEmbedding& e : p.embeddings) best = std::max(best, EmbeddingSimilarity(live, e));
    out->log << "profile " << i + 1 << " score " << best << "\n";
    if (best >= kMatchThreshold) matched |= 1u << i;
  }
  out->outputs.output_value = static_cast<uint64_t>(matched) << 32;
  if ((matched & (1u << (r.profile_id - 1))) != 0) {
    profile->failed_attempts = 0;
    profile->locked_until = 0;
    authenticated_since_boot_ = true;
    HardwareAuthToken token;
    token.challenge = r.input_value;
    token.user_id = profile->secure_user_id;
    token.authenticator_id = profile->authenticator_id;
    token.authenticator_type = kAuthenticatorTypeBiometric;
    // The firmware has no clock of its own it could vouch for; it takes the keymaster's time
    // from the verification token (bytes 8 to 15 of the token buffer).
    if (request.token.size() >= 16) token.timestamp_ms = LoadLittleEndian<uint64_t>(&request.token[8]);
    SignHardwareAuthToken(key_, &token);
    out->token_out = SerializeHardwareAuthToken(token);
    out->outputs.result = kResultOk;
    return;
  }
  ++profile->failed_attempts;
  out->outputs.result = kResultRejected;
  if (profile->failed_attempts >= kPermanentLockoutFailures) {
    profile->locked_permanently = true;
    out->outputs.output_word = 1;
    out->log << "profile locked out permanently\n";
  } else if (profile->failed_attempts % kTemporaryLockoutFailures == 0) {
    profile->locked_until = now_seconds_ + kTemporaryLockoutSeconds;
    out->outputs.output_word = 1;
    out->log << "profile locked out for " << kTemporaryLockoutSeconds << " s\n";
  }
}

void SimulatedFirmware::GetUserInfo(const FirmwareRequest& request, Outcome* out) {
  Profile* profile = ProfileFor(request.record.profile_id, out);
  if (profile == nullptr) return;
  uint32_t enrolled = 0;
  for (int i = 0; i < kProfileCount; ++i) {
    if (profiles_[i].enrolled) enrolled |= 1u << i;
  }
  out->outputs.output_word = enrolled;
  out->outputs.output_value =
      profile->feature_flags | (static_cast<uint64_t>(LockoutRemaining(*profile)) << 32);
  out->outputs.result = kResultOk;
}

void SimulatedFirmware::SetFeatures(const FirmwareRequest& request, bool enable, Outcome* out) {
  Profile* profile = ProfileFor(request.record.profile_id, out);
  if (profile == nullptr) return;
  if (!profile->enrolled) {
    out->Fail(kErrorNotEnrolled);
    return;
  }
  if (!TokenValid(request.token, profile, out)) return;
  const uint32_t mask = static_cast<uint32_t>(request.record.input_value);
  if (enable) {
    profile->feature_flags |= mask;
  } else {
    profile->feature_flags &= ~mask;
  }
  out->outputs.result = kResultOk;
}

void SimulatedFirmware::ResetLockout(const FirmwareRequest& request, Outcome* out) {
  Profile* profile = ProfileFor(request.record.profile_id, out);
  if (profile == nullptr) return;
  if (!profile->enrolled) {
    out->Fail(kErrorNotEnrolled);
    return;
  }
  if (!TokenValid(request.token, profile, out)) return;
  profile->failed_attempts = 0;
  profile->locked_until = 0;
  profile->locked_permanently = false;
  out->outputs.result = kResultOk;
}

void SimulatedFirmware::Migrate(const FirmwareRequest& request, Outcome* out) {
  if (!request.secondary_running) {
    out->Fail(kErrorMigrationNeedsSecondary);
    return;
  }
  const int from = request.primary->embedding_version;
  const int to = request.running->embedding_version;
  if (to <= from) {
    out->Fail(kErrorMigrationNoNewerVersion);
    return;
  }
  if (!authenticated_since_boot_) {
    out->Fail(kErrorMigrationNeedsAuthentication);
    return;
  }
  const int8_t id = request.record.profile_id;
  if (id != 0 && (id < 1 || id > kProfileCount || !profiles_[id - 1].enrolled)) {
    out->Fail(kErrorMigrationInvalidProfile);
    return;
  }
  uint32_t converted = 0;
  for (int i = 0; i < kProfileCount; ++i) {
    Profile& p = profiles_[i];
    if ((id != 0 && i != id - 1) || !p.enrolled || p.embedding_version != from) continue;
    for (NirEmbedding& e : p.embeddings) e = ProjectEmbedding(UnprojectEmbedding(e, from), to);
    p.embedding_version = to;
    ++converted;
    out->log << "profile " << i + 1 << " migrated to embedding version " << to << "\n";
  }
  out->outputs.output_word = converted;
  out->outputs.output_value = static_cast<uint32_t>(to) |
                              (static_cast<uint64_t>(converted ? kMigrationDone : kMigrationNothingToDo) << 32);
  out->outputs.result = kResultOk;
}

DumpContents SimulatedFirmware::MakeDump(const FirmwareRequest& request, const Outcome& out) const {
  const StartRecord& r = request.record;
  DumpContents d;
  d.status = out.outputs.error_word != 0 ? 1 : 0;
  d.cpu_link_register = 0x80001000u + r.op_code;
  d.firmware_version = out.outputs.firmware_version;
  d.error_code = out.outputs.error_word;
  d.command = r.op_code == kOpEnroll ? kDumpCommandEnroll : kDumpCommandAuthenticate;
  // Stages the attempt went through: capture check, face detection, depth, embedding, match.
  const bool analysed = out.analysis.has_value() && out.analysis->face_found;
  const int stage_count = analysed ? 5 : 2;
  for (int i = 0; i < stage_count; ++i) {
    DumpStage s;
    s.workload_state = static_cast<uint32_t>(i + 1);
    s.run_count = 1;
    s.run_time_ms = static_cast<uint32_t>(2 + i);
    s.run_time_us = (attempts_ * 37u + static_cast<uint32_t>(i) * 111u) % 1000u;
    s.status = (i == stage_count - 1) ? out.outputs.result : static_cast<uint8_t>(kResultOk);
    d.stages.push_back(s);
  }
  d.registers = {{0x1A000000u, out.outputs.result},
                 {0x1A000004u, static_cast<uint32_t>(out.outputs.error_word)},
                 {0x1A000008u, attempts_},
                 {0x1A00000Cu, r.op_code}};
  if (dump_images_ && request.images != nullptr) {
    d.images = {request.images->dot_left, request.images->dot_right, request.images->flood_left,
                request.images->flood_right};
  }
  if (out.embedding.has_value()) {
    DumpBuffer embedding{kBufferTypeFacenetEmbedding, "facenet_emb", std::vector<uint8_t>(4 * kNirEmbeddingSize)};
    std::memcpy(embedding.data.data(), out.embedding->data(), embedding.data.size());
    d.buffers.push_back(std::move(embedding));
  }
  if (analysed) {
    const NirFaceAnalysis& a = *out.analysis;
    DumpFace face;
    face.x1 = a.center_x - 90;
    face.y1 = a.center_y - 110;
    face.x2 = a.center_x + 90;
    face.y2 = a.center_y + 110;
    const int offsets[6][2] = {{-30, -70}, {30, -70}, {0, -10}, {0, 60}, {-88, -20}, {88, -20}};
    for (int i = 0; i < 6; ++i) {
      face.landmarks[i] = {Fixed16(a.center_x + offsets[i][0]), Fixed16(a.center_y + offsets[i][1])};
    }
    face.confidence = Fixed16(0.96);
    face.pan = a.pose.pan;
    face.tilt = a.pose.tilt;
    d.buffers.push_back({kBufferTypeFace, "face", EncodeFaceBuffer(face)});
  }
  if (out.analysis.has_value()) {
    std::vector<uint8_t> count(4);
    StoreLittleEndian<int32_t>(out.analysis->face_found ? 1 : 0, count.data());
    d.buffers.push_back({kBufferTypeNumFaces, "num_faces", count});
  }
  d.input_flags = static_cast<uint32_t>(request.init_flags);
  d.command_id = attempts_;
  d.orbeck_input = r.op_code == kOpAuthenticate ? r.input_value : 0;
  d.feature_bypass_flags = out.feature_flags;
  d.embedding_version = static_cast<uint32_t>(request.running->embedding_version);
  d.input_time_ms = static_cast<uint32_t>(r.frame_selection_time_ms);
  const std::string v = std::to_string(request.running->embedding_version);
  d.model_versions = {Padded("fssd-" + v + ".2"),     Padded("facenet-" + v + ".0"),
                      Padded("gazenet-1.4"),          Padded("skin-2.1"),
                      Padded("ultradepth-" + v + ".1"), Padded("depthid-" + v + ".3")};
  return d;
}

}  // namespace host
