#include "biometrics/face/thermal_manager.h"

#include "sim/thermal/fake_thermal.h"

#include <gtest/gtest.h>
#include <host/hidl.h>
#include <host/log_capture.h>
#include <host/properties.h>
#include <host/trace.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace android {
namespace biometrics {
namespace face {
namespace {

using ::android::hardware::thermal::V2_0::IThermal;
using ::android::hardware::thermal::V2_0::Temperature;
using ::android::hardware::thermal::V2_0::TemperatureType;
using ::android::hardware::thermal::V2_0::ThrottlingSeverity;
using ::host::FakeThermal;
using Method = ::host::FakeThermal::Method;
using Failure = ::host::FakeThermal::Failure;

// Must equal the LOG_TAG of thermal_manager.cpp. With another tag the checks for a present line
// would fail, while the checks for an absent line would pass without testing anything.
constexpr char kTag[] = "BiometricsFace@1.0";

// The name is the key in the manager's map, so a second Sensor with the same name replaces the
// first, while a new name adds an entry.
Temperature Sensor(const std::string& name, ThrottlingSeverity severity, float value = 35.0f,
                   TemperatureType type = TemperatureType::SKIN) {
  Temperature t;
  t.type = type;
  t.name = name;
  t.value = value;
  t.throttlingStatus = severity;
  return t;
}

// GetThrottlingStatus answers a plain number, so the expected severities are converted the same
// way the manager converts them, for example SEVERE to 3.
uint32_t U(ThrottlingSeverity severity) { return static_cast<uint32_t>(severity); }

// Waits for a line that another thread logs; false after a generous bound, so that a fault
// fails the test instead of hanging it.
bool WaitForLog(const host::ScopedLogCapture& capture, const std::string& text) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!capture.Contains(text, kTag)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Tag, severity and the whole text must match in one record, so a line logged at the wrong level
// does not count.
bool HasLine(const host::ScopedLogCapture& capture, android::base::LogSeverity severity,
             const std::string& text) {
  for (const host::LogRecord& record : capture.Records()) {
    if (record.tag == kTag && record.severity == severity && record.text == text) return true;
  }
  return false;
}

// Lines of the manager that are exactly `text`.
size_t CountLines(const host::ScopedLogCapture& capture, const std::string& text) {
  size_t count = 0;
  for (const host::LogRecord& record : capture.Records()) {
    // Equality matters here: the destructor's own warnings end in "thermal hal died?", and a
    // substring search for the recipient's "thermal hal died" would count them too.
    if (record.tag == kTag && record.text == text) ++count;
  }
  return count;
}

class ThermalManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::hidl::Reset();
    host::ClearProperties();
    // An absent service is reported at once instead of after the host's lookup wait.
    host::hidl::SetGetServiceTimeout(std::chrono::milliseconds(0));
    // The service exists but is not started, so a manager created before Start() finds nothing to
    // connect to.
    thermal_ = new FakeThermal();
  }

  void TearDown() override {
    // The manager goes first because its destructor still calls into the service to unregister and
    // unlink.
    manager_.reset();
    host::hidl::Reset();
    thermal_.clear();
    host::ClearProperties();
  }

  void StartWith(const std::vector<Temperature>& sensors) {
    // Sensors are set before the start so that the first reading, taken in the manager's
    // constructor, already sees them. A failed assertion below leaves only this helper, not the
    // calling test.
    for (const Temperature& t : sensors) thermal_->SetTemperature(t);
    ASSERT_TRUE(thermal_->Start());
  }

  void Notify(const Temperature& t, bool honour_filter = true) {
    thermal_->NotifyThrottling(t, honour_filter);
    // Waits for delivery, so that the callback has updated the map before the caller checks the
    // answer.
    thermal_->WaitForNotifications();
  }

  // The test keeps its own reference, which lets it script, count and restart the service after a
  // Kill().
  sp<FakeThermal> thermal_;
  std::unique_ptr<ThermalManager> manager_;
};

TEST_F(ThermalManagerTest, FollowsTheWorstSkinSeverityFromReadingAndNotifications) {
  StartWith({Sensor("skin0", ThrottlingSeverity::LIGHT),
             Sensor("skin1", ThrottlingSeverity::SEVERE),
             Sensor("cpu0", ThrottlingSeverity::SHUTDOWN, 90.0f, TemperatureType::CPU)});
  host::ScopedLogCapture capture;
  // The constructor's reading stores skin0 at 1 and skin1 at 3. The query below takes the maximum,
  // 3; had cpu0 been stored, the answer would be 6.
  manager_ = std::make_unique<ThermalManager>(TemperatureType::SKIN);
  EXPECT_TRUE(HasLine(capture, android::base::INFO, "thermal manager: initialized"));
  EXPECT_EQ(thermal_->CallbackCount(), 1u);

  EXPECT_EQ(manager_->GetThrottlingStatus(false), U(ThrottlingSeverity::SEVERE));

  capture.Clear();
  Notify(Sensor("skin0", ThrottlingSeverity::CRITICAL, 41.5f));
  EXPECT_EQ(manager_->GetThrottlingStatus(false), U(ThrottlingSeverity::CRITICAL));
  EXPECT_TRUE(HasLine(capture, android::base::INFO, "thermal change callback: 1"));
  EXPECT_TRUE(HasLine(capture, android::base::INFO, "death receipient: 1"));
  EXPECT_TRUE(HasLine(capture, android::base::INFO, "number of t-sensors: 2"));
  // The fields are type, value and severity as numbers: SKIN is 3, then 41.5 degrees, then
  // CRITICAL as 4.
  EXPECT_TRUE(HasLine(capture, android::base::INFO, "t-sensor[skin0]: 3, 41.5, 4"));
  EXPECT_TRUE(HasLine(capture, android::base::INFO, "t-sensor[skin1]: 3, 35, 3"));

  // A service that ignores the type filter: the manager still keeps skin temperatures only.
  capture.Clear();
  Notify(Sensor("cpu0", ThrottlingSeverity::SHUTDOWN, 95.0f, TemperatureType::CPU),
         /*honour_filter=*/false);
  // The callback dumps its state only after storing a temperature, so the missing dump shows that
  // the type check returned early.
  EXPECT_FALSE(capture.Contains("number of t-sensors", kTag));
  EXPECT_EQ(manager_->GetThrottlingStatus(false), U(ThrottlingSeverity::CRITICAL));
  // Lowering a sensor lowers the answer.
  Notify(Sensor("skin0", ThrottlingSeverity::NONE));
  EXPECT_EQ(manager_->GetThrottlingStatus(false), U(ThrottlingSeverity::SEVERE));

  // With the callback registered and the death notice linked, asking costs no service call.
  EXPECT_EQ(thermal_->CallCount(Method::kGetCurrentTemperatures), 1);
  EXPECT_EQ(thermal_->CallCount(Method::kPing), 0);
}

TEST_F(ThermalManagerTest, ReadingsReplaceOrKeepStoredTemperatures) {
  struct Case {
    const char* name;
    std::vector<Temperature> stored;   // what the service reports at construction
    std::vector<Temperature> reading;  // what it reports at the forced reading
    bool reading_fails;
    // Read only when reading_fails is true; the other rows carry a value just to fill the field.
    Failure failure;
    uint32_t expected;
  };
  // In the first row 2 sensors are read against 3 stored, so the map is cleared and c's CRITICAL
  // goes, leaving MODERATE. In the second row both counts are 2, so nothing is cleared: c joins a
  // and b, and b's SEVERE still wins.
  const Case kCases[] = {
      {"fewer sensors replace the whole map",
       {Sensor("a", ThrottlingSeverity::LIGHT), Sensor("b", ThrottlingSeverity::MODERATE),
        Sensor("c", ThrottlingSeverity::CRITICAL)},
       {Sensor("a", ThrottlingSeverity::LIGHT), Sensor("b", ThrottlingSeverity::MODERATE)},
       false,
       Failure::kStatus,
       U(ThrottlingSeverity::MODERATE)},
      {"a sensor gone in a reading of the same size stays stored",
       {Sensor("a", ThrottlingSeverity::LIGHT), Sensor("b", ThrottlingSeverity::SEVERE)},
       {Sensor("a", ThrottlingSeverity::LIGHT), Sensor("c", ThrottlingSeverity::MODERATE)},
       false,
       Failure::kStatus,
       U(ThrottlingSeverity::SEVERE)},
      {"a failed status keeps the values",
       {Sensor("a", ThrottlingSeverity::SEVERE)},
       {Sensor("a", ThrottlingSeverity::NONE)},
       true,
       Failure::kStatus,
       U(ThrottlingSeverity::SEVERE)},
      {"a transport failure keeps the values",
       {Sensor("a", ThrottlingSeverity::SEVERE)},
       {Sensor("a", ThrottlingSeverity::NONE)},
       true,
       Failure::kTransport,
       U(ThrottlingSeverity::SEVERE)},
      {"no sensors at all", {}, {}, false, Failure::kStatus, U(ThrottlingSeverity::NONE)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for the whole test, so each row rebuilds the service and the manager itself.
    // Otherwise temperatures and call counts would carry over from the row before.
    manager_.reset();
    host::hidl::Reset();
    host::hidl::SetGetServiceTimeout(std::chrono::milliseconds(0));
    thermal_ = new FakeThermal();
    StartWith(c.stored);
    manager_ = std::make_unique<ThermalManager>(TemperatureType::SKIN);

    // The stored sensors are removed first, or one that is missing from the new reading would
    // still be reported.
    for (const Temperature& t : c.stored) thermal_->RemoveTemperature(t.name);
    for (const Temperature& t : c.reading) thermal_->SetTemperature(t);
    // Armed only after construction, so the constructor's reading succeeds and the forced one
    // fails.
    if (c.reading_fails) thermal_->FailNext(Method::kGetCurrentTemperatures, c.failure);
    EXPECT_EQ(manager_->GetThrottlingStatus(/*force_update=*/true), c.expected);
    // One reading at construction and one forced. The failing rows expect 2 as well, so a failed
    // reading is not repeated.
    EXPECT_EQ(thermal_->CallCount(Method::kGetCurrentTemperatures), 2);
  }
}

TEST_F(ThermalManagerTest, WithoutRegisteredCallbackReadsAfreshOnEveryCall) {
  for (Failure failure : {Failure::kStatus, Failure::kTransport}) {
    SCOPED_TRACE(failure == Failure::kStatus ? "status failure" : "transport failure");
    manager_.reset();
    host::hidl::Reset();
    thermal_ = new FakeThermal();
    // Armed before the manager exists, because registration is attempted once, in the constructor,
    // and is not retried while the connection lasts.
    thermal_->FailNext(Method::kRegisterCallback, failure);
    StartWith({Sensor("skin0", ThrottlingSeverity::LIGHT)});

    host::ScopedLogCapture capture;
    manager_ = std::make_unique<ThermalManager>(TemperatureType::SKIN);
    EXPECT_TRUE(
        HasLine(capture, android::base::ERROR, "failed to register thermal changed callback!"));
    EXPECT_EQ(thermal_->CallbackCount(), 0u);

    EXPECT_EQ(manager_->GetThrottlingStatus(false), U(ThrottlingSeverity::LIGHT));
    // Changed without a notification, so only a fresh reading can bring the new severity to the
    // manager.
    thermal_->SetTemperature(Sensor("skin0", ThrottlingSeverity::EMERGENCY));
    EXPECT_EQ(manager_->GetThrottlingStatus(false), U(ThrottlingSeverity::EMERGENCY));
    // One reading at construction and one per call; the death notice is linked, so no pings.
    EXPECT_EQ(thermal_->CallCount(Method::kGetCurrentTemperatures), 3);
    EXPECT_EQ(thermal_->CallCount(Method::kPing), 0);
  }
}

TEST_F(ThermalManagerTest, ReconnectsAfterTheServiceDied) {
  StartWith({Sensor("skin0", ThrottlingSeverity::SEVERE)});
  manager_ = std::make_unique<ThermalManager>(TemperatureType::SKIN);
  ASSERT_EQ(manager_->GetThrottlingStatus(false), U(ThrottlingSeverity::SEVERE));

  host::ScopedLogCapture capture;
  ASSERT_TRUE(thermal_->Kill());
  // The recipient clears the manager's state when the notice arrives, so the notice must be
  // delivered before the answers below are checked.
  host::hidl::FlushDeathNotifications();
  EXPECT_TRUE(HasLine(capture, android::base::WARNING, "thermal hal died"));

  // While the service stays away the stored values are gone and every call tries again.
  EXPECT_EQ(manager_->GetThrottlingStatus(false), U(ThrottlingSeverity::NONE));
  EXPECT_EQ(manager_->GetThrottlingStatus(false), U(ThrottlingSeverity::NONE));
  // One warning for each of the two calls. The connection is already null, so neither call pings,
  // and the lookup simply fails again.
  EXPECT_EQ(capture.Count("failed to connect to thermal hal", kTag), 2u);

  thermal_->SetTemperature(Sensor("skin0", ThrottlingSeverity::MODERATE));
  ASSERT_TRUE(thermal_->Start());
  // Reconnecting forces a reading even though force_update is false; without it the map, emptied
  // by the death, would answer NONE.
  EXPECT_EQ(manager_->GetThrottlingStatus(false), U(ThrottlingSeverity::MODERATE));
  EXPECT_EQ(thermal_->CallbackCount(), 1u);

  // Registered and linked again: notifications arrive and a second death is heard.
  Notify(Sensor("skin0", ThrottlingSeverity::CRITICAL));
  EXPECT_EQ(manager_->GetThrottlingStatus(false), U(ThrottlingSeverity::CRITICAL));
  capture.Clear();
  ASSERT_TRUE(thermal_->Kill());
  host::hidl::FlushDeathNotifications();
  EXPECT_TRUE(HasLine(capture, android::base::WARNING, "thermal hal died"));
  EXPECT_EQ(manager_->GetThrottlingStatus(false), U(ThrottlingSeverity::NONE));
}

TEST_F(ThermalManagerTest, StartsWithoutServiceAndConnectsLater) {
  host::ScopedLogCapture capture;
  manager_ = std::make_unique<ThermalManager>(TemperatureType::SKIN);
  EXPECT_TRUE(HasLine(capture, android::base::INFO, "thermal manager: needs late initialization"));

  EXPECT_EQ(manager_->GetThrottlingStatus(false), U(ThrottlingSeverity::NONE));
  EXPECT_TRUE(HasLine(capture, android::base::WARNING, "failed to connect to thermal hal"));

  // The manager already exists, so the connection is made inside the next query, which then
  // registers, links and reads in one go.
  StartWith({Sensor("skin0", ThrottlingSeverity::CRITICAL)});
  EXPECT_EQ(manager_->GetThrottlingStatus(false), U(ThrottlingSeverity::CRITICAL));
  EXPECT_EQ(thermal_->CallbackCount(), 1u);
  Notify(Sensor("skin0", ThrottlingSeverity::LIGHT));
  EXPECT_EQ(manager_->GetThrottlingStatus(false), U(ThrottlingSeverity::LIGHT));
}

TEST_F(ThermalManagerTest, UnlinkedServiceIsPingedAndDroppedWhenGone) {
  // The service dies right after accepting the callback, before the death notice is linked.
  thermal_->DieAfterNext(Method::kRegisterCallback);
  StartWith({Sensor("skin0", ThrottlingSeverity::SEVERE)});
  host::ScopedLogCapture capture;
  manager_ = std::make_unique<ThermalManager>(TemperatureType::SKIN);
  EXPECT_TRUE(HasLine(capture, android::base::ERROR, "failed to link thermal death receipient!"));
  // Registration succeeded, so the manager believes it will be notified, and its stored state
  // alone would never trigger a new reading. With the link missing, only the ping in the next
  // query can reveal the death.
  EXPECT_FALSE(capture.Contains("failed to register thermal changed callback!", kTag));

  // The failed ping drops the connection; no service to reconnect to yet.
  EXPECT_EQ(manager_->GetThrottlingStatus(false), U(ThrottlingSeverity::NONE));
  EXPECT_TRUE(HasLine(capture, android::base::WARNING, "failed to connect to thermal hal"));

  ASSERT_TRUE(thermal_->Start());
  EXPECT_EQ(manager_->GetThrottlingStatus(false), U(ThrottlingSeverity::SEVERE));
  // Linked now: no more pings.
  EXPECT_EQ(manager_->GetThrottlingStatus(false), U(ThrottlingSeverity::SEVERE));
  // The earlier ping went to the dead service and is not expected in this count; after the restart
  // the link holds, so ReconnectDiedService skips the ping.
  EXPECT_EQ(thermal_->CallCount(Method::kPing), 0);
  EXPECT_EQ(thermal_->CallbackCount(), 1u);
}

TEST_F(ThermalManagerTest, DestructionUnregistersAndUnlinks) {
  StartWith({Sensor("skin0", ThrottlingSeverity::LIGHT)});
  manager_ = std::make_unique<ThermalManager>(TemperatureType::SKIN);
  ASSERT_EQ(thermal_->CallbackCount(), 1u);

  host::ScopedLogCapture capture;
  manager_.reset();
  EXPECT_EQ(thermal_->CallbackCount(), 0u);
  // Killing the service after the manager is gone tests the unlink: a recipient still linked would
  // log its warning.
  ASSERT_TRUE(thermal_->Kill());
  host::hidl::FlushDeathNotifications();
  EXPECT_EQ(CountLines(capture, "thermal hal died"), 0u);
}

TEST_F(ThermalManagerTest, NotificationAfterDestructionIsIgnored) {
  StartWith({Sensor("skin0", ThrottlingSeverity::LIGHT)});
  manager_ = std::make_unique<ThermalManager>(TemperatureType::SKIN);
  // The unregistration never reaches the service, which keeps notifying the callback.
  thermal_->FailNext(Method::kUnregisterCallback, Failure::kTransport);

  host::ScopedLogCapture capture;
  manager_.reset();
  EXPECT_TRUE(HasLine(capture, android::base::WARNING,
                      "failed to unregister thermal callback, thermal hal died?"));
  ASSERT_EQ(thermal_->CallbackCount(), 1u);

  // The sensor has the manager's own type, so the type check would let it through. Only the
  // destroyed flag keeps the callback from using the dead manager.
  Notify(Sensor("skin0", ThrottlingSeverity::SHUTDOWN));
  EXPECT_FALSE(capture.Contains("number of t-sensors", kTag));
}

TEST_F(ThermalManagerTest, DeathNoticeDuringDestructionIsIgnored) {
  StartWith({Sensor("skin0", ThrottlingSeverity::LIGHT)});
  manager_ = std::make_unique<ThermalManager>(TemperatureType::SKIN);
  std::shared_ptr<FakeThermal::Gate> gate = thermal_->HoldNext(Method::kUnregisterCallback);

  host::ScopedLogCapture capture;
  // The destructor holds the manager's lock while the service keeps its unregistration waiting.
  std::future<void> destroyed = std::async(std::launch::async, [this] { manager_.reset(); });
  // Without this wait the death notice could take the lock before the destructor does, and the
  // test would cover an ordinary death instead.
  gate->WaitUntilReached();
  // The service dies meanwhile: its death notice reaches the recipient while the manager still
  // exists, and waits for the lock.
  std::future<bool> killed = std::async(std::launch::async, [this] { return thermal_->Kill(); });
  // The recipient logs before it takes the lock, so this line proves it has been entered while the
  // destructor still holds the lock.
  ASSERT_TRUE(WaitForLog(capture, "thermal hal died"));
  // The destructor now fails to unlink from the dead service, sets the flag and lets go of the
  // lock. The recipient then gets the lock, sees the flag and returns without resetting the
  // manager.
  gate->Release();

  destroyed.get();
  EXPECT_TRUE(killed.get());
  host::hidl::FlushDeathNotifications();
  EXPECT_TRUE(HasLine(capture, android::base::WARNING,
                      "failed to unlink death receipient, thermal hal died?"));
  EXPECT_EQ(CountLines(capture, "thermal hal died"), 1u);
}

TEST_F(ThermalManagerTest, GetThrottlingStatusIsFramedInATraceSection) {
  StartWith({});
  manager_ = std::make_unique<ThermalManager>(TemperatureType::SKIN);
  // Switched on after construction and followed by a trace reset, so that only the query below is
  // recorded.
  host::SetSystemProperty("vendor.pelorin.trace", "true");
  host::trace::Reset();

  manager_->GetThrottlingStatus(false);

  std::vector<host::trace::Event> events = host::trace::Events();
  // The helpers that the query calls open no Debug section of their own, which leaves one begin
  // and one end.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, host::trace::Event::kBegin);
  EXPECT_EQ(events[0].name, "GetThrottlingStatus");
  EXPECT_EQ(events[1].kind, host::trace::Event::kEnd);
  EXPECT_EQ(host::trace::TotalOpenSections(), 0u);
  host::trace::Reset();
}

}  // namespace
}  // namespace face
}  // namespace biometrics
}  // namespace android
