#define LOG_TAG "sim_stats"

#include "fake_stats.h"

#include <android-base/logging.h>

namespace host {

android::hardware::Return<void> FakeStats::reportVendorAtom(const VendorAtom& vendorAtom) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    kept_.push_back(Arrival{vendorAtom, std::this_thread::get_id()});
    if (kept_.size() > kAtomsKept) kept_.pop_front();
    ++count_;
  }
  arrived_.notify_all();
  return android::hardware::Void();
}

std::vector<FakeStats::VendorAtom> FakeStats::Atoms() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<VendorAtom> atoms;
  atoms.reserve(kept_.size());
  for (const Arrival& arrival : kept_) atoms.push_back(arrival.atom);
  return atoms;
}

std::vector<std::thread::id> FakeStats::Threads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::thread::id> threads;
  threads.reserve(kept_.size());
  for (const Arrival& arrival : kept_) threads.push_back(arrival.thread);
  return threads;
}

size_t FakeStats::AtomCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

bool FakeStats::WaitForAtom(size_t index, VendorAtom* out, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!arrived_.wait_for(lock, timeout, [&] { return count_ > index; })) return false;
  if (out == nullptr) return true;
  const size_t first_kept = count_ - kept_.size();
  if (index < first_kept) {
    LOG(ERROR) << "atom " << index << " is no longer kept (the latest " << kAtomsKept << " are)";
    return false;
  }
  *out = kept_[index - first_kept].atom;
  return true;
}

void FakeStats::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  kept_.clear();
  count_ = 0;
}

}  // namespace host
