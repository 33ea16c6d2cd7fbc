// dump_benchmark: the debug command's entry-set dump of 300 cached enrollment entries, each with
// four 640 x 480 images (synthetic faces, PNG as the store keeps them) and a firmware buffer.
//
// Reports the writer's throughput against a plain write loop of the same bytes, into a pipe that a
// reader drains and into a file, and the peak heap memory the writer adds beyond the entries the
// store returned, each figure with its target: a ratio of at least kTargetRatio (so a writer
// time of at most the plain loop's over it), and at most one entry's record of extra memory. It
// fails (exit 1) only well beyond them (a ratio below kFailRatio, or more than kFailRecords
// records of extra memory), so that a loaded machine does not fail it.

#include <errno.h>
#include <fcntl.h>
#include <google/protobuf/io/coded_stream.h>
#include <host/properties.h>
#include <host/temp_dir.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "biometrics/face/debug/debug_entry_buffer.h"
#include "biometrics/face/debug/dump_writers.h"
#include "device/benchmarks/debug_entry_support.h"

// Live heap bytes and their peak, counted by the replaced global allocation functions below: the
// writer's own memory, independent of what the allocator keeps resident from earlier phases.
std::atomic<size_t> g_live_bytes{0};
std::atomic<size_t> g_peak_bytes{0};

void* CountedAllocate(size_t size) {
  void* p = malloc(size == 0 ? 1 : size);
  if (p == nullptr) abort();
  const size_t live = g_live_bytes.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  size_t peak = g_peak_bytes.load();
  while (live > peak && !g_peak_bytes.compare_exchange_weak(peak, live)) {
  }
  return p;
}

void CountedFree(void* p) {
  if (p == nullptr) return;
  g_live_bytes.fetch_sub(malloc_usable_size(p));
  free(p);
}

void* operator new(size_t size) { return CountedAllocate(size); }
void* operator new[](size_t size) { return CountedAllocate(size); }
void operator delete(void* p) noexcept { CountedFree(p); }
void operator delete[](void* p) noexcept { CountedFree(p); }
void operator delete(void* p, size_t) noexcept { CountedFree(p); }
void operator delete[](void* p, size_t) noexcept { CountedFree(p); }

namespace {

using ::android::biometrics::face::DebugEntryBuffer;
using ::android::biometrics::face::PelorinDebugEntry;
using ::android::biometrics::face::PelorinDebugEntrySet;
using ::android::biometrics::face::WriteBramik;

constexpr int kEntries = 300;
constexpr int kRuns = 5;
constexpr double kTargetRatio = 0.9;
constexpr double kFailRatio = 0.6;
constexpr double kFailRecords = 2.0;
constexpr size_t kFirmwareBufferSize = 64 * 1024;
constexpr int kPipeSize = 1 << 20;

bool PlainWrite(int fd, const std::string& bytes) {
  const char* p = bytes.data();
  size_t remaining = bytes.size();
  while (remaining > 0) {
    const ssize_t n = write(fd, p, remaining);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    remaining -= static_cast<size_t>(n);
  }
  return true;
}

// Where a dump goes: a pipe that a reader thread drains (the debug command's reader), or a file
// (a report written to disk).
enum class Sink { kPipe, kFile };

// Seconds of one run of `write` into a fresh sink; false in `ok` when a write failed or another
// number of bytes arrived.
template <typename Write>
double TimedRun(Sink sink, const std::string& file, Write write, size_t expected_bytes, bool* ok) {
  int fds[2] = {-1, -1};
  if (sink == Sink::kPipe) {
    if (pipe2(fds, O_CLOEXEC) != 0) fds[0] = fds[1] = -1;
    if (fds[1] >= 0) fcntl(fds[1], F_SETPIPE_SZ, kPipeSize);
  } else {
    fds[1] = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  }
  if (fds[1] < 0) {
    *ok = false;
    return 0.0;
  }
  size_t received = 0;
  std::thread reader;
  if (sink == Sink::kPipe) {
    reader = std::thread([&received, fd = fds[0]] {
      // Outside the counted allocations: the reader is not the writer's memory.
      char* chunk = static_cast<char*>(malloc(kPipeSize));
      for (ssize_t n; chunk != nullptr && (n = read(fd, chunk, kPipeSize)) != 0;) {
        if (n > 0) {
          received += static_cast<size_t>(n);
        } else if (errno != EINTR) {
          break;
        }
      }
      free(chunk);
    });
  }
  const auto start = std::chrono::steady_clock::now();
  const bool written = write(fds[1]);
  const auto end = std::chrono::steady_clock::now();
  close(fds[1]);
  if (sink == Sink::kPipe) {
    reader.join();
    close(fds[0]);
  } else {
    struct stat st;
    received = stat(file.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
    unlink(file.c_str());
  }
  *ok = *ok && written && received == expected_bytes;
  return std::chrono::duration<double>(end - start).count();
}

}  // namespace

int main() {
  host::TemporaryDirectory user("dump_benchmark");
  benchmarks::EnableDebugStore();

  // One synthetic frame set, compressed once by the store as it compresses every attempt.
  PelorinDebugEntry raw;
  if (!benchmarks::RawAttemptEntry("dump_benchmark", &raw)) return 1;
  DebugEntryBuffer buffer;
  buffer.Initialize(user.path(), 10, 1);
  raw.mutable_privacy_sensitive_data()->add_output_buffers()->set_buffer(std::string(kFirmwareBufferSize, '\x5a'));
  buffer.Add(std::move(raw), false);
  PelorinDebugEntry compressed = buffer.Get(1, true).at(0);

  buffer.StartEnrollment();
  for (int attempt = 1; attempt <= kEntries; ++attempt) {
    PelorinDebugEntry entry = compressed;
    entry.mutable_debug_data()->set_session_number(1);
    entry.mutable_debug_data()->set_attempt_number(attempt);
    buffer.Add(std::move(entry), true);
  }
  buffer.AddEnrollmentState({1, 2, 3}, {{1, 10}, {2, 20}, {3, 30}});

  const std::vector<PelorinDebugEntry> entries = buffer.GetDiskCache(kEntries, false);
  if (entries.size() != static_cast<size_t>(kEntries)) {
    fprintf(stderr, "dump_benchmark: the cache returned %zu entries, not %d\n", entries.size(),
            kEntries);
    return 1;
  }
  // A record is an entry with its field tag and length, the unit the writer writes.
  size_t set_size = 0;
  size_t largest_record = 0;
  for (const PelorinDebugEntry& entry : entries) {
    const size_t size = entry.ByteSizeLong();
    const size_t record = 1 + google::protobuf::io::CodedOutputStream::VarintSize64(size) + size;
    set_size += record;
    largest_record = std::max(largest_record, record);
  }
  const double record_kib = static_cast<double>(largest_record) / 1024.0;

  // Memory: the peak of live allocations during one dump beyond those before it.
  const std::string file = user.File("dump.bin");
  bool written = true;
  const size_t live_before = g_live_bytes.load();
  g_peak_bytes = live_before;
  TimedRun(Sink::kPipe, file, [&](int fd) { return WriteBramik(entries, fd); }, set_size,
           &written);
  const double extra_kib = static_cast<double>(g_peak_bytes.load() - live_before) / 1024.0;

  // Throughput: the writer against a plain loop writing the bytes of the same set, run by turns
  // so that both meet the same state of the machine; the best run of each counts.
  PelorinDebugEntrySet set;
  for (const PelorinDebugEntry& entry : entries) *set.add_debug_entry() = entry;
  const std::string bytes = set.SerializeAsString();
  const double mib = static_cast<double>(bytes.size()) / (1024.0 * 1024.0);
  printf("dump_benchmark: %d entries, %.1f MiB, one entry record %.1f KiB\n", kEntries, mib,
         record_kib);
  double worst_ratio = 1e9;
  for (Sink sink : {Sink::kPipe, Sink::kFile}) {
    double dump_seconds = 1e9, plain_seconds = 1e9;
    for (int run = 0; run < kRuns; ++run) {
      dump_seconds = std::min(
          dump_seconds, TimedRun(sink, file, [&](int fd) { return WriteBramik(entries, fd); },
                                 set_size, &written));
      plain_seconds = std::min(
          plain_seconds, TimedRun(sink, file, [&](int fd) { return PlainWrite(fd, bytes); },
                                  bytes.size(), &written));
    }
    const double ratio = plain_seconds / dump_seconds;
    worst_ratio = std::min(worst_ratio, ratio);
    const double target_seconds = plain_seconds / kTargetRatio;
    printf("  into a %s: entry-set writer %.1f ms (%.0f MiB/s; target <= %.1f ms, %.0f MiB/s), "
           "plain write loop %.1f ms (%.0f MiB/s; the baseline), ratio %.2f (target >= %.1f, "
           "fails below %.1f)\n",
           sink == Sink::kPipe ? "pipe" : "file", dump_seconds * 1e3, mib / dump_seconds,
           target_seconds * 1e3, mib / target_seconds, plain_seconds * 1e3, mib / plain_seconds,
           ratio, kTargetRatio, kFailRatio);
  }
  if (!written) {
    fprintf(stderr, "dump_benchmark: a write failed\n");
    return 1;
  }
  printf("  writer peak heap beyond the entries: %.1f KiB (target <= one entry record, %.1f KiB, "
         "plus the allocator's rounding; fails above %.1f KiB)\n",
         extra_kib, record_kib, kFailRecords * record_kib);

  const double ratio = worst_ratio;
  bool failed = false;
  if (ratio < kFailRatio) {
    fprintf(stderr, "dump_benchmark: throughput ratio %.2f is far below %.1f (fails below %.1f)\n",
            ratio, kTargetRatio, kFailRatio);
    failed = true;
  }
  if (extra_kib > kFailRecords * record_kib) {
    fprintf(stderr,
            "dump_benchmark: the writer added %.0f KiB, more than %.0f records (%.0f KiB)\n",
            extra_kib, kFailRecords, kFailRecords * record_kib);
    failed = true;
  }
  return failed ? 1 : 0;
}
