#pragma once

#include "pelorin_debug.pb.h"
#include "pelorin_debug_enroll.pb.h"

#include <google/protobuf/message.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace android {
namespace biometrics {
namespace face {

// Keeps the per-attempt debug entries for dumps: unlock entries in a bounded memory ring (the
// newest replaces the oldest), enrollment entries in a per-user disk cache, one file per attempt
// ("enroll_<n>.pb"), beside a state file ("state_enroll.pb") that names the files of the attempts
// whose embeddings were enrolled. Raw images are compressed to PNG before an entry is kept.
//
// The cache holds the files of the enrollment that the state file describes and those of the
// enrollment in progress: a new enrollment removes the files no state names (attempts of an
// abandoned enrollment), and a written state removes the files of the enrollments before it.
// File numbers go on after the highest one found, and the last enrollment id used is kept
// beside the state ("enrollment_id.pb"), so that neither is reused after a restart.
//
// Threads: the main pool (Initialize, StartEnrollment, StartUnlock, AddEnrollmentState, Clear),
// the worker pool (Add) and the binder thread (Get, GetDiskCache, PutBack during a dump). No
// operation waits for an Add queued on another thread. An Add posted there carries a Ticket taken
// where it was requested, which holds what it needs from that moment: the user and consent it
// belongs to (an Add after Initialize or Clear drops its entry), the enrollment id to stamp and the
// enrollment it is part of. The state of an enrollment is written when the last Add of that
// enrollment is done, so it sees every attempt; Adds apply in the order they run (the service
// posts them to one worker).
class DebugEntryBuffer {
 public:
  // What an Add that runs later on another thread needs from where it was requested. Copies
  // share it; it is settled when the Add has run, or when the last copy is destroyed unused (work
  // dropped from a queue never holds back its enrollment's state).
  class Ticket {
   public:
    Ticket() = default;
    bool empty() const { return place_ == nullptr; }

   private:
    friend class DebugEntryBuffer;
    struct Place;
    std::shared_ptr<Place> place_;
  };

  DebugEntryBuffer();
  ~DebugEntryBuffer();
  DebugEntryBuffer(const DebugEntryBuffer&) = delete;
  DebugEntryBuffer& operator=(const DebugEntryBuffer&) = delete;

  // The ring capacity for a value of "persist.vendor.pelorin.selection_tuning_frames": that value
  // plus 20, without wrapping and within the range of int.
  static int CapacityFor(uint32_t selection_tuning_frames);

  // For the user whose debug directory is `dir`: empties the ring, keeps at most `max_items`
  // unlock entries (at least 1), and starts from `enrollment_id` until the cache's state file
  // gives the stored one. Files that an earlier user left stay on disk.
  void Initialize(const std::string& dir, int max_items, uint32_t enrollment_id);
  // Starts a new enrollment: its entries carry the next enrollment id.
  void StartEnrollment();
  // Prepares the disk cache (and so the stored enrollment id) when an unlock begins.
  void StartUnlock();

  // Takes what an Add that runs later on another thread needs from this moment.
  Ticket TakeTicket();
  // Stores one entry; `is_enrollment` entries go to the disk cache, the others to the ring. The
  // form without a ticket (or with an empty one) takes its ticket when it is called.
  void Add(PelorinDebugEntry&& entry, bool is_enrollment);
  void Add(PelorinDebugEntry&& entry, bool is_enrollment, const Ticket& ticket);

  // Copies of the oldest ring entries, oldest first, at most `max_items` (which must be at least
  // 1). With `consume` they leave the ring. `generation`, when given, receives the ring's
  // generation, for PutBack.
  std::vector<PelorinDebugEntry> Get(int max_items, bool consume, uint64_t* generation = nullptr);
  // Returns entries that a consuming Get took and a dump could not write to the front of the
  // ring, oldest first, when the ring still belongs to the same user and consent (`generation`
  // from that Get); the ring's capacity still holds, so the oldest give way first.
  void PutBack(std::vector<PelorinDebugEntry>&& entries, uint64_t generation);

  // Writes the state of the enrollment that just completed: `kept_ids` are the enrolled
  // embeddings, `attempts` maps each embedding id to the attempt number that produced it. When
  // Adds of that enrollment are still queued, the last of them writes it.
  void AddEnrollmentState(const std::vector<short>& kept_ids,
                          const std::unordered_map<short, int>& attempts);
  // Enrollment entries read back from the disk cache: with `selected_only` the enrolled ones (at
  // most `max_items`), otherwise every cached attempt up to `max_items` with the enrolled ones
  // marked `is_enrollment_selected`.
  std::vector<PelorinDebugEntry> GetDiskCache(int max_items, bool selected_only);

  // Forgets everything of the current user: the ring, and every cache file on disk. Adds
  // requested before it drop their entries.
  void Clear();

 private:
  struct Ledger;
  // An enrollment from StartEnrollment until its state is written or it is abandoned.
  struct Enrollment {
    uint32_t id = 0;
    // Tickets taken while it was the open enrollment that have not been settled.
    int outstanding = 0;
    bool state_requested = false;
    std::vector<short> kept_ids;
    std::unordered_map<short, int> attempts;
    // Attempt number -> file index, and every file index written for it.
    std::unordered_map<int32_t, int> files;
    std::set<int> indexes;
  };

  // Callers hold mutex_.
  void Land(PelorinDebugEntry&& entry, bool is_enrollment, const Ticket::Place& place);
  void Settle(const Ticket::Place& place);
  void SettleDropped(const Ticket::Place& place);
  void FinishEnrollment(std::map<uint64_t, Enrollment>::iterator enrollment);
  // Removes the enrollment files for which `keep` is false; returns how many were removed.
  int RemoveEnrollFiles(const std::function<bool(int)>& keep);
  void ResetUser();

  bool PrepareCache();
  bool PrepareCacheCore();
  // The number after every enrollment file in the cache and every index the state file saved.
  int FirstFreeFileIndex(const PelorinDebugEnroll* state);
  // Parses `path` when it exists; `exists` (when given) tells whether it did.
  static bool ReadQuietly(const std::string& path, google::protobuf::Message* message,
                          bool* exists = nullptr);
  std::string GetEnrollFilePath(int n) const;
  std::string GetEnrollStatePath() const;
  std::string GetEnrollmentIdPath() const;
  // Writes `message` to a temporary file beside `path`, flushes it to disk and renames it over
  // `path`; false (and nothing left behind) when any step fails.
  bool WriteToDisk(const google::protobuf::Message& message, const std::string& path);
  bool ReadFromDisk(const std::string& path, google::protobuf::Message* message);

  const bool enabled_;
  const std::shared_ptr<Ledger> ledger_;

  std::mutex mutex_;
  std::deque<PelorinDebugEntry> ring_;
  int capacity_ = 0;
  int next_file_index_ = 0;
  std::string cache_directory_;
  bool cache_prepared_ = false;
  bool cache_usable_ = false;
  uint32_t enrollment_id_ = 0;
  // Changes with every Initialize and Clear, so that neither a queued Add nor a dump puts
  // entries into the store of another user or after consent was withdrawn.
  uint64_t generation_ = 0;
  // Enrollments by their number (counted by the store, from 1); 0 is none.
  std::map<uint64_t, Enrollment> enrollments_;
  uint64_t open_enrollment_ = 0;
  uint64_t last_enrollment_ = 0;
  // The enrollment whose state was written last since Initialize or Clear.
  uint64_t last_state_ = 0;
};

}  // namespace face
}  // namespace biometrics
}  // namespace android
