#pragma once

// The face service running on the simulated device: the device's thermal and statistics
// services, and the service program's own main (registration as "default", the joined RPC
// thread) on a thread of its own, wired to the device's co-processor, keymaster, camera rig and
// TrustZone model. The framework's side reaches it through IBiometricsFace::getService().
//
// The service's data (the user store, the users' face directories and the debug directory)
// live under one directory that outlives restarts of the service, as /data does on the phone.

#include <android/hardware/biometrics/face/1.0/IBiometricsFace.h>
#include <utils/StrongPointer.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "biometrics/face/hardware/nir_camera.h"
#include "coprocessor/nimbra_authenticator.h"
#include "device/simulated_device.h"
#include "sim/stats/fake_stats.h"
#include "sim/thermal/fake_thermal.h"

namespace host {
namespace device {

// Hooks for benchmarks and tests that watch the service's peers from its side: each wraps the
// part the service would get (and returns what it gets instead).
struct FaceServiceOptions {
  std::function<std::unique_ptr<android::biometrics::face::NirCamera>(
      std::unique_ptr<android::biometrics::face::NirCamera>)>
      wrap_camera;
  std::function<std::unique_ptr<nimbra::NimbraAuthenticator>(
      std::unique_ptr<nimbra::NimbraAuthenticator>)>
      wrap_authenticator;
  // How long Start waits for the service to register; the service's start-up loads the
  // calibration and the trusted applications, which the sanitizers slow down.
  std::chrono::milliseconds start_timeout{60000};
};

class FaceService {
 public:
  // Starts the service on `device` with its data under `data_dir` (which must exist) and returns
  // once it registered as "default". Null, with the reason in `*error`, when its program ended
  // first or it did not register within options.start_timeout. The device must outlive it.
  static std::unique_ptr<FaceService> Start(SimulatedDevice* device, const std::string& data_dir,
                                            std::string* error,
                                            FaceServiceOptions options = FaceServiceOptions());
  // Stops the service as if its process ended.
  ~FaceService();
  FaceService(const FaceService&) = delete;
  FaceService& operator=(const FaceService&) = delete;

  // The framework's reference to the running service.
  android::sp<android::hardware::biometrics::face::V1_0::IBiometricsFace> Client() const;

  // The directory the framework hands to setActiveUser for `user`; made on first use.
  std::string UserStorePath(int user) const;
  // The debug directory of every user (the service's debug path override).
  std::string DebugPath() const;

  FakeThermal& thermal() { return *thermal_; }
  FakeStats& stats() { return *stats_; }
  // The service program's exit code once it ended; -1 while it runs.
  int exit_code() const { return exit_code_.load(); }

 private:
  FaceService() = default;
  void Stop();

  SimulatedDevice* device_ = nullptr;
  FaceServiceOptions options_;
  std::string data_dir_;
  android::sp<FakeThermal> thermal_;
  android::sp<FakeStats> stats_;
  std::thread service_thread_;
  std::atomic<int> exit_code_{-1};
  // What the start-up waits for: the registration, or the service program's end.
  std::mutex start_mutex_;
  std::condition_variable start_changed_;
  bool registered_ = false;
  bool ended_ = false;
};

}  // namespace device
}  // namespace host
