// debug_store_benchmark: how long the start of an unlock (StartUnlock on the main pool) takes
// while the worker pool still has 1, 10 or 30 unlock entries queued, each with four raw 640 x 480
// frames (synthetic faces) that it compresses to PNG.
//
// Target: under 1 ms with 30 entries queued (the main pool never waits for an encoding). It fails
// (exit 1) only well beyond it (a median above kFailMs), so that a loaded machine does not fail it.

#include <host/properties.h>
#include <host/temp_dir.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <vector>

#include "biometrics/face/debug/debug_entry_buffer.h"
#include "biometrics/face/thread/threadpool.h"
#include "device/benchmarks/debug_entry_support.h"

namespace {

using ::android::biometrics::face::DebugEntryBuffer;
using ::android::biometrics::face::PelorinDebugEntry;

constexpr int kQueued[] = {1, 10, 30};
constexpr int kRuns = 10;
constexpr double kTargetMs = 1.0;
constexpr double kFailMs = 10.0;

}  // namespace

int main() {
  host::TemporaryDirectory user("debug_store_benchmark");
  benchmarks::EnableDebugStore();
  PelorinDebugEntry raw;
  if (!benchmarks::RawAttemptEntry("debug_store_benchmark", &raw)) return 1;
  raw.mutable_debug_data()->set_session_number(1);

  DebugEntryBuffer buffer;
  buffer.Initialize(user.path(), 50, 1);
  thread::SerialThreadPool worker;
  worker.StartWorkers(false);

  printf("debug_store_benchmark: StartUnlock while the worker encodes queued unlock entries\n");
  bool failed = false;
  for (int queued : kQueued) {
    std::vector<double> ms;
    for (int run = 0; run < kRuns; ++run) {
      // What the operation bodies do: take the ticket on the main pool, add on the worker.
      for (int attempt = 0; attempt < queued; ++attempt) {
        DebugEntryBuffer::Ticket ticket = buffer.TakeTicket();
        worker.Schedule([&buffer, &raw, ticket] {
          PelorinDebugEntry entry = raw;
          buffer.Add(std::move(entry), false, ticket);
        });
      }
      const auto start = std::chrono::steady_clock::now();
      buffer.StartUnlock();
      const auto end = std::chrono::steady_clock::now();
      ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());

      std::promise<void> drained;
      worker.Schedule([&drained] { drained.set_value(); });
      drained.get_future().wait();
      const size_t stored = buffer.Get(100, true).size();
      if (stored != static_cast<size_t>(queued)) {
        fprintf(stderr, "debug_store_benchmark: %zu of %d entries stored\n", stored, queued);
        return 1;
      }
    }
    std::sort(ms.begin(), ms.end());
    const double median = ms[ms.size() / 2];
    printf("  %2d queued: StartUnlock median %.1f us, worst %.1f us (target < %.0f us)\n", queued,
           median * 1e3, ms.back() * 1e3, kTargetMs * 1e3);
    if (median > kFailMs) {
      fprintf(stderr, "debug_store_benchmark: StartUnlock behind %d entries took %.1f ms, far above "
              "%.1f ms\n", queued, median, kTargetMs);
      failed = true;
    }
  }
  return failed ? 1 : 0;
}
