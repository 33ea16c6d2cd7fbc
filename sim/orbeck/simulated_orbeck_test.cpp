// The simulated chip refuses what a chip refuses, and the trusted keymaster's agreement holds only
// its own parameters.

#include <kelm/sorvel_client.h>
#include <sorvel/app/avb/avb.h>
#include <sorvel/app/keymaster/keymaster.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sim/keymaster/fake_keymaster.h"
#include "sim/keymaster/hmac_agreement.h"
#include "simulated_orbeck.h"

namespace host {
namespace orbeck {
namespace {

namespace avb = sorvel::app::avb;
namespace km = sorvel::app::keymaster;

class ChipClient : public kelm::SorvelClientInterface {
 public:
  explicit ChipClient(SimulatedOrbeck* chip) : chip_(chip) {}
  bool IsOpen() override { return true; }
  uint32_t CallApp(uint32_t app, uint16_t op, const std::vector<uint8_t>& request,
                   std::vector<uint8_t>* response) override {
    return chip_->Call(app, op, request, response);
  }

 private:
  SimulatedOrbeck* chip_;
};

TEST(SimulatedOrbeckTest, LocksAreFixedOnceInProduction) {
  SimulatedOrbeck chip;
  ChipClient client(&chip);
  avb::Avb stub(client);
  avb::SetProductionRequest production;
  production.set_production(true);
  production.set_device_data(std::string(31, 'd'));
  EXPECT_EQ(stub.SetProduction(production, nullptr), kelm::kAppErrorBogusArgs);
  production.set_device_data(std::string(32, 'd'));
  ASSERT_EQ(stub.SetProduction(production, nullptr), kelm::kAppSuccess);
  EXPECT_EQ(stub.SetProduction(production, nullptr), kelm::kAppErrorNotAllowed);

  avb::ResetRequest reset;
  reset.set_kind(avb::ResetRequest::LOCKS);
  EXPECT_EQ(stub.Reset(reset, nullptr), kelm::kAppErrorNotAllowed);
  avb::SetDeviceLockRequest device_lock;
  device_lock.set_locked(0);
  EXPECT_EQ(stub.SetDeviceLock(device_lock, nullptr), kelm::kAppErrorNotAllowed);
  avb::GetResetChallengeResponse challenge;
  ASSERT_EQ(stub.GetResetChallenge(avb::GetResetChallengeRequest(), &challenge), 0u);
  EXPECT_EQ(challenge.device_data(), std::string(32, 'd'));
}

TEST(SimulatedOrbeckTest, UnlockMessagesNeedTheVendorSignature) {
  SimulatedOrbeck chip;
  ChipClient client(&chip);
  avb::Avb stub(client);
  const ToolValues& values = VendorKeys::Shared().tool_values();
  avb::CarrierLockTestRequest test;
  test.set_last_nonce(values.carrier_unlock_last_nonce);
  test.set_version(1);
  test.set_device_data(std::string(32, static_cast<char>(values.carrier_unlock_fill)));
  test.mutable_token()->set_version(1);
  test.mutable_token()->set_nonce(values.carrier_unlock_last_nonce + 1);
  test.mutable_token()->set_signature(
      std::string(values.carrier_unlock_signature.begin(), values.carrier_unlock_signature.end()));
  EXPECT_EQ(stub.CarrierLockTest(test, nullptr), kelm::kAppSuccess);
  test.mutable_token()->set_nonce(values.carrier_unlock_last_nonce + 2);
  EXPECT_EQ(stub.CarrierLockTest(test, nullptr), kelm::kAppErrorBadSignature);

  avb::ProductionResetTestRequest reset_test;
  reset_test.set_selector(1);
  reset_test.set_device_data(std::string(32, '\0'));
  // Selector 2's signature does not pass for selector 1.
  reset_test.set_signature(std::string(values.null_signatures[1].begin(),
                                       values.null_signatures[1].end()));
  EXPECT_EQ(stub.ProductionResetTest(reset_test, nullptr), kelm::kAppErrorBadSignature);
  reset_test.set_selector(2);
  EXPECT_EQ(stub.ProductionResetTest(reset_test, nullptr), kelm::kAppSuccess);
}

TEST(SimulatedOrbeckTest, CertificateBlocksAreCheckedAndTakenInOrder) {
  SimulatedOrbeck chip;
  ChipClient client(&chip);
  km::Keymaster stub(client);
  const Bytes file = MakeCertificateFile(VendorKeys::Shared().test_authority().batch());
  auto send = [&](uint32_t index, bool good_digest) {
    km::ProvisionCertificatesRequest request;
    request.set_block_number(index);
    const Bytes block(file.begin() + index * 1024, file.begin() + (index + 1) * 1024);
    Bytes digest = Sha256(block);
    if (!good_digest) digest[0] ^= 1;
    request.set_cert_block(std::string(block.begin(), block.end()));
    request.set_digest(std::string(digest.begin(), digest.end()));
    km::ProvisionCertificatesResponse response;
    EXPECT_EQ(stub.ProvisionCertificates(request, &response), 0u);
    return response;
  };
  EXPECT_EQ(send(0, false).error_code(), -30);
  EXPECT_EQ(send(1, true).error_code(), -38);  // block 0 first
  for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(send(i, true).cert_status(), 1u);
  EXPECT_FALSE(chip.attestation_batch().has_value());
  EXPECT_EQ(send(6, true).cert_status(), 0u);
  ASSERT_TRUE(chip.attestation_batch().has_value());
  EXPECT_EQ(chip.attestation_batch()->chain.back(), VendorKeys::Shared().test_authority().root());
}

TEST(FakeKeymasterAgreementTest, TakesPartOnlyWithASecretAndItsOwnParameters) {
  using android::hardware::hidl_vec;
  using android::hardware::keymaster::V4_0::ErrorCode;
  using android::hardware::keymaster::V4_0::HmacSharingParameters;
  android::sp<FakeKeymasterDevice> tee =
      new FakeKeymasterDevice(FakeKeymasterDevice::SecurityLevel::TRUSTED_ENVIRONMENT);
  HmacSharingParameters other;
  other.nonce[0] = 1;
  ErrorCode error = ErrorCode::OK;
  hidl_vec<uint8_t> check;
  auto compute = [&](const std::vector<HmacSharingParameters>& list) {
    EXPECT_TRUE(tee->computeSharedHmac(list, [&](ErrorCode e, const hidl_vec<uint8_t>& c) {
                     error = e;
                     check = c;
                   }).isOk());
  };
  compute({tee->SharingParameters(), other});
  EXPECT_EQ(error, ErrorCode::UNIMPLEMENTED);

  const std::vector<uint8_t> psk(32, 5);
  tee->SetPresharedSecret(psk);
  compute({other});
  EXPECT_EQ(error, ErrorCode::INVALID_ARGUMENT);
  compute({tee->SharingParameters(), other});
  ASSERT_EQ(error, ErrorCode::OK);
  const std::vector<HmacSharingParameters> list = {tee->SharingParameters(), other};
  EXPECT_EQ(std::vector<uint8_t>(check), SharingCheck(*DeriveSharedHmacKey(psk, list)));
}

}  // namespace
}  // namespace orbeck
}  // namespace host
