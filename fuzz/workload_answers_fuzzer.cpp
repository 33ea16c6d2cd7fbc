// The co-processor's answers as the client reads them: the out-fields of the start record, the
// authentication token written back in place, the text log and the debug dump, each request's
// return code. One client per process is brought up once on the simulated device; afterwards the
// driver adapter answers every start, log and debug request from the input instead of the
// simulation. Initialisation requests (a migration's) still reach the simulation unless the
// input fails them.
//
// Input: steps of one operation byte and its operands, each followed by the answers its driver
// requests consume, in the order the client sends them (fuzz/workload_answers.h writes it):
//   selector byte            0 or >= 4: success; 1: EIO; 2: EINVAL; 3: ENODATA
//   start (on success)       result u8, output word u32, pan i8, tilt i8, embedding id i16,
//                            error word i32, firmware version u32, output value u64,
//                            token length u8 and as many bytes (written up to the offered length)
//   logs, debug (on success) length u16 and as many bytes (written up to the offered length)
//   init                     the selector only
// The first byte sets the debug level. Bytes past the end read as zero.

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include <host/properties.h>
#include <host/trace.h>

#include "coprocessor/nimbra_authenticator_impl.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/workload_answers.h"
#include "sim/coprocessor/device_tree.h"
#include "sim/coprocessor/simulated_coprocessor.h"
#include "sim/coprocessor/start_record.h"
#include "sim/pelorin_manager/pelorin_manager.h"

namespace {

using nimbra::NimbraAuthenticator;
using nimbra::NimbraAuthenticatorImpl;

// Little-endian reads from the front of the input.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  template <typename T>
  T Take() {
    uint64_t bits = 0;
    for (size_t i = 0; i < sizeof(T); ++i) bits |= uint64_t{Byte()} << (8 * i);
    return static_cast<T>(bits);
  }
  // Copies up to `n` input bytes (as many as remain) to `out`; returns the count.
  size_t Copy(uint8_t* out, size_t n) {
    n = std::min(n, size_ - offset_);
    if (n > 0) std::memcpy(out, data_ + offset_, n);
    offset_ += n;
    return n;
  }
  void Skip(size_t n) { offset_ += std::min(n, size_ - offset_); }
  bool Empty() const { return offset_ == size_; }

 private:
  uint8_t Byte() { return offset_ < size_ ? data_[offset_++] : 0; }

  const uint8_t* data_;
  size_t size_;
  size_t offset_ = 0;
};

// Plays the driver from a Reader once armed; until then passes every request to the simulation.
class AnsweringAdapter : public nimbra::NimbraDriverAdapter {
 public:
  explicit AnsweringAdapter(std::unique_ptr<nimbra::NimbraDriverAdapter> inner)
      : inner_(std::move(inner)) {}

  void Answer(Reader* reader) { reader_ = reader; }

  int CallIoctl(int fd, unsigned long request) override {
    return inner_->CallIoctl(fd, request);
  }

  int CallIoctl(int fd, unsigned long request, unsigned long arg) override {
    if (reader_ == nullptr) return inner_->CallIoctl(fd, request, arg);
    if (const int error = Selected(reader_->Take<uint8_t>()); error != 0) {
      errno = error;
      return -1;
    }
    auto* bytes = reinterpret_cast<uint8_t*>(arg);
    switch (request) {
      case nimbra::PELORIN_IOC_START:
        AnswerStart(bytes);
        return 0;
      case nimbra::PELORIN_IOC_GET_LOGS:
      case nimbra::PELORIN_IOC_GET_DEBUG_DATA:
        AnswerBuffer(bytes);
        return 0;
      default:
        return inner_->CallIoctl(fd, request, arg);
    }
  }

 private:
  static int Selected(uint8_t selector) {
    static constexpr int kErrors[] = {0, EIO, EINVAL, ENODATA};
    return selector < std::size(kErrors) ? kErrors[selector] : 0;
  }

  // Only the fields the firmware answers, written as the simulated driver writes them; the
  // request's own fields stay as the client wrote them.
  void AnswerStart(uint8_t* record) {
    auto& bytes = *reinterpret_cast<uint8_t(*)[host::kStartRecordSize]>(record);
    host::StartOutputs outputs;
    outputs.result = reader_->Take<uint8_t>();
    outputs.output_word = reader_->Take<uint32_t>();
    outputs.pan = reader_->Take<int8_t>();
    outputs.tilt = reader_->Take<int8_t>();
    outputs.embedding_id = reader_->Take<int16_t>();
    outputs.error_word = reader_->Take<int32_t>();
    outputs.firmware_version = reader_->Take<uint32_t>();
    outputs.output_value = reader_->Take<uint64_t>();
    host::WriteStartOutputs(outputs, bytes);
    const host::StartRecord request = host::DecodeStartRecord(bytes);
    const size_t n = reader_->Take<uint8_t>();
    // The driver writes the token back within the buffer the client offered, never past it.
    const size_t written =
        request.token_address == 0 ? 0 : std::min<size_t>(n, request.token_length);
    if (written > 0) reader_->Copy(reinterpret_cast<uint8_t*>(request.token_address), written);
    reader_->Skip(n - written);
  }

  // The log and debug requests.
  void AnswerBuffer(const uint8_t* bytes) {
    const host::BufferRequest request = host::DecodeBufferRequest(
        *reinterpret_cast<const uint8_t(*)[host::kBufferRequestSize]>(bytes));
    const size_t n = reader_->Take<uint16_t>();
    const size_t written = std::min<size_t>(n, request.length);
    if (written > 0) reader_->Copy(reinterpret_cast<uint8_t*>(request.address), written);
    reader_->Skip(n - written);
  }

  const std::unique_ptr<nimbra::NimbraDriverAdapter> inner_;
  Reader* reader_ = nullptr;
};

// The simulated device and one client brought up on it. Never destroyed: the process ends with
// the fuzzer, and a teardown at exit would race the client's worker and binder threads.
struct Bench {
  sim::PelorinManager manager;
  std::unique_ptr<host::CoprocessorDeviceTree> tree;
  std::unique_ptr<host::SimulatedCoprocessor> sim;
  AnsweringAdapter* adapter = nullptr;  // owned by the client
  std::unique_ptr<NimbraAuthenticatorImpl> client;
  int image_fd = -1;  // what the client hands the driver as images; never read here
  uint32_t firmware_version = 0;

  bool Start() {
    host::SetSystemProperty("ro.debuggable", "1");
    if (!manager.Start()) return false;
    tree = host::CoprocessorDeviceTree::Create();
    if (tree == nullptr) return false;
    host::SimulatedCoprocessorOptions options = tree->Options();
    options.access_grant = [this] { return manager.Grant(); };
    // A crashing input must replay with the same challenges and authenticator ids.
    options.seed = 1;
    sim = std::make_unique<host::SimulatedCoprocessor>(options);
    auto answering = std::make_unique<AnsweringAdapter>(sim->CreateDriverAdapter());
    adapter = answering.get();
    nimbra::NimbraAuthenticatorOptions client_options;
    client_options.driver_path = tree->DriverPath();
    client_options.firmware = tree->LoaderOptions();
    client = std::make_unique<NimbraAuthenticatorImpl>(std::move(answering), client_options);
    if (!client->Initialize(nimbra::PelorinFeatures()).get()) return false;
    const auto running = sim->RunningFirmware();
    if (!running.has_value()) return false;
    firmware_version = running->version;
    image_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    return image_fd >= 0;
  }
};

Bench& TheBench() {
  static Bench* bench = [] {
    fuzz::QuietLog();
    auto* b = new Bench;
    if (!b->Start()) abort();
    return b;
  }();
  return *bench;
}

NimbraAuthenticator::VerificationToken TokenFrom(Reader* in) {
  NimbraAuthenticator::VerificationToken token;
  token.challenge = in->Take<uint64_t>();
  token.timestamp = 123456789;
  token.mac = std::vector<uint8_t>(nimbra::kVerificationMacSize, 0x5c);
  return token;
}

NimbraAuthenticator::Hat HatFrom(Reader* in) {
  std::vector<uint8_t> hat(in->Take<uint8_t>() % 80, 0x3a);
  return NimbraAuthenticator::Hat(hat);
}

// Debug entries are cached until fetched; fetching each one keeps the cache from growing over
// the run.
void Drain(NimbraAuthenticatorImpl* client, const nimbra::PelorinResult& result) {
  if (!result.debug_handle.has_value()) return;
  NimbraAuthenticatorImpl::PelorinDebugEntry entry;
  if (client->GetDebugInfo(*result.debug_handle, &entry, true) == 0) {
    std::string bytes;
    entry.SerializeToString(&bytes);
  }
}

// A rejected authentication clears what an earlier input's success left behind (the permission
// to migrate), so that each input runs from the same state.
void ResetClient(Bench* bench) {
  fuzz::workload::Answers answer(bench->firmware_version);
  answer.Start(21);  // rejected
  Reader reader(reinterpret_cast<const uint8_t*>(answer.bytes().data()), answer.bytes().size());
  bench->client->SetDebugLevel(NimbraAuthenticator::kDebugOff);
  bench->adapter->Answer(&reader);
  const int fd = bench->image_fd;
  NimbraAuthenticator::VerificationToken token;
  token.mac = std::vector<uint8_t>(nimbra::kVerificationMacSize, 0);
  bench->client->Authenticate(fd, fd, fd, fd, 1, fd, -1, 0, 0, token);
  bench->adapter->Answer(nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bench& bench = TheBench();
  ResetClient(&bench);
  Reader in(data, size);
  static constexpr NimbraAuthenticator::DebugLevel kLevels[] = {
      NimbraAuthenticator::kDebugDefault, NimbraAuthenticator::kDebugOff,
      NimbraAuthenticator::kDebugFull};
  bench.client->SetDebugLevel(kLevels[in.Take<uint8_t>() % std::size(kLevels)]);
  bench.adapter->Answer(&in);
  NimbraAuthenticatorImpl* client = bench.client.get();
  const int fd = bench.image_fd;
  // Bounded so that one input stays quick whatever its length.
  for (int step = 0; step < 24 && !in.Empty(); ++step) {
    switch (in.Take<uint8_t>() % fuzz::workload::kStepCount) {
      case fuzz::workload::kChallenge:
        client->GenerateChallenge();
        break;
      case fuzz::workload::kRevokeChallenge:
        client->RevokeChallenge();
        break;
      case fuzz::workload::kEnroll: {
        nimbra::PelorinPose pose;
        const NimbraAuthenticator::Hat hat = HatFrom(&in);
        Drain(client, client->Enroll(fd, fd, fd, fd, &pose, fd, hat));
        break;
      }
      case fuzz::workload::kCompleteEnrollment: {
        std::vector<int16_t> indexes(in.Take<uint8_t>() % (nimbra::kMaxFlushIndexes + 2));
        for (int16_t& index : indexes) index = in.Take<int16_t>();
        const NimbraAuthenticator::Hat hat = HatFrom(&in);
        client->CompleteEnrollment(indexes, hat);
        break;
      }
      case fuzz::workload::kAuthenticate: {
        const auto profile = in.Take<int8_t>();
        const auto challenge = in.Take<uint64_t>();
        const NimbraAuthenticator::VerificationToken token = TokenFrom(&in);
        Drain(client, client->Authenticate(fd, fd, fd, fd, profile, fd, -1, 0, challenge, token));
        break;
      }
      case fuzz::workload::kUserInfo:
        client->GetUserInfo(in.Take<int8_t>());
        break;
      case fuzz::workload::kSetFeature: {
        const auto profile = in.Take<int8_t>();
        const auto mask = in.Take<uint32_t>();
        const bool enabled = (in.Take<uint8_t>() & 1) != 0;
        const NimbraAuthenticator::Hat hat = HatFrom(&in);
        client->SetFeature(profile, mask, enabled, hat);
        break;
      }
      case fuzz::workload::kResetLockout: {
        const auto profile = in.Take<int8_t>();
        const NimbraAuthenticator::Hat hat = HatFrom(&in);
        client->ResetLockout(profile, hat);
        break;
      }
      case fuzz::workload::kClear:
        client->Clear(in.Take<int8_t>());
        break;
      case fuzz::workload::kVerifyHat:
        client->VerifyHat(HatFrom(&in));
        break;
      case fuzz::workload::kMigrate:
        client->Migrate(in.Take<uint8_t>());
        break;
    }
  }
  bench.adapter->Answer(nullptr);
  // What the host keeps of every run (trace events, the simulation's request log) is bounded but
  // large; dropped here, it is freed by the input that made it, so that the fuzzer's leak check
  // (run whenever an input frees less than it allocated) neither fires nor scans a large heap.
  host::trace::Reset();
  bench.sim->ClearReceived();
  return 0;
}
