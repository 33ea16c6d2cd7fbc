/*
 * Checks the tool's file functions against exact file contents and exact messages. Tests on a
 * fixture run in a temporary directory of their own: they put files there, call the function with
 * stderr captured, since messages go to std::cerr by default, and compare result, output and
 * message. EvalFilesTest takes counts of descriptors and hardware buffers before a test and
 * compares them afterwards; LoadInputsTest and DebugDataFilesTest build on it and must call its
 * SetUp first and its TearDown last. Captures cannot nest, so one must be collected before the
 * next begins.
 */
#include "tools/eval/eval_files.h"

#include <android-base/file.h>
#include <android-base/strings.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <host/descriptors.h>
#include <host/hardware_buffer.h>
#include <host/temp_dir.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pelorin_debug.pb.h"

namespace nimbra {
namespace pelorin {
namespace test {
namespace {

using ::android::base::ReadFileToString;
using ::android::base::WriteStringToFile;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Makes repeatable content without a random source. The step of 31 runs through all 256 byte
// values, and adding i >> 9 shifts the pattern every 512 bytes, so a block read from the wrong
// offset does not look right by chance. With seed 9, byte 0 is 9, byte 1 is 40 and byte 512 is 10.
std::string Bytes(size_t size, uint8_t seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 31 + (i >> 9));
  return bytes;
}

// Reads from offset 0 without moving the descriptor's own position, so a buffer can be read
// repeatedly. A failed or short read gives an empty string, which then differs from the expected
// content and fails the caller's comparison.
std::string ReadThroughFd(int fd, size_t size) {
  std::string bytes(size, '\0');
  if (pread(fd, bytes.data(), size, 0) != static_cast<ssize_t>(size)) return "";
  return bytes;
}

// 41 comma-separated values 1..41.
std::vector<std::string> CalibrationFields() {
  std::vector<std::string> fields;
  for (int i = 1; i <= 41; ++i) fields.push_back(std::to_string(i));
  return fields;
}

// Puts commas between fields only, so an empty last field shows up as a trailing comma and a
// missing one leaves no trace.
std::string JoinFields(const std::vector<std::string>& fields) {
  std::string text;
  for (size_t i = 0; i < fields.size(); ++i) text += (i == 0 ? "" : ",") + fields[i];
  return text;
}

// Checks that every test gives back its hardware buffers and descriptors.
class EvalFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory member is built before SetUp runs, so a descriptor it might hold is already
    // part of this count.
    fds_before_ = host::OpenDescriptorCount();
    live_before_ = host::LiveHardwareBufferCount();
  }
  void TearDown() override {
    // A failure that was armed but never reached would otherwise hit a buffer call of the next
    // test.
    host::ClearHardwareBufferFailures();
    EXPECT_EQ(live_before_, host::LiveHardwareBufferCount());
    EXPECT_EQ(fds_before_, host::OpenDescriptorCount());
  }

  // A failed write marks the test as failed but returns only from this helper; the calling test
  // goes on.
  void Write(const std::string& name, const std::string& content) {
    ASSERT_TRUE(WriteStringToFile(content, dir_.File(name)));
  }

  host::TemporaryDirectory dir_{"eval_files"};
  size_t fds_before_ = 0;
  size_t live_before_ = 0;
};

TEST(EvalFileNames, NamesOfInputAndOutputFiles) {
  struct Case {
    // Kept as int so that the table can hold 6 and -1, which name no file type. The enum's
    // underlying type is fixed to int, so casting them is well defined.
    int type;
    int index;
    int width;
    const char* name;
  };
  // The width is a minimum, not a limit: 12345 at width 4 keeps all five digits, while 7 becomes
  // 0007. Widths 0 and -4 give INVALID even though the type is good.
  const Case cases[] = {
      {kFloodLeft, 12, 4, "0012_flood_left.bin"},
      {kFloodRight, 12, 4, "0012_flood_right.bin"},
      {kDotLeft, 12, 4, "0012_dot_left.bin"},
      {kDotRight, 7, 4, "0007_dot_right.bin"},
      {kCalibration, 0, 4, "0000_calibration.txt"},
      {kExtraParams, 12, 4, "0012_extra_params.yaml"},
      {kFloodLeft, 12345, 4, "12345_flood_left.bin"},
      {kFloodLeft, 3, 1, "3_flood_left.bin"},
      {kDotRight, 7, 0, "INVALID"},
      {kDotRight, 7, -4, "INVALID"},
      {6, 7, 4, "INVALID"},
      {-1, 7, 4, "INVALID"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.name, CreateInputFileName(static_cast<InputFileType>(c.type), c.index, c.width))
        << c.type << " " << c.index << " " << c.width;
  }
  EXPECT_EQ("/in/dir/0012_extra_params.yaml", CreateInputFilePath("/in/dir", kExtraParams, 12));
  EXPECT_EQ("debug_data_0007.proto", CreateDebugDataFileName(7, false));
  EXPECT_EQ("debug_data_9999.textproto", CreateDebugDataFileName(9999, true));
}

TEST(EvalFileNames, ImageSetFieldLeavesTheStreamAsItWas) {
  std::ostringstream out;
  WriteImageSetField(5, 4, &out);
  // The width applies to one field only, so 7 prints unpadded. The later field of width 3 shows
  // the fill character: a leftover '0' would give 001 instead of two blanks and a 1.
  out << ": " << 7 << "|";
  out.width(3);
  out << 1;
  EXPECT_EQ("0005: 7|  1", out.str());
}

TEST_F(EvalFilesTest, ImageFilesOfEverySize) {
  struct Case {
    size_t file_size;
    bool ok;
  };
  // The boundary is at 307200 bytes: 307199 fails, and 307201 succeeds with the last byte left
  // out.
  const Case cases[] = {{0, false}, {kImageSizeBytes - 1, false}, {kImageSizeBytes, true},
                        {kImageSizeBytes + 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file_size);
    const std::string content = Bytes(c.file_size, 9);
    const std::string path = dir_.File("image.bin");
    Write("image.bin", content);
    std::vector<uint8_t> out;
    ::testing::internal::CaptureStderr();
    const bool ok = LoadBinaryFile(path, kImageSizeBytes, &out);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(c.ok, ok);
    // The vector has the full size even after a short read, so its size says nothing about
    // success; callers must go by the return value.
    ASSERT_EQ(kImageSizeBytes, out.size());
    if (c.ok) {
      EXPECT_EQ("", err);
      EXPECT_EQ(content.substr(0, kImageSizeBytes), std::string(out.begin(), out.end()));
    } else {
      EXPECT_EQ("Failed to read from: " + path + " read characters: " + std::to_string(c.file_size) +
                    "\n",
                err);
    }
  }

  std::vector<uint8_t> out;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(LoadBinaryFile(dir_.File("missing.bin"), kImageSizeBytes, &out));
  EXPECT_EQ("Failed to open: " + dir_.File("missing.bin") + "\n",
            ::testing::internal::GetCapturedStderr());
}

TEST_F(EvalFilesTest, CalibrationValuesBasesAndLimits) {
  struct Case {
    const char* field;
    bool ok;
    int32_t value;
  };
  // Hexadecimal values are numbers, not bit patterns: 0x80000000 is 2147483648, one above
  // INT32_MAX, and is refused instead of wrapping to INT32_MIN. A sign is accepted on decimal
  // values only, and blanks may surround a value but not split it.
  const Case cases[] = {
      {"0x1F", true, 31},
      {"0X1f", true, 31},
      {" 12 ", true, 12},
      {"\t-7\r\n", true, -7},
      {"+7", true, 7},
      {"2147483647", true, INT32_MAX},
      {"-2147483648", true, INT32_MIN},
      {"0x7FFFFFFF", true, INT32_MAX},
      {"0x80000000", false, 0},
      {"0xFFFFFFFF", false, 0},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"99999999999999999999", false, 0},
      {"0x10000000000000000", false, 0},
      {"", false, 0},
      {"   ", false, 0},
      {"12abc", false, 0},
      {"1 2", false, 0},
      {"0x", false, 0},
      {"0xG", false, 0},
      {"-0x5", false, 0},
      {"0x-5", false, 0},
      {"1.5", false, 0},
      {"- 3", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("field '") + c.field + "'");
    // The field under test goes in the middle; the others are ordinary values.
    std::vector<std::string> fields = CalibrationFields();
    // Index 20 has 20 fields on either side. Checking values 0 and 40 as well shows that the odd
    // field neither shifted its neighbours nor ended the parse early.
    fields[20] = c.field;
    Write("calibration.txt", JoinFields(fields));
    SOSCalibration sos = {};
    ::testing::internal::CaptureStderr();
    const bool ok = ParseCalibrationFile(dir_.File("calibration.txt"), &sos);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(c.ok, ok);
    if (c.ok) {
      EXPECT_EQ("", err);
      EXPECT_EQ(c.value, sos.values[20]);
      EXPECT_EQ(1, sos.values[0]);
      EXPECT_EQ(41, sos.values[40]);
    } else {
      // The message shows the field without its surrounding blanks, so the field of three blanks
      // and the empty field print the same text.
      EXPECT_EQ("Failed to parse value: " + ::android::base::Trim(c.field) + "\n", err);
    }
  }
}

TEST_F(EvalFilesTest, CalibrationFieldCounts) {
  struct Case {
    const char* name;
    std::string content;
    bool ok;
    const char* err;
  };
  std::vector<std::string> forty = CalibrationFields();
  forty.pop_back();
  // Fields 42 and 43 are no numbers, so success shows that nothing past the 41st is parsed.
  std::vector<std::string> trailing = CalibrationFields();
  trailing.push_back("not a number");
  trailing.push_back("");
  // The count is checked before any value. Bytes(300, 1) has a single comma, at index 117, so it
  // makes two unreadable fields, yet the message is about the count. With 40 values and a comma
  // the count is met by an empty 41st field, so that value is what fails.
  const Case cases[] = {
      {"41 values", JoinFields(CalibrationFields()), true, ""},
      {"41 values and a line end", JoinFields(CalibrationFields()) + "\n", true, ""},
      {"trailing fields ignored", JoinFields(trailing), true, ""},
      {"trailing comma", JoinFields(CalibrationFields()) + ",", true, ""},
      {"40 values", JoinFields(forty), false, "Calibration file did not have enough elements!\n"},
      {"40 values and a comma", JoinFields(forty) + ",", false, "Failed to parse value: \n"},
      {"empty file", "", false, "Calibration file did not have enough elements!\n"},
      {"binary", Bytes(300, 1), false, "Calibration file did not have enough elements!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write("calibration.txt", c.content);
    SOSCalibration sos = {};
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(c.ok, ParseCalibrationFile(dir_.File("calibration.txt"), &sos));
    EXPECT_EQ(c.err, ::testing::internal::GetCapturedStderr());
    if (c.ok) {
      for (int i = 0; i < 41; ++i) EXPECT_EQ(i + 1, sos.values[i]);
    }
  }

  // A value that hides a NUL byte does not fill its field.
  std::string with_nul = JoinFields(CalibrationFields());
  // The match begins at the comma before the 3, so adding 2 lands just behind the digit and the
  // field becomes a 3 followed by a NUL. A parser that stopped at the NUL would take it for a
  // plain 3.
  with_nul.insert(with_nul.find(",3,") + 2, 1, '\0');
  Write("calibration.txt", with_nul);
  SOSCalibration sos = {};
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(ParseCalibrationFile(dir_.File("calibration.txt"), &sos));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), StartsWith("Failed to parse value: "));
}

TEST_F(EvalFilesTest, UnreadableCalibrationFailsSilently) {
  Write("real.txt", JoinFields(CalibrationFields()));
  // The link leads to a well-formed calibration, so the failure comes from the path being a link
  // and not from the content.
  ASSERT_EQ(0, symlink(dir_.File("real.txt").c_str(), dir_.File("link.txt").c_str()));
  for (const std::string& path : {dir_.File("missing.txt"), dir_.File("link.txt")}) {
    SOSCalibration sos = {};
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(ParseCalibrationFile(path, &sos)) << path;
    EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
  }
}

TEST_F(EvalFilesTest, ExtraParameters) {
  struct Case {
    const char* name;
    std::string content;
    bool ok;
    bool enroll;
    std::string err;  // "<path>" stands for the file's path
  };
  // Only the value 1 selects enrollment here; true and 0 both load as authentication. A line
  // splits at the last colon that has text after it: use_for_enrollment:1: gives the value 1:,
  // which is not 1, and a:use_for_enrollment: 1 gives an unknown key. The first line with the
  // known key wins. Lines lacking a colon, a key or a value are skipped without a message, but a
  // file with no known key fails.
  const Case cases[] = {
      {"enrollment, any case", "Use_For_Enrollment: 1", true, true, ""},
      {"authentication", "use_for_enrollment: true", true, false, ""},
      {"zero", "use_for_enrollment:0\n", true, false, ""},
      {"blanks and line ends", "  use_for_enrollment \t:  1  \r\n", true, true, ""},
      {"first of two", "use_for_enrollment: 0\nuse_for_enrollment: 1\n", true, false, ""},
      {"value with a colon", "use_for_enrollment:1:", true, false, ""},
      {"unknown key only", "mode: fast", false, false,
       "Unknown extra parameter 'mode' in file: <path>\n"
       "Failed to parse extra parameter file: <path>\n"},
      {"unknown then known", "# settings\nmode: fast\n\nuse_for_enrollment: 1\n", true, true,
       "Unknown extra parameter 'mode' in file: <path>\n"},
      {"key ends at the last colon", "a:use_for_enrollment: 1", false, false,
       "Unknown extra parameter 'a:use_for_enrollment' in file: <path>\n"
       "Failed to parse extra parameter file: <path>\n"},
      {"empty file", "", false, false, "Failed to parse extra parameter file: <path>\n"},
      {"no key or no value", ":1\nuse_for_enrollment:\n:\n", false, false,
       "Failed to parse extra parameter file: <path>\n"},
      {"colon across a line end", "use_for_enrollment\n: 1", false, false,
       "Failed to parse extra parameter file: <path>\n"},
  };
  const std::string path = dir_.File("0001_extra_params.yaml");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write("0001_extra_params.yaml", c.content);
    // Starts as the opposite of the expected value, so a parser that reports success without
    // setting it is caught.
    bool enroll = !c.enroll;
    ::testing::internal::CaptureStderr();
    const bool ok = ParseExtraParamsFile(path, &enroll);
    std::string expected_err = c.err;
    // Replaces every placeholder, as some cases expect two messages with the path; 6 is the
    // placeholder's length.
    for (size_t at; (at = expected_err.find("<path>")) != std::string::npos;) {
      expected_err.replace(at, 6, path);
    }
    EXPECT_EQ(expected_err, ::testing::internal::GetCapturedStderr());
    ASSERT_EQ(c.ok, ok);
    if (c.ok) {
      EXPECT_EQ(c.enroll, enroll);
    }
  }

  bool enroll = false;
  ::testing::internal::CaptureStderr();
  // A missing file still prints a message although the call succeeds. The flag was false before,
  // so true must have come from the parser.
  EXPECT_TRUE(ParseExtraParamsFile(dir_.File("missing.yaml"), &enroll));
  EXPECT_EQ("File not found: " + dir_.File("missing.yaml") + "\n",
            ::testing::internal::GetCapturedStderr());
  EXPECT_TRUE(enroll);
}

TEST_F(EvalFilesTest, ExtraParametersWithHugeOrManyLines) {
  const std::string path = dir_.File("0001_extra_params.yaml");
  bool enroll = false;
  // The unknown key is 2097152 characters long. It must be reported whole-heartedly like a short
  // one, and the line after it must still be read.
  Write("0001_extra_params.yaml", std::string(2 << 20, 'k') + ":v\nuse_for_enrollment:1\n");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(ParseExtraParamsFile(path, &enroll));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), StartsWith("Unknown extra parameter 'kkk"));
  EXPECT_TRUE(enroll);

  std::string many;
  for (int i = 0; i < 200000; ++i) many += "x\n";
  // After 200000 lines without a colon come 4096 patterned bytes, which do contain colons and can
  // form unknown keys. The check therefore looks for the final message anywhere in the output
  // instead of comparing all of it.
  Write("0001_extra_params.yaml", many + Bytes(4096, 3));
  ::testing::internal::CaptureStderr();
  ParseExtraParamsFile(path, &enroll);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("Failed to parse extra parameter file: " + path + "\n"));
}

class LoadInputsTest : public EvalFilesTest {
 protected:
  void SetUp() override {
    EvalFilesTest::SetUp();
    for (int i = 0; i < 4; ++i) {
      // The seeds are 1, 41, 81 and 121, so an image loaded into the wrong buffer does not match.
      images_[i] = Bytes(kImageSizeBytes, static_cast<uint8_t>(40 * i + 1));
      Write(kNames[i], images_[i]);
    }
    std::vector<std::string> fields = CalibrationFields();
    // The first and last values are a negative number and a hexadecimal maximum, so both ends of
    // the stored structure are told apart from the plain 1 to 41.
    fields[0] = "-5";
    fields[40] = "0x7fffffff";
    Write(kNames[4], JoinFields(fields));
  }

  void TearDown() override {
    // The buffers are members and would outlive TearDown; unless they are released here, the base
    // class would count them, and their descriptors, as leaked.
    for (SimpleHardwareBuffer& buffer : buffers_) buffer = SimpleHardwareBuffer();
    EvalFilesTest::TearDown();
  }

  std::string Path(int i) const { return dir_.File(kNames[i]); }

  // Uses the same five buffers on every call, so a second Load in one test meets the buffers left
  // by the first. A test that needs empty ones must reset them itself.
  bool Load() {
    return LoadInputsFromFileSystem(Path(0), Path(1), Path(2), Path(3), Path(4), &buffers_[0],
                                    &buffers_[1], &buffers_[2], &buffers_[3], &buffers_[4]);
  }

  // In the order of the loader's arguments.
  static constexpr const char* kNames[5] = {"0003_flood_left.bin", "0003_flood_right.bin",
                                            "0003_dot_right.bin", "0003_dot_left.bin",
                                            "0003_calibration.txt"};
  std::string images_[4];
  SimpleHardwareBuffer buffers_[5];
};

TEST_F(LoadInputsTest, BuffersHoldTheImagesAndTheCalibration) {
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(Load());
  EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(buffers_[i].valid()) << kNames[i];
    EXPECT_EQ(images_[i], ReadThroughFd(buffers_[i].GetIonFd(), kImageSizeBytes)) << kNames[i];
  }
  ASSERT_TRUE(buffers_[4].valid());
  SOSCalibration expected = {};
  for (int i = 0; i < 41; ++i) expected.values[i] = i + 1;
  expected.values[0] = -5;
  expected.values[40] = INT32_MAX;
  // The calibration buffer holds the structure's raw bytes, so it is compared as bytes, not value
  // by value.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&expected), sizeof(expected)),
            ReadThroughFd(buffers_[4].GetIonFd(), sizeof(SOSCalibration)));
  EXPECT_EQ(live_before_ + 5, host::LiveHardwareBufferCount());
}

TEST_F(LoadInputsTest, MissingFileStopsBeforeAnyBufferIsMade) {
  for (int missing = 0; missing < 5; ++missing) {
    SCOPED_TRACE(kNames[missing]);
    // The file is moved aside and moved back at the end of the round, so exactly one input is
    // missing each time.
    ASSERT_EQ(0, rename(Path(missing).c_str(), dir_.File("aside").c_str()));
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(Load());
    const std::string err = ::testing::internal::GetCapturedStderr();
    // An unreadable calibration has no message of its own.
    EXPECT_EQ(missing < 4 ? "Failed to open: " + Path(missing) + "\n" : "", err);
    // This holds for the calibration too, the last input, so all five files are read before the
    // first buffer is allocated.
    EXPECT_EQ(live_before_, host::LiveHardwareBufferCount());
    for (const SimpleHardwareBuffer& buffer : buffers_) EXPECT_FALSE(buffer.valid());
    ASSERT_EQ(0, rename(dir_.File("aside").c_str(), Path(missing).c_str()));
  }
}

TEST_F(LoadInputsTest, BufferFailuresNameTheInput) {
  const char* kinds[5] = {"flood_left", "flood_right", "dot_right", "dot_left", "calibration"};
  for (int failing = 0; failing < 5; ++failing) {
    for (host::HardwareBufferCall call :
         {host::HardwareBufferCall::kAllocate, host::HardwareBufferCall::kLock}) {
      SCOPED_TRACE(std::string(kinds[failing]) +
                   (call == host::HardwareBufferCall::kLock ? " lock" : " allocate"));
      // Kept buffers would be refilled without an allocation, and the count of skipped calls would
      // no longer point at the intended input.
      for (SimpleHardwareBuffer& buffer : buffers_) buffer = SimpleHardwareBuffer();
      // The last argument is the number of calls to let through. Starting from empty buffers, each
      // input takes one allocation and one lock in argument order, so a value of 2 lets both flood
      // images pass and fails dot_right.
      host::FailHardwareBufferCall(call, -ENOMEM, failing);
      ::testing::internal::CaptureStderr();
      EXPECT_FALSE(Load());
      EXPECT_EQ(std::string("Failed to populate ") + kinds[failing] + " hardware buffer.\n",
                ::testing::internal::GetCapturedStderr());
      // The loader stops at the first failure, so the failing buffer and the ones after it must be
      // empty. Nothing is asserted about the earlier ones.
      EXPECT_FALSE(buffers_[failing].valid());
      for (int later = failing + 1; later < 5; ++later) EXPECT_FALSE(buffers_[later].valid());
    }
  }
}

// Buffers kept from an earlier set take the next set's images in place; a buffer that cannot be
// locked or unlocked then is made anew, and a short image still fails the set.
TEST_F(LoadInputsTest, KeptBuffersTakeTheNextSet) {
  ASSERT_TRUE(Load());
  const int first_fd = buffers_[1].GetIonFd();
  struct Case {
    const char* name;
    std::optional<host::HardwareBufferCall> failing;
    bool remade;  // buffer 1 is a new one afterwards
  };
  // A lock or unlock failure on a kept buffer is not fatal, unlike a lock failure on a new one:
  // the loader falls back to a new buffer and the set still loads.
  const Case cases[] = {
      {"in place", std::nullopt, false},
      {"lock fails", host::HardwareBufferCall::kLock, true},
      {"unlock fails", host::HardwareBufferCall::kUnlock, true},
  };
  uint8_t fill = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 4; ++i) {
      // Each image gets a fresh seed, 100 to 111 over the three cases, so content left from an
      // earlier round cannot pass for the new one.
      images_[i] = Bytes(kImageSizeBytes, fill++);
      Write(kNames[i], images_[i]);
    }
    const int before = buffers_[1].GetIonFd();
    // One call is let through for buffer 0, so the failure falls on buffer 1.
    if (c.failing.has_value()) host::FailHardwareBufferCall(*c.failing, -EIO, /*skip=*/1);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(Load());
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The fallback may print something, so the check rules out only a reported failure and not all
    // output.
    EXPECT_THAT(err, Not(HasSubstr("Failed")));
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(buffers_[i].valid()) << kNames[i];
      EXPECT_EQ(images_[i], ReadThroughFd(buffers_[i].GetIonFd(), kImageSizeBytes)) << kNames[i];
    }
    // Still five after a buffer was remade, so the replaced one was released.
    EXPECT_EQ(live_before_ + 5, host::LiveHardwareBufferCount());
    if (c.remade) {
      EXPECT_NE(before, buffers_[1].GetIonFd());
    } else {
      EXPECT_EQ(first_fd, buffers_[1].GetIonFd());
    }
  }

  // Buffer 2 still holds a complete image from the round before; the set must fail all the same,
  // or old data would pass as new.
  Write(kNames[2], Bytes(kImageSizeBytes - 1, 9));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(Load());
  EXPECT_EQ("Failed to read from: " + Path(2) +
                " read characters: " + std::to_string(kImageSizeBytes - 1) + "\n",
            ::testing::internal::GetCapturedStderr());
}

class DebugDataFilesTest : public EvalFilesTest {
 protected:
  void SetUp() override {
    EvalFilesTest::SetUp();
    auto* data = entry_.mutable_debug_data();
    data->set_command("AUTHENTICATE");
    data->set_session_number(4);
    data->set_attempt_number(2);
    data->set_npl_result(5);
    data->set_error_code(-3);
    data->set_calibration(Bytes(164, 77));
    auto* stage = data->add_workload_stages();
    stage->set_workload_state(3);
    stage->set_duration_nanos(123456789);
    auto* images = entry_.mutable_privacy_sensitive_data();
    // Here dot left comes before dot right, the reverse of the loader's order. The seeds run from
    // 10 to 13 in this order, so flood left has seed 10.
    android::biometrics::face::InputImage* inputs[4] = {
        images->mutable_flood_left(), images->mutable_flood_right(), images->mutable_dot_left(),
        images->mutable_dot_right()};
    for (int i = 0; i < 4; ++i) {
      inputs[i]->set_encoding(android::biometrics::face::InputImage::RAW);
      inputs[i]->set_buffer(Bytes(kImageSizeBytes, static_cast<uint8_t>(i + 10)));
    }
    auto* output = images->add_output_buffers();
    output->set_buffer_type(android::biometrics::face::NimbraInternalBuffer::OUTPUT_FACENET_EMBEDDING);
    output->set_buffer_tag("facenet");
    output->set_buffer(Bytes(512, 5));
  }

  bool SameAsEntry(const PelorinDebugEntry& parsed) {
    // Compares field by field, so the result does not depend on how either message was encoded.
    return google::protobuf::util::MessageDifferencer::Equals(entry_, parsed);
  }

  PelorinDebugEntry entry_;
};

TEST_F(DebugDataFilesTest, BothFormatsParseBackWithTheInputImages) {
  const std::string binary_path = dir_.File(CreateDebugDataFileName(3, false));
  const std::string text_path = dir_.File(CreateDebugDataFileName(3, true));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(WriteDebugDataBinaryProtoFile(binary_path, entry_));
  ASSERT_TRUE(WriteDebugDataTextProtoFile(text_path, entry_));
  EXPECT_EQ("", ::testing::internal::GetCapturedStderr());

  std::string binary;
  ASSERT_TRUE(ReadFileToString(binary_path, &binary));
  PelorinDebugEntry from_binary;
  ASSERT_TRUE(from_binary.ParseFromString(binary));
  EXPECT_TRUE(SameAsEntry(from_binary));
  // Checks one image against its source pattern directly, without going through entry_.
  EXPECT_EQ(Bytes(kImageSizeBytes, 10), from_binary.privacy_sensitive_data().flood_left().buffer());

  std::string text;
  ASSERT_TRUE(ReadFileToString(text_path, &text));
  EXPECT_THAT(text, HasSubstr("command: \"AUTHENTICATE\""));
  PelorinDebugEntry from_text;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &from_text));
  EXPECT_TRUE(SameAsEntry(from_text));
}

// The files hold exactly what the library prints and serializes: every byte value in bytes and
// string fields, nested and repeated messages, and a smaller entry after a larger one (the
// writers reuse their storage from one set to the next).
TEST_F(DebugDataFilesTest, FilesAreByteForByteTheLibrarysOutput) {
  std::string every_byte;
  for (int repeat = 0; repeat < 3; ++repeat) {
    for (int c = 0; c < 256; ++c) every_byte += static_cast<char>(c);
  }
  PelorinDebugEntry all_bytes = entry_;
  all_bytes.mutable_debug_data()->set_calibration(every_byte);
  all_bytes.mutable_debug_data()->set_command("q\"u'o\\te\n\r\t\x7f\xc3\xa9\x01" + every_byte);
  all_bytes.mutable_privacy_sensitive_data()->add_output_buffers()->set_buffer_tag(every_byte);
  PelorinDebugEntry small;
  small.mutable_debug_data()->set_command("ENROLL");
  // The explicit length keeps the leading NUL, which would otherwise end the literal and leave an
  // empty string.
  small.mutable_debug_data()->set_calibration(std::string("\0\"", 2));

  const std::string binary_path = dir_.File(CreateDebugDataFileName(1, false));
  const std::string text_path = dir_.File(CreateDebugDataFileName(1, true));
  PelorinDebugEntry empty;
  // Each entry by the two writers one after the other, then by the writer of both files.
  DebugDataWriter writer;
  for (bool both : {false, true}) {
    // The order shrinks from the largest entry to the small one, grows again and ends with an
    // entry that has no field set. Bytes left over from a larger entry would show up in the files
    // of a smaller one.
    for (const PelorinDebugEntry* entry : {&all_bytes, &entry_, &small, &all_bytes, &empty}) {
      SCOPED_TRACE(both);
      if (both) {
        ASSERT_TRUE(writer.Write(binary_path, text_path, *entry));
      } else {
        ASSERT_TRUE(WriteDebugDataBinaryProtoFile(binary_path, *entry));
        ASSERT_TRUE(WriteDebugDataTextProtoFile(text_path, *entry));
      }
      std::string expected_text;
      ASSERT_TRUE(google::protobuf::TextFormat::PrintToString(*entry, &expected_text));
      std::string binary;
      std::string text;
      ASSERT_TRUE(ReadFileToString(binary_path, &binary));
      ASSERT_TRUE(ReadFileToString(text_path, &text));
      // Compared inside EXPECT_TRUE because EXPECT_EQ would print both values on a mismatch, and
      // an entry with four images is over a megabyte.
      EXPECT_TRUE(binary == entry->SerializeAsString());
      EXPECT_TRUE(text == expected_text) << "sizes " << text.size() << " " << expected_text.size();
    }
  }
}

// A write that fails half-way (here the file size limit, as a full disk would) leaves neither
// the final file nor the temporary one.
TEST_F(DebugDataFilesTest, FailedWriteLeavesNoPartialFile) {
  struct rlimit saved;
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
  // Crossing the size limit raises SIGXFSZ, which ends the process by default. It must be ignored
  // before the limit is lowered, so that the write returns an error instead.
  void (*saved_handler)(int) = signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = saved;
  // The four images alone take 1228800 bytes, so both files cross the limit of 100000 part-way.
  limited.rlim_cur = 100000;
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limited));
  const std::string binary_path = dir_.File(CreateDebugDataFileName(2, false));
  const std::string text_path = dir_.File(CreateDebugDataFileName(2, true));
  ::testing::internal::CaptureStderr();
  const bool binary_written = WriteDebugDataBinaryProtoFile(binary_path, entry_);
  const bool text_written = WriteDebugDataTextProtoFile(text_path, entry_);
  const std::string messages = ::testing::internal::GetCapturedStderr();
  // The limit and the handler belong to the whole process, so they are put back before the checks
  // and before any later test writes a file.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, saved_handler);

  EXPECT_FALSE(binary_written);
  EXPECT_FALSE(text_written);
  EXPECT_EQ("Failed to write data to file: " + binary_path + "\n" +
                "Failed to write data to file: " + text_path + "\n",
            messages);
  for (const std::string& name : {binary_path, text_path}) {
    struct stat st;
    EXPECT_NE(0, lstat(name.c_str(), &st)) << name;
  }
  // Looking at the whole directory also catches a temporary file, whose name the test does not
  // know.
  EXPECT_EQ(0u, host::DirectoryEntries(dir_.path()).size());
}

TEST_F(DebugDataFilesTest, EarlierFilesAreReplacedAndLinksNotFollowed) {
  const std::string binary_path = dir_.File("debug_data_0003.proto");
  const std::string text_path = dir_.File("debug_data_0003.textproto");
  // A longer earlier file leaves no tail behind.
  Write("debug_data_0003.proto", Bytes(2 * kImageSizeBytes * 4, 1));
  // The file replaced above has 2457600 bytes, twice the size of the four images, so overwriting
  // it without shortening it would leave old bytes at the end.
  Write("elsewhere", "keep");
  ASSERT_EQ(0, symlink(dir_.File("elsewhere").c_str(), text_path.c_str()));

  ASSERT_TRUE(WriteDebugDataBinaryProtoFile(binary_path, entry_));
  ASSERT_TRUE(WriteDebugDataTextProtoFile(text_path, entry_));

  std::string binary;
  ASSERT_TRUE(ReadFileToString(binary_path, &binary));
  PelorinDebugEntry parsed;
  ASSERT_TRUE(parsed.ParseFromString(binary));
  EXPECT_TRUE(SameAsEntry(parsed));
  struct stat st;
  // lstat looks at the path itself, so a regular file here means the link was replaced. Writing
  // through the link would have changed the content of its target, which is checked next.
  ASSERT_EQ(0, lstat(text_path.c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  std::string kept;
  ASSERT_TRUE(ReadFileToString(dir_.File("elsewhere"), &kept));
  EXPECT_EQ("keep", kept);
}

TEST_F(DebugDataFilesTest, WriteFailuresAreReported) {
  const std::string no_dir = dir_.File("missing/debug_data_0003.proto");
  ::testing::internal::CaptureStderr();
  // With the directory missing, the binary writer reports that it cannot open the file, while the
  // text writer reports a failed write. The two messages differ and each is fixed by this test.
  EXPECT_FALSE(WriteDebugDataBinaryProtoFile(no_dir, entry_));
  EXPECT_EQ("Unable to open file for write: " + no_dir + "\n",
            ::testing::internal::GetCapturedStderr());
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(WriteDebugDataTextProtoFile(no_dir, entry_));
  EXPECT_EQ("Failed to write data to file: " + no_dir + "\n",
            ::testing::internal::GetCapturedStderr());

  // An earlier output that cannot be removed is reported, and nothing is written.
  const std::string a_dir = dir_.File("debug_data_0004.proto");
  // A directory stands where the output should go; unlike an earlier file or link, it is not
  // removed to make room.
  ASSERT_EQ(0, mkdir(a_dir.c_str(), 0755));
  for (bool text : {false, true}) {
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(text ? WriteDebugDataTextProtoFile(a_dir, entry_)
                      : WriteDebugDataBinaryProtoFile(a_dir, entry_));
    EXPECT_EQ("Unable to remove file: " + a_dir +
                  ". Error: is not a regular file or symbolic link\n",
              ::testing::internal::GetCapturedStderr());
  }

  // Writing both files: a binary file that fails leaves the earlier text file as it was, and a
  // text file that fails is reported after a binary file that was written.
  Write("debug_data_0004.textproto", "earlier");
  const std::string text_path = dir_.File("debug_data_0004.textproto");
  DebugDataWriter writer;
  ::testing::internal::CaptureStderr();
  // The binary file comes first and its failure ends the write, so only one message appears and
  // the text file is not touched.
  EXPECT_FALSE(writer.Write(a_dir, text_path, entry_));
  EXPECT_EQ("Unable to remove file: " + a_dir +
                ". Error: is not a regular file or symbolic link\n",
            ::testing::internal::GetCapturedStderr());
  std::string kept;
  ASSERT_TRUE(ReadFileToString(text_path, &kept));
  EXPECT_EQ("earlier", kept);
  const std::string binary_path = dir_.File("debug_data_0005.proto");
  const std::string missing_text = dir_.File("missing/debug_data_0005.textproto");
  ::testing::internal::CaptureStderr();
  // The same writer is used again after a failed write, so a failure must not carry its outcome or
  // message into the next set.
  EXPECT_FALSE(writer.Write(binary_path, missing_text, entry_));
  EXPECT_EQ("Failed to write data to file: " + missing_text + "\n",
            ::testing::internal::GetCapturedStderr());
  std::string binary;
  ASSERT_TRUE(ReadFileToString(binary_path, &binary));
  // A false result does not mean that nothing was written: the binary file stays, complete, when
  // only the text file fails.
  EXPECT_TRUE(binary == entry_.SerializeAsString());
}

}  // namespace
}  // namespace test
}  // namespace pelorin
}  // namespace nimbra
