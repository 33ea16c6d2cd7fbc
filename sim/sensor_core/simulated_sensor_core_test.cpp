#include "simulated_sensor_core.h"

#include <arch/generic_timer.h>
#include <ssc/ssc_connection.h>
#include <ssc/suid_lookup.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sns_client.pb.h"
#include "sns_std_sensor.pb.h"
#include "sns_tirsel.pb.h"

namespace host {
namespace {

using ::testing::ElementsAre;

std::string RequestBytes(const sensor_uid& suid, uint32_t msg_id, const std::string* payload) {
  sns_client_request_msg request;
  request.mutable_suid()->set_suid_low(suid.low);
  request.mutable_suid()->set_suid_high(suid.high);
  request.set_msg_id(msg_id);
  request.mutable_susp_config()->set_client_proc_type(1);
  request.mutable_susp_config()->set_delivery_type(0);
  if (payload != nullptr) {
    request.mutable_request()->set_payload(*payload);
  } else {
    request.mutable_request();
  }
  return request.SerializeAsString();
}

std::string RateRequest(const sensor_uid& suid, float rate) {
  sns_std_sensor_config config;
  config.set_sample_rate(rate);
  const std::string payload = config.SerializeAsString();
  return RequestBytes(suid, SimulatedSensorCore::kSensorConfigMsgId, &payload);
}

std::string FilterRequest(const std::vector<std::pair<float, float>>& limits, int hpf) {
  sns_tirsel_filter_cfg config;
  for (const auto& [low, high] : limits) {
    auto* limit = config.add_limits();
    limit->set_low(low);
    limit->set_high(high);
  }
  config.set_hpf_freq(hpf);
  const std::string payload = config.SerializeAsString();
  return RequestBytes(SimulatedSensorCore::kDefaultSuid, SimulatedSensorCore::kFilterConfigMsgId,
                      &payload);
}

struct ReceivedSample {
  uint64_t ticks;
  std::vector<float> values;
};

// A client connection that keeps the samples it receives.
class Client {
 public:
  explicit Client(std::shared_ptr<SimulatedSensorCore> core)
      : connection_(
            [this](const uint8_t* data, size_t size) {
              sns_client_event_msg message;
              ASSERT_TRUE(message.ParseFromArray(data, static_cast<int>(size)));
              std::lock_guard<std::mutex> lock(mutex_);
              ++messages_;
              for (const auto& event : message.events()) {
                sns_std_sensor_event sample;
                ASSERT_EQ(event.msg_id(), SimulatedSensorCore::kSensorEventMsgId);
                ASSERT_TRUE(sample.ParseFromString(event.payload()));
                samples_.push_back(
                    {event.timestamp(), {sample.data().begin(), sample.data().end()}});
              }
            },
            std::move(core)) {}

  void Send(const std::string& bytes) { connection_.send_request(bytes, true); }
  std::vector<ReceivedSample> Samples() {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_;
  }
  size_t Messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }

 private:
  std::mutex mutex_;
  std::vector<ReceivedSample> samples_;
  size_t messages_ = 0;
  ssc_connection connection_;
};

TEST(SimulatedSensorCoreTest, LookupIsAnsweredOnAThreadOfItsOwn) {
  const sensor_uid a = {1, 2};
  const sensor_uid b = {3, 4};
  const struct {
    std::vector<sensor_uid> sensors;
    std::string data_type;
    bool default_only;
    std::vector<sensor_uid> found;
  } cases[] = {
      {{}, "tirsel_raw", false, {}},
      {{a}, "tirsel_raw", false, {a}},
      {{a, b}, "tirsel_raw", false, {a, b}},
      {{a, b}, "tirsel_raw", true, {a}},
      {{a, b}, "accel", false, {}},
  };
  auto core = std::make_shared<SimulatedSensorCore>();
  for (const auto& c : cases) {
    core->SetSensors(c.sensors);
    std::promise<std::pair<std::string, std::vector<sensor_uid>>> answer;
    std::thread::id answer_thread;
    suid_lookup lookup(
        [&](const std::string& data_type, const std::vector<sensor_uid>& suids) {
          answer_thread = std::this_thread::get_id();
          answer.set_value({data_type, suids});
        },
        core);
    lookup.request_suid(c.data_type, c.default_only);
    const auto [data_type, suids] = answer.get_future().get();
    EXPECT_EQ(data_type, c.data_type);
    EXPECT_EQ(suids, c.found);
    EXPECT_NE(answer_thread, std::this_thread::get_id());
  }
  EXPECT_EQ(core->LookupCount(), 5u);
}

TEST(SimulatedSensorCoreTest, RateRequestsStartTheStreamAndSpaceTheTimestamps) {
  SimulatedSensorCore::Options options;
  options.timer_frequency = 1'000'000;
  options.first_ticks = 7;
  auto core = std::make_shared<SimulatedSensorCore>(options);
  EXPECT_EQ(GenericTimerFrequency(), 1'000'000u);
  Client client(core);
  EXPECT_EQ(core->EmitSamples({{1}}), 0u);  // not streaming yet

  client.Send("\x08garbage");
  client.Send(RateRequest({9, 9}, 10));  // no such sensor
  client.Send(RateRequest(SimulatedSensorCore::kDefaultSuid, 0));
  EXPECT_FALSE(core->Streaming());
  client.Send(RateRequest(SimulatedSensorCore::kDefaultSuid, 250));
  EXPECT_TRUE(core->Streaming());
  EXPECT_EQ(core->SampleRate(), 250.0f);

  const auto requests = core->Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_FALSE(requests[0].parsed);
  EXPECT_TRUE(requests[1].parsed);
  EXPECT_EQ(requests[1].suid, (sensor_uid{9, 9}));
  EXPECT_EQ(requests[1].sample_rate, std::nullopt);  // not decoded for an unknown sensor
  EXPECT_EQ(requests[3].msg_id, 513u);
  EXPECT_EQ(requests[3].sample_rate, 250.0f);
  EXPECT_EQ(requests[3].client_proc_type, 1u);

  EXPECT_EQ(core->EmitSamples({{1, 2}, {3}}), 2u);
  EXPECT_EQ(core->EmitBurst({{4}, {5}}), 1u);
  ASSERT_TRUE(core->WaitUntilDelivered(3));
  const auto samples = client.Samples();
  ASSERT_EQ(samples.size(), 4u);
  for (size_t i = 0; i < samples.size(); ++i) EXPECT_EQ(samples[i].ticks, 7 + 4000 * i);
  EXPECT_THAT(samples[0].values, ElementsAre(1, 2));
  EXPECT_THAT(samples[3].values, ElementsAre(5));
  EXPECT_EQ(client.Messages(), 3u);

  core->Stop();
  EXPECT_FALSE(core->Streaming());
  EXPECT_EQ(core->EmitSamples({{1}}), 0u);
}

TEST(SimulatedSensorCoreTest, FilterIsCheckedStoredAndDropsSamplesOnceStarted) {
  auto core = std::make_shared<SimulatedSensorCore>();
  Client client(core);
  client.Send(RateRequest(SimulatedSensorCore::kDefaultSuid, 50));
  const std::vector<std::pair<float, float>> six = {{0, 1}, {0, 1}, {0, 1},
                                                    {0, 1}, {0, 1}, {-1, 0}};
  const std::string start =
      RequestBytes(SimulatedSensorCore::kDefaultSuid, SimulatedSensorCore::kFilterStartMsgId,
                   nullptr);

  // Rejected: five limits, a low above its high, a high-pass setting out of range.
  client.Send(FilterRequest({{0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}}, 0));
  auto inverted = six;
  inverted[2] = {1, 0};
  client.Send(FilterRequest(inverted, 0));
  client.Send(FilterRequest(six, 8));
  EXPECT_FALSE(core->StoredFilter().has_value());
  client.Send(start);
  EXPECT_FALSE(core->FilterRunning());
  ASSERT_EQ(core->Requests().size(), 5u);
  EXPECT_EQ(core->Requests()[1].filter->limits.size(), 5u);
  EXPECT_FALSE(core->Requests()[4].has_payload);

  client.Send(FilterRequest(six, 7));
  ASSERT_TRUE(core->StoredFilter().has_value());
  EXPECT_EQ(core->StoredFilter()->hpf_freq, 7);
  EXPECT_EQ(core->StoredFilter()->limits[5].low, -1.0f);
  EXPECT_EQ(core->EmitSamples({{5, 5, 5, 5, 5, 5}}), 1u);  // not started: passes
  client.Send(start);
  EXPECT_TRUE(core->FilterRunning());
  EXPECT_EQ(core->EmitSamples({{0.5f, 0, 1, 0, 0, 0}, {0, 0, 0, 0, 0, 0.5f}, {2}}), 1u);
  EXPECT_EQ(core->EmitBurst({{2}, {3}}), 0u);  // nothing left to send
  EXPECT_EQ(core->DroppedSamples(), 4u);
  ASSERT_TRUE(core->WaitUntilDelivered(core->Sent()));
  ASSERT_EQ(client.Samples().size(), 2u);
  EXPECT_THAT(client.Samples()[1].values, ElementsAre(0.5f, 0, 1, 0, 0, 0));
}

TEST(SimulatedSensorCoreTest, RealTimePacingStreamsGeneratedSamples) {
  SimulatedSensorCore::Options options;
  options.pacing = SimulatedSensorCore::Pacing::kRealTime;
  options.first_ticks = 0;
  auto core = std::make_shared<SimulatedSensorCore>(options);
  Client client(core);
  client.Send(RateRequest(SimulatedSensorCore::kDefaultSuid, 200));
  ASSERT_TRUE(core->WaitUntilDelivered(5));
  core->Stop();
  const auto samples = client.Samples();
  ASSERT_GE(samples.size(), 5u);
  for (size_t i = 0; i < samples.size(); ++i) {
    EXPECT_EQ(samples[i].ticks, 96'000 * i);
    EXPECT_EQ(samples[i].values, SimulatedSensorCore::GeneratedSample(i));
  }
  EXPECT_EQ(samples[0].values.size(), 6u);
}

// The destructor waits for a callback that runs, and none runs afterwards.
TEST(SimulatedSensorCoreTest, ClosedConnectionGetsNothingMore) {
  auto core = std::make_shared<SimulatedSensorCore>();
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  std::atomic<bool> first_done{false};
  auto connection = std::make_unique<ssc_connection>(
      [&](const uint8_t*, size_t) {
        if (calls.fetch_add(1) == 0) {
          entered.set_value();
          released.wait();
          first_done = true;
        }
      },
      core);
  connection->send_request(RateRequest(SimulatedSensorCore::kDefaultSuid, 50), true);
  EXPECT_EQ(core->ConnectionCount(), 1u);
  ASSERT_EQ(core->EmitSamples({{1}, {2}}), 2u);
  entered.get_future().wait();
  auto closed = std::async(std::launch::async, [&] { connection.reset(); });
  release.set_value();
  closed.get();
  EXPECT_TRUE(first_done.load());
  const int calls_at_close = calls.load();
  EXPECT_EQ(core->ConnectionCount(), 0u);
  EXPECT_FALSE(core->Streaming());
  EXPECT_EQ(core->EmitSamples({{3}}), 0u);
  EXPECT_EQ(core->NotifyAll(), 0u);
  EXPECT_EQ(calls.load(), calls_at_close);
}

}  // namespace
}  // namespace host
