#pragma once

// The simulated sensor core: one sensor data type, "tirsel_raw", whose sensors stream samples of
// float channel values (six by default) timestamped in ticks of the generic timer.
//
// Lookups of "tirsel_raw" are answered with the configured sensors (none, one or several; the
// first is the default) from the core's own thread; other data types find nothing. Every request
// is decoded and recorded:
//   - 513 (sns_std_sensor_config) to a known SUID starts streaming to the requesting connection
//     at that rate (samples per second); the rate spaces the sample timestamps and, in real-time
//     pacing, the samples themselves;
//   - 0x6570e2a1 (sns_tirsel_filter_cfg) stores the filter limits; they are valid with six
//     limits, each low <= high, and a high-pass setting of 0 to 7;
//   - 0x6570e2a2 starts the filter with the stored valid limits (without them it does nothing):
//     from then on a sample with a channel outside its limits is dropped;
//   - anything else (unknown SUID, unknown message id, undecodable bytes) is recorded and ignored.
//
// With manual pacing (the default, for tests) samples go out only when a test emits them; with
// real-time pacing the core's thread streams them at the configured rate. Tests also send
// malformed messages, other event ids, bursts of samples in one message, and stop the stream;
// they wait for requests and for the clients' callbacks to have taken what was sent.

#include <host/sensor_core.h>
#include <ssc/sensor_uid.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace host {

class SimulatedSensorCore : public ssc::SensorCore {
 public:
  static constexpr const char* kDataType = "tirsel_raw";
  static constexpr uint32_t kSensorConfigMsgId = 513;
  static constexpr uint32_t kSensorEventMsgId = 1025;
  static constexpr uint32_t kFilterConfigMsgId = 0x6570e2a1;
  static constexpr uint32_t kFilterStartMsgId = 0x6570e2a2;
  static constexpr sensor_uid kDefaultSuid = {0x0123456789abcdefULL, 0x7a11e5e5a3b1c0deULL};

  enum class Pacing { kManual, kRealTime };

  struct Options {
    Pacing pacing = Pacing::kManual;
    std::vector<sensor_uid> sensors = {kDefaultSuid};
    // Set into the generic timer's frequency register.
    uint64_t timer_frequency = 19'200'000;
    // Timestamp of the first sample.
    uint64_t first_ticks = 1'000'000;
  };

  struct FilterLimit {
    float low = 0;
    float high = 0;
  };
  struct FilterConfig {
    std::vector<FilterLimit> limits;
    std::optional<int32_t> hpf_freq;
  };

  // One request as the core decoded it.
  struct Request {
    uint64_t link_id = 0;
    bool parsed = false;  // the envelope decoded
    sensor_uid suid;
    uint32_t msg_id = 0;
    uint32_t client_proc_type = 0;
    uint32_t delivery_type = 0;
    bool has_payload = false;
    std::string payload;
    std::optional<float> sample_rate;      // a decoded sensor config
    std::optional<FilterConfig> filter;    // a decoded filter configuration
  };

  SimulatedSensorCore() : SimulatedSensorCore(Options()) {}
  explicit SimulatedSensorCore(Options options);
  ~SimulatedSensorCore() override;
  SimulatedSensorCore(const SimulatedSensorCore&) = delete;
  SimulatedSensorCore& operator=(const SimulatedSensorCore&) = delete;

  // ssc::SensorCore
  void Connected(std::shared_ptr<ssc::ClientLink> link) override;
  void Disconnected(uint64_t link_id) override;
  void Request(uint64_t link_id, const std::string& bytes) override;
  void Lookup(const std::string& data_type, bool default_only, LookupAnswer answer) override;

  // Control surface.
  void SetSensors(std::vector<sensor_uid> sensors);
  void SetTimerFrequency(uint64_t hz);
  // Timestamp of the next sample; later ones follow at the rate's spacing.
  void SetNextTicks(uint64_t ticks);

  std::vector<struct Request> Requests() const;
  // Waits until `count` requests arrived; false after `timeout`.
  bool WaitForRequests(size_t count, std::chrono::milliseconds timeout = kWait) const;
  size_t ConnectionCount() const;
  size_t LookupCount() const;

  bool Streaming() const;
  float SampleRate() const;
  std::optional<FilterConfig> StoredFilter() const;  // the last valid configuration
  bool FilterRunning() const;
  size_t DroppedSamples() const;

  // Each sample in a message of its own to the streaming connection; nothing while not
  // streaming. Returns the number of messages sent.
  size_t EmitSamples(const std::vector<std::vector<float>>& samples);
  // All samples in one message.
  size_t EmitBurst(const std::vector<std::vector<float>>& samples);
  // One event of any message id with the next timestamp.
  size_t SendEvent(uint32_t msg_id, const std::string& payload);
  // Raw bytes to the streaming connection.
  size_t SendRaw(const std::string& bytes);
  // A message without events to every connection: wakes clients without giving them data.
  size_t NotifyAll();
  // Ends streaming.
  void Stop();
  // The core's process dies: its links to the clients are gone (nothing more reaches them),
  // streaming ends, and requests and lookups from then on are never answered. A restarted core
  // is a new object.
  void Kill();

  // Messages sent so far, and waiting until the clients' callbacks have returned for `count`.
  uint64_t Sent() const;
  bool WaitUntilDelivered(uint64_t count, std::chrono::milliseconds timeout = kWait) const;

  // The generated values of sample number `index` (what real-time pacing streams).
  static std::vector<float> GeneratedSample(uint64_t index);

 private:
  static constexpr std::chrono::milliseconds kWait{10'000};

  void Run();
  bool SendLocked(uint64_t link_id, std::string bytes);
  std::string SampleMessageLocked(const std::vector<std::vector<float>>& samples);
  bool PassesFilterLocked(const std::vector<float>& values) const;
  bool KnownLocked(const sensor_uid& suid) const;
  void OnDelivered();

  const Pacing pacing_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<sensor_uid> sensors_;
  std::map<uint64_t, std::shared_ptr<ssc::ClientLink>> links_;
  std::vector<struct Request> requests_;
  std::deque<std::function<void()>> jobs_;
  size_t lookups_ = 0;
  uint64_t stream_link_ = 0;  // 0: not streaming
  sensor_uid stream_suid_;
  float rate_ = 0;
  uint64_t next_ticks_;
  uint64_t generated_ = 0;
  std::optional<FilterConfig> filter_;
  bool filter_running_ = false;
  size_t dropped_ = 0;
  uint64_t sent_ = 0;
  uint64_t delivered_ = 0;
  bool stopping_ = false;
  bool dead_ = false;
  std::thread thread_;
};

}  // namespace host
