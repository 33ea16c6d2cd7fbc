#include "biometrics/face/debug/debug_entry_buffer.h"

#include <android-base/file.h>
#include <dirent.h>
#include <host/descriptors.h>
#include <host/log_capture.h>
#include <host/properties.h>
#include <host/temp_dir.h>
#include <png.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <set>
#include <ostream>
#include <string>
#include <vector>

namespace android {
namespace biometrics {
namespace face {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One byte per pixel: 307200 bytes for a 640 by 480 frame.
constexpr size_t kRawSize = 640 * 480;

// Builds a diagonal gradient: the pixel at column x and row y is x / 3 + y / 5 + seed, cut to
// eight bits. The last pixel with seed 1 is 213 + 95 + 1 = 309, which wraps to 53. Neighbouring
// pixels are mostly equal, so the frame compresses well, and a different seed changes every pixel,
// so two swapped images can't compare equal.
std::string RawImage(uint8_t seed) {
  std::string raw(kRawSize, '\0');
  for (size_t i = 0; i < raw.size(); ++i) {
    raw[i] = static_cast<char>((i % 640) / 3 + (i / 640) / 5 + seed);
  }
  return raw;
}

// Seeds 1 to 4 follow the order flood left, flood right, dot left, dot right. The PNG test depends
// on that order when it rebuilds the expected pixels.
PelorinDebugEntry Entry(int attempt, bool images = false) {
  PelorinDebugEntry entry;
  entry.mutable_debug_data()->set_session_number(1);
  entry.mutable_debug_data()->set_attempt_number(attempt);
  if (images) {
    PrivacySensitiveData* data = entry.mutable_privacy_sensitive_data();
    data->mutable_flood_left()->set_buffer(RawImage(1));
    data->mutable_flood_right()->set_buffer(RawImage(2));
    data->mutable_dot_left()->set_buffer(RawImage(3));
    data->mutable_dot_right()->set_buffer(RawImage(4));
  }
  return entry;
}

// Reduces entries to their attempt numbers in the order given, so a matcher can check both content
// and order. An entry without debug data would show up as 0, the protobuf default.
std::vector<int> Attempts(const std::vector<PelorinDebugEntry>& entries) {
  std::vector<int> attempts;
  for (const auto& entry : entries) attempts.push_back(entry.debug_data().attempt_number());
  return attempts;
}

std::vector<int> Selected(const std::vector<PelorinDebugEntry>& entries) {
  std::vector<int> selected;
  for (const auto& entry : entries) {
    if (entry.debug_data().is_enrollment_selected()) {
      selected.push_back(entry.debug_data().attempt_number());
    }
  }
  return selected;
}

// Decodes a PNG with libpng as 8-bit grey.
bool DecodePng(const std::string& png_data, unsigned* width, unsigned* height,
               std::string* pixels) {
  png_image image;
  // libpng's simplified API needs the struct zeroed and its version set before the first call.
  memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png_data.data(), png_data.size())) return false;
  // The format must be set between the two read calls: PNG_IMAGE_SIZE is computed from it, and the
  // second call converts the pixels to it.
  image.format = PNG_FORMAT_GRAY;
  pixels->assign(PNG_IMAGE_SIZE(image), '\0');
  // A row stride of 0 means tightly packed rows, so the result can be compared byte for byte with
  // RawImage.
  const bool ok = png_image_finish_read(&image, nullptr, pixels->data(), 0, nullptr) != 0;
  *width = image.width;
  *height = image.height;
  png_image_free(&image);
  return ok;
}

// A directory that doesn't exist gives the same empty set as an empty one. The set sorts names as
// text, which makes ElementsAre independent of readdir order; enroll_10.pb would come before
// enroll_2.pb.
std::set<std::string> Files(const std::string& directory) {
  std::set<std::string> names;
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') names.insert(entry->d_name);
  }
  closedir(dir);
  return names;
}

// GoogleTest builds a new fixture for each test, so each one gets its own temporary directory. The
// debug_cache directory inside it isn't created here: either the store or WriteCacheFile makes it.
class DebugEntryBufferTest : public ::testing::Test {
 protected:
  void SetUp() override { host::ClearProperties(); }
  void TearDown() override { host::ClearProperties(); }

  std::string CacheDir() const { return user_.path() + "/debug_cache"; }
  std::string CacheFile(const std::string& name) const { return CacheDir() + "/" + name; }

  void WriteCacheFile(const std::string& name, const google::protobuf::Message& message) {
    // The result is ignored because the directory already exists from the second file on. Any
    // other failure shows up in the write below.
    mkdir(CacheDir().c_str(), 0700);
    ASSERT_TRUE(android::base::WriteStringToFile(message.SerializeAsString(), CacheFile(name)));
  }
  // Cached attempt files as the store writes them: file n holds attempt `attempt_base + n`.
  void WriteAttemptFiles(std::initializer_list<int> indexes, int attempt_base = 100) {
    for (int n : indexes) {
      // With the default base, file 1 holds attempt 101. Planted entries are then easy to tell
      // from those a test adds itself, which count from 1.
      WriteCacheFile("enroll_" + std::to_string(n) + ".pb", Entry(attempt_base + n));
    }
  }
  // The saved indexes are written in the order given, unsorted and with repeats kept, so tests can
  // check how the reader copes with them.
  void WriteState(std::initializer_list<uint32_t> saved, uint32_t max_index, uint32_t id = 7) {
    PelorinDebugEnroll state;
    for (uint32_t n : saved) state.add_saved_indexes(n);
    state.set_max_index(max_index);
    state.set_enrollment_id(id);
    WriteCacheFile("state_enroll.pb", state);
  }
  // Uses EXPECT because ASSERT can't be used in a function that returns a value. After a failure
  // the caller goes on with an empty or partly parsed state.
  PelorinDebugEnroll ReadState() {
    PelorinDebugEnroll state;
    std::string bytes;
    EXPECT_TRUE(android::base::ReadFileToString(CacheFile("state_enroll.pb"), &bytes));
    EXPECT_TRUE(state.ParseFromString(bytes));
    return state;
  }

  // One enrollment as the enroll body runs it: attempts 1..n, and the embeddings kept.
  void Enroll(DebugEntryBuffer* buffer, int attempts, const std::vector<short>& kept,
              const std::unordered_map<short, int>& embedding_attempts) {
    // StartEnrollment has to come first, since attempt numbers restart at 1 and AddEnrollmentState
    // must resolve them against this enrollment's files, not those of an earlier one.
    buffer->StartEnrollment();
    for (int attempt = 1; attempt <= attempts; ++attempt) buffer->Add(Entry(attempt), true);
    buffer->AddEnrollmentState(kept, embedding_attempts);
  }

  host::TemporaryDirectory user_{"debug_store"};
};

TEST_F(DebugEntryBufferTest, RingKeepsTheNewestInOrderAndGetConsumesOnlyWhenAsked) {
  DebugEntryBuffer buffer;
  buffer.Initialize(user_.path(), 3, 1);
  for (int attempt = 1; attempt <= 3; ++attempt) buffer.Add(Entry(attempt), false);

  EXPECT_THAT(Attempts(buffer.Get(100, false)), ElementsAre(1, 2, 3));
  EXPECT_THAT(Attempts(buffer.Get(100, false)), ElementsAre(1, 2, 3));
  // Consuming takes from the oldest end: 1 and 2 leave, and 3 stays for the next call.
  EXPECT_THAT(Attempts(buffer.Get(2, true)), ElementsAre(1, 2));
  EXPECT_THAT(Attempts(buffer.Get(100, false)), ElementsAre(3));

  // Capacity 3: a fourth unlock evicts the oldest, and so does an enrollment entry.
  buffer.Add(Entry(4), false);
  buffer.Add(Entry(5), false);
  buffer.Add(Entry(6), false);
  EXPECT_THAT(Attempts(buffer.Get(100, false)), ElementsAre(4, 5, 6));
  // The enrollment entry pushes out 4 but doesn't enter the ring itself, so only two of the three
  // places are filled afterwards.
  buffer.Add(Entry(7), true);
  EXPECT_THAT(Attempts(buffer.Get(100, false)), ElementsAre(5, 6));

  // A new user starts with an empty ring.
  buffer.Initialize(user_.path(), 3, 1);
  EXPECT_THAT(buffer.Get(100, false), IsEmpty());
}

TEST_F(DebugEntryBufferTest, CapacityDoesNotWrapAndAZeroCapacityStillEvictsSafely) {
  // Capacity is the argument plus 20. UINT32_MAX - 10 plus 20 would wrap to 9 in 32 bits, and
  // INT_MAX plus 20 fits in uint32_t but not in int, so both are held at INT_MAX.
  EXPECT_EQ(DebugEntryBuffer::CapacityFor(0), 20);
  EXPECT_EQ(DebugEntryBuffer::CapacityFor(5), 25);
  EXPECT_EQ(DebugEntryBuffer::CapacityFor(UINT32_MAX - 10), INT_MAX);
  EXPECT_EQ(DebugEntryBuffer::CapacityFor(static_cast<uint32_t>(INT_MAX)), INT_MAX);

  DebugEntryBuffer buffer;
  // With capacity 0 the ring still holds the latest entry: the first Add has nothing to evict, and
  // the second replaces it.
  buffer.Initialize(user_.path(), 0, 1);
  buffer.Add(Entry(1), false);
  buffer.Add(Entry(2), false);
  EXPECT_THAT(Attempts(buffer.Get(100, false)), ElementsAre(2));
}

TEST_F(DebugEntryBufferTest, GetBelowOneItemIsAProgrammingError) {
  DebugEntryBuffer buffer;
  // The death test runs the call in a child process, so the failed check ends that process and not
  // the test run.
  EXPECT_DEATH(buffer.Get(0, false), "Check failed: max_items > 0");
}

TEST_F(DebugEntryBufferTest, StampsEntriesWithDebugDataOnly) {
  host::ScopedProperty tuning("persist.vendor.pelorin.selection_tuning_frames", "5");
  DebugEntryBuffer buffer;
  buffer.Initialize(user_.path(), 10, 41);
  buffer.Add(Entry(1), false);
  // An entry without debug data is kept but gets no stamp, so readers must not assume that the id
  // or timestamp is there.
  buffer.Add(PelorinDebugEntry(), false);

  std::vector<PelorinDebugEntry> entries = buffer.Get(10, false);
  ASSERT_EQ(entries.size(), 2u);
  const DebugData& data = entries[0].debug_data();
  // Presence and value are checked apart: false is also the default, so only the presence check
  // proves that the field was written.
  EXPECT_TRUE(data.has_is_enrollment());
  EXPECT_FALSE(data.is_enrollment());
  EXPECT_EQ(data.enrollment_id(), 41u);
  EXPECT_GT(data.timestamp_elapsed_realtime(), 0u);
  EXPECT_EQ(data.build_variant(), "frame_selection_tuning");
  EXPECT_FALSE(entries[1].has_debug_data());

  // The store was initialized while the property was 5. The entry added next must still say
  // production, so the variant can't be fixed at Initialize.
  host::ScopedProperty production("persist.vendor.pelorin.selection_tuning_frames", "0");
  buffer.Add(Entry(2), false);
  EXPECT_EQ(buffer.Get(10, false).back().debug_data().build_variant(), "production");
}

TEST_F(DebugEntryBufferTest, RawImagesBecomeDecodablePngsOfTheSameFrame) {
  DebugEntryBuffer buffer;
  buffer.Initialize(user_.path(), 10, 1);
  buffer.Add(Entry(1, true), false);

  std::vector<PelorinDebugEntry> entries = buffer.Get(1, false);
  ASSERT_EQ(entries.size(), 1u);
  const PrivacySensitiveData& data = entries[0].privacy_sensitive_data();
  // Same order as the seeds in Entry, so image i is expected to decode to RawImage(i + 1).
  const InputImage* images[] = {&data.flood_left(), &data.flood_right(), &data.dot_left(),
                                &data.dot_right()};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(images[i]->encoding(), InputImage::PNG);
    EXPECT_LT(images[i]->buffer().size(), kRawSize);
    unsigned width = 0, height = 0;
    std::string pixels;
    ASSERT_TRUE(DecodePng(images[i]->buffer(), &width, &height, &pixels));
    EXPECT_EQ(width, 640u);
    EXPECT_EQ(height, 480u);
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print two strings of 307200 bytes.
    EXPECT_TRUE(pixels == RawImage(static_cast<uint8_t>(i + 1)));
  }
}

TEST_F(DebugEntryBufferTest, ImagesThatAreNotRawFramesKeepTheirPlaceWithoutData) {
  DebugEntryBuffer buffer;
  buffer.Initialize(user_.path(), 10, 1);
  PelorinDebugEntry entry = Entry(1);
  PrivacySensitiveData* data = entry.mutable_privacy_sensitive_data();
  // One byte short of a full frame, so it can't be converted. The dot_right image is already
  // marked PNG and must pass through unchanged.
  data->mutable_flood_left()->set_buffer(std::string(kRawSize - 1, 'x'));
  data->mutable_dot_right()->set_encoding(InputImage::PNG);
  data->mutable_dot_right()->set_buffer("already png");

  host::ScopedLogCapture log;
  buffer.Add(std::move(entry), false);

  const std::vector<PelorinDebugEntry> entries = buffer.Get(1, false);
  ASSERT_EQ(entries.size(), 1u);
  const PrivacySensitiveData& stored = entries[0].privacy_sensitive_data();
  EXPECT_TRUE(log.Contains("Error converting RAW image to png: flood_left"));
  // Exactly one error: neither the finished PNG nor the two images that were not set count as
  // failed conversions.
  EXPECT_EQ(log.Count("Error converting RAW image to png"), 1u);
  // The image field stays present without its buffer, so a reader can tell a frame that failed to
  // convert from one that was not supplied.
  EXPECT_TRUE(stored.has_flood_left());
  EXPECT_FALSE(stored.flood_left().has_buffer());
  EXPECT_EQ(stored.flood_left().encoding(), InputImage::RAW);
  EXPECT_EQ(stored.dot_right().buffer(), "already png");
  EXPECT_FALSE(stored.has_dot_left());
}

TEST_F(DebugEntryBufferTest, DisabledStoreKeepsNothing) {
  host::ScopedProperty disabled("vendor.pelorin.debug_entries", "false");
  host::ScopedLogCapture log;
  // Constructed after the property and the log capture, because the message checked next is logged
  // by the constructor.
  DebugEntryBuffer buffer;
  EXPECT_TRUE(log.Contains("Bugreport debug entries have been disabled"));
  buffer.Initialize(user_.path(), 10, 1);
  buffer.StartEnrollment();
  buffer.Add(Entry(1), false);
  buffer.Add(Entry(2), true);
  buffer.AddEnrollmentState({1}, {{1, 2}});
  EXPECT_THAT(buffer.Get(10, false), IsEmpty());
  EXPECT_THAT(Files(CacheDir()), IsEmpty());
}

TEST_F(DebugEntryBufferTest, DiskCacheSwitchedOffDropsEnrollmentEntries) {
  host::ScopedProperty off("persist.vendor.pelorin.use_disk_cache", "false");
  host::ScopedLogCapture log;
  DebugEntryBuffer buffer;
  buffer.Initialize(user_.path(), 10, 1);
  Enroll(&buffer, 2, {1}, {{1, 2}});
  EXPECT_TRUE(log.Contains("Disk cache disabled at: " + user_.path() + "/debug_cache/"));
  EXPECT_THAT(buffer.GetDiskCache(20, true), IsEmpty());
  EXPECT_THAT(buffer.GetDiskCache(300, false), IsEmpty());
  struct stat st;
  // Checks the directory itself, since Files can't tell a missing directory from an empty one.
  // With the cache off, not even the directory is made.
  EXPECT_NE(stat(CacheDir().c_str(), &st), 0);
}

TEST_F(DebugEntryBufferTest, SavedStateSelectsTheAttemptsThatWereEnrolled) {
  DebugEntryBuffer buffer;
  buffer.Initialize(user_.path(), 10, 1);
  // Two earlier enrollments took files 0 to 4, so file indexes and attempt numbers of the third
  // differ.
  Enroll(&buffer, 3, {}, {});
  Enroll(&buffer, 2, {}, {});
  host::ScopedLogCapture log;
  // Attempts 1 to 6 land in files 5 to 10; embedding 12 has no attempt.
  Enroll(&buffer, 6, {10, 11, 12, 13}, {{10, 6}, {11, 2}, {13, 4}});
  EXPECT_TRUE(log.Contains("Embedding 12 does not have a corresponding attempt number; dropping."));

  PelorinDebugEnroll state = ReadState();
  EXPECT_THAT(state.saved_indexes(), ElementsAre(10, 6, 8));
  EXPECT_EQ(state.max_index(), 10u);

  std::vector<PelorinDebugEntry> selected = buffer.GetDiskCache(20, true);
  EXPECT_THAT(Attempts(selected), ElementsAre(2, 4, 6));
  EXPECT_THAT(Selected(selected), ElementsAre(2, 4, 6));
  for (const auto& entry : selected) EXPECT_TRUE(entry.debug_data().is_enrollment());

  // The files of the earlier enrollments went when the third one's state was written.
  std::vector<PelorinDebugEntry> all = buffer.GetDiskCache(300, false);
  EXPECT_THAT(Attempts(all), ElementsAre(1, 2, 3, 4, 5, 6));
  EXPECT_THAT(Selected(all), ElementsAre(2, 4, 6));
}

TEST_F(DebugEntryBufferTest, StateWithoutAnyFileHasMaxIndexZero) {
  DebugEntryBuffer buffer;
  buffer.Initialize(user_.path(), 10, 1);
  buffer.StartEnrollment();
  host::ScopedLogCapture log;
  buffer.AddEnrollmentState({1}, {{1, 1}});
  EXPECT_TRUE(log.Contains("Embedding 1 (attempt 1) has no cached debug entry; dropping."));
  PelorinDebugEnroll state = ReadState();
  // The zero is written explicitly, so the field is present even though no entry file exists.
  EXPECT_TRUE(state.has_max_index());
  EXPECT_EQ(state.max_index(), 0u);
  EXPECT_EQ(state.saved_indexes_size(), 0);
}

// The first two vectors and max_index describe the disk before the read, the next two fields are
// the arguments of GetDiskCache, and the last two are the results.
struct DiskCacheCase {
  const char* name;
  std::vector<int> files;
  std::vector<uint32_t> saved;
  uint32_t max_index;
  int max_items;
  bool selected_only;
  std::vector<int> expected;           // file indexes returned, in order
  std::vector<int> expected_selected;  // of those, the ones marked
};
// Test listings show the case by its name (not its bytes, which change from run to run).
void PrintTo(const DiskCacheCase& c, std::ostream* os) { *os << c.name; }

class DiskCacheTest : public DebugEntryBufferTest,
                      public ::testing::WithParamInterface<DiskCacheCase> {};

TEST_P(DiskCacheTest, ReadsBack) {
  const DiskCacheCase& c = GetParam();
  // Each file holds an attempt equal to its own number, so the attempts read back can be compared
  // directly with file numbers.
  for (int n : c.files) WriteCacheFile("enroll_" + std::to_string(n) + ".pb", Entry(n));
  PelorinDebugEnroll state;
  for (uint32_t n : c.saved) state.add_saved_indexes(n);
  state.set_max_index(c.max_index);
  WriteCacheFile("state_enroll.pb", state);

  DebugEntryBuffer buffer;
  // Runs after the files are in place, as it would after a restart.
  buffer.Initialize(user_.path(), 10, 1);
  std::vector<PelorinDebugEntry> entries = buffer.GetDiskCache(c.max_items, c.selected_only);
  EXPECT_EQ(Attempts(entries), c.expected);
  EXPECT_EQ(Selected(entries), c.expected_selected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DiskCacheTest,
    ::testing::Values(
        DiskCacheCase{"SelectedSorted", {0, 1, 2, 3, 4, 5, 6, 7}, {7, 2, 5}, 7, 20, true,
                      {2, 5, 7}, {2, 5, 7}},
        DiskCacheCase{"SelectedStopsAtAMissingFile", {0, 1, 2, 3, 4, 6, 7}, {7, 2, 5}, 7, 20,
                      true, {2}, {2}},
        DiskCacheCase{"SelectedCut", {1, 2, 3}, {3, 1, 2}, 3, 2, true, {1, 2}, {1, 2}},
        DiskCacheCase{"Every", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {3}, 9, 300, false,
                      {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {3}},
        DiskCacheCase{"EveryCut", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {3}, 9, 4, false,
                      {0, 1, 2, 3}, {3}},
        DiskCacheCase{"EveryNone", {0, 1}, {1}, 1, 0, false, {}, {}},
        DiskCacheCase{"EverySkipsGaps", {0, 2, 5}, {5}, 5, 300, false, {0, 2, 5}, {5}},
        // Numbering goes on across enrollments: the walk starts at the lowest file there is.
        DiskCacheCase{"EveryFromTheLowestFile", {1500, 1501, 2500}, {1501}, 2500, 300, false,
                      {1500, 1501, 2500}, {1501}},
        DiskCacheCase{"EveryNothingUpToMaxIndex", {7, 8}, {}, 5, 300, false, {}, {}},
        // A selected number without its file, or a repeated one, does not hold the marker back.
        DiskCacheCase{"MarkerPastAMissingSelectedFile", {0, 1, 3, 4}, {2, 4}, 4, 300, false,
                      {0, 1, 3, 4}, {4}},
        DiskCacheCase{"MarkerPastRepeatedNumbers", {0, 1, 2, 3, 4, 5}, {3, 3, 1, 5}, 5, 300,
                      false, {0, 1, 2, 3, 4, 5}, {1, 3, 5}}),
    [](const ::testing::TestParamInfo<DiskCacheCase>& info) { return info.param.name; });

TEST_F(DebugEntryBufferTest, ScanStopsAtTheLargestAllowedIndex) {
  WriteAttemptFiles({0, 1, 2}, 0);
  // The state claims files up to 5000, but a full read looks no further than 1000, which bounds
  // the work a bad state can cause. The three real files are still returned.
  WriteState({1}, 5000);
  DebugEntryBuffer buffer;
  buffer.Initialize(user_.path(), 10, 1);
  host::ScopedLogCapture log;
  EXPECT_THAT(Attempts(buffer.GetDiskCache(300, false)), ElementsAre(0, 1, 2));
  EXPECT_TRUE(log.Contains("The largest debug index (5000) is larger than the allowed maximum "
                           "(1000). Ignoring subsequent entries"));
}

TEST_F(DebugEntryBufferTest, EnrollmentSurvivesARestartWithItsIdAndFiles) {
  {
    DebugEntryBuffer buffer;
    buffer.Initialize(user_.path(), 10, 100);
    Enroll(&buffer, 3, {5}, {{5, 2}});
  }
  PelorinDebugEnroll saved = ReadState();
  EXPECT_EQ(saved.enrollment_id(), 101u);
  EXPECT_THAT(saved.saved_indexes(), ElementsAre(1));

  // The service restarts: a new store on the same directory with another random id.
  DebugEntryBuffer buffer;
  buffer.Initialize(user_.path(), 10, 5555);
  std::vector<PelorinDebugEntry> selected = buffer.GetDiskCache(20, true);
  ASSERT_EQ(selected.size(), 1u);
  EXPECT_EQ(selected[0].debug_data().attempt_number(), 2);
  EXPECT_EQ(selected[0].debug_data().enrollment_id(), 101u);

  // An enrollment that never completes writes after the saved files, under the next id.
  buffer.StartEnrollment();
  buffer.Add(Entry(1), true);
  buffer.Add(Entry(2), true);
  EXPECT_THAT(Files(CacheDir()),
              ElementsAre("enroll_0.pb", "enroll_1.pb", "enroll_2.pb", "enroll_3.pb", "enroll_4.pb",
                          "enrollment_id.pb", "state_enroll.pb"));
  std::vector<PelorinDebugEntry> all = buffer.GetDiskCache(300, false);
  ASSERT_EQ(all.size(), 3u);  // the state still describes files 0 to 2
  EXPECT_EQ(all[1].debug_data().enrollment_id(), 101u);
  EXPECT_THAT(Selected(all), ElementsAre(2));
  EXPECT_EQ(Attempts(buffer.GetDiskCache(20, true)), std::vector<int>{2});

  buffer.AddEnrollmentState({9}, {{9, 1}});
  EXPECT_THAT(Files(CacheDir()), ElementsAre("enroll_3.pb", "enroll_4.pb", "enrollment_id.pb",
                                             "state_enroll.pb"));
  EXPECT_THAT(ReadState().saved_indexes(), ElementsAre(3));
  EXPECT_EQ(ReadState().enrollment_id(), 102u);
  selected = buffer.GetDiskCache(20, true);
  ASSERT_EQ(selected.size(), 1u);
  EXPECT_EQ(selected[0].debug_data().enrollment_id(), 102u);

  // An unlock after another restart is stamped with the stored id from its first entry on.
  DebugEntryBuffer restarted;
  restarted.Initialize(user_.path(), 10, 77);
  restarted.StartUnlock();
  restarted.Add(Entry(1), false);
  EXPECT_EQ(restarted.Get(1, false)[0].debug_data().enrollment_id(), 102u);
}

// Restarts of the service, each with an enrollment of which only every fourth completes.
TEST_F(DebugEntryBufferTest, CacheHoldsTheSavedEnrollmentAndTheOneInProgressOnly) {
  constexpr int kRestarts = 8;
  constexpr int kAttempts = 10;
  auto enroll_files = [this] {
    size_t count = 0;
    for (const std::string& name : Files(CacheDir())) count += name.rfind("enroll_", 0) == 0;
    return count;
  };
  for (int restart = 0; restart < kRestarts; ++restart) {
    SCOPED_TRACE(restart);
    DebugEntryBuffer buffer;
    buffer.Initialize(user_.path(), 10, 1);
    buffer.StartEnrollment();
    for (int attempt = 1; attempt <= kAttempts; ++attempt) buffer.Add(Entry(attempt), true);
    EXPECT_LE(enroll_files(), 2u * kAttempts);
    if (restart % 4 == 3) {
      // The kept attempt tells the saved enrollments apart.
      buffer.AddEnrollmentState({1}, {{1, restart}});
      EXPECT_EQ(enroll_files(), static_cast<size_t>(kAttempts));
    }
  }

  // The dump of every cached attempt is the last saved enrollment, whatever the file numbers.
  DebugEntryBuffer buffer;
  buffer.Initialize(user_.path(), 10, 1);
  const std::vector<PelorinDebugEntry> all = buffer.GetDiskCache(3 * kAttempts, false);
  EXPECT_THAT(Attempts(all), ElementsAre(1, 2, 3, 4, 5, 6, 7, 8, 9, 10));
  EXPECT_THAT(Selected(all), ElementsAre(7));
  EXPECT_THAT(Attempts(buffer.GetDiskCache(20, true)), ElementsAre(7));
  EXPECT_EQ(Files(CacheDir()).count("enroll_79.pb"), 1u);

  // An enrollment abandoned after it keeps it, also when an attempt of it is added late;
  // Clear still removes everything.
  buffer.StartEnrollment();
  buffer.Add(Entry(1), true);
  DebugEntryBuffer::Ticket queued = buffer.TakeTicket();
  buffer.StartEnrollment();
  buffer.Add(Entry(2), true, queued);
  EXPECT_EQ(enroll_files(), static_cast<size_t>(kAttempts));
  EXPECT_EQ(buffer.GetDiskCache(3 * kAttempts, false).size(), static_cast<size_t>(kAttempts));
  buffer.Clear();
  EXPECT_THAT(Files(CacheDir()), IsEmpty());
}

// The id of an enrollment, abandoned or saved, is never given to another one: not after a
// restart, nor after the user was switched away and back.
TEST_F(DebugEntryBufferTest, EveryEnrollmentHasItsOwnId) {
  host::TemporaryDirectory other("debug_other_user");
  auto start = [](DebugEntryBuffer* buffer) {
    buffer->StartEnrollment();
    buffer->Add(Entry(1), false);  // stamped with the id of the enrollment in progress
    return buffer->Get(100, false).back().debug_data().enrollment_id();
  };
  std::vector<uint32_t> ids;
  {
    DebugEntryBuffer buffer;
    buffer.Initialize(user_.path(), 10, 100);
    Enroll(&buffer, 2, {1}, {{1, 1}});
    ids.push_back(ReadState().enrollment_id());
    ids.push_back(start(&buffer));  // abandoned
  }
  {
    DebugEntryBuffer buffer;  // a restart with the same random id
    buffer.Initialize(user_.path(), 10, 100);
    ids.push_back(start(&buffer));
    buffer.Initialize(other.path(), 10, 100);
    buffer.Initialize(user_.path(), 10, 100);
    ids.push_back(start(&buffer));
  }
  DebugEntryBuffer buffer;
  buffer.Initialize(user_.path(), 10, 100);
  Enroll(&buffer, 1, {1}, {{1, 1}});
  ids.push_back(ReadState().enrollment_id());
  EXPECT_THAT(ids, ElementsAre(101, 102, 103, 104, 105));
}

TEST_F(DebugEntryBufferTest, NewFilesNeverTakeTheNumberOfASavedFile) {
  WriteAttemptFiles({0, 1});
  WriteState({4}, 4);  // the saved file 4 went missing
  DebugEntryBuffer buffer;
  buffer.Initialize(user_.path(), 10, 1);
  buffer.StartEnrollment();
  buffer.Add(Entry(1), true);
  EXPECT_THAT(Files(CacheDir()), ElementsAre("enroll_0.pb", "enroll_1.pb", "enroll_5.pb",
                                             "enrollment_id.pb", "state_enroll.pb"));
  EXPECT_THAT(buffer.GetDiskCache(20, true), IsEmpty());
}

TEST_F(DebugEntryBufferTest, ClearRemovesEveryCacheFileOfTheUserAndOnlyThose) {
  WriteAttemptFiles({0, 1, 3, 12});
  WriteState({3}, 12);
  PelorinDebugEnroll last_id;
  last_id.set_enrollment_id(9);
  WriteCacheFile("enrollment_id.pb", last_id);
  ASSERT_TRUE(android::base::WriteStringToFile("partial", CacheFile("enroll_13.pb.tmp")));
  ASSERT_TRUE(android::base::WriteStringToFile("notes", CacheFile("notes.txt")));
  ASSERT_TRUE(android::base::WriteStringToFile("other", CacheFile("enroll_x.pb")));

  DebugEntryBuffer buffer;
  buffer.Initialize(user_.path(), 10, 1);
  buffer.Add(Entry(1), false);
  host::ScopedLogCapture log;
  buffer.Clear();

  EXPECT_TRUE(log.Contains("Cleared 4 debug entries."));
  EXPECT_THAT(Files(CacheDir()), ElementsAre("enroll_x.pb", "notes.txt"));
  EXPECT_THAT(buffer.Get(10, false), IsEmpty());
  EXPECT_THAT(buffer.GetDiskCache(300, false), IsEmpty());

  // Numbering starts again at 0 after a Clear.
  buffer.StartEnrollment();
  buffer.Add(Entry(1), true);
  EXPECT_EQ(Files(CacheDir()).count("enroll_0.pb"), 1u);
}

TEST_F(DebugEntryBufferTest, CorruptStateIsReportedAndTheCacheStaysUsable) {
  WriteAttemptFiles({0, 1});
  mkdir(CacheDir().c_str(), 0700);
  ASSERT_TRUE(android::base::WriteStringToFile(std::string("\x0a\xff\xff\x01", 4),
                                               CacheFile("state_enroll.pb")));
  ASSERT_TRUE(android::base::WriteStringToFile("notes", CacheFile("notes.txt")));

  DebugEntryBuffer buffer;
  buffer.Initialize(user_.path(), 10, 50);
  host::ScopedLogCapture log;
  EXPECT_THAT(buffer.GetDiskCache(20, true), IsEmpty());
  EXPECT_TRUE(
      log.Contains("Enrollment state is unreadable or corrupt: " + CacheFile("state_enroll.pb")));
  EXPECT_TRUE(log.Contains("Unable to retrieve enrollment state"));
  EXPECT_EQ(Files(CacheDir()).size(), 4u);  // nothing deleted

  // New entries go after the files the state named (which, as it names none, go), and the next
  // saved enrollment mends the state.
  Enroll(&buffer, 2, {1}, {{1, 2}});
  EXPECT_THAT(ReadState().saved_indexes(), ElementsAre(3));
  EXPECT_EQ(ReadState().enrollment_id(), 51u);
  EXPECT_THAT(Attempts(buffer.GetDiskCache(20, true)), ElementsAre(2));
  EXPECT_THAT(Attempts(buffer.GetDiskCache(300, false)), ElementsAre(1, 2));
  EXPECT_EQ(Files(CacheDir()).count("notes.txt"), 1u);
}

TEST_F(DebugEntryBufferTest, CorruptEntryFileEndsTheReadWithWhatWasRead) {
  WriteAttemptFiles({0, 2});
  ASSERT_TRUE(android::base::WriteStringToFile("\x0a\x05\x01", CacheFile("enroll_1.pb")));
  WriteState({0, 1, 2}, 2);
  DebugEntryBuffer buffer;
  buffer.Initialize(user_.path(), 10, 1);
  host::ScopedLogCapture log;
  // A file that can't be parsed ends a full read, whereas a missing one is skipped: file 2 is
  // intact but not returned.
  EXPECT_THAT(Attempts(buffer.GetDiskCache(300, false)), ElementsAre(100));
  EXPECT_TRUE(
      log.Contains("Failed to decrypt the debug entry from file: " + CacheFile("enroll_1.pb")));
  EXPECT_THAT(Attempts(buffer.GetDiskCache(20, true)), ElementsAre(100));
  EXPECT_TRUE(log.Contains("Failed to read the debug entry from file: 1"));
}

TEST_F(DebugEntryBufferTest, DirectoryThatCannotBeMadeDropsEnrollmentEntries) {
  DebugEntryBuffer buffer;
  // The parent directory doesn't exist and the store doesn't create it, so making debug_cache
  // fails.
  buffer.Initialize(user_.path() + "/missing_parent", 10, 1);
  host::ScopedLogCapture log;
  Enroll(&buffer, 1, {1}, {{1, 1}});
  EXPECT_TRUE(log.Contains("Unable to create cache directory: " + user_.path() +
                           "/missing_parent/debug_cache/"));
  EXPECT_THAT(buffer.GetDiskCache(20, true), IsEmpty());
}

// Holds the process's file size limit at `bytes` while it lives: writes beyond it fail with
// EFBIG as they would with ENOSPC on a full disk.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    // Going over the limit raises SIGXFSZ, which ends the process by default. It has to be ignored
    // before the limit drops, so that write returns an error instead.
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = saved_;
    // Only the soft limit is lowered. An unprivileged process may raise it again up to the hard
    // limit, which the destructor relies on.
    limit.rlim_cur = bytes;
    set_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~ScopedFileSizeLimit() {
    // The limit goes back first; with the default handler restored under the low limit, a write in
    // between could end the process.
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, old_handler_);
  }
  bool set() const { return set_; }

 private:
  struct rlimit saved_;
  sighandler_t old_handler_;
  bool set_ = false;
};

TEST_F(DebugEntryBufferTest, FullDiskLosesTheEntryAndLeavesNoPartialFile) {
  DebugEntryBuffer buffer;
  buffer.Initialize(user_.path(), 10, 1);
  buffer.StartEnrollment();
  buffer.Add(Entry(1), true);
  buffer.AddEnrollmentState({1}, {{1, 1}});
  const std::string state_before = ReadState().SerializeAsString();

  {
    ScopedFileSizeLimit full(1);
    ASSERT_TRUE(full.set());
    host::ScopedLogCapture log;
    buffer.Add(Entry(2, true), true);
    EXPECT_TRUE(
        log.Contains("Unable to write the proto to disk file: " + CacheFile("enroll_1.pb")));
    EXPECT_THAT(Files(CacheDir()),
                ElementsAre("enroll_0.pb", "enrollment_id.pb", "state_enroll.pb"));

    // A state that cannot be written keeps the one on disk.
    buffer.AddEnrollmentState({1}, {{1, 1}});
    EXPECT_EQ(ReadState().SerializeAsString(), state_before);
  }
  // The failed write took no file number.
  buffer.Add(Entry(3), true);
  EXPECT_THAT(Files(CacheDir()),
              ElementsAre("enroll_0.pb", "enroll_1.pb", "enrollment_id.pb", "state_enroll.pb"));
}

TEST_F(DebugEntryBufferTest, PutBackRestoresTheOldestUnlessTheRingChangedHands) {
  DebugEntryBuffer buffer;
  buffer.Initialize(user_.path(), 4, 1);
  for (int attempt = 1; attempt <= 3; ++attempt) buffer.Add(Entry(attempt), false);
  uint64_t generation = 0;
  std::vector<PelorinDebugEntry> taken = buffer.Get(2, true, &generation);
  buffer.Add(Entry(4), false);
  buffer.Add(Entry(5), false);
  // Entries 1 and 2 go back in front of 3, 4, 5. That makes five for four places, so 1 is dropped
  // and the newer entries stay.
  buffer.PutBack(std::move(taken), generation);
  // Capacity 4: the oldest of the returned entries gives way.
  EXPECT_THAT(Attempts(buffer.Get(100, false)), ElementsAre(2, 3, 4, 5));

  taken = buffer.Get(2, true, &generation);
  buffer.Clear();  // consent withdrawn meanwhile
  // Clear changed the ring's generation, so the entries taken before it are discarded instead of
  // coming back.
  buffer.PutBack(std::move(taken), generation);
  EXPECT_THAT(buffer.Get(100, false), IsEmpty());

  buffer.Add(Entry(6), false);
  taken = buffer.Get(1, true, &generation);
  // The path and capacity are the same as before, yet Initialize alone is enough to make the
  // earlier generation stale.
  buffer.Initialize(user_.path(), 4, 1);  // another user
  buffer.PutBack(std::move(taken), generation);
  EXPECT_THAT(buffer.Get(100, false), IsEmpty());
}

TEST_F(DebugEntryBufferTest, ReadsAndWritesLeakNoDescriptor) {
  // Counted before the store exists and again after the inner scope has destroyed it, so anything
  // the store holds open during its life doesn't matter, only what outlives it.
  const size_t before = host::OpenDescriptorCount();
  {
    DebugEntryBuffer buffer;
    buffer.Initialize(user_.path(), 10, 1);
    Enroll(&buffer, 3, {1}, {{1, 2}});
    buffer.GetDiskCache(300, false);
    buffer.GetDiskCache(20, true);
    buffer.Clear();
  }
  EXPECT_EQ(host::OpenDescriptorCount(), before);
}

}  // namespace
}  // namespace face
}  // namespace biometrics
}  // namespace android
