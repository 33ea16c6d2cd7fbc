#pragma once

// The simulated co-processor behind the driver node "/dev/pelorin": a driver that checks and
// decodes the five requests the way the kernel driver does, and the face firmware of firmware.h
// behind it.
//
// The client reaches it through the adapter that CreateDriverAdapter returns, with a descriptor
// it opened on the driver node itself. Which firmware runs follows the device files the client
// uses (lay them out with CoprocessorDeviceTree): a subsystem's firmware boots when the driver
// first sees a newly opened descriptor on its node in this process, with the name its selection
// file holds then (descriptors opened while it runs join it), and stops when none of them is left
// open; the secondary firmware answers while it runs. (The driver marks the open files of a boot
// through their offset, which the client never uses, so that a node closed and opened again
// between two requests counts as a new boot.)
// Stopping the primary firmware loses the driver's initialisation, the enrollment in progress and
// the record of a successful authentication; profiles and the challenge survive.
//
// Refusals (the ioctl returns -1 with errno):
// - EBADF for a descriptor that is not open, ENOTTY for one that is not the driver node and for
//   request numbers the driver does not know, EFAULT for a null argument or buffer address;
// - ENODEV for INIT or START while no firmware runs, and for START before INIT;
// - EBUSY for INIT, START and CLEANUP while the manager has granted nobody access, or granted it
//   to another client (see access_grant);
// - EINVAL for unknown op codes, unknown INIT flags, missing or unreadable images, calibration or
//   auxiliary buffers, sizes other than the protocol's, more than 20 flush indexes, a negative
//   frame selection time, a token buffer that does not fit, a buffer request with the wrong kind,
//   a non-zero reserved word or a dump that does not fit the caller's buffer;
// - ENODATA for a debug dump before any enrollment or authentication attempt; EINVAL for the
//   text log when the firmware's debugging is off.
//
// Nothing depends on the wall clock. Challenges and authenticator ids come from a seed that is
// drawn anew for every simulation, as they differ from boot to boot on the device; a test that
// needs the same numbers again sets the seed. Tokens carry milliseconds since the device booted:
// minted ones its uptime clock, the firmware's own the keymaster's time from the verification
// token it is handed.

#include "coprocessor/nimbra_driver_adapter.h"
#include "sim/coprocessor/firmware.h"
#include "sim/coprocessor/start_record.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace host {

// The default firmware catalogue: embedding versions 1 and 2.
std::vector<FirmwareImage> DefaultFirmwareImages();
// The key the simulation shares with the keymaster for hardware authentication tokens.
AuthTokenKey DefaultAuthTokenKey();
// The key of the keymasters' verification tokens, which the co-processor shares with them
// (give a simulated keymaster the same key: FakeKeymasterDevice::SetHmacKey).
VerificationKey DefaultVerificationKey();

struct SimulatedCoprocessorOptions {
  std::string driver_path = "/dev/pelorin";
  std::string primary_node_path = "/dev/subsys_pelorin";
  std::string secondary_node_path = "/dev/subsys_pelorin_b";
  std::string primary_selection_path;    // "<subsystem directory>/subsysN/firmware_name"
  std::string secondary_selection_path;
  std::vector<FirmwareImage> firmware = DefaultFirmwareImages();
  // Asked on every INIT, START and CLEANUP: the manager's current grant of exclusive access (a
  // number per grant, 0 while nobody holds it; sim::PelorinManager::Grant). The driver gives a
  // grant to the first driver descriptor that sends one of these requests under it (the holder
  // opens the driver after acquiring), and refuses every other descriptor with EBUSY while that
  // grant lasts: access is per client, not per device. Unset: nothing is ever granted.
  std::function<uint64_t()> access_grant;
  AuthTokenKey auth_token_key = DefaultAuthTokenKey();
  VerificationKey verification_key = DefaultVerificationKey();
  // The evaluation setting: all-zero token buffers, which the evaluation tool sends, pass for
  // enrollment steps and authentications. Off, as on a device; SetEvaluationTokens changes it.
  bool evaluation_tokens = false;
  // The seed of the challenges and authenticator ids; unset, one is drawn from std::random_device.
  std::optional<uint64_t> seed;
  // Milliseconds since the device booted, which the tokens minted here carry; unset, the time
  // since the simulation was made on the steady clock.
  std::function<uint64_t()> uptime_ms;
  bool firmware_debug_enabled = true;  // false: the text log request fails with EINVAL
  bool dump_images = true;             // dumps carry the four input images
};

// A scripted answer for the next request it matches. A fault is used up by that request, even
// when the driver then refuses the request for another reason.
struct CoprocessorFault {
  unsigned long request = 0;  // the request number it waits for; 0 matches any
  uint8_t op_code = 0;        // for kPelorinIocStart: only this op code; 0 matches any
  int error_number = 0;       // the ioctl fails with this errno before anything else happens
  // When either is set the firmware answers with them (result byte 22 when only the error word
  // is given, error word 0 when only the result byte is) instead of doing the work; the output
  // word and value are reported as given.
  std::optional<uint8_t> result_byte;
  std::optional<int32_t> error_word;
  uint32_t output_word = 0;
  uint64_t output_value = 0;
  // Reported instead of the running firmware's version; the work is done as usual.
  std::optional<uint32_t> reported_version;
  // kPelorinIocGetDebugData: edits the dump before it is copied out (to make it malformed).
  std::function<void(std::vector<uint8_t>*)> edit_dump;
};

// One request as the driver saw it.
struct ReceivedRequest {
  unsigned long request = 0;
  int error_number = 0;          // 0 when it succeeded
  StartRecord start;             // kPelorinIocStart: the decoded record as it arrived
  std::vector<uint8_t> token;    // kPelorinIocStart: the token buffer as it arrived
  std::vector<uint8_t> calibration;  // kPelorinIocStart: the calibration bytes it read
  uint64_t init_flags = 0;       // kPelorinIocInit
  BufferRequest buffer;          // kPelorinIocGetLogs, kPelorinIocGetDebugData
};

class SimulatedCoprocessor {
 public:
  explicit SimulatedCoprocessor(SimulatedCoprocessorOptions options);
  ~SimulatedCoprocessor();
  SimulatedCoprocessor(const SimulatedCoprocessor&) = delete;
  SimulatedCoprocessor& operator=(const SimulatedCoprocessor&) = delete;

  // The adapter the client is constructed with. It keeps the simulation's state alive, so it may
  // outlive this object.
  std::unique_ptr<nimbra::NimbraDriverAdapter> CreateDriverAdapter();

  // The driver entry points behind the adapter: 0, or -1 with errno set.
  int Ioctl(int fd, unsigned long request);
  int Ioctl(int fd, unsigned long request, unsigned long arg);

  void ScriptFault(CoprocessorFault fault);
  void ClearFaults();
  size_t PendingFaults() const;

  // The record of requests keeps the latest ones only: a long run of the device must show the
  // service's memory, not the simulation's record of it.
  static constexpr size_t kReceivedKept = 256;
  // The latest kReceivedKept requests in arrival order.
  std::vector<ReceivedRequest> Received() const;
  // Every request since the simulation was made or the record last cleared, kept or not.
  uint64_t ReceivedCount() const;
  void ClearReceived();

  void AdvanceTime(std::chrono::seconds seconds);

  // The seed this simulation's challenges and authenticator ids were drawn from (logged when it
  // is made, so that a run can be repeated with it).
  uint64_t Seed() const;
  // Draws the numbers from `seed` from now on: the next challenge or authenticator id is the one
  // a simulation made with that seed would draw first.
  void SetSeed(uint64_t seed);

  // A token as the gatekeeper would mint it for the outstanding challenge (or `challenge` when
  // given), stamped with the device's uptime (or `timestamp_ms` when given) and signed with the
  // simulation's key.
  std::vector<uint8_t> MintHardwareAuthToken(uint64_t user_id,
                                             std::optional<uint64_t> challenge = std::nullopt,
                                             uint32_t authenticator_type = kAuthenticatorTypePassword,
                                             std::optional<uint64_t> timestamp_ms = std::nullopt) const;
  // Milliseconds since the device booted, on the clock of the options.
  uint64_t UptimeMs() const;
  bool VerifyHardwareAuthToken(const std::vector<uint8_t>& token) const;
  // The mac a keymaster sharing the simulation's verification key gives a verification token.
  std::array<uint8_t, 32> VerificationMac(uint64_t challenge, uint64_t timestamp,
                                          uint32_t security_level) const;
  void SetEvaluationTokens(bool accepted);

  std::optional<uint64_t> OutstandingChallenge() const;
  ProfileSnapshot GetProfile(int profile_id) const;
  // The firmware answering now, when any.
  std::optional<FirmwareImage> RunningFirmware() const;
  bool IsDriverInitialized() const;

  // The time the firmware has spent on its own work so far (answering START requests and
  // building their dumps), on the steady clock: what the device's co-processor computes. The
  // driver's checks, its view of the open firmware nodes and its copies in and out are not in it.
  std::chrono::nanoseconds FirmwareTime() const;

 private:
  class Core;
  std::shared_ptr<Core> core_;
};

}  // namespace host
