/*
 * Records each reported atom together with the thread that delivered it, and lets tests read
 * copies back or wait for an arrival. Reports and reads may come from different threads, so both
 * vectors are guarded by one mutex.
 */
#include "fake_stats.h"

namespace host {

android::hardware::Return<void> FakeStats::reportVendorAtom(const VendorAtom& vendorAtom) {
  {
    // Both vectors grow under one lock, so equal indexes describe the same report.
    std::lock_guard<std::mutex> lock(mutex_);
    atoms_.push_back(vendorAtom);
    threads_.push_back(std::this_thread::get_id());
  }
  arrived_.notify_all();
  return android::hardware::Void();
}

std::vector<FakeStats::VendorAtom> FakeStats::Atoms() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return atoms_;
}

std::vector<std::thread::id> FakeStats::Threads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_;
}

size_t FakeStats::AtomCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return atoms_.size();
}

bool FakeStats::WaitForAtom(size_t index, VendorAtom* out, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Index 1 needs two atoms. Clear restarts the numbering at 0.
  if (!arrived_.wait_for(lock, timeout, [&] { return atoms_.size() > index; })) return false;
  if (out != nullptr) *out = atoms_[index];
  return true;
}

void FakeStats::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  atoms_.clear();
  threads_.clear();
}

}  // namespace host
