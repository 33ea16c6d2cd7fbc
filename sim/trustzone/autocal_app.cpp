/*
 * Plays the trusted application: it decodes a request, computes an answer from the images and
 * writes a fixed response record, followed by match bytes when there are any. Command logs the
 * code, looks for an injected fault, lets Answer do the work and then overlays the fault's fields
 * on the result. Faults, the override, the stash and the log live in one process-wide state behind
 * a mutex, whereas the serialised matches and the read position belong to each application object.
 * Command 2 must therefore come before 100 on the same object.
 */
#include "sim/trustzone/autocal_app.h"

#include <cstddef>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

#include "biometrics/face/hardware/calibration_types.h"
#include "sim/candrel/solver.h"
#include "sim/trustzone/autocal_vision.h"
#include "sim/trustzone/trustzone.h"

namespace host {
namespace trustzone {
std::unique_ptr<TrustedApp> MakeAutocalApp();
}  // namespace trustzone

namespace autocal {

namespace {

using android::biometrics::face::_calibration;

// 44 bytes ahead of the calibration plus its 432 bytes.
constexpr size_t kRequestBytes = 476;  // up to the end of the calibration
constexpr size_t kImageSizeOffset = 40;
constexpr size_t kCalibrationOffset = 44;
constexpr size_t kResponseBytes = 464;
constexpr int64_t kStatusOk = 1;
constexpr int64_t kStatusMore = -1;
constexpr int64_t kStatusFailed = 0;
constexpr int64_t kStatusInvalid = -22;

// Copied to the caller as raw bytes, so the order and size of the fields are the wire format: 8 +
// 432 puts smudge_value at 440, and the six 4-byte fields from there end at 464.
struct Response {
  int64_t status = 0;
  _calibration calibration = {};
  int32_t smudge_value = 0;
  int32_t unused[2] = {0, 0};
  int32_t packet_bytes = 0;
  int32_t total_bytes = 0;
  int32_t struct_size = 0;
};
// Natural alignment gives the packed layout of the record: no gaps.
static_assert(sizeof(Response) == kResponseBytes, "response record");
static_assert(offsetof(Response, smudge_value) == 440, "response record");
static_assert(offsetof(Response, struct_size) == 460, "response record");

struct State {
  std::mutex mutex;
  std::deque<Fault> faults;
  // Present but empty is different from absent: it still replaces the images' matches, and stage 2
  // then answers 0.
  std::optional<std::vector<uint8_t>> matches_override;
  Stash stash;
  std::vector<uint64_t> commands;
};

// The state is never destroyed, so it remains usable while other static objects are torn down at
// exit.
State& GetState() {
  static State* state = new State();
  return *state;
}

// Only the first queued fault for a command is considered, and later ones wait behind it. With
// faults A (skip 1) and B (skip 0) on command 100, the first 100 passes, the second gets A and the
// third gets B.
std::optional<Fault> TakeFault(uint64_t command) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  for (auto it = state.faults.begin(); it != state.faults.end(); ++it) {
    if (it->command != command) continue;
    if (it->skip > 0) {
      --it->skip;
      return std::nullopt;
    }
    Fault fault = *it;
    state.faults.erase(it);
    return fault;
  }
  return std::nullopt;
}

// The dots are matched along the epipolar lines of the factory calibration in the request.
std::vector<Match> MatchImages(const uint8_t* dot_left, const uint8_t* dot_right,
                               const _calibration& factory) {
  return MatchDots(FindDots(dot_left), FindDots(dot_right), factory);
}

class AutocalApp : public trustzone::TrustedApp {
 public:
  int Command(const uint8_t* request, size_t request_size, uint8_t* response,
              size_t response_size, const trustzone::AppBuffer* buffers,
              size_t buffer_count) override {
    if (response_size < kResponseBytes || request_size < 8) return -1;
    uint64_t command;
    memcpy(&command, request, 8);
    {
      State& state = GetState();
      std::lock_guard<std::mutex> lock(state.mutex);
      // Logged before any fault applies, so commands whose send fails appear in Commands() too.
      state.commands.push_back(command);
    }
    std::optional<Fault> fault = TakeFault(command);
    // Returns before Answer, leaving the matches and the read position alone; a repeated 100 then
    // gets the packet it would have got.
    if (fault && fault->send_result) return *fault->send_result;

    Response answer;
    const uint8_t* extra = nullptr;
    size_t extra_size = 0;
    Answer(command, request, request_size, response_size, buffers, buffer_count, &answer, &extra,
           &extra_size);
    // Only the record changes here. A false packet_bytes, for example, neither alters the bytes
    // that follow the record nor moves the read position.
    if (fault) {
      if (fault->status) answer.status = *fault->status;
      if (fault->smudge_value) answer.smudge_value = *fault->smudge_value;
      if (fault->packet_bytes) answer.packet_bytes = *fault->packet_bytes;
      if (fault->total_bytes) answer.total_bytes = *fault->total_bytes;
      if (fault->struct_size) answer.struct_size = *fault->struct_size;
    }
    memset(response, 0, response_size);
    memcpy(response, &answer, sizeof(answer));
    // Fits because Answer limits the packet to response_size less the record. The pointer leads
    // into matches_, which must not change before this copy.
    if (extra_size > 0) memcpy(response + kResponseBytes, extra, extra_size);
    return 0;
  }

 private:
  void Answer(uint64_t command, const uint8_t* request, size_t request_size, size_t response_size,
              const trustzone::AppBuffer* buffers, size_t buffer_count, Response* answer,
              const uint8_t** extra, size_t* extra_size) {
    // Every early return below leaves this status, and so does a command code without a branch,
    // such as 18.
    answer->status = kStatusInvalid;
    uint32_t image_size = 0;
    if (request_size < kRequestBytes || buffer_count < 4) return;
    memcpy(&image_size, request + kImageSizeOffset, 4);
    _calibration factory;
    memcpy(&factory, request + kCalibrationOffset, sizeof(factory));
    if (image_size != kImageBytes) return;
    const uint8_t* images[4] = {};
    for (size_t i = 0; i < 4; ++i) {
      // The stash of 101 takes the 4096-byte payload in place of the first image.
      const size_t wanted = (command == 101 && i == 0) ? 1 : kImageBytes;
      if (buffers[i].data == nullptr || buffers[i].size < wanted) return;
      images[i] = buffers[i].data;
    }
    if (command == 0) {
      answer->status = kStatusFailed;
      if (candrel::FitCalibration(factory, MatchImages(images[0], images[1], factory),
                                  &answer->calibration)) {
        answer->status = kStatusOk;
      }
    } else if (command == 1) {
      answer->smudge_value = SmudgeValue(images[2], images[3]);
      answer->status = kStatusOk;
    } else if (command >= 2 && command <= 17) {
      if (command == 2) {
        State& state = GetState();
        // The lock covers only the override. The matching works on the request's own data, so it
        // runs unlocked and other users of the state need not wait for it.
        std::unique_lock<std::mutex> lock(state.mutex);
        if (state.matches_override) {
          matches_ = *state.matches_override;
        } else {
          lock.unlock();
          std::vector<Match> matches = MatchImages(images[0], images[1], factory);
          // Serialising no matches would still give a 4-byte count, so an empty vector is stored
          // instead; the tests of matches_.empty() rely on that.
          matches_ = matches.empty() ? std::vector<uint8_t>() : SerializeMatches(matches);
        }
        served_ = 0;
      }
      answer->status = matches_.empty() ? kStatusFailed : kStatusMore;
    } else if (command == 100) {
      answer->status = kStatusFailed;
      // Once the last packet is out, further requests answer 0 until another command 2 resets
      // served_.
      if (matches_.empty() || served_ >= matches_.size()) return;
      const size_t room = response_size - kResponseBytes;
      // For 100 matches, 4 + 16 * 100 = 1604 bytes, and a 1488-byte response with room for 1024,
      // the packets are 1024 bytes with status -1 and then 580 with status 1.
      const size_t packet = std::min(room, matches_.size() - served_);
      *extra = matches_.data() + served_;
      *extra_size = packet;
      answer->packet_bytes = static_cast<int32_t>(packet);
      answer->total_bytes = static_cast<int32_t>(matches_.size());
      answer->struct_size = static_cast<int32_t>(kResponseBytes);
      served_ += packet;
      answer->status = served_ < matches_.size() ? kStatusMore : kStatusOk;
    } else if (command == 101 || command == 102) {
      State& state = GetState();
      std::lock_guard<std::mutex> lock(state.mutex);
      if (command == 101) {
        ++state.stash.bbox_count;
        // Keeps the buffer at its full size, whatever the length of the payload in it.
        state.stash.bbox.assign(buffers[0].data, buffers[0].data + buffers[0].size);
      } else {
        ++state.stash.images_count;
        state.stash.images.clear();
        for (const uint8_t* image : images) state.stash.images.emplace_back(image, image + kImageBytes);
      }
      answer->status = kStatusOk;
    }
  }

  std::vector<uint8_t> matches_;
  size_t served_ = 0;
};

}  // namespace

void InjectFault(const Fault& fault) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.faults.push_back(fault);
}

// Read when command 2 runs, so matches an application already holds are unaffected. It stays in
// force until Reset.
void SetMatchesOverride(std::vector<uint8_t> bytes) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.matches_override = std::move(bytes);
}

Stash GetStash() {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.stash;
}

std::vector<uint64_t> Commands() {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.commands;
}

// Does not reach into application objects: matches computed earlier can still be served by 100.
void Reset() {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.faults.clear();
  state.matches_override.reset();
  state.stash = Stash();
  state.commands.clear();
}

}  // namespace autocal

namespace trustzone {
std::unique_ptr<TrustedApp> MakeAutocalApp() { return std::make_unique<autocal::AutocalApp>(); }
}  // namespace trustzone
}  // namespace host
