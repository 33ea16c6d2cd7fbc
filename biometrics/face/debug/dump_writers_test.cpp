#include "biometrics/face/debug/dump_writers.h"

#include "restricted_image.pb.h"

#include <android-base/file.h>
#include <android-base/unique_fd.h>
#include <fcntl.h>
#include <pthread.h>
#include <host/log_capture.h>
#include <host/properties.h>
#include <host/temp_dir.h>
#include <signal.h>
#include <unistd.h>

#include <google/protobuf/text_format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <regex>
#include <thread>
#include <ostream>
#include <string>
#include <vector>

namespace android {
namespace biometrics {
namespace face {
namespace {

using ::android::base::unique_fd;
using ::android::service::restricted_image::RestrictedImagesDumpProto;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The labels depend on this number: session 9 is shown as 'u', and every other session as 'e'.
constexpr int kUnlockSession = 9;
constexpr int kEnrollSession = 5;

// Gives 307200 bytes of one repeated value, so a test can tell from the content which image it
// received.
std::string RawImage(char value) { return std::string(640 * 480, value); }

// With both flags false the entry has no privacy-sensitive part at all, which makes it a text-only
// entry for WriteIncidentD.
PelorinDebugEntry Entry(int session, int attempt, bool dots, bool floods) {
  PelorinDebugEntry entry;
  entry.mutable_debug_data()->set_session_number(session);
  entry.mutable_debug_data()->set_attempt_number(attempt);
  if (dots || floods) {
    PrivacySensitiveData* data = entry.mutable_privacy_sensitive_data();
    if (dots) {
      data->mutable_dot_left()->set_buffer(RawImage(1));
      data->mutable_dot_right()->set_buffer(RawImage(2));
    }
    if (floods) {
      data->mutable_flood_left()->set_buffer(RawImage(3));
      data->mutable_flood_right()->set_buffer(RawImage(4));
    }
    // Not one of the four images, so it should survive in the metadata after the writer has moved
    // the images out.
    NimbraInternalBuffer* buffer = data->add_output_buffers();
    buffer->set_buffer_tag("embedding");
    buffer->set_buffer("\x01\x02");
  }
  return entry;
}

// Attempt 2 of an unlock becomes "u2"; a selected enrollment attempt 4 becomes "e4*".
std::string Label(const PelorinDebugEntry& entry) {
  const char kind = entry.debug_data().session_number() == kUnlockSession ? 'u' : 'e';
  return kind + std::to_string(entry.debug_data().attempt_number()) +
         (entry.debug_data().is_enrollment_selected() ? "*" : "");
}

// What a writer did with its two descriptors, as "text/binary", each "-", "ok" or "failed".
std::string Outputs(const IncidentOutput& output) {
  auto name = [](DumpOutput o) {
    return o == DumpOutput::kNone ? "-" : o == DumpOutput::kWritten ? "ok" : "failed";
  };
  return std::string(name(output.text)) + "/" + name(output.binary);
}

// The entries of concatenated DebugData texts, by their session and attempt lines.
std::vector<std::string> TextLabels(const std::string& text) {
  std::vector<std::string> labels;
  // Needs the attempt line directly after the session line. The selection flag is not read, so a
  // kept attempt 2 appears here as "e2", without the star that Label adds.
  static const std::regex kPair("session_number: (\\d+)\\nattempt_number: (\\d+)\\n");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kPair);
       it != std::sregex_iterator(); ++it) {
    const char kind = std::stoi((*it)[1]) == kUnlockSession ? 'u' : 'e';
    labels.push_back(kind + (*it)[2].str());
  }
  return labels;
}

// A descriptor on a file that is read back afterwards.
class OutputFile {
 public:
  // The path member is declared before the descriptor and so is initialized first; opening the
  // file depends on that order.
  OutputFile(const host::TemporaryDirectory& dir, const std::string& name)
      : path_(dir.File(name)),
        fd_(open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {}
  int fd() const { return fd_.get(); }
  // Reads through the path, not the descriptor, so the write position does not move and a test can
  // check the file between two writes.
  std::string Contents() const {
    std::string contents;
    EXPECT_TRUE(android::base::ReadFileToString(path_, &contents));
    return contents;
  }

 private:
  std::string path_;
  unique_fd fd_;
};

// A pipe whose reader went away.
class ClosedPipe {
 public:
  ClosedPipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // With no reader left, writing to the other end fails with EPIPE. That shows up as an error
    // return because the fixture ignores SIGPIPE.
    close(fds[0]);
    write_end_.reset(fds[1]);
  }
  int fd() const { return write_end_.get(); }

 private:
  unique_fd write_end_;
};

// A pipe whose reader takes the first `limit` bytes and goes away, so that the writer sees the
// start of its stream taken and the rest refused. Only a page can wait unread in the pipe.
class ShortReader {
 public:
  explicit ShortReader(size_t limit) {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    EXPECT_GE(fcntl(fds[1], F_SETPIPE_SZ, 4096), 4096);
    write_end_.reset(fds[1]);
    reader_ = std::thread([this, read_end = unique_fd(fds[0]), limit] {
      char chunk[4096];
      while (received_.size() < limit) {
        const ssize_t n =
            read(read_end.get(), chunk, std::min(sizeof(chunk), limit - received_.size()));
        if (n <= 0 && errno != EINTR) break;
        if (n > 0) received_.append(chunk, static_cast<size_t>(n));
      }
    });
  }
  ~ShortReader() { Received(); }
  int fd() const { return write_end_.get(); }
  // What the reader took; ends the stream first, for a writer that wrote less than the limit.
  const std::string& Received() {
    write_end_.reset();
    if (reader_.joinable()) reader_.join();
    return received_;
  }

 private:
  unique_fd write_end_;
  std::string received_;
  std::thread reader_;
};

class DumpTest : public ::testing::Test {
 protected:
  // As the service: a dump reader that goes away must not kill the process.
  static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }
  // Cleared before and after each test, so properties set elsewhere cannot leak in and none are
  // left behind.
  void SetUp() override { host::ClearProperties(); }
  void TearDown() override { host::ClearProperties(); }

  host::TemporaryDirectory dir_{"dump"};
};

TEST_F(DumpTest, AcquiredInfoNames) {
  // Covers both sides of the boundary, 21 as the last name and 22 as the first vendor code, and
  // the integer limits. INT_MIN minus 22 is -2147483670, which does not fit in 32 bits.
  const std::vector<std::pair<int32_t, std::string>> cases = {
      {0, "GOOD"},          {1, "INSUFFICIENT"},     {11, "NOT_DETECTED"},
      {12, "TOO_MUCH_MOTION"}, {19, "FACE_OBSCURED"}, {20, "START"},
      {21, "SENSOR_DIRTY"}, {22, "VENDOR_0"},        {23, "VENDOR_1"},
      {30, "VENDOR_8"},     {-1, "VENDOR_-23"},      {INT_MAX, "VENDOR_2147483625"},
      {INT_MIN, "VENDOR_-2147483670"},
  };
  for (const auto& [value, name] : cases) {
    EXPECT_EQ(ToString(static_cast<FaceAcquiredInfo>(value)), name) << value;
  }
}

TEST_F(DumpTest, EntryWithoutDebugDataWritesNoText) {
  OutputFile text(dir_, "text"), binary(dir_, "binary");
  PelorinDebugEntry images_only = Entry(1, 1, true, false);
  images_only.clear_debug_data();
  EXPECT_EQ(Outputs(WriteIncidentD(images_only, false, text.fd(), binary.fd())), "-/-");
  EXPECT_THAT(text.Contents(), IsEmpty());
  EXPECT_THAT(binary.Contents(), IsEmpty());

  EXPECT_EQ(Outputs(WriteIncidentD(images_only, true, text.fd(), binary.fd())), "-/ok");
  EXPECT_THAT(text.Contents(), IsEmpty());
  RestrictedImagesDumpProto dump;
  ASSERT_TRUE(dump.ParseFromString(binary.Contents()));
  EXPECT_EQ(dump.image_sets_size(), 1);
}

TEST_F(DumpTest, TextIsTheDebugDataOfEachEntryBackToBack) {
  OutputFile text(dir_, "text");
  PelorinDebugEntry first = Entry(kUnlockSession, 1, true, true);
  first.mutable_debug_data()->set_is_enrollment(false);
  PelorinDebugEntry second = Entry(kUnlockSession, 2, false, false);
  EXPECT_EQ(Outputs(WriteIncidentD(first, false, text.fd(), -1)), "ok/-");
  EXPECT_EQ(Outputs(WriteIncidentD(second, false, text.fd(), -1)), "ok/-");

  std::string expected, part;
  google::protobuf::TextFormat::PrintToString(first.debug_data(), &part);
  expected += part;
  google::protobuf::TextFormat::PrintToString(second.debug_data(), &part);
  expected += part;
  EXPECT_EQ(text.Contents(), expected);
  EXPECT_THAT(text.Contents(), ::testing::HasSubstr("is_enrollment: false"));
}

TEST_F(DumpTest, RestrictedImagesGoToTheBinaryDescriptorInTheirOrder) {
  OutputFile text(dir_, "text"), binary(dir_, "binary");
  PelorinDebugEntry entry = Entry(kUnlockSession, 3, true, false);
  // A conversion that failed in the store leaves the image without data.
  entry.mutable_privacy_sensitive_data()->mutable_dot_right()->clear_buffer();
  EXPECT_EQ(Outputs(WriteIncidentD(entry, true, text.fd(), binary.fd())), "ok/ok");

  RestrictedImagesDumpProto dump;
  ASSERT_TRUE(dump.ParseFromString(binary.Contents()));
  ASSERT_EQ(dump.image_sets_size(), 1);
  const auto& set = dump.image_sets(0);
  EXPECT_EQ(set.category(), "face");
  ASSERT_EQ(set.images_size(), 2);
  EXPECT_EQ(set.images(0).metadata(), "dot_left");
  EXPECT_EQ(set.images(0).mime_type(), "image/png");
  EXPECT_EQ(set.images(0).image_data(), RawImage(1));
  EXPECT_EQ(set.images(1).metadata(), "dot_right");
  EXPECT_TRUE(set.images(1).has_image_data());
  EXPECT_THAT(set.images(1).image_data(), IsEmpty());

  PelorinDebugEntry rest;
  ASSERT_TRUE(rest.ParseFromString(set.metadata()));
  EXPECT_EQ(rest.debug_data().attempt_number(), 3);
  EXPECT_FALSE(rest.privacy_sensitive_data().has_dot_left());
  EXPECT_FALSE(rest.privacy_sensitive_data().has_dot_right());
  ASSERT_EQ(rest.privacy_sensitive_data().output_buffers_size(), 1);
  EXPECT_EQ(rest.privacy_sensitive_data().output_buffers(0).buffer_tag(), "embedding");
}

TEST_F(DumpTest, EntrySetStreamsTheBytesOfOneSet) {
  OutputFile empty(dir_, "empty");
  EXPECT_TRUE(WriteBramik({}, empty.fd()));
  EXPECT_THAT(empty.Contents(), IsEmpty());

  // Images written from the entries beside small fields gathered between them; many fields of
  // every size, more of them than one gathered write can hold; more small fields than one block.
  std::vector<PelorinDebugEntry> mixed;
  for (int i = 0; i < 3000; ++i) {
    PelorinDebugEntry entry = Entry(1, i, i % 300 == 0, i % 600 == 0);
    entry.mutable_privacy_sensitive_data()->add_output_buffers()->set_buffer(
        std::string(static_cast<size_t>(i) * 7919 % 6000, static_cast<char>(i)));
    mixed.push_back(std::move(entry));
  }
  std::vector<PelorinDebugEntry> small;
  for (int i = 0; i < 20000; ++i) small.push_back(Entry(1, i, false, false));
  const std::vector<std::pair<const char*, std::vector<PelorinDebugEntry>>> shapes = {
      {"few", {Entry(1, 1, true, true), Entry(1, 2, false, false), PelorinDebugEntry()}},
      {"mixed", std::move(mixed)},
      {"small", std::move(small)},
  };
  for (const auto& [name, entries] : shapes) {
    OutputFile binary(dir_, name);
    EXPECT_TRUE(WriteBramik(entries, binary.fd())) << name;
    PelorinDebugEntrySet set;
    for (const auto& entry : entries) *set.add_debug_entry() = entry;
    EXPECT_TRUE(binary.Contents() == set.SerializeAsString()) << name;
  }
}

// A write into a full pipe that a signal interrupts returns the part it wrote; the rest of the
// stream must follow it, and an interruption before any byte must not end the dump.
TEST_F(DumpTest, EntrySetGoesOnAfterShortWrites) {
  struct sigaction action = {};
  action.sa_handler = [](int) {};  // no SA_RESTART: the write returns early
  struct sigaction previous;
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  // Bytes that differ along each image, so that a resumed write from the wrong place shows.
  std::vector<PelorinDebugEntry> entries;
  for (int i = 0; i < 8; ++i) {
    PelorinDebugEntry entry = Entry(1, i, true, i % 2 == 0);
    std::string image(640 * 480, '\0');
    for (size_t j = 0; j < image.size(); ++j) image[j] = static_cast<char>(j * 131 + i);
    entry.mutable_privacy_sensitive_data()->mutable_dot_left()->set_buffer(image);
    entries.push_back(std::move(entry));
  }
  PelorinDebugEntrySet set;
  for (const auto& entry : entries) *set.add_debug_entry() = entry;

  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  unique_fd read_end(fds[0]), write_end(fds[1]);
  ASSERT_GE(fcntl(write_end.get(), F_SETPIPE_SZ, 4096), 4096);
  std::atomic<bool> done{false};
  bool written = false;
  std::thread writer([&] {
    written = WriteBramik(entries, write_end.get());
    write_end.reset();
    done = true;
  });
  std::thread interrupter([&] {
    while (!done) {
      pthread_kill(writer.native_handle(), SIGUSR1);
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  });
  std::string received;
  char chunk[1024];
  for (ssize_t n; (n = read(read_end.get(), chunk, sizeof(chunk))) != 0;) {
    if (n > 0) received.append(chunk, static_cast<size_t>(n));
    else if (errno != EINTR) break;
  }
  interrupter.join();  // before the writer: it signals the writer until the writer is done
  writer.join();
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_TRUE(written);
  EXPECT_TRUE(received == set.SerializeAsString());
}

TEST_F(DumpTest, WritesToAGoneReaderFailWithTheSystemsReason) {
  ClosedPipe gone;
  host::ScopedLogCapture log;
  EXPECT_FALSE(WriteBramik({Entry(1, 1, true, true)}, gone.fd()));
  EXPECT_TRUE(log.Contains("Debug: failed to dump state to BINARY fd: Broken pipe"));
  EXPECT_FALSE(WriteBramik({Entry(1, 1, false, false)}, -1));
  EXPECT_TRUE(log.Contains("Debug: failed to dump state to BINARY fd: Bad file descriptor"));

  // A failed text write does not stop the images.
  OutputFile binary(dir_, "binary");
  EXPECT_EQ(Outputs(WriteIncidentD(Entry(1, 1, true, true), true, gone.fd(), binary.fd())),
            "failed/ok");
  EXPECT_TRUE(log.Contains("Debug: failed to dump state to ASCII fd"));
  RestrictedImagesDumpProto dump;
  ASSERT_TRUE(dump.ParseFromString(binary.Contents()));
  EXPECT_EQ(dump.image_sets(0).images_size(), 4);
}

// The debug command's modes over a store with three unlock entries (four images each) and an
// enrollment of four attempts (dot images only) of which attempts 2 and 4 were kept.
class DumpModesTest : public DumpTest {
 protected:
  void SetUp() override {
    // An overriding SetUp does not run the base version by itself, so the properties are cleared
    // here before the buffer is initialized.
    DumpTest::SetUp();
    buffer_.Initialize(user_.path(), 10, 1);
    for (int attempt = 1; attempt <= 3; ++attempt) {
      buffer_.Add(Entry(kUnlockSession, attempt, true, true), false);
    }
    buffer_.StartEnrollment();
    for (int attempt = 1; attempt <= 4; ++attempt) {
      buffer_.Add(Entry(kEnrollSession, attempt, true, false), true);
    }
    // Comes after the four attempts were added. The values 2 and 4 are the attempt numbers that
    // later appear as selected; 1 and 3 stay in the store unselected.
    buffer_.AddEnrollmentState({20, 40}, {{20, 2}, {40, 4}});
  }
  // Passes false for consume, so counting leaves the ring as it was and can be repeated within a
  // test.
  size_t UnlocksLeft() { return buffer_.Get(100, false).size(); }

  // Declared before the buffer, so it is destroyed after it and the directory outlives the buffer
  // that was initialized with its path.
  host::TemporaryDirectory user_{"dump_user"};
  DebugEntryBuffer buffer_;
};

// One row of the mode table. Of the two binary expectations, entry_set is checked in entry-set
// mode and restricted in the other modes; the text and the remaining count are checked in both.
struct ModeCase {
  const char* name;
  bool two_descriptors;
  DebugDumpOptions options;
  std::vector<std::string> text;        // entries on the text descriptor
  std::vector<std::string> restricted;  // image sets on the binary descriptor
  std::vector<std::string> entry_set;   // entries of the binary stream read as one set
  size_t unlocks_left;
};
// Test listings show the case by its name (not its bytes, which change from run to run).
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class DumpModeTableTest : public DumpModesTest, public ::testing::WithParamInterface<ModeCase> {};

DebugDumpOptions Options(bool skip_unlocks, bool skip_enrollments, bool restricted, bool bramik) {
  DebugDumpOptions options;
  options.skip_unlocks = skip_unlocks;
  options.skip_enrollments = skip_enrollments;
  options.restricted = restricted;
  options.bramik_format = bramik;
  return options;
}

TEST_P(DumpModeTableTest, WritesWhatTheModeAsksFor) {
  const ModeCase& c = GetParam();
  OutputFile text(dir_, "text"), binary(dir_, "binary");
  // The binary file exists even when its descriptor is withheld. It then stays empty, and empty
  // input parses as a message without sets or entries, so the same checks serve both cases.
  DumpDebugEntries(&buffer_, c.options, text.fd(), c.two_descriptors ? binary.fd() : -1);

  EXPECT_THAT(TextLabels(text.Contents()), ElementsAreArray(c.text));
  const std::string bytes = binary.Contents();
  if (c.options.bramik_format) {
    PelorinDebugEntrySet set;
    // Unlocks and enrollments come from two separate WriteBramik calls, yet the joined bytes must
    // parse as one set holding both lists in that order.
    ASSERT_TRUE(set.ParseFromString(bytes));
    std::vector<std::string> labels;
    for (const auto& entry : set.debug_entry()) labels.push_back(Label(entry));
    EXPECT_THAT(labels, ElementsAreArray(c.entry_set));
  } else {
    RestrictedImagesDumpProto dump;
    ASSERT_TRUE(dump.ParseFromString(bytes));
    std::vector<std::string> labels;
    for (const auto& set : dump.image_sets()) {
      PelorinDebugEntry rest;
      ASSERT_TRUE(rest.ParseFromString(set.metadata()));
      // Selected enrollments carry this flag in their metadata, so Label would give "e2*".
      // Clearing it lets the result match the starless lists shared with the text output.
      rest.mutable_debug_data()->clear_is_enrollment_selected();
      labels.push_back(Label(rest));
      // The fixture stored four images for each unlock entry and just the two dot images for each
      // enrollment attempt.
      EXPECT_EQ(set.images_size(), rest.debug_data().session_number() == kUnlockSession ? 4 : 2);
      EXPECT_EQ(set.images(0).metadata(), "dot_left");
    }
    EXPECT_THAT(labels, ElementsAreArray(c.restricted));
  }
  EXPECT_EQ(UnlocksLeft(), c.unlocks_left);
}

// Attempts 1 and 3 are missing because modes other than entry sets ask the disk cache for selected
// enrollments.
const std::vector<std::string> kAll = {"u1", "u2", "u3", "e2", "e4"};
const std::vector<std::string> kUnlocks = {"u1", "u2", "u3"};
const std::vector<std::string> kSelected = {"e2", "e4"};

// The last number in a row is 0 where two descriptors are given and unlocks are not skipped, since
// that dump consumes them; otherwise it is 3. In "EntrySetOneDescriptor" the writes go to -1 and
// fail, but nothing was consumed, so 3 remain. The names become part of the test names and must be
// unique.
INSTANTIATE_TEST_SUITE_P(
    Modes, DumpModeTableTest,
    ::testing::Values(
        ModeCase{"Text", false, Options(false, false, false, false), kAll, {}, {}, 3},
        ModeCase{"TextSkipUnlocks", false, Options(true, false, false, false), kSelected, {}, {},
                 3},
        ModeCase{"TextSkipEnrollments", false, Options(false, true, false, false), kUnlocks, {},
                 {}, 3},
        ModeCase{"TextRestrictedNeedsTwo", false, Options(false, false, true, false), kAll, {},
                 {}, 3},
        ModeCase{"TextAndBinary", true, Options(false, false, false, false), kAll, {}, {}, 0},
        ModeCase{"Restricted", true, Options(false, false, true, false), kAll, kAll, {}, 0},
        ModeCase{"RestrictedSkipUnlocks", true, Options(true, false, true, false), kSelected,
                 kSelected, {}, 3},
        ModeCase{"RestrictedSkipEnrollments", true, Options(false, true, true, false), kUnlocks,
                 kUnlocks, {}, 0},
        ModeCase{"EntrySet", true, Options(false, false, false, true), {}, {},
                 {"u1", "u2", "u3", "e1", "e2*", "e3", "e4*"}, 0},
        ModeCase{"EntrySetSkipUnlocks", true, Options(true, false, false, true), {}, {},
                 {"e1", "e2*", "e3", "e4*"}, 3},
        ModeCase{"EntrySetSkipEnrollments", true, Options(false, true, false, true), {}, {},
                 kUnlocks, 0},
        ModeCase{"EntrySetOneDescriptor", false, Options(false, false, false, true), {}, {}, {},
                 3},
        ModeCase{"SkipBoth", true, Options(true, true, true, false), {}, {}, {}, 3}),
    [](const ::testing::TestParamInfo<ModeCase>& info) { return info.param.name; });

TEST_F(DumpModesTest, TextDumpsRepeatAndTwoDescriptorDumpsConsume) {
  for (int round = 0; round < 2; ++round) {
    OutputFile text(dir_, "text" + std::to_string(round));
    // Without a binary descriptor nothing is consumed, so the second round must find the same five
    // entries as the first.
    DumpDebugEntries(&buffer_, DebugDumpOptions(), text.fd(), -1);
    EXPECT_THAT(TextLabels(text.Contents()), ElementsAreArray(kAll));
  }
  OutputFile text(dir_, "first"), binary(dir_, "binary");
  DumpDebugEntries(&buffer_, DebugDumpOptions(), text.fd(), binary.fd());
  EXPECT_THAT(TextLabels(text.Contents()), ElementsAreArray(kAll));
  OutputFile again(dir_, "again");
  DumpDebugEntries(&buffer_, DebugDumpOptions(), again.fd(), binary.fd());
  // The previous dump emptied the ring, leaving the enrollments, which are read from the disk
  // cache and are not used up by a dump.
  EXPECT_THAT(TextLabels(again.Contents()), ElementsAreArray(kSelected));
}

TEST_F(DumpModesTest, NothingToDumpIsSaid) {
  host::ScopedLogCapture log;
  OutputFile text(dir_, "text");
  // The store does hold entries; skipping both kinds leaves the two lists empty, and the dump
  // returns before its closing log line.
  DumpDebugEntries(&buffer_, Options(true, true, false, false), text.fd(), -1);
  EXPECT_TRUE(log.Contains("Debug: no debug entries"));
  EXPECT_FALSE(log.Contains("Debug: dump completed"));
}

TEST_F(DumpModesTest, AFailedWriteDoesNotStopTheDump) {
  ClosedPipe gone;
  OutputFile text(dir_, "text"), binary(dir_, "binary");
  host::ScopedLogCapture log;

  // Entry sets to a reader that went away: the dump still goes on with the enrollment list.
  DumpDebugEntries(&buffer_, Options(false, false, false, true), text.fd(), gone.fd());
  EXPECT_EQ(log.Count("Debug: failed to dump state to BINARY fd: Broken pipe"), 2u);
  EXPECT_TRUE(log.Contains("Debug: dump completed"));

  // Text to a gone reader, images to a good one: every entry is still attempted.
  DumpDebugEntries(&buffer_, Options(false, false, true, false), gone.fd(), binary.fd());
  RestrictedImagesDumpProto dump;
  ASSERT_TRUE(dump.ParseFromString(binary.Contents()));
  EXPECT_EQ(dump.image_sets_size(), 5);
}

// Where a dump that fails writes: a file, a pipe whose reader went away before the dump, or one
// whose reader takes the start of the stream and goes away in its middle.
enum class Reader { kFile, kGone, kShort };

struct FailedDumpCase {
  const char* name;
  DebugDumpOptions options;
  Reader text;
  Reader binary;
  // A short binary reader goes away in the unlock entries' records, or else in the enrollment
  // entries' records after them.
  bool cut_in_unlocks;
  std::vector<std::string> kept;  // the unlock entries a good dump afterwards delivers
};
void PrintTo(const FailedDumpCase& c, std::ostream* os) { *os << c.name; }

class FailedDumpTest : public DumpModesTest,
                       public ::testing::WithParamInterface<FailedDumpCase> {};

// Each unlock entry reaches a reader once: what a failed dump delivered is not delivered again,
// and what it did not is. A binary stream read as one message is torn by a failed write, so it
// delivers none of its entries.
TEST_P(FailedDumpTest, DeliversEachUnlockEntryOnce) {
  const FailedDumpCase& c = GetParam();
  size_t cut = 1000;  // inside the first record
  if (!c.cut_in_unlocks) {
    PelorinDebugEntrySet unlocks;
    for (auto& entry : buffer_.Get(100, false)) *unlocks.add_debug_entry() = std::move(entry);
    cut += unlocks.ByteSizeLong();
  }
  OutputFile text_file(dir_, "text"), binary_file(dir_, "binary");
  ClosedPipe gone;
  ShortReader short_reader(cut);
  auto fd = [&](Reader reader, const OutputFile& file) {
    return reader == Reader::kFile ? file.fd()
           : reader == Reader::kGone ? gone.fd()
                                     : short_reader.fd();
  };
  DumpDebugEntries(&buffer_, c.options, fd(c.text, text_file), fd(c.binary, binary_file));
  if (c.binary == Reader::kShort) {
    const std::string& received = short_reader.Received();
    EXPECT_EQ(received.size(), cut);
    PelorinDebugEntrySet set;
    RestrictedImagesDumpProto dump;
    EXPECT_FALSE(c.options.bramik_format ? set.ParseFromString(received)
                                         : dump.ParseFromString(received));
  }

  OutputFile next(dir_, "next");
  DumpDebugEntries(&buffer_, Options(false, true, false, true), text_file.fd(), next.fd());
  PelorinDebugEntrySet set;
  ASSERT_TRUE(set.ParseFromString(next.Contents()));
  std::vector<std::string> labels;
  for (const auto& entry : set.debug_entry()) labels.push_back(Label(entry));
  EXPECT_THAT(labels, ElementsAreArray(c.kept));
}

const DebugDumpOptions kEntrySet = Options(false, false, false, true);
const DebugDumpOptions kRestricted = Options(false, false, true, false);
const DebugDumpOptions kTextAndBinary = Options(false, false, false, false);

INSTANTIATE_TEST_SUITE_P(
    Failures, FailedDumpTest,
    ::testing::Values(
        FailedDumpCase{"EntrySetGone", kEntrySet, Reader::kFile, Reader::kGone, true, kUnlocks},
        FailedDumpCase{"EntrySetCutInUnlocks", kEntrySet, Reader::kFile, Reader::kShort, true,
                       kUnlocks},
        FailedDumpCase{"EntrySetCutInEnrollments", kEntrySet, Reader::kFile, Reader::kShort,
                       false, kUnlocks},
        FailedDumpCase{"TextGone", kTextAndBinary, Reader::kGone, Reader::kFile, true, kUnlocks},
        FailedDumpCase{"RestrictedTextGone", kRestricted, Reader::kGone, Reader::kFile, true,
                       {}},
        FailedDumpCase{"RestrictedImagesCut", kRestricted, Reader::kFile, Reader::kShort, true,
                       {}},
        FailedDumpCase{"RestrictedTextGoneImagesCut", kRestricted, Reader::kGone,
                       Reader::kShort, true, kUnlocks}),
    [](const ::testing::TestParamInfo<FailedDumpCase>& info) { return info.param.name; });

}  // namespace
}  // namespace face
}  // namespace biometrics
}  // namespace android
