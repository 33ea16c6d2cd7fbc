/*
 * Plays the sensor core towards its clients: it parses their protobuf requests, answers sensor
 * lookups and sends sample events over their links. One stream exists at a time; a sensor config
 * starts or stops it, and a filter config followed by a filter start makes it drop samples outside
 * the limits. A worker thread runs the lookup answers and, in real-time pacing, sends generated
 * samples, while the Emit methods send from the caller's thread. Methods ending in Locked expect
 * mutex_ to be held, and changed_ wakes both the worker and waiting callers.
 */
#include "simulated_sensor_core.h"

#include <android-base/logging.h>
#include <arch/generic_timer.h>

#include <cmath>

#include "sns_client.pb.h"
#include "sns_std.pb.h"
#include "sns_std_sensor.pb.h"
#include "sns_tirsel.pb.h"

namespace host {

namespace {

constexpr size_t kFilterChannels = 6;
constexpr int32_t kMaxHpfFreq = 7;

bool ValidFilter(const SimulatedSensorCore::FilterConfig& config) {
  if (config.limits.size() != kFilterChannels) return false;
  for (const auto& limit : config.limits) {
    // Written as a negation so that a NaN bound is refused too: comparisons with NaN are false, so
    // low > high would let it through.
    if (!(limit.low <= limit.high)) return false;
  }
  const int32_t hpf = config.hpf_freq.value_or(0);
  return hpf >= 0 && hpf <= kMaxHpfFreq;
}

void SetSuid(const sensor_uid& suid, sns_std_suid* out) {
  out->set_suid_low(suid.low);
  out->set_suid_high(suid.high);
}

}  // namespace

SimulatedSensorCore::SimulatedSensorCore(Options options)
    : pacing_(options.pacing),
      sensors_(std::move(options.sensors)),
      next_ticks_(options.first_ticks) {
  SetGenericTimerFrequency(options.timer_frequency);
  // Started last, once the members and the timer frequency that Run uses are set.
  thread_ = std::thread([this] { Run(); });
}

SimulatedSensorCore::~SimulatedSensorCore() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock, so the worker cannot test the flag and then fall asleep past the
    // notification. The lock is released before join, because the worker needs it to wake up.
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void SimulatedSensorCore::Connected(std::shared_ptr<ssc::ClientLink> link) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (dead_) return;
  links_[link->id()] = std::move(link);
  changed_.notify_all();
}

void SimulatedSensorCore::Disconnected(uint64_t link_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  links_.erase(link_id);
  if (stream_link_ == link_id) stream_link_ = 0;
  changed_.notify_all();
}

void SimulatedSensorCore::Request(uint64_t link_id, const std::string& bytes) {
  // The struct keyword is needed because the method of the same name hides the type.
  struct Request request;
  request.link_id = link_id;
  sns_client_request_msg message;
  request.parsed = message.ParseFromString(bytes);
  if (request.parsed) {
    request.suid = {message.suid().suid_low(), message.suid().suid_high()};
    request.msg_id = message.msg_id();
    request.client_proc_type = message.susp_config().client_proc_type();
    request.delivery_type = message.susp_config().delivery_type();
    request.has_payload = message.request().has_payload();
    request.payload = message.request().payload();
  }

  std::lock_guard<std::mutex> lock(mutex_);
  if (dead_) return;
  // A request that does not parse or names an unknown sensor changes nothing in the stream or
  // filter, but is still recorded below.
  const bool known = request.parsed && KnownLocked(request.suid);
  if (known && request.msg_id == kSensorConfigMsgId) {
    sns_std_sensor_config config;
    if (config.ParseFromString(request.payload)) {
      request.sample_rate = config.sample_rate();
      // A rate the sensor cannot run at leaves it stopped.
      if (std::isfinite(config.sample_rate()) && config.sample_rate() > 0) {
        // The finite check is there for infinity, which is greater than 0. The latest valid config
        // takes the stream over, even from another link.
        stream_link_ = link_id;
        stream_suid_ = request.suid;
        rate_ = config.sample_rate();
      } else {
        stream_link_ = 0;
        rate_ = 0;
      }
    }
  } else if (known && request.msg_id == kFilterConfigMsgId) {
    sns_tirsel_filter_cfg cfg;
    if (cfg.ParseFromString(request.payload)) {
      FilterConfig config;
      for (const auto& limit : cfg.limits()) config.limits.push_back({limit.low(), limit.high()});
      if (cfg.has_hpf_freq()) config.hpf_freq = cfg.hpf_freq();
      // The record shows the filter as received, valid or not; an invalid one leaves the earlier
      // filter_ in force.
      request.filter = config;
      if (ValidFilter(config)) filter_ = config;
    }
  } else if (known && request.msg_id == kFilterStartMsgId) {
    // A start before a valid filter config has no effect.
    if (filter_.has_value()) filter_running_ = true;
  }
  requests_.push_back(std::move(request));
  changed_.notify_all();
}

// The sensors are copied now, so a later SetSensors does not alter a pending answer. Another data
// type is answered with an empty list, but after Kill the answer is never called.
void SimulatedSensorCore::Lookup(const std::string& data_type, bool default_only,
                                 LookupAnswer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (dead_) return;
  ++lookups_;
  std::vector<sensor_uid> found;
  if (data_type == kDataType) found = sensors_;
  if (default_only && found.size() > 1) found.resize(1);
  // Left to the worker, since an answer called here would run with mutex_ held and deadlock on
  // calling back into this class.
  jobs_.push_back([answer = std::move(answer), found] { answer(found); });
  changed_.notify_all();
}

void SimulatedSensorCore::SetSensors(std::vector<sensor_uid> sensors) {
  std::lock_guard<std::mutex> lock(mutex_);
  sensors_ = std::move(sensors);
}

void SimulatedSensorCore::SetTimerFrequency(uint64_t hz) { SetGenericTimerFrequency(hz); }

void SimulatedSensorCore::SetNextTicks(uint64_t ticks) {
  std::lock_guard<std::mutex> lock(mutex_);
  next_ticks_ = ticks;
}

std::vector<struct SimulatedSensorCore::Request> SimulatedSensorCore::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

bool SimulatedSensorCore::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

size_t SimulatedSensorCore::ConnectionCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return links_.size();
}

size_t SimulatedSensorCore::LookupCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lookups_;
}

bool SimulatedSensorCore::Streaming() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stream_link_ != 0;
}

float SimulatedSensorCore::SampleRate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rate_;
}

std::optional<SimulatedSensorCore::FilterConfig> SimulatedSensorCore::StoredFilter() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return filter_;
}

bool SimulatedSensorCore::FilterRunning() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return filter_running_;
}

size_t SimulatedSensorCore::DroppedSamples() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}

// Sends one message per sample and returns how many the link accepted, so filtered samples do not
// count. Holding the lock throughout keeps the worker's samples from taking ticks in between.
size_t SimulatedSensorCore::EmitSamples(const std::vector<std::vector<float>>& samples) {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t sent = 0;
  for (const auto& sample : samples) {
    if (stream_link_ == 0) break;
    const std::string message = SampleMessageLocked({sample});
    if (!message.empty() && SendLocked(stream_link_, message)) ++sent;
  }
  return sent;
}

// Puts the samples into one message, so the result is at most 1: of three samples with one
// rejected, two events go out and dropped_ grows by one.
size_t SimulatedSensorCore::EmitBurst(const std::vector<std::vector<float>>& samples) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stream_link_ == 0) return 0;
  const std::string message = SampleMessageLocked(samples);
  return !message.empty() && SendLocked(stream_link_, message) ? 1 : 0;
}

size_t SimulatedSensorCore::SendEvent(uint32_t msg_id, const std::string& payload) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stream_link_ == 0) return 0;
  sns_client_event_msg message;
  SetSuid(stream_suid_, message.mutable_suid());
  auto* event = message.add_events();
  event->set_msg_id(msg_id);
  // The tick is used without advancing it, so the next sample carries the same timestamp.
  event->set_timestamp(next_ticks_);
  event->set_payload(payload);
  return SendLocked(stream_link_, message.SerializeAsString()) ? 1 : 0;
}

size_t SimulatedSensorCore::SendRaw(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stream_link_ == 0) return 0;
  return SendLocked(stream_link_, bytes) ? 1 : 0;
}

size_t SimulatedSensorCore::NotifyAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  sns_client_event_msg message;
  SetSuid(sensors_.empty() ? sensor_uid{} : sensors_.front(), message.mutable_suid());
  const std::string bytes = message.SerializeAsString();
  size_t sent = 0;
  for (const auto& [id, link] : links_) {
    if (SendLocked(id, bytes)) ++sent;
  }
  return sent;
}

// Keeps the links, so a new sensor config can start the stream again. Kill is final, as nothing
// sets dead_ back.
void SimulatedSensorCore::Stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stream_link_ = 0;
  rate_ = 0;
  changed_.notify_all();
}

void SimulatedSensorCore::Kill() {
  std::lock_guard<std::mutex> lock(mutex_);
  dead_ = true;
  links_.clear();
  jobs_.clear();
  stream_link_ = 0;
  rate_ = 0;
  changed_.notify_all();
}

uint64_t SimulatedSensorCore::Sent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sent_;
}

// Counts deliveries since construction, so the value of Sent() after an emit is the count to wait
// for.
bool SimulatedSensorCore::WaitUntilDelivered(uint64_t count,
                                             std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return delivered_ >= count; });
}

// Repeats after 100 samples. At index 25 channel 0 has phase 0.25 and gives 100, while channel 3
// has phase 0.75 and gives -100.
std::vector<float> SimulatedSensorCore::GeneratedSample(uint64_t index) {
  std::vector<float> values;
  for (size_t channel = 0; channel < kFilterChannels; ++channel) {
    // Six slow waves a sixth of a period apart, as a sensor at rest in a changing field.
    const double phase = static_cast<double>(index % 100) / 100.0 + channel / 6.0;
    values.push_back(static_cast<float>(100.0 * std::sin(2.0 * M_PI * phase)));
  }
  return values;
}

void SimulatedSensorCore::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  auto next_sample = std::chrono::steady_clock::now();
  auto paced = [this] { return pacing_ == Pacing::kRealTime && stream_link_ != 0 && rate_ > 0; };
  for (;;) {
    if (paced()) {
      changed_.wait_until(lock, next_sample, [&] { return stopping_ || !jobs_.empty(); });
    } else {
      changed_.wait(lock, [&] { return stopping_ || !jobs_.empty() || paced(); });
      // With nothing to pace the schedule restarts from now, so a new stream gets its first sample
      // at once and no backlog for the idle time.
      next_sample = std::chrono::steady_clock::now();
    }
    if (stopping_) return;
    while (!jobs_.empty()) {
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      // The job runs unlocked because it may call methods that take mutex_. It is moved out first,
      // as Kill can clear jobs_ meanwhile.
      lock.unlock();
      job();
      lock.lock();
    }
    // Checked again, since the stream may have ended during the wait or a job, and a job can wake
    // the worker before the sample is due.
    if (paced() && std::chrono::steady_clock::now() >= next_sample) {
      const std::string message = SampleMessageLocked({GeneratedSample(generated_++)});
      if (!message.empty()) SendLocked(stream_link_, message);
      // Added to the planned time and not to the current one, so delays do not add up: at 200 Hz
      // samples stay planned 5 ms apart.
      next_sample += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(1.0 / rate_));
    }
  }
}

// Send runs with mutex_ held and OnDelivered locks it, so a link must not make the callback from
// within Send. sent_ counts only what the link accepted.
bool SimulatedSensorCore::SendLocked(uint64_t link_id, std::string bytes) {
  auto it = links_.find(link_id);
  if (it == links_.end()) return false;
  if (!it->second->Send(std::move(bytes), [this] { OnDelivered(); })) return false;
  ++sent_;
  return true;
}

// Builds one message of sample events, timestamped at the rate's spacing; samples the running
// filter rejects are dropped, and a message left without samples is not sent (empty result).
std::string SimulatedSensorCore::SampleMessageLocked(
    const std::vector<std::vector<float>>& samples) {
  sns_client_event_msg message;
  SetSuid(stream_suid_, message.mutable_suid());
  const uint64_t frequency = GenericTimerFrequency();
  const uint64_t spacing = rate_ > 0 ? static_cast<uint64_t>(std::llround(frequency / rate_)) : 0;
  for (const auto& values : samples) {
    const uint64_t ticks = next_ticks_;
    // Ticks advance for rejected samples too. At 1000000 Hz and a rate of 200 the spacing is 5000;
    // from 0, with the second of three rejected, the events carry 0 and 10000.
    next_ticks_ += spacing;
    if (!PassesFilterLocked(values)) {
      ++dropped_;
      continue;
    }
    sns_std_sensor_event sample;
    for (float value : values) sample.add_data(value);
    auto* event = message.add_events();
    event->set_msg_id(kSensorEventMsgId);
    event->set_timestamp(ticks);
    event->set_payload(sample.SerializeAsString());
  }
  if (message.events_size() == 0) return std::string();
  return message.SerializeAsString();
}

bool SimulatedSensorCore::PassesFilterLocked(const std::vector<float>& values) const {
  if (!filter_running_ || !filter_.has_value()) return true;
  for (size_t i = 0; i < values.size() && i < filter_->limits.size(); ++i) {
    // Both bounds are inclusive: with limits -50 and 50 a value of 50 passes, while 51 on one
    // channel rejects the whole sample.
    if (values[i] < filter_->limits[i].low || values[i] > filter_->limits[i].high) return false;
  }
  return true;
}

bool SimulatedSensorCore::KnownLocked(const sensor_uid& suid) const {
  for (const sensor_uid& known : sensors_) {
    if (known == suid) return true;
  }
  return false;
}

void SimulatedSensorCore::OnDelivered() {
  // Takes the lock itself, as it is the link's callback and not called under mutex_.
  std::lock_guard<std::mutex> lock(mutex_);
  ++delivered_;
  changed_.notify_all();
}

}  // namespace host
