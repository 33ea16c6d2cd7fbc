/*
 * Holds another authenticator and hands each call to it with the same arguments, returning its
 * result unchanged. A subclass overrides the calls it is interested in and reaches the wrapped
 * object through inner(), while the remaining calls keep going straight through. No state is kept
 * besides the owned pointer, so call order and threading rules are those of the wrapped object.
 */
#pragma once

// A co-processor authenticator that passes every call to another one: the base of the device's
// measuring wrappers, which override only the calls they time.

#include <memory>
#include <utility>
#include <vector>

#include "coprocessor/nimbra_authenticator.h"

namespace host {
namespace device {

class ForwardingAuthenticator : public nimbra::NimbraAuthenticator {
 public:
  // Takes ownership. `inner` must not be null, as the forwards dereference it unchecked.
  explicit ForwardingAuthenticator(std::unique_ptr<nimbra::NimbraAuthenticator> inner)
      : inner_(std::move(inner)) {}

  // Both overloads are forwarded separately, so the wrapped object itself decides what a call
  // without a version means. A wrapper that times initialization has to override both.
  std::future<bool> Initialize(const nimbra::PelorinFeatures& features,
                               int embedding_version) override {
    return inner_->Initialize(features, embedding_version);
  }
  std::future<bool> Initialize(const nimbra::PelorinFeatures& features) override {
    return inner_->Initialize(features);
  }
  // The future is passed on without waiting for it, so timing this call alone does not cover work
  // that finishes later.
  std::future<bool> Release() override { return inner_->Release(); }
  nimbra::PelorinResult GenerateChallenge() override { return inner_->GenerateChallenge(); }
  nimbra::PelorinResult RevokeChallenge() override { return inner_->RevokeChallenge(); }
  int GetLatestEmbeddingVersion() override { return inner_->GetLatestEmbeddingVersion(); }
  nimbra::PelorinResult ResetLockout(int8_t profile_id, const Hat& hat) override {
    return inner_->ResetLockout(profile_id, hat);
  }
  nimbra::PelorinResult SetFeature(int8_t profile_id, uint32_t mask, bool enabled,
                                   const Hat& hat) override {
    return inner_->SetFeature(profile_id, mask, enabled, hat);
  }
  nimbra::PelorinResult GetUserInfo(int8_t profile_id) override {
    return inner_->GetUserInfo(profile_id);
  }
  // The leading integers are dot left, dot right, flood left, flood right. They share one type, so
  // a swapped pair would still compile.
  nimbra::PelorinResult Authenticate(int dot_left, int dot_right, int flood_left, int flood_right,
                                     int8_t profile_id, int calibration, int auxiliary,
                                     int frame_selection_time_ms, uint64_t challenge,
                                     const VerificationToken& token) override {
    return inner_->Authenticate(dot_left, dot_right, flood_left, flood_right, profile_id,
                                calibration, auxiliary, frame_selection_time_ms, challenge, token);
  }
  nimbra::pelorin::MigrationResult Migrate(uint8_t profile_id) override {
    return inner_->Migrate(profile_id);
  }
  // `pose` is the caller's own pointer, so anything the wrapped object writes through it reaches
  // the caller directly.
  nimbra::PelorinResult Enroll(int dot_left, int dot_right, int flood_left, int flood_right,
                               nimbra::PelorinPose* pose, int calibration, const Hat& hat) override {
    return inner_->Enroll(dot_left, dot_right, flood_left, flood_right, pose, calibration, hat);
  }
  nimbra::PelorinResult CompleteEnrollment(const std::vector<int16_t>& flush_indexes,
                                           const Hat& hat) override {
    return inner_->CompleteEnrollment(flush_indexes, hat);
  }
  nimbra::PelorinResult Clear(int8_t profile_id) override { return inner_->Clear(profile_id); }
  bool VerifyHat(const Hat& hat) override { return inner_->VerifyHat(hat); }
  int GetDebugInfo(nimbra::DebugHandle handle, ::android::biometrics::face::PelorinDebugEntry* entry,
                   bool erase) override {
    return inner_->GetDebugInfo(handle, entry, erase);
  }
  bool SetDebugLevel(DebugLevel level) override { return inner_->SetDebugLevel(level); }

 protected:
  nimbra::NimbraAuthenticator& inner() { return *inner_; }

 private:
  // Const, so the wrapped object cannot be replaced, and references from inner() hold for as long
  // as the wrapper lives.
  const std::unique_ptr<nimbra::NimbraAuthenticator> inner_;
};

}  // namespace device
}  // namespace host
