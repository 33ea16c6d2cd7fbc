#pragma once

// A recording stand-in for the platform's statistics service. Tests register it (or leave it
// absent), let the code under test report through IStats::tryGetService, and read back what
// arrived; host::hidl::KillService makes it die like a crashed service.

#include <android/frameworks/stats/1.0/IStats.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace host {

class FakeStats : public android::frameworks::stats::V1_0::IStats {
 public:
  using VendorAtom = android::frameworks::stats::V1_0::VendorAtom;

  static constexpr std::chrono::milliseconds kDefaultWait{5000};

  android::hardware::Return<void> reportVendorAtom(const VendorAtom& vendorAtom) override;

  // Every atom received, in arrival order.
  std::vector<VendorAtom> Atoms() const;
  // The thread each atom was received on, in the same order.
  std::vector<std::thread::id> Threads() const;
  size_t AtomCount() const;

  // Waits until atom number `index` (from 0) has arrived and copies it to `out` (may be null);
  // false when it did not arrive within `timeout`.
  bool WaitForAtom(size_t index, VendorAtom* out = nullptr,
                   std::chrono::milliseconds timeout = kDefaultWait) const;

  void Clear();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<VendorAtom> atoms_;
  std::vector<std::thread::id> threads_;
};

}  // namespace host
