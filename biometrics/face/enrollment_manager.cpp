#define LOG_TAG "BiometricsFace@1.0"

#include "biometrics/face/enrollment_manager.h"

#include "biometrics/face/util/system_props.h"

#include <android-base/logging.h>

#include <algorithm>
#include <cmath>
#include <set>

namespace android {
namespace biometrics {
namespace face {

namespace {

// The float value of cos(10 degrees): a bucket takes a new best id only this close or closer.
constexpr float kUpdateThreshold = 0.9848077f;
constexpr int kNoEmbedding = -1;

float ToRadians(float degrees) { return static_cast<float>(degrees * M_PI / 180.0); }

// Cosine of the angle between the head direction (pan, tilt) and the bucket's centre, in single
// precision.
float CosineToBucket(float pan, float tilt, const PoseBucket& bucket) {
  float t = ToRadians(tilt);
  float p = ToRadians(pan);
  float tb = ToRadians(bucket.tilt);
  float pb = ToRadians(bucket.pan);
  return std::sin(t) * std::sin(tb) + std::cos(t) * std::cos(tb) * std::cos(pb - p);
}

bool IsCentral(int index) {
  return std::find(kCentralBuckets.begin(), kCentralBuckets.end(), index) != kCentralBuckets.end();
}

bool ValidStages(const std::vector<int>& stages) {
  if (stages.size() != kPoseBuckets.size()) return false;
  return std::all_of(stages.begin(), stages.end(), [](int stage) {
    return stage >= 0 && static_cast<size_t>(stage) < kBucketStages.size();
  });
}

}  // namespace

EnrollmentManager::EnrollmentManager() {
  best_embedding_ids_.fill(kNoEmbedding);
  std::vector<int> stages = SystemProps::GetInstance()->GetBucketStages();
  if (ValidStages(stages)) {
    LOG(INFO) << "Using property based bucket stages";
    bucket_stages_ = std::move(stages);
  } else {
    LOG(INFO) << "No valid property-based bucket stages found; using defaults";
    bucket_stages_.assign(kDefaultBucketStages.begin(), kDefaultBucketStages.end());
  }
}

AddEnrollmentPoseResult EnrollmentManager::AddEnrollmentPose(int16_t embedding_id, float pan,
                                                             float tilt) {
  const bool verbose = !SystemProps::GetInstance()->IsUserBuild();
  if (verbose) {
    LOG(INFO) << "Adding enrollment - embedding: " << embedding_id << " , pan: " << pan
              << " , tilt: " << tilt;
  }
  AddEnrollmentPoseResult result;
  if (complete_) {
    LOG(INFO) << "Enrollment already complete, returning.";
    result.remaining_buckets_required = 0;
    return result;
  }

  std::array<float, kNumPoseBuckets> cosines;
  int nearest = -1;
  int nearest_unfilled = -1;
  for (const PoseBucket& bucket : kPoseBuckets) {
    const int i = bucket.index;
    const float c = CosineToBucket(pan, tilt, bucket);
    cosines[i] = c;
    // ">=" lets the later index win a tie. A NaN pose compares false everywhere: no bucket.
    if (c >= 0.0f) {
      if (nearest < 0 || c >= cosines[nearest]) nearest = i;
      if (!filled_[i] && (nearest_unfilled < 0 || c >= cosines[nearest_unfilled])) {
        nearest_unfilled = i;
      }
    }
  }

  // Ids are recorded whether or not a central pose exists yet.
  for (const PoseBucket& bucket : kPoseBuckets) {
    const int i = bucket.index;
    if (cosines[i] >= std::max(best_cosines_[i], kUpdateThreshold)) {
      best_embedding_ids_[i] = embedding_id;
      best_cosines_[i] = cosines[i];
      if (verbose) {
        LOG(INFO) << "Updating pose bucket: (" << bucket.pan << ", " << bucket.tilt
                  << "), offset: " << i;
      }
    }
  }

  auto meets_stage = [&](int i) {
    const BucketStage& stage = kBucketStages[bucket_stages_[i]];
    return cosines[i] >= std::cos(ToRadians(stage.angle));
  };

  if (nearest >= 0 && IsCentral(nearest) && meets_stage(nearest)) central_enrolled_ = true;
  if (!central_enrolled_) {
    LOG(INFO) << "A central pose has not been enrolled; bailing out.";
    result.remaining_buckets_required = kNumPoseBuckets;
    return result;
  }

  int to_fill = -1;
  if (nearest_unfilled >= 0 &&
      kBucketStages[bucket_stages_[nearest_unfilled]].nearest_unfilled_allowed &&
      meets_stage(nearest_unfilled)) {
    to_fill = nearest_unfilled;
  } else if (nearest >= 0 && meets_stage(nearest)) {
    to_fill = nearest;  // may be filled already: it is then reported again
  }
  if (to_fill >= 0) {
    filled_[to_fill] = true;
    result.filled_buckets.push_back(kPoseBuckets[to_fill]);
  }

  int remaining = 0;
  if (!diversity_not_required_) {
    remaining = kNumPoseBuckets -
                static_cast<int>(std::count(filled_.begin(), filled_.end(), true));
  }
  complete_ = remaining < 1;
  LOG(INFO) << "Remaining buckets required: " << remaining;
  result.remaining_buckets_required = remaining;
  return result;
}

std::vector<int16_t> EnrollmentManager::GetIdsToSave(int max_ids) const {
  std::set<int16_t> ids;
  if (max_ids <= 0) return {};
  const size_t limit = static_cast<size_t>(max_ids);
  for (bool inner_pass : {true, false}) {
    for (const PoseBucket& bucket : kPoseBuckets) {
      if (bucket.inner != inner_pass) continue;
      const int16_t id = best_embedding_ids_[bucket.index];
      if (id == kNoEmbedding) continue;
      ids.insert(id);
      if (ids.size() >= limit) return std::vector<int16_t>(ids.begin(), ids.end());
    }
  }
  return std::vector<int16_t>(ids.begin(), ids.end());
}

int EnrollmentManager::GetExtremePoseMessage(float pan, float tilt) {
  constexpr int kFirstCode = 126;
  constexpr int kSectors = 8;
  const float a = std::atan2(tilt, pan);
  const float q = static_cast<float>(M_PI / 4);
  const double v = std::fmod(static_cast<double>(static_cast<float>(M_PI - a)) + 2 * M_PI - 1.5 * q,
                             2 * M_PI);
  float sector = static_cast<float>(v) / q;
  // A NaN pose has no direction; name the first sector rather than convert NaN to int.
  if (std::isnan(sector)) sector = 0.0f;
  // Just below 2 pi, v rounds up to the float 2 pi and the quotient to 8: that is the first
  // sector again.
  return kFirstCode + static_cast<int>(sector) % kSectors;
}

}  // namespace face
}  // namespace biometrics
}  // namespace android
