#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace android {
namespace biometrics {
namespace face {

// One cell of the 5 x 5 grid of head directions. Index = 5 * row + column, row 0 at the top.
struct PoseBucket {
  float pan;   // degrees
  float tilt;  // degrees
  bool inner;  // |pan| + |tilt| <= 20
  int32_t index;
};

// How close a pose must come to a bucket's centre to fill it, and whether the bucket may be
// filled as the nearest unfilled bucket when it is not the nearest one.
struct BucketStage {
  float angle;  // degrees
  bool nearest_unfilled_allowed;
};

constexpr int kNumPoseBuckets = 25;

namespace internal {
constexpr PoseBucket MakePoseBucket(int index) {
  int row = index / 5;
  int column = index % 5;
  int pan = -20 + 10 * column;
  int tilt = 20 - 10 * row;
  int distance = (pan < 0 ? -pan : pan) + (tilt < 0 ? -tilt : tilt);
  return PoseBucket{static_cast<float>(pan), static_cast<float>(tilt), distance <= 20, index};
}
template <size_t... I>
constexpr std::array<PoseBucket, sizeof...(I)> MakePoseBuckets(std::index_sequence<I...>) {
  return {MakePoseBucket(static_cast<int>(I))...};
}
}  // namespace internal

inline constexpr std::array<PoseBucket, kNumPoseBuckets> kPoseBuckets =
    internal::MakePoseBuckets(std::make_index_sequence<kNumPoseBuckets>());

inline constexpr std::array<BucketStage, 7> kBucketStages = {{
    {10.0f, false},
    {12.0f, false},
    {13.0f, false},
    {10.0f, true},
    {12.0f, true},
    {14.0f, true},
    {17.0f, true},
}};

// The centre and its four neighbours: nothing counts before one of them was enrolled.
inline constexpr std::array<int, 5> kCentralBuckets = {7, 11, 12, 13, 17};

inline constexpr std::array<int, kNumPoseBuckets> kDefaultBucketStages = {
    6, 5, 2, 5, 6,  //
    4, 3, 1, 3, 4,  //
    4, 1, 0, 1, 4,  //
    4, 3, 0, 3, 4,  //
    6, 5, 4, 5, 6,  //
};

struct AddEnrollmentPoseResult {
  int remaining_buckets_required = 0;  // never below 0
  std::vector<PoseBucket> filled_buckets;  // zero or one element
};

// Tracks which pose buckets one enrollment has covered and which embedding ids to keep.
// Used by a single thread (the enroll body).
class EnrollmentManager {
 public:
  EnrollmentManager();

  // Called by the enroll body right after construction; with diversity not required the first
  // central pose completes the enrollment.
  void SetDiversityRequired(bool required) { diversity_not_required_ = !required; }

  AddEnrollmentPoseResult AddEnrollmentPose(int16_t embedding_id, float pan, float tilt);
  bool IsEnrollmentComplete() const { return complete_; }
  // At most `max_ids` distinct embedding ids, inner buckets first; in no guaranteed order.
  std::vector<int16_t> GetIdsToSave(int max_ids) const;

  // A vendor message code 126 to 133 naming, in 45-degree sectors, the direction of the pose.
  static int GetExtremePoseMessage(float pan, float tilt);

 private:
  bool central_enrolled_ = false;
  bool complete_ = false;
  bool diversity_not_required_ = false;
  std::vector<int> bucket_stages_;
  std::array<bool, kNumPoseBuckets> filled_{};
  std::array<int16_t, kNumPoseBuckets> best_embedding_ids_;
  std::array<float, kNumPoseBuckets> best_cosines_{};
};

}  // namespace face
}  // namespace biometrics
}  // namespace android
