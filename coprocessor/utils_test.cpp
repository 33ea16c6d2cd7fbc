/*
 * Tests the file helpers on real files in a temporary directory and the UTF-8 helper on a table of
 * byte strings. The file tests look at the descriptor through fcntl as well as through unique_fd,
 * so they see what the kernel holds, and they compare the log text that the helpers write.
 */
#include "coprocessor/utils.h"

#include <android-base/file.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <host/log_capture.h>
#include <host/temp_dir.h>

namespace nimbra {
namespace utils {
namespace {

using android::base::unique_fd;

TEST(UtilsTest, OpenFileOpensWithTheGivenFlagsAndKeepsAnOpenTarget) {
  host::TemporaryDirectory dir("utils");
  const std::string path = dir.File("node");
  ASSERT_TRUE(android::base::WriteStringToFile("", path));

  unique_fd fd;
  ASSERT_TRUE(OpenFile(path, O_RDWR, &fd));
  ASSERT_TRUE(fd.ok());
  // F_GETFL returns other status flags too, so the mask picks out the access mode.
  EXPECT_EQ(fcntl(fd.get(), F_GETFL) & O_ACCMODE, O_RDWR);

  // A second open leaves the first descriptor in place instead of leaking it.
  const int first = fd.get();
  host::ScopedLogCapture log;
  // The flags of this second call have no effect: the target keeps its read-write descriptor
  // although read-only was asked for.
  EXPECT_TRUE(OpenFile(path, O_RDONLY, &fd));
  EXPECT_EQ(fd.get(), first);
  host::LogRecord record;
  ASSERT_TRUE(log.Find("is already open", &record));
  EXPECT_EQ(record.text, path + " is already open");
  EXPECT_EQ(record.severity, android::base::WARNING);
  EXPECT_EQ(record.tag, "npl");
}

TEST(UtilsTest, FailuresAreLoggedWithTheSystemErrorAndLeaveNoDescriptor) {
  host::TemporaryDirectory dir("utils");
  const std::string missing = dir.File("missing");
  host::ScopedLogCapture log;

  unique_fd fd;
  EXPECT_FALSE(OpenFile(missing, O_RDWR, &fd));
  EXPECT_EQ(fd.get(), -1);
  host::LogRecord record;
  ASSERT_TRUE(log.Find("failed to open", &record));
  // PLOG appends a colon and the system's text for errno to the message.
  EXPECT_EQ(record.text, "failed to open " + missing + ": No such file or directory");
  EXPECT_EQ(record.severity, android::base::ERROR);

  // The failed open left -1 in fd, so there is nothing to close and CloseFile reports that.
  EXPECT_FALSE(CloseFile(&fd));
  EXPECT_TRUE(log.Contains("the file descriptor is not open"));
}

TEST(UtilsTest, CloseFileClosesAndResets) {
  host::TemporaryDirectory dir("utils");
  const std::string path = dir.File("node");
  ASSERT_TRUE(android::base::WriteStringToFile("", path));
  unique_fd fd;
  ASSERT_TRUE(OpenFile(path, O_RDONLY, &fd));
  // Saved because CloseFile leaves -1 in fd, and the old number is needed to ask the kernel about
  // it.
  const int raw = fd.get();

  EXPECT_TRUE(CloseFile(&fd));
  EXPECT_EQ(fd.get(), -1);
  // Fails only if the kernel descriptor itself is closed. Nothing may open a file in between,
  // since the lowest free number is handed out again.
  EXPECT_EQ(fcntl(raw, F_GETFD), -1);
}

TEST(UtilsTest, ValidUtf8KeepsWellFormedTextAndReplacesEveryOtherByte) {
  const std::string kBad = "\xEF\xBF\xBD";
  // A rejected sequence costs one byte at a time, so each bad byte gives one replacement. In E2 82
  // 'x' the lead fails because 'x' is no continuation byte, 82 then stands alone and fails too,
  // and 'x' is kept: two replacements and an 'x'.
  const struct {
    std::string bytes, text;
  } cases[] = {
      {"", ""},
      {"facenet_emb", "facenet_emb"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},    // NUL is a character
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},                  // U+FFFD itself
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},        // U+10FFFF, the last one
      {"tag\x80", "tag" + kBad},                            // stray continuation byte
      {"\xC3", kBad},                                       // truncated at the end
      {"\xE2\x82x", kBad + kBad + "x"},                    // truncated inside
      {"\xC0\xAF", kBad + kBad},                           // overlong '/'
      {"\xE0\x80\xAF", kBad + kBad + kBad},               // overlong, three bytes
      {"\xF0\x80\x80\xAF", kBad + kBad + kBad + kBad},   // overlong, four bytes
      {"\xED\xA0\x80", kBad + kBad + kBad},               // a surrogate
      {"\xF4\x90\x80\x80", kBad + kBad + kBad + kBad},   // above U+10FFFF
      {"\xF8\x88\x80\x80\x80", std::string() + kBad + kBad + kBad + kBad + kBad},
      {"\xFF\xFEok", kBad + kBad + "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidUtf8(c.bytes), c.text) << c.bytes;
  }
}

}  // namespace
}  // namespace utils
}  // namespace nimbra
