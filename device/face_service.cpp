/*
 * Runs the face service's main on a thread of its own and ties its lifetime to one object. Start
 * makes the directories, registers the fake thermal and statistics services, adds a registration
 * listener and only then starts the thread, whose factory callback builds the service from the
 * device's parts. The listener and the thread report through two flags guarded by start_mutex_,
 * and Start sleeps on start_changed_ until one is set or the timeout passes. Each failing return
 * destroys the half-built object, so Stop also has to cope with a start that got only part of the
 * way.
 */
#include "device/face_service.h"

#include <android-base/logging.h>
#include <host/hidl.h>
#include <sys/stat.h>

#include <cerrno>
#include <future>
#include <new>
#include <random>

#include "biometrics/face/BiometricsFace.h"
#include "biometrics/face/debug/debug_sink.h"
#include "biometrics/face/enroll/global_user_store.h"
#include "biometrics/face/nimbra_auth_engine.h"
#include "biometrics/face/service.h"

namespace host {
namespace device {

namespace {

using android::biometrics::face::BiometricsFace;

// How long a stopped service may take to end, and how often its pools are shut down meanwhile.
constexpr std::chrono::seconds kStopTimeout{120};
constexpr std::chrono::milliseconds kStopRetry{100};

// An existing path counts as success, so a restart on the same data directory keeps its contents.
// Only the last path component is made; the parent must exist.
bool MakeDirectory(const std::string& path) {
  return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

}  // namespace

std::unique_ptr<FaceService> FaceService::Start(SimulatedDevice* device,
                                                const std::string& data_dir, std::string* error,
                                                FaceServiceOptions options) {
  // The constructor is private, which rules out std::make_unique here.
  std::unique_ptr<FaceService> service(new (std::nothrow) FaceService());
  if (service == nullptr) {
    *error = "out of memory";
    return nullptr;
  }
  service->device_ = device;
  service->options_ = std::move(options);
  service->data_dir_ = data_dir;
  // DebugPath() reads data_dir_, so this has to follow the assignment above.
  if (!MakeDirectory(data_dir + "/vendor_face") || !MakeDirectory(data_dir + "/users") ||
      !MakeDirectory(service->DebugPath())) {
    *error = "cannot lay out the service's data directory under " + data_dir;
    return nullptr;
  }

  service->thermal_ = new (std::nothrow) FakeThermal();
  service->stats_ = new (std::nothrow) FakeStats();
  if (service->thermal_ == nullptr || service->stats_ == nullptr) {
    *error = "out of memory";
    return nullptr;
  }
  if (!service->thermal_->Start() || service->stats_->registerAsService("default") != android::OK) {
    *error = "cannot register the thermal and statistics services";
    return nullptr;
  }

  // Moving the unique_ptr out to the caller leaves the object where it is, so this raw pointer
  // stays good for the callbacks until the destructor has joined the thread.
  FaceService* self = service.get();
  using android::hardware::biometrics::face::V1_0::IBiometricsFace;
  // Listening before the program starts: no registration can slip by unseen.
  const uint64_t listener =
      hidl::AddRegistrationListener(IBiometricsFace::descriptor, "default", [self] {
        {
          std::lock_guard<std::mutex> lock(self->start_mutex_);
          self->registered_ = true;
        }
        self->start_changed_.notify_all();
      });
  service->service_thread_ = std::thread([self] {
    // The exit code is stored before ended_ is set under the lock, so whoever sees ended_ true
    // reads the final code and not -1.
    self->exit_code_ = android::biometrics::face::ServiceMain([self] {
      SimulatedDevice* device = self->device_;
      std::unique_ptr<android::biometrics::face::NirCamera> camera = device->CreateCamera();
      // The hook runs on the service thread before the registration, so time spent in it counts
      // against start_timeout.
      if (self->options_.wrap_camera) camera = self->options_.wrap_camera(std::move(camera));
      return android::sp<BiometricsFace>(new BiometricsFace(
          std::make_unique<thread::SerialThreadPool>(),
          std::make_unique<thread::SerialThreadPool>(),
          std::make_unique<thread::SerialThreadPool>(), std::make_unique<thread::TaskMonitor>(),
          std::make_shared<android::biometrics::face::GlobalUserStore>(self->data_dir_ +
                                                                      "/vendor_face"),
          device->CreateAutoCalibration(), std::make_unique<std::mt19937>(),
          std::move(camera),
          std::make_unique<android::biometrics::face::DirectoryDebugSinkFactory>(),
          self->DebugPath(), [self, device] {
            std::unique_ptr<nimbra::NimbraAuthenticator> authenticator =
                device->CreateAuthenticator();
            if (self->options_.wrap_authenticator) {
              authenticator = self->options_.wrap_authenticator(std::move(authenticator));
            }
            return std::unique_ptr<android::biometrics::face::AuthEngine>(
                new android::biometrics::face::NimbraAuthEngine(std::move(authenticator)));
          },
          // The service's steady clock counts from the device's boot.
          [device] { return device->Uptime(); }));
    });
    {
      // Setting the flag under the mutex keeps the wake-up from falling between a waiter's check
      // of the flag and its sleep, where it would be lost.
      std::lock_guard<std::mutex> lock(self->start_mutex_);
      self->ended_ = true;
    }
    self->start_changed_.notify_all();
  });
  // Up once "default" is registered; a service that fails to start ends its program instead.
  bool registered = false;
  bool ended = false;
  {
    std::unique_lock<std::mutex> lock(service->start_mutex_);
    // The predicate is tested before sleeping, so an event that came earlier is not missed, and a
    // timeout of 0 ms still gives one check.
    service->start_changed_.wait_for(lock, service->options_.start_timeout,
                                     [&] { return service->registered_ || service->ended_; });
    registered = service->registered_;
    ended = service->ended_;
  }
  // The listener holds a raw pointer to the service, so it goes before any return below can
  // destroy the object.
  hidl::RemoveRegistrationListener(listener);
  // A program that registered and then ended at once has both flags set and is reported as ended.
  if (registered && !ended) return service;
  if (ended) {
    *error = "the face service ended before it started (exit code " +
             std::to_string(service->exit_code_) + ")";
  } else {
    *error = "the face service did not register within " +
             std::to_string(service->options_.start_timeout.count()) + " ms";
  }
  // Destroying `service` here runs Stop(), so a failed start returns only after the program's
  // thread has been joined.
  return nullptr;
}

FaceService::~FaceService() { Stop(); }

void FaceService::Stop() {
  // Not joinable when Start failed before it made the thread; then only the fakes are left to take
  // down.
  if (service_thread_.joinable()) {
    // A service still starting configures its pool, or registers, after a shutdown: shut the
    // pools down again until its program has returned.
    const std::chrono::steady_clock::time_point deadline =
        std::chrono::steady_clock::now() + kStopTimeout;
    std::unique_lock<std::mutex> lock(start_mutex_);
    while (!ended_) {
      // Aborts the process after 120 s, since a join on a program that never returns would hang
      // without a message.
      CHECK(std::chrono::steady_clock::now() < deadline)
          << "the face service did not end within " << kStopTimeout.count() << " s";
      // The service thread needs this mutex to set ended_, and so does the registration listener,
      // so it is not held during the shutdown call.
      lock.unlock();
      hidl::ShutdownRpcThreadpools();
      lock.lock();
      start_changed_.wait_for(lock, kStopRetry, [this] { return ended_; });
    }
    lock.unlock();
    // ended_ is set shortly before the thread finishes; the join makes sure it is done with
    // start_changed_ before the members are destroyed.
    service_thread_.join();
    // A registration after the shutdown serves from a dispatcher of its own.
    hidl::KillService(android::hardware::biometrics::face::V1_0::IBiometricsFace::descriptor,
                      "default");
  }
  if (stats_ != nullptr) {
    hidl::KillService(FakeStats::descriptor, "default");
    stats_.clear();
  }
  if (thermal_ != nullptr) {
    thermal_->Kill();
    thermal_.clear();
  }
  hidl::FlushDeathNotifications();
}

android::sp<android::hardware::biometrics::face::V1_0::IBiometricsFace> FaceService::Client()
    const {
  return android::hardware::biometrics::face::V1_0::IBiometricsFace::getService("default");
}

// For user 10 this gives "<data_dir>/users/10"; Start has already made the "users" level.
std::string FaceService::UserStorePath(int user) const {
  const std::string path = data_dir_ + "/users/" + std::to_string(user);
  MakeDirectory(path);
  return path;
}

std::string FaceService::DebugPath() const { return data_dir_ + "/debug"; }

}  // namespace device
}  // namespace host
