#pragma once

// The input layout of workload_answers_fuzzer: its steps, and the driver answers they consume in
// the order the client sends its requests. Written by the seed writer and by the harness itself
// (the rejection each input starts from).

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {
namespace workload {

// The operation byte of a step (taken modulo kStepCount).
enum Step : uint8_t {
  kChallenge = 0,
  kRevokeChallenge = 1,
  kEnroll = 2,
  kCompleteEnrollment = 3,
  kAuthenticate = 4,
  kUserInfo = 5,
  kSetFeature = 6,
  kResetLockout = 7,
  kClear = 8,
  kVerifyHat = 9,
  kMigrate = 10,
  kStepCount = 11,
};

class Answers {
 public:
  // Starts answer `firmware_version`, the version of the firmware the client loaded.
  explicit Answers(uint32_t firmware_version) : firmware_version_(firmware_version) {}

  // Little-endian.
  template <typename T>
  Answers& Put(T value) {
    for (size_t i = 0; i < sizeof(T); ++i) bytes_ += static_cast<char>(uint64_t(value) >> (8 * i));
    return *this;
  }
  // A successful start.
  Answers& Start(uint8_t result, uint32_t output_word = 0, uint64_t output_value = 0,
                 int16_t embedding_id = 0, int32_t error_word = 0, std::string token = "") {
    Put<uint8_t>(0).Put(result).Put(output_word).Put<int8_t>(10).Put<int8_t>(-3).Put(embedding_id);
    Put(error_word).Put(firmware_version_).Put(output_value);
    Put(static_cast<uint8_t>(token.size()));
    bytes_ += token;
    return *this;
  }
  // A successful log or debug request.
  Answers& Buffer(const std::string& contents) {
    Put<uint8_t>(0).Put(static_cast<uint16_t>(contents.size()));
    bytes_ += contents;
    return *this;
  }
  // A failed request: 1 EIO, 2 EINVAL, 3 ENODATA.
  Answers& Fail(uint8_t selector) { return Put(selector); }
  const std::string& bytes() const { return bytes_; }

 private:
  const uint32_t firmware_version_;
  std::string bytes_;
};

}  // namespace workload
}  // namespace fuzz
