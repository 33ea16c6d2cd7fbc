#pragma once

// A recording stand-in for the platform's statistics service. Tests register it (or leave it
// absent), let the code under test report through IStats::tryGetService, and read back what
// arrived; host::hidl::KillService makes it die like a crashed service.
//
// It counts every atom but keeps only the latest kAtomsKept: the service reports on every
// operation, and a long run must show the service's memory, not this record of it.

#include <android/frameworks/stats/1.0/IStats.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace host {

class FakeStats : public android::frameworks::stats::V1_0::IStats {
 public:
  using VendorAtom = android::frameworks::stats::V1_0::VendorAtom;

  static constexpr std::chrono::milliseconds kDefaultWait{5000};
  static constexpr size_t kAtomsKept = 256;

  android::hardware::Return<void> reportVendorAtom(const VendorAtom& vendorAtom) override;

  // The latest kAtomsKept atoms, in arrival order.
  std::vector<VendorAtom> Atoms() const;
  // The thread each of them was received on, in the same order.
  std::vector<std::thread::id> Threads() const;
  // Every atom received since the service was made or cleared, kept or not.
  size_t AtomCount() const;

  // Waits until atom number `index` (from 0, counting every atom) has arrived and copies it to
  // `out` (may be null); false when it did not arrive within `timeout`, or when `out` asks for
  // an atom that is no longer kept.
  bool WaitForAtom(size_t index, VendorAtom* out = nullptr,
                   std::chrono::milliseconds timeout = kDefaultWait) const;

  void Clear();

 private:
  struct Arrival {
    VendorAtom atom;
    std::thread::id thread;
  };

  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::deque<Arrival> kept_;
  size_t count_ = 0;  // kept_ holds atoms count_ - kept_.size() to count_ - 1
};

}  // namespace host
