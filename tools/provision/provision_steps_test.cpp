// The provisioning tool's steps on their own: identity and modem, firmware check, AVB locks and
// hashes, keymaster checks and the cryptography, the attestation roots.

#include <host/hidl.h>
#include <host/properties.h>
#include <host/qmi.h>
#include <kelm/sorvel_client.h>
#include <qmi/qmi_client.h>
#include <sorvel/app/avb/avb.h>
#include <sorvel/app/keymaster/keymaster.h>

#include <keymasterV4_0/Keymaster.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sim/keymaster/hmac_agreement.h"
#include "sim/orbeck/orbeck_keys.h"
#include "tools/provision/attestation.h"
#include "tools/provision/avb.h"
#include "tools/provision/console.h"
#include "tools/provision/device_id.h"
#include "tools/provision/keymaster.h"
#include "tools/provision/orbeck.h"
#include "tests/support/provision_test_support.h"

namespace orbeck_provision {
namespace testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using host::orbeck::FirmwareImage;
using host::orbeck::SimulatedStrongBox;
using host::orbeck::VendorKeys;
namespace km = sorvel::app::keymaster;
namespace km4 = android::hardware::keymaster::V4_0;

// Calls one step with the tool's streams captured and the simulated chips' constants in force.
class StepTest : public ProvisionTest {
 protected:
  // The constants are handed over by address, which lets a test edit device_.constants() later, as
  // ChainLinksAndRootBytes does with production_root, and expect the next step to use the edited
  // value.
  StepTest() : console_(out_, err_), constants_(&device_.constants()) {}
  std::string out() { return out_.str(); }
  std::string err() { return err_.str(); }
  // Needed between steps wherever a test compares err() or out() with EXPECT_EQ, because the
  // streams otherwise keep accumulating text from earlier calls.
  void ClearStreams() {
    out_.str("");
    err_.str("");
  }

  // The two streams must stay declared before console_: members are built in declaration order and
  // destroyed in reverse, so the console never refers to a stream that does not exist.
  std::ostringstream out_;
  std::ostringstream err_;
  ScopedConsole console_;
  ScopedConstants constants_;
};

// --- identity ---

TEST(DeviceTableTest, EveryRowMatchesItsDeviceAndListsInReverse) {
  // Written out by hand instead of read from kExpectedDeviceIds, so a mistake in the table shows
  // up here. The order matters too, since the listing is checked against these rows reversed.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"tamrisk", "Vopel Garrin"}, {"brackwen", "Vopel Essik"}, {"dovenal", "Vopel Hesk"},
      {"quellin", "Vopel Fennik"}, {"horvask", "Vopel Jorra"},  {"zendrel", "Vopel Dunmor"},
  };
  // The loop below walks these rows and not the table, so without this count a device added to the
  // table would go unchecked. Adding one also means changing the count of 6 in the expected
  // message.
  ASSERT_EQ(kExpectedDeviceIds.size(), rows.size());
  std::vector<std::string> listing;
  // With the rows above, the expected listing starts at zendrel and ends at tamrisk.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) listing.push_back(it->first);
  EXPECT_EQ(DeviceTypesInListingOrder(), listing);

  for (const auto& [type, model] : rows) {
    SCOPED_TRACE(type);
    host::device::ProvisionDeviceOptions options;
    options.device_type = type;
    options.model = model;
    // A fresh device is built per row so that its properties carry that row's type and model. That
    // is why this is a plain TEST with a local console: the StepTest fixture has one device, of
    // type tamrisk.
    host::device::ProvisionDevice device(options);
    std::ostringstream out, err;
    ScopedConsole console(out, err);
    DeviceId id;
    ASSERT_TRUE(GetDeviceId(type, &id)) << err.str();
    EXPECT_EQ(id.brand, "qelvar");
    EXPECT_EQ(id.device, type);
    EXPECT_EQ(id.product, type);
    EXPECT_EQ(id.manufacturer, "Qelvar");
    EXPECT_EQ(id.model, model);
    EXPECT_EQ(id.serial, options.serial);
    EXPECT_EQ(id.imei, options.imei);
    // The whole error stream is compared, so a matching device must print the count line and no
    // mismatch line.
    EXPECT_EQ(err.str(), "Current count of supported device IDs: 6\n");
  }
}

TEST_F(StepTest, AProductThatMatchesNoRowFailsBeforeTheModem) {
  DeviceId id;
  // The fixture's device reports tamrisk, so asking for brackwen picks a valid row that disagrees
  // with the properties. The type "nope" further down has no row at all and gets a different
  // message.
  EXPECT_FALSE(GetDeviceId("brackwen", &id));
  EXPECT_THAT(err(), EndsWith("Factory image property: ro.product.device has value: tamrisk "
                              "expected: brackwen\n"));
  EXPECT_FALSE(GetDeviceId("nope", &id));
  EXPECT_THAT(err(), EndsWith("No expected device IDs for device type\n"));

  ClearStreams();
  // Device, product and the other properties still match, so exactly one mismatch line may appear.
  host::SetSystemProperty("ro.product.model", "Vopel Other");
  EXPECT_FALSE(GetDeviceId("tamrisk", &id));
  EXPECT_EQ(Occurrences(err(), "Factory image property: "), 1);
  EXPECT_THAT(err(), HasSubstr("Factory image property: ro.product.model has value: Vopel Other "
                               "expected: Vopel Garrin\n"));
  // None of the three failed lookups above may have opened a modem connection: the properties are
  // compared before any QMI traffic.
  EXPECT_EQ(device_.modem().connections(), 0);

  // The model is still wrong here, so the full run fails at the identity step. The empty call list
  // checked last shows that no command reaches the chip before the identity is settled.
  ToolResult r = Provision();
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, EndsWith("Failed gathering device IDs\n"));
  EXPECT_THAT(r.out, EndsWith("\n == Provisioning FAILED ==\n\n"));
  EXPECT_TRUE(device_.chip().calls().empty());
}

TEST_F(StepTest, ModemFailuresStopTheIdentity) {
  auto& modem = device_.modem();
  const struct {
    const char* name;
    std::function<void()> fault;
    // The tool prints the code directly after the word "error", so a negative code reads like a
    // dash: -3 for the timeout gives "error-3" and -5 for the busy transport gives "error-5".
    std::string message;
  } cases[] = {
      {"no service object", [&] { modem.SetServiceObjectAvailable(false); },
       "QMI service object NULL\n"},
      {"connect", [&] { modem.SetConnectError(QMI_TIMEOUT_ERR); },
       "qmi_client_init_instance error-3\n"},
      {"send", [&] { modem.SetSendError(QMI_XPORT_BUSY_ERR); },
       "qmi_client_send_msg_sync error-5\n"},
      {"failure result", [&] { modem.SetResultError(16); },
       "qmi get serial numbers failed with error: 16\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearStreams();
    // The modem settings persist between cases, so all four go back to the healthy state before
    // one fault is applied. Otherwise an earlier fault, such as the missing service object, would
    // hide the later ones.
    modem.SetServiceObjectAvailable(true);
    modem.SetConnectError(0);
    modem.SetSendError(0);
    modem.SetResultError(std::nullopt);
    c.fault();
    DeviceId id;
    EXPECT_FALSE(GetDeviceId("tamrisk", &id));
    EXPECT_THAT(err(), EndsWith(c.message));
    // A lookup that fails after the client was opened must still release it; a leaked handle would
    // leave this count above zero.
    EXPECT_EQ(host::qmi::OpenClients(), 0);
  }
}

TEST_F(StepTest, UnreportedModemFieldsStayEmpty) {
  device_.modem().SetMeid(std::nullopt);
  device_.modem().SetImei(std::nullopt);
  // Leftover text is planted while neither number is reported. The empty results below therefore
  // require the lookup to go by whether a field was reported, not by what its buffer holds.
  device_.modem().SetStaleText("35824005STALE00");
  DeviceId id;
  ASSERT_TRUE(GetDeviceId("tamrisk", &id));
  EXPECT_EQ(id.imei, "");
  EXPECT_EQ(id.meid, "");

  // Only the IMEI comes back. Provisioning still succeeds without a MEID and prints its line with
  // nothing after the colon.
  device_.modem().SetImei(std::string("358240051111110"));
  ToolResult r = Provision();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("  IMEI: 358240051111110\n  MEID: \n}\n"));
}

// --- firmware check ---

TEST_F(StepTest, FirmwareImageHeaderAndVersion) {
  // The expected version is major.minor.patch/tag from the image, and the chip's reply has to
  // begin with it: 1.2.3/abc accepts "1.2.3/abc-extra" but not "1.2.4/abc" or an empty reply. The
  // short file ends one byte before 16384 + 2024 = 18408, where the header ends. The overlong
  // reply is 7 + 122 = 129 bytes, one more than the 128 allowed.
  const struct {
    const char* name;
    // Applied on top of the valid 0.7.12 image built in the loop, so a case changes just the
    // fields it names.
    std::function<void(FirmwareImage*)> edit;
    // What the chip answers, set apart from the image so the two can disagree. It is left blank in
    // the header cases, which fail before a version comparison could matter.
    std::string chip_version;
    std::string message;  // empty: passes
  } cases[] = {
      {"extended version", [](FirmwareImage* f) { f->major = 1, f->minor = 2, f->patch = 3, f->tag = "abc"; },
       "1.2.3/abc-extra", ""},
      {"other version", [](FirmwareImage* f) { f->major = 1, f->minor = 2, f->patch = 3, f->tag = "abc"; },
       "1.2.4/abc",
       "Orbeck did not update:\n  Expected: 1.2.3/abc\n  Actual:   1.2.4/abc\n"},
      {"empty reply", [](FirmwareImage*) {}, "",
       "Orbeck did not update:\n  Expected: 0.7.12/sim_orbeck_v0.7.12\n  Actual:   \n"},
      {"tag of 32 bytes", [](FirmwareImage* f) { f->tag = std::string(32, 't'); },
       "0.7.12/" + std::string(32, 't'), ""},
      {"marker FFFFFFFE", [](FirmwareImage* f) { f->marker = 0xFFFFFFFE; },
       "0.7.12/sim_orbeck_v0.7.12", ""},
      {"marker FFFFFFFD", [](FirmwareImage* f) { f->marker = 0xFFFFFFFD; }, "",
       "ec.bin RW_A header is invalid\n"},
      {"first magic", [](FirmwareImage* f) { f->magic1 = 0xce112234; }, "",
       "ec.bin RW_A header is invalid\n"},
      {"second magic", [](FirmwareImage* f) { f->magic2 = 0; }, "",
       "ec.bin RW_A header is invalid\n"},
      {"short header", [](FirmwareImage* f) { f->file_size = 16384 + 2024 - 1; }, "",
       "Failed to read ec.bin RW_A header\n"},
      {"reply over 128 bytes", [](FirmwareImage*) {}, "0.7.12/" + std::string(122, 'x'),
       "Sorvel get version failed with status: APP_ERROR_TOO_MUCH\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FirmwareImage image;
    image.major = 0;
    image.minor = 7;
    image.patch = 12;
    image.tag = "sim_orbeck_v0.7.12";
    c.edit(&image);
    ASSERT_TRUE(device_.WriteFirmware(image));
    device_.chip().SetFirmwareVersion(c.chip_version);
    // The check is reached through the --attest command, which runs it before attesting. The
    // EndsWith below also shows that the tool prints no further error once the check has failed.
    ToolResult r = RunTool({"--attest", "--type", "tamrisk"});
    if (c.message.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_THAT(r.err, EndsWith(c.message));
    }
  }
}

TEST_F(StepTest, FirmwareCheckNeedsTheUpdateServiceTheImageAndTheChip) {
  // With no waiting time, a service that never stops is reported at once instead of holding up the
  // test.
  device_.run_options().init_wait = std::chrono::milliseconds(0);
  host::SetSystemProperty("init.svc.vendor.init_orbeck", "running");
  ToolResult r = RunTool({"--attest", "--type", "tamrisk"});
  EXPECT_THAT(r.err, EndsWith("Didn't see init_orbeck complete to update the firmware\n"));
  // Each fault is undone before the next one is set up. The service state, the image file and the
  // chip's reply are checked in that order, so an earlier fault left in place would mask the later
  // message.
  host::SetSystemProperty("init.svc.vendor.init_orbeck", "stopped");

  device_.run_options().firmware_image_path = device_.File("absent.bin");
  r = RunTool({"--attest", "--type", "tamrisk"});
  EXPECT_THAT(r.err, EndsWith("Failed to open ec.bin\n"));
  device_.run_options().firmware_image_path = device_.File("ec.bin");

  // App 0 with operation 0 is the version query, as the expected message shows. The service and
  // the image are in order again by now, so the run gets as far as asking the chip.
  device_.chip().FailNextCall(0, 0, kelm::kAppErrorBusy);
  r = RunTool({"--attest", "--type", "tamrisk"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, EndsWith("Sorvel get version failed with status: APP_ERROR_BUSY\n"));
}

// --- AVB ---

std::vector<uint8_t> HashOf(const std::vector<std::string>& fields) {
  // Builds the expected digest independently of the tool. Each field is preceded by one length
  // byte, which keeps the field borders in the hash: {"ab", "c"} and {"a", "bc"} give different
  // input although the joined text is the same. An empty field still adds its zero length byte.
  std::string data;
  for (const std::string& f : fields) data += static_cast<char>(f.size() % 256) + f;
  std::vector<uint8_t> digest(32);
  SHA256(reinterpret_cast<const uint8_t*>(data.data()), data.size(), digest.data());
  return digest;
}

TEST(CarrierLockHashTest, HashesTheImeiOrElseTheMeid) {
  std::ostringstream out, err;
  ScopedConsole console(out, err);
  DeviceId id = kExpectedDeviceIds.at("tamrisk");
  // A length above 255 exercises the wrap of the single length byte: 300 % 256 = 44, followed by
  // all 300 characters.
  id.serial = std::string(300, 's');
  id.imei = "IMEI1";
  id.meid = "MEID1";
  // With both numbers present the IMEI is hashed and the MEID is ignored. They share one slot,
  // between the serial and the manufacturer.
  const std::vector<uint8_t> with_imei = GenerateCarrierLockData(id);
  EXPECT_EQ(with_imei, HashOf({"qelvar", "tamrisk", "tamrisk", id.serial, "IMEI1", "Qelvar",
                               "Vopel Garrin"}));
  id.imei.clear();
  EXPECT_EQ(GenerateCarrierLockData(id), HashOf({"qelvar", "tamrisk", "tamrisk", id.serial,
                                                 "MEID1", "Qelvar", "Vopel Garrin"}));
  // With neither number the slot is hashed as an empty field and not dropped, so the digest still
  // covers seven fields.
  id.meid.clear();
  EXPECT_EQ(GenerateCarrierLockData(id),
            HashOf({"qelvar", "tamrisk", "tamrisk", id.serial, "", "Qelvar", "Vopel Garrin"}));
  // One line is logged per hashed field: seven fields in three calls make 21.
  EXPECT_EQ(Occurrences(out.str(), "' to device id hash\n"), 21);
}

TEST_F(StepTest, ProvisionedCarrierLockHoldsTheIdentityHash) {
  ASSERT_EQ(Provision().status, 0);
  EXPECT_EQ(device_.chip().CarrierLockData(),
            HashOf({"qelvar", "tamrisk", "tamrisk", "SIM0RB3CK0001", "358240051111110", "Qelvar",
                    "Vopel Garrin"}));
}

TEST_F(StepTest, LockStateChecks) {
  std::unique_ptr<kelm::SorvelClientInterface> client;
  ASSERT_TRUE(ConnectToOrbeck(&client));
  sorvel::app::avb::Avb avb(*client);
  const struct {
    // The order is carrier, device, boot, owner, and 1 means locked. The expected state is {1, 1,
    // 0, 0}. In {1, 1, 1, 1} both boot and owner are wrong and the owner message is expected, so
    // the owner lock is checked before the boot lock.
    std::array<uint8_t, 4> locks;
    std::string message;  // empty: valid
  } cases[] = {
      {{1, 1, 0, 0}, ""},
      {{1, 1, 1, 0}, "Boot lock wasn't unlocked as expected\n"},
      {{1, 1, 1, 1}, "Owner lock wasn't unlocked as expected\n"},
      {{0, 1, 0, 0}, "Carrier lock wasn't locked as expected\n"},
      {{1, 0, 0, 0}, "Device lock wasn't locked as expected\n"},
  };
  for (const auto& c : cases) {
    ClearStreams();
    device_.chip().SetLocks(c.locks);
    EXPECT_EQ(ValidateLocks(avb), c.message.empty());
    if (c.message.empty()) {
      EXPECT_EQ(out(), "Validated the locks are in the expected state\n");
    } else {
      EXPECT_EQ(err(), c.message);
    }
  }

  ClearStreams();
  // Count and list agree on five here, so the complaint is about a lock the tool does not know,
  // even though the extra one is unlocked.
  device_.chip().SetReportedLockCount(5);
  device_.chip().SetReportedLocks(std::vector<uint8_t>(5, 0));
  EXPECT_FALSE(ValidateLocks(avb));
  EXPECT_EQ(err(), "There are unexpected locks which might be a problem\n");
  ClearStreams();
  // The five reported locks are still in place, so a count of 4 now contradicts the list and
  // triggers the other message.
  device_.chip().SetReportedLockCount(4);
  EXPECT_FALSE(ValidateLocks(avb));
  EXPECT_EQ(err(), "Number of locks is inconsistent\n");
  ClearStreams();
  // Drops both overrides, so the undersized buffer below is the one thing wrong: three bytes
  // cannot hold four locks, and the call must refuse instead of writing past the end.
  device_.chip().SetReportedLockCount(std::nullopt);
  device_.chip().SetReportedLocks(std::nullopt);
  uint8_t small[3];
  EXPECT_FALSE(GetAvbState(avb, nullptr, nullptr, nullptr, nullptr, small, sizeof(small)));
  EXPECT_EQ(err(), "Insufficient buffer size to return locks\n");

  ClearStreams();
  device_.chip().SetBootloader(true);
  device_.chip().SetAvbVersion(7);
  EXPECT_TRUE(DumpAvbState(*client));
  EXPECT_THAT(out(), HasSubstr("Version         : 7\nBootloader state: 1\n"));
}

TEST_F(StepTest, AFailedLockStepNamesItself) {
  namespace avb = sorvel::app::avb;
  const struct {
    avb::AvbOp op;
    // Two lines are expected per failure: the inner one carries the chip's status, the outer one
    // names the provisioning step that gave up.
    std::string message;
  } cases[] = {
      {avb::AvbOp::kReset, "AVB failed to reset locks: APP_ERROR_IO\nFailed to ResetLocks\n"},
      {avb::AvbOp::kCarrierLock,
       "AVB failed to set carrier lock: APP_ERROR_IO\nFailed to SetCarrierLock\n"},
      {avb::AvbOp::kSetDeviceLock,
       "AVB failed to update device lock: APP_ERROR_IO\nFailed to SetDeviceLock\n"},
  };
  for (const auto& c : cases) {
    // The fault is tied to one AVB operation, so the steps before it run normally and the run
    // stops exactly there.
    device_.chip().FailNextCall(avb::kAvbAppId, static_cast<uint16_t>(c.op), kelm::kAppErrorIo);
    ToolResult r = Provision();
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, EndsWith(c.message));
  }
}

// --- keymaster ---

class KeymasterStepTest : public StepTest {};

TEST_F(KeymasterStepTest, ChipFusingAgainstTheHardwareRevision) {
  const struct {
    // The start of the revision decides which fusing is acceptable. MP2.0 passes with 2, which its
    // message calls PVT, and EVT1.1 passes with 2 as well, while DVT1.0 refuses 1. A blank
    // revision is not waved through: it demands PVT fusing, so 0 fails.
    std::string revision;
    uint32_t fusing;
    bool ok;
    std::string message;
  } cases[] = {
      {"DVT1.0", 1, false, "Invalid chip fusing: 1 for detected hardware: DVT1.0\n"},
      {"EVT1.1", 2, true, "Detected hardware revision: EVT1.1 and orbeck chip fusing 2\n"},
      {"MP2.0", 2, true, "Detected hardware revision: MP2.0 and PVT orbeck chip fusing\n"},
      {"", 0, false, "Expected PVT chip fusing, got: 0 for detected hardware: \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.revision);
    host::SetSystemProperty("ro.boot.hardware.revision", c.revision);
    device_.chip().SetFusing(c.fusing);
    ToolResult r = Provision();
    EXPECT_EQ(r.status, c.ok ? 0 : 1) << r.err;
    // The success text goes to standard output and the failure text to the error stream, so the
    // expected result also selects where to look.
    EXPECT_THAT(c.ok ? r.out : r.err, HasSubstr(c.message));
  }
}

TEST_F(KeymasterStepTest, PresharedSecretAndAgreementFailures) {
  auto& chip = device_.chip();
  const uint16_t psk_op = static_cast<uint16_t>(km::KeymasterOp::kProvisionPresharedSecret);
  const uint16_t ids_op = static_cast<uint16_t>(km::KeymasterOp::kProvisionDeviceIds);
  const uint16_t params_op = static_cast<uint16_t>(km::KeymasterOp::kGetHmacSharingParameters);
  const uint16_t compute_op = static_cast<uint16_t>(km::KeymasterOp::kComputeSharedHmac);
  // Chip operations can fail in two ways. FailNextCall makes the call itself fail, reported as
  // "failed with status: APP_ERROR_...", whereas FailNextKeymasterCall yields a keymaster error in
  // the answer, reported as "failed with code: -38". The tool has to check both, so both are
  // covered.
  const struct {
    const char* name;
    std::function<void()> fault;
    std::string message;
  } cases[] = {
      {"init", [&] { device_.tee_secret_source().FailInit(-7); },
       "KeyMasterProvisionInit error: -7\n"},
      {"secret", [&] { device_.tee_secret_source().FailRead(-9); },
       "GetPreSharedSecret error: -9\n"},
      {"psk status", [&] { chip.FailNextCall(km::kKeymasterAppId, psk_op, kelm::kAppErrorBusy); },
       "KM ProvisionPresharedSecret() failed with status: APP_ERROR_BUSY\n"},
      {"psk code", [&] { chip.FailNextKeymasterCall(psk_op, -38); },
       "KM ProvisionPresharedSecret() failed with code: -38\n"},
      {"confirmation", [&] { chip.SetConfirmationText("another-confirmation"); },
       "Provisioned pre-shared secret failed, expected: \n"},
      {"boot color", [&] { chip.SetBootColor(4); }, "Unexpected boot color: 4\n"},
      {"params code", [&] { chip.FailNextKeymasterCall(params_op, -49); },
       "KM GetHmacSharingParameters() failed with code: -49\n"},
      {"seed", [&] { chip.SetHmacSeed(std::vector<uint8_t>(16, 1)); },
       "KM(sb) GetHmacSharingParameters returned bogus seed size 16\n"},
      {"nonce", [&] { chip.SetHmacNonce(std::vector<uint8_t>(31, 1)); },
       "KM(sb) GetHmacSharingParameters returned bogus nonce size 31\n"},
      {"compute status",
       [&] { chip.FailNextCall(km::kKeymasterAppId, compute_op, kelm::kAppErrorTimeout); },
       "KM(sb) ComputeSharedHmac() failed with status: APP_ERROR_TIMEOUT\n"},
      {"ids code", [&] { chip.FailNextKeymasterCall(ids_op, -38); },
       "KM ProvisionDeviceIds() failed with code: -38\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // These four settings outlast a run and are restored for each case; an empty seed and a
    // 32-byte nonce are valid. The injected failures are not reset here, so the cases rely on each
    // being used up by its own run.
    chip.SetConfirmationText(host::orbeck::kConfirmationText);
    chip.SetBootColor(0);
    chip.SetHmacSeed({});
    chip.SetHmacNonce(std::vector<uint8_t>(32, 9));
    c.fault();
    ToolResult r = Provision();
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr(c.message));
    EXPECT_THAT(r.out, EndsWith("\n == Provisioning FAILED ==\n\n"));
  }
}

TEST_F(KeymasterStepTest, AgreementWithSeedsAndColors) {
  // A 32-byte seed is the other accepted size besides empty; the 16-byte one is refused in the
  // failure cases. Boot color 2 must be reported as ORANGE without a warning, while 4 is an error.
  device_.chip().SetHmacSeed(std::vector<uint8_t>(32, 0x33));
  device_.chip().SetBootColor(2);
  ToolResult r = Provision();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("  color: ORANGE\n"));
  EXPECT_THAT(r.err, Not(HasSubstr("Warning")));
  // Shows that the trusted side really finished the agreement and holds a key, beyond the tool
  // reporting success.
  EXPECT_FALSE(device_.tee().SharedHmacKey().empty());
}

TEST_F(KeymasterStepTest, TheTrustedKeymasterMustTakePart) {
  // The "default" instance is the TEE keymaster; the StrongBox one stays up. The agreement needs
  // both, so provisioning must fail and not carry on with one participant.
  ASSERT_TRUE(host::hidl::KillService(km4::IKeymasterDevice::descriptor, "default"));
  ToolResult r = Provision();
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Faild to get KM(TEE) instance\n"));
}

TEST_F(KeymasterStepTest, NodeLockedChipSkipsTheCertificateFile) {
  // Without a batch the attestation check fails, which is what sends the step on to provisioning
  // certificates.
  device_.chip().SetAttestationBatch(std::nullopt);
  std::unique_ptr<kelm::SorvelClientInterface> client;
  ASSERT_TRUE(ConnectToOrbeck(&client));
  const km::ChipFusing fusing = km::FUSING_PVT;
  // The node lock makes the step succeed although the path given below names no existing file, so
  // the file must not be needed in this case. Had it been tried, an error would follow the
  // "attempting" line that err() is required to end with.
  const bool nodelocked = true;
  EXPECT_TRUE(
      MaybeProvisionKeymasterCertificates(*client, &fusing, &nodelocked, device_.File("absent")));
  EXPECT_THAT(err(), EndsWith("Attestation check FAILED, attempting to provision certs ...\n"));
}

// Every copy of a secret is wiped before its memory goes back.
TEST_F(KeymasterStepTest, SecretsAreWipedBeforeTheyGo) {
  struct Drop {
    size_t size;
    bool zero;
  };
  std::vector<Drop> drops;
  SetSecretDropHookForTesting([&](const uint8_t* data, size_t size) {
    drops.push_back({size, std::all_of(data, data + size, [](uint8_t b) { return b == 0; })});
  });
  struct Unhook {
    ~Unhook() { SetSecretDropHookForTesting(nullptr); }
  } unhook;

  const struct {
    const char* name;
    std::vector<std::string> extra;
    std::function<void()> fault;
    size_t drops;
  } cases[] = {
      {"provisioning: the secret, its copy in the request, the derived key", {}, [] {}, 3},
      {"rma: the secret alone", {"--rma"}, [] {}, 1},
      {"unconfirmed: nothing derived",
       {},
       [&] { device_.chip().SetConfirmationText("another-confirmation"); },
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    drops.clear();
    c.fault();
    Provision(c.extra);
    // A compiler may copy the derived key where it could elide the copy; each copy counts.
    ASSERT_GE(drops.size(), c.drops);
    for (const Drop& drop : drops) {
      EXPECT_EQ(drop.size, 32u);
      EXPECT_TRUE(drop.zero);
    }
  }
}

std::vector<km4::HmacSharingParameters> RandomParameters(bool seeds) {
  std::vector<km4::HmacSharingParameters> list(2);
  // Two entries stand for the two participants. Seeds are either absent or 32 bytes long, the two
  // sizes the agreement accepts.
  for (auto& p : list) {
    if (seeds) {
      p.seed.resize(32);
      RAND_bytes(p.seed.data(), 32);
    }
    RAND_bytes(p.nonce.data(), 32);
  }
  // Keymaster's agreement takes the parameters in sorted order. They feed the key derivation one
  // after another, so swapping them would produce a different key.
  std::sort(list.begin(), list.end());
  return list;
}

TEST(SharedHmacKeyTest, MatchesOpenSslKbkdf) {
  for (bool seeds : {false, true}) {
    std::vector<uint8_t> psk(32);
    RAND_bytes(psk.data(), 32);
    const auto list = RandomParameters(seeds);
    std::optional<SecretKey> key = computeSharedHmacKey(psk, "KeymasterSharedMac", list);
    std::optional<std::vector<uint8_t>> reference = host::DeriveSharedHmacKey(psk, list);
    ASSERT_TRUE(key.has_value());
    ASSERT_TRUE(reference.has_value());
    EXPECT_EQ(std::vector<uint8_t>(key->begin(), key->end()), *reference);

    std::optional<std::vector<uint8_t>> check = hmacSha256(*key, "Keymaster HMAC Verification");
    ASSERT_TRUE(check.has_value());
    EXPECT_EQ(check, host::SharingCheck(*reference));
  }
  EXPECT_FALSE(computeSharedHmacKey(std::vector<uint8_t>(31, 1), "KeymasterSharedMac",
                                    RandomParameters(false))
                   .has_value());
}

// --- attestation roots ---

class AttestationTest : public StepTest {
 protected:
  // Clearing first lets the tests compare err() with the complete output of this single call.
  bool Validate(const km::ChipFusing* fusing, const bool* nodelocked) {
    ClearStreams();
    return ValidateKeymasterAttestation(fusing, nodelocked);
  }
};

TEST_F(AttestationTest, TheFusingChoosesTheRoot) {
  const VendorKeys& keys = VendorKeys::Shared();
  const km::ChipFusing test = km::FUSING_TEST, dvt = km::FUSING_DVT, pvt = km::FUSING_PVT;
  const bool locked = true, open = false;
  const struct {
    const char* name;
    // Signs the chain the chip presents. Whether validation passes depends on this matching the
    // root that the fusing and the node lock select.
    const host::orbeck::AttestationAuthority* authority;
    const km::ChipFusing* fusing;
    // Null means the state is unknown. Both pointers must be set before anything but the PROD root
    // is considered: DVT fusing with an unknown node lock still demands PROD, so a test-signed
    // chain fails. A locked PVT chip, in contrast, is checked against the TEST root.
    const bool* nodelocked;
    bool ok;
    std::string message;
  } cases[] = {
      {"pvt", &keys.production_authority(), &pvt, &open, true,
       "Validated PROD cert attestation on PVT chip fusing\n"},
      {"test chip", &keys.test_authority(), &test, &open, true,
       "Validated TEST cert attestation on chip fusing: 0 nodelocked_ro: 0\n"},
      {"test chip, no fusing", &keys.test_authority(), nullptr, nullptr, false,
       "FAILED validation PROD cert attestation on PVT chip fusing\n"},
      {"dvt", &keys.test_authority(), &dvt, &open, true,
       "Validated DEV cert attestation on DVT chip fusing\n"},
      {"node-locked pvt", &keys.test_authority(), &pvt, &locked, true,
       "Validated TEST cert attestation on chip fusing: 2 nodelocked_ro: 1\n"},
      {"fusing without node lock", &keys.test_authority(), &dvt, nullptr, false,
       "FAILED validation PROD cert attestation on PVT chip fusing\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    device_.chip().SetAttestationBatch(c.authority->batch());
    EXPECT_EQ(Validate(c.fusing, c.nodelocked), c.ok);
    // The verdict goes to the error stream even when validation succeeds, unlike the lock check,
    // which reports success on standard output.
    EXPECT_EQ(err(), c.message);
  }
}

TEST_F(AttestationTest, ChainLinksAndRootBytes) {
  auto& strongbox = device_.strongbox();
  const struct {
    SimulatedStrongBox::ChainFault fault;
    std::string message;
  } faults[] = {
      {SimulatedStrongBox::ChainFault::kBrokenSignature, "Verification of certificate 1 failed\n"},
      {SimulatedStrongBox::ChainFault::kWrongIssuer, "Cert 0 has wrong issuer.\n"},
      {SimulatedStrongBox::ChainFault::kWrongSubject, "Cert 0 has wrong subject.\n"},
      {SimulatedStrongBox::ChainFault::kEmpty,
       "Strongbox HAL returned an empty attestation chain\n"},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.message);
    strongbox.SetChainFault(f.fault);
    EXPECT_FALSE(Validate(nullptr, nullptr));
    // No root verdict follows the message, so a chain with a bad link is rejected before its root
    // is compared.
    EXPECT_EQ(err(), f.message);
  }
  strongbox.SetChainFault(SimulatedStrongBox::ChainFault::kNone);

  // One self-signed keystore certificate that is the root itself.
  std::shared_ptr<EVP_PKEY> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  const host::orbeck::Bytes self =
      host::orbeck::MakeCertificate("Android Keystore Key", key.get(), {}, key.get(), true);
  // The chain has a single entry that serves as both leaf and root, which leaves the root
  // comparison as the one thing the next checks vary.
  strongbox.SetChainOverride(std::vector<host::orbeck::Bytes>{self});
  device_.constants().production_root = self;
  EXPECT_TRUE(Validate(nullptr, nullptr)) << err();
  // Changes one bit in the last byte, so the length still matches and just the content differs.
  device_.constants().production_root.back() ^= 1;
  EXPECT_FALSE(Validate(nullptr, nullptr));
  EXPECT_EQ(err(), "FAILED validation PROD cert attestation on PVT chip fusing\n");
  device_.constants().production_root = self;
  // Here the content matches up to the end but the expected root is one byte longer, so a
  // comparison of the common prefix would wrongly pass.
  device_.constants().production_root.push_back(0);
  EXPECT_FALSE(Validate(nullptr, nullptr));

  // Certificates that do not parse fail the chain without a message.
  host::orbeck::Bytes cut(self.begin(), self.begin() + self.size() / 2);
  // The first chain is half a certificate; the second puts three stray bytes after a good one, so
  // parsing must succeed for later entries as well as the first.
  for (const auto& chain : {std::vector<host::orbeck::Bytes>{cut},
                            std::vector<host::orbeck::Bytes>{self, {0x30, 0x03, 0x02}}}) {
    strongbox.SetChainOverride(chain);
    EXPECT_FALSE(Validate(nullptr, nullptr));
    // The expected root still has its extra byte, so validation would fail anyway. The empty error
    // text is what shows that it stopped at parsing and never got to the root comparison.
    EXPECT_EQ(err(), "");
  }
}

// Names are compared whole: two issuer names that differ only past their 400th character differ.
TEST_F(AttestationTest, LongNamesAreComparedWhole) {
  using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
  using NamePtr = std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)>;
  auto long_name = [](char last) {
    NamePtr name(X509_NAME_new(), X509_NAME_free);
    for (int i = 0; i < 7; ++i) {
      std::string unit(60, static_cast<char>('a' + i));
      if (i == 6) unit.back() = last;
      X509_NAME_add_entry_by_txt(name.get(), "OU", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(unit.c_str()), -1, -1, 0);
    }
    return name;
  };
  auto certificate = [](X509_NAME* subject, X509_NAME* issuer, EVP_PKEY* key, EVP_PKEY* signer) {
    X509Ptr cert(X509_new(), X509_free);
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_subject_name(cert.get(), subject);
    X509_set_issuer_name(cert.get(), issuer);
    X509_set_pubkey(cert.get(), key);
    EXPECT_GT(X509_sign(cert.get(), signer, EVP_sha256()), 0);
    host::orbeck::Bytes der(static_cast<size_t>(i2d_X509(cert.get(), nullptr)));
    unsigned char* p = der.data();
    i2d_X509(cert.get(), &p);
    return der;
  };
  std::shared_ptr<EVP_PKEY> root_key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::shared_ptr<EVP_PKEY> leaf_key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  NamePtr leaf_name(X509_NAME_new(), X509_NAME_free);
  X509_NAME_add_entry_by_txt(leaf_name.get(), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Android Keystore Key"), -1,
                             -1, 0);
  const NamePtr root_name = long_name('a');
  const NamePtr other_name = long_name('b');
  char text[512];
  ASSERT_GT(strlen(X509_NAME_oneline(root_name.get(), text, sizeof(text))), 440u);

  const host::orbeck::Bytes root =
      certificate(root_name.get(), root_name.get(), root_key.get(), root_key.get());
  device_.constants().production_root = root;
  for (const X509_NAME* issuer : {root_name.get(), other_name.get()}) {
    const host::orbeck::Bytes leaf = certificate(
        leaf_name.get(), const_cast<X509_NAME*>(issuer), leaf_key.get(), root_key.get());
    device_.strongbox().SetChainOverride(std::vector<host::orbeck::Bytes>{leaf, root});
    const bool right_issuer = issuer == root_name.get();
    EXPECT_EQ(Validate(nullptr, nullptr), right_issuer) << err();
    EXPECT_EQ(err(), right_issuer ? "Validated PROD cert attestation on PVT chip fusing\n"
                                  : "Cert 0 has wrong issuer.\n");
  }
}

TEST_F(AttestationTest, KeymasterErrors) {
  auto& strongbox = device_.strongbox();
  strongbox.FailNextGenerateKey(km4::ErrorCode::INVALID_ARGUMENT);
  EXPECT_FALSE(Validate(nullptr, nullptr));
  // The error code is printed as an unsigned 32-bit number: INVALID_ARGUMENT is -38, and
  // 4294967296 - 38 = 4294967258. UNKNOWN_ERROR, -1000, becomes 4294966296 in the same way below.
  EXPECT_EQ(err(), "Strongbox HAL failed to generate key with error_code: 4294967258\n");
  // A dropped call differs from a failed one: there is no error code to print, so the message has
  // none.
  strongbox.DropNextGenerateKey();
  EXPECT_FALSE(Validate(nullptr, nullptr));
  EXPECT_EQ(err(), "Failed to generate key on strongbox!\n");
  // Key generation has to work again for this failure to be reached, so the two generation faults
  // above must each affect one call only.
  strongbox.FailNextAttestKey(km4::ErrorCode::UNKNOWN_ERROR);
  EXPECT_FALSE(Validate(nullptr, nullptr));
  EXPECT_EQ(err(), "Strongbox HAL failed to attest key with error_code: 4294966296\n");
  strongbox.DropNextAttestKey();
  EXPECT_FALSE(Validate(nullptr, nullptr));
  EXPECT_EQ(err(), "Failed to attest key on strongbox!\n");

  // Kept for last because the service is not brought back, and every validation needs the
  // StrongBox instance.
  ASSERT_TRUE(host::hidl::KillService(km4::IKeymasterDevice::descriptor, "strongbox"));
  EXPECT_FALSE(Validate(nullptr, nullptr));
  EXPECT_EQ(err(), "Faild to get KM(SB) instance\n");
}

}  // namespace
}  // namespace testing
}  // namespace orbeck_provision
