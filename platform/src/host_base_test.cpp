// Tests the Android base services as the host library provides them: logging, properties, file and
// string helpers, tracing and RefBase. Each test drives the ordinary Android calls, then reads the
// result back through those calls or through host hooks such as ScopedLogCapture, ClearProperties
// and trace::Events. Properties and trace state are shared across the process, so the two fixtures
// reset them before and after each of their tests. Log captures work by scope instead and see the
// lines written while they are alive. Where a test needs a second thread, it joins it or waits on
// its future before it checks the results.
#define LOG_TAG "HostBaseTest"
// Must come before cutils/trace.h, which picks a default tag when none is defined. The ATRACE
// macros below then trace under the HAL tag, the one HostTrace enables.
#define ATRACE_TAG ATRACE_TAG_HAL

#include <android-base/file.h>
#include <android-base/logging.h>
#include <android-base/parseint.h>
#include <android-base/properties.h>
#include <android-base/stringprintf.h>
#include <android-base/strings.h>
#include <android-base/unique_fd.h>
#include <cutils/trace.h>
#include <host/log_capture.h>
#include <host/properties.h>
#include <host/temp_dir.h>
#include <host/trace.h>
#include <utils/RefBase.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr std::chrono::seconds kStuck(20);  // a wait that reaches this is a hang

// Asks the kernel for the thread id directly, so the value can be compared with the thread_id of a
// log record.
pid_t Tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// ---------------------------------------------------------------------------------------------
// Logging

TEST(HostLogging, RecordsTagSeverityTextAndThread) {
  // Two captures are alive at once. The size check on the outer one further down shows that the
  // inner one does not take lines away from it.
  host::ScopedLogCapture outer;
  host::ScopedLogCapture capture;
  LOG(VERBOSE) << "v";
  LOG(DEBUG) << "d";
  LOG(INFO) << "i " << 42;
  LOG(WARNING) << "w";
  LOG(ERROR) << "e";
  // Written by the worker and read here only after join(), which orders the two accesses, so a
  // plain variable is enough.
  pid_t other_tid = 0;
  std::thread([&other_tid] {
    other_tid = Tid();
    LOG(INFO) << "from another thread";
  }).join();

  std::vector<host::LogRecord> records = capture.Records();
  // An assertion and not an expectation: the loop indexes kExpected by records.size() and
  // records[5] is read later, so another count would run past an array.
  ASSERT_EQ(records.size(), 6u);
  const struct {
    android::base::LogSeverity severity;
    const char* text;
  } kExpected[] = {{android::base::VERBOSE, "v"}, {android::base::DEBUG, "d"},
                   {android::base::INFO, "i 42"}, {android::base::WARNING, "w"},
                   {android::base::ERROR, "e"},   {android::base::INFO, "from another thread"}};
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].tag, "HostBaseTest") << i;
    EXPECT_EQ(records[i].severity, kExpected[i].severity) << i;
    EXPECT_EQ(records[i].text, kExpected[i].text) << i;
  }
  // The worker starts after the five lines above it and is joined before Records(), so its line is
  // at index 5 and the first five belong to this thread.
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(records[i].thread_id, Tid());
  EXPECT_EQ(records[5].thread_id, other_tid);
  EXPECT_NE(other_tid, Tid());
  // Nested captures each see every line; a cleared capture starts again.
  EXPECT_EQ(outer.Records().size(), 6u);
  EXPECT_EQ(capture.Count("i 42", "HostBaseTest"), 1u);
  EXPECT_EQ(capture.Count("i 42", "OtherTag"), 0u);
  capture.Clear();
  EXPECT_THAT(capture.Records(), IsEmpty());
}

TEST(HostLogging, LinesWithoutATagUseTheDefaultTag) {
  host::ScopedLogCapture capture;
  android::base::SetDefaultTag("host_default_tag");
  // Built by hand because LOG() would pass LOG_TAG. The null tag selects the default tag and -1
  // means no errno text. The temporary dies at the end of the statement, and that is when the line
  // is emitted.
  android::base::LogMessage(__FILE__, __LINE__, android::base::DEFAULT, android::base::INFO,
                            nullptr, -1)
          .stream()
      << "untagged";
  // The default tag is shared by the whole process, so it is set to the program name before the
  // ASSERT below, which could leave the test early.
  android::base::SetDefaultTag(program_invocation_short_name);
  host::LogRecord record;
  ASSERT_TRUE(capture.Find("untagged", &record));
  EXPECT_EQ(record.tag, "host_default_tag");
}

// Overwrites errno as a side effect of being streamed, so a test can tell the errno at the start
// of a statement from the one left while its operands run.
int SetErrno(int value) {
  errno = value;
  return value;
}

TEST(HostLogging, PlogAppendsTheTextOfTheErrnoAtTheStatement) {
  host::ScopedLogCapture capture;
  errno = ENOENT;
  PLOG(ERROR) << "open " << "/nowhere";
  // errno is taken before the streamed expressions run, so they cannot change the reason.
  errno = EACCES;
  // errno is EACCES when the statement starts. SetErrno then makes it EINTR and streams 4, so the
  // text is "code 4", yet the reason must still be "Permission denied".
  PLOG(WARNING) << "code " << SetErrno(EINTR);
  std::vector<host::LogRecord> records = capture.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].text, "open /nowhere: No such file or directory");
  EXPECT_EQ(records[0].severity, android::base::ERROR);
  EXPECT_EQ(records[1].text, "code 4: Permission denied");
  EXPECT_EQ(records[1].severity, android::base::WARNING);
}

TEST(HostLogging, PassingCheckLogsNothing) {
  host::ScopedLogCapture capture;
  int calls = 0;
  // The condition has a side effect on purpose: calls ending at 1 shows that CHECK evaluates it
  // exactly once.
  CHECK(++calls == 1) << "not reached";
  EXPECT_EQ(calls, 1);
  EXPECT_THAT(capture.Records(), IsEmpty());
}

TEST(HostLoggingDeathTest, FailedCheckAbortsWithItsMessage) {
  // The threadsafe style runs the test binary anew for each death statement instead of carrying on
  // in a bare fork, which is fragile once a process has started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int one = 1;
  int two = 2;
  // The pattern is searched for in what the dying child writes to stderr. It joins the source text
  // of the condition and the streamed parts, with a space between them.
  EXPECT_DEATH(CHECK(one == two) << "extra " << 7, "Check failed: one == two extra 7");
  EXPECT_DEATH(LOG(FATAL) << "fatal line", "fatal line");
}

// A line nobody takes is not even formatted; a capture takes every line.
TEST(HostLogging, LinesAreFormattedOnlyWhenTaken) {
  int formatted = 0;
  auto count = [&formatted] { return ++formatted; };
  // The zero expected here holds only while nothing takes the line, so the check is skipped when
  // this variable is set.
  if (getenv("FACE_HOST_LOG") == nullptr) {
    LOG(INFO) << count();
    EXPECT_EQ(formatted, 0);
  }
  host::ScopedLogCapture capture;
  // Measuring the difference keeps this half independent of whether the block above ran.
  const int before = formatted;
  LOG(VERBOSE) << "verbose " << count();
  EXPECT_EQ(formatted, before + 1);
  EXPECT_TRUE(capture.Contains("verbose "));
}

TEST(HostLogging, PassingComparisonChecksLogNothingAndEvaluateOperandsOnce) {
  host::ScopedLogCapture capture;
  int calls = 0;
  auto next = [&calls] { return ++calls; };
  // next() yields 1 to 6 in turn and each check is picked to hold for its value: 1 == 1, 2 != 0, 3
  // < 5, 4 <= 5, 5 > 4, 6 >= 6. An operand evaluated twice would push the final count past 6.
  CHECK_EQ(next(), 1);
  CHECK_NE(next(), 0);
  CHECK_LT(next(), 5);
  CHECK_LE(next(), 5);
  CHECK_GT(next(), 4);
  CHECK_GE(next(), 6);
  EXPECT_EQ(calls, 6);
  EXPECT_THAT(capture.Records(), IsEmpty());
}

TEST(HostLoggingDeathTest, FailedComparisonChecksShowBothValues) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int one = 1;
  int two = 2;
  std::string name = "abc";
  EXPECT_DEATH(CHECK_EQ(one, two), "Check failed: one == two \\(one=1, two=2\\)");
  EXPECT_DEATH(CHECK_GT(one, two) << "why", "Check failed: one > two \\(one=1, two=2\\) why");
  // Parentheses are escaped because the expected text is a regular expression. Each operand
  // appears as spelled in the source, followed by its value.
  EXPECT_DEATH(CHECK_EQ(name, std::string("abd")),
               "Check failed: name == std::string\\(\"abd\"\\) \\(name=abc, std::string\\(\"abd\"\\)=abd\\)");
}

// ---------------------------------------------------------------------------------------------
// Properties

class HostProperties : public ::testing::Test {
 protected:
  // Clearing on both sides keeps values set by other tests out of this one, and this one's values
  // out of later tests.
  void SetUp() override { host::ClearProperties(); }
  void TearDown() override { host::ClearProperties(); }
};

TEST_F(HostProperties, BoolPropertiesTakeThePlatformWords) {
  const struct {
    const char* value;
    int expected;  // -1: the default
  } kCases[] = {{"1", 1},     {"y", 1},    {"yes", 1},  {"on", 1},   {"true", 1},
                {"0", 0},     {"n", 0},    {"no", 0},   {"off", 0},  {"false", 0},
                {"TRUE", -1}, {"Yes", -1}, {" 1", -1},  {"2", -1},   {"", -1}};
  for (const auto& c : kCases) {
    host::SetSystemProperty("test.bool", c.value);
    // Reading with both fallbacks tells an unrecognised word from a real false: "0" gives false
    // twice, while "2" gives false and then true.
    for (bool fallback : {false, true}) {
      bool expected = c.expected == -1 ? fallback : c.expected == 1;
      EXPECT_EQ(android::base::GetBoolProperty("test.bool", fallback), expected)
          << "'" << c.value << "' default " << fallback;
    }
  }
  EXPECT_TRUE(android::base::GetBoolProperty("test.unset", true));
}

TEST_F(HostProperties, IntPropertiesParseDecimalOrLeadingHexWithinLimits) {
  // A leading zero does not mean octal: "021600" is 21600, not 9088. Hex is taken only without a
  // sign, so "-0x10" falls back while "0x1f" is 31. Trailing characters, even a space, make the
  // whole value invalid.
  const struct {
    const char* value;
    int64_t expected;  // 99 is the default
  } kInt32[] = {{"17", 17},           {"-17", -17},         {"0x1f", 31},
                {"-0x10", 99},        {"010", 10},          {"08", 8},
                {"021600", 21600},    {"-010", -10},        {"0X1F", 31},
                {"2147483647", 2147483647}, {"2147483648", 99}, {"-2147483648", -2147483648LL},
                {"-2147483649", 99},  {"12abc", 99},        {"", 99},
                {"abc", 99},          {"1.5", 99},          {"7 ", 99}};
  for (const auto& c : kInt32) {
    host::SetSystemProperty("test.int", c.value);
    EXPECT_EQ(android::base::GetIntProperty<int32_t>("test.int", 99), c.expected) << c.value;
  }
  // The limits follow the requested type: 128 is one above the int8_t maximum and gives the
  // default, while -128 is exactly its minimum and is accepted.
  host::SetSystemProperty("test.int", "128");
  EXPECT_EQ(android::base::GetIntProperty<int8_t>("test.int", 5), 5);
  host::SetSystemProperty("test.int", "-128");
  EXPECT_EQ(android::base::GetIntProperty<int8_t>("test.int", 5), -128);
  host::SetSystemProperty("test.int", "9223372036854775807");
  EXPECT_EQ(android::base::GetIntProperty<int64_t>("test.int", 5), INT64_MAX);
  // One above INT64_MAX. It must give the default, not a clamped or wrapped number.
  host::SetSystemProperty("test.int", "9223372036854775808");
  EXPECT_EQ(android::base::GetIntProperty<int64_t>("test.int", 5), 5);
  // Caller limits.
  host::SetSystemProperty("test.int", "11");
  // Both limits are inclusive. 11 lies outside 0..10 and below 12..20, so those reads give 5,
  // while 0..11 accepts it.
  EXPECT_EQ(android::base::GetIntProperty<int>("test.int", 5, 0, 10), 5);
  EXPECT_EQ(android::base::GetIntProperty<int>("test.int", 5, 0, 11), 11);
  EXPECT_EQ(android::base::GetIntProperty<int>("test.int", 5, 12, 20), 5);

  // The C library's unsigned parsers accept "-1" and wrap it to the largest value, so a minus sign
  // has to be refused explicitly, also behind leading white space.
  const struct {
    const char* value;
    uint64_t expected;  // 99 is the default
  } kUint32[] = {{"4294967295", 4294967295u}, {"0xffffffff", 4294967295u},
                 {"4294967296", 99},          {"0x100000000", 99},
                 {"-1", 99},                  {" -1", 99},
                 {"\t-1", 99},                {"012", 12},
                 {"021600", 21600},           {"09", 9},
                 {"", 99},                    {"1x", 99}};
  for (const auto& c : kUint32) {
    host::SetSystemProperty("test.uint", c.value);
    EXPECT_EQ(android::base::GetUintProperty<uint32_t>("test.uint", 99), c.expected) << c.value;
  }
  host::SetSystemProperty("test.uint", "18446744073709551615");
  EXPECT_EQ(android::base::GetUintProperty<uint64_t>("test.uint", 1), UINT64_MAX);
  // The 64-bit case is the telling one: a wrapped -1 would equal UINT64_MAX and pass any range
  // check, so only looking for the sign yields the default.
  host::SetSystemProperty("test.uint", "-1");
  EXPECT_EQ(android::base::GetUintProperty<uint64_t>("test.uint", 1), 1u);
  // The third argument is an inclusive upper limit: 300 is refused with 299 and accepted with 300.
  host::SetSystemProperty("test.uint", "300");
  EXPECT_EQ(android::base::GetUintProperty<uint32_t>("test.uint", 1, 299), 1u);
  EXPECT_EQ(android::base::GetUintProperty<uint32_t>("test.uint", 1, 300), 300u);
}

TEST(HostParseInt, UnsignedParseRefusesANegativeAfterAnyWhiteSpace) {
  // Space and tab are covered by the property table above; these are the other characters that
  // isspace() accepts, plus a mixture.
  for (const char* text : {"\n-1", "\r-1", "\v-1", "\f-1", " \n -1"}) {
    uint64_t out = 7;
    EXPECT_FALSE(android::base::ParseUint(text, &out)) << "'" << text << "'";
    // A refused parse must leave the output alone, so callers can preload it with a default.
    EXPECT_EQ(out, 7u);
  }
}

TEST_F(HostProperties, ReadOnlyPropertiesAreWriteOnceAndValuesHaveALengthLimit) {
  EXPECT_TRUE(android::base::SetProperty("ro.test.once", "first"));
  // A second write to a "ro." name fails and the first value stays in place.
  EXPECT_FALSE(android::base::SetProperty("ro.test.once", "second"));
  EXPECT_EQ(android::base::GetProperty("ro.test.once", ""), "first");
  // The device's init may set it regardless.
  host::SetSystemProperty("ro.test.once", "from init");
  EXPECT_EQ(android::base::GetProperty("ro.test.once", ""), "from init");

  EXPECT_TRUE(android::base::SetProperty("test.rw", "a"));
  EXPECT_TRUE(android::base::SetProperty("test.rw", "b"));
  EXPECT_EQ(android::base::GetProperty("test.rw", ""), "b");
  // Empty reads as unset.
  EXPECT_TRUE(android::base::SetProperty("test.rw", ""));
  EXPECT_EQ(android::base::GetProperty("test.rw", "default"), "default");

  // 91 characters is the longest value an ordinary property takes. At 92 the write fails and the
  // earlier value survives. Names starting with "ro." are exempt, so 200 characters pass below.
  EXPECT_TRUE(android::base::SetProperty("test.long", std::string(91, 'x')));
  EXPECT_FALSE(android::base::SetProperty("test.long", std::string(92, 'y')));
  EXPECT_EQ(android::base::GetProperty("test.long", ""), std::string(91, 'x'));
  EXPECT_TRUE(android::base::SetProperty("ro.test.long", std::string(200, 'z')));
  EXPECT_FALSE(android::base::SetProperty("", "value"));
}

TEST_F(HostProperties, WaitForPropertyTimesOutOrSeesTheSetter) {
  using std::chrono::milliseconds;
  auto start = std::chrono::steady_clock::now();
  // Nothing has set the property, so the wait must use up its full 30 ms. The steady clock keeps
  // the measurement free of changes to the wall time.
  EXPECT_FALSE(android::base::WaitForProperty("test.wait", "ready", milliseconds(30)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(30));
  // A property that exists with another value must not satisfy the wait.
  android::base::SetProperty("test.wait", "other");
  EXPECT_FALSE(android::base::WaitForProperty("test.wait", "ready", milliseconds(10)));

  // Waiters without a time limit; the setter runs on this thread.
  auto waited = std::async(std::launch::async,
                           [] { return android::base::WaitForProperty("test.wait", "ready"); });
  // Waits for the property to exist, whatever its value, unlike the waiter above, which needs
  // "ready".
  auto created = std::async(std::launch::async, [] {
    return android::base::WaitForPropertyCreation("test.created");
  });
  // These writes may land before or after the waiters have begun to wait. Both orders must end in
  // success, so no extra synchronisation is needed.
  android::base::SetProperty("test.wait", "ready");
  android::base::SetProperty("test.created", "anything");
  // get() has no time limit, so readiness is asserted first.
  ASSERT_EQ(waited.wait_for(kStuck), std::future_status::ready);
  ASSERT_EQ(created.wait_for(kStuck), std::future_status::ready);
  EXPECT_TRUE(waited.get());
  EXPECT_TRUE(created.get());

  // A value already in place answers at once.
  EXPECT_TRUE(android::base::WaitForProperty("test.wait", "ready", milliseconds(0)));
  EXPECT_TRUE(android::base::WaitForPropertyCreation("test.created", milliseconds(0)));
}

TEST_F(HostProperties, ScopedPropertyRestoresTheEarlierState) {
  host::SetSystemProperty("test.scoped", "before");
  {
    // One name already has a value and the other has none. Leaving the scope must bring back
    // "before" for the first and make the second read as unset again.
    host::ScopedProperty scoped("test.scoped", "during");
    host::ScopedProperty fresh("test.fresh", "during");
    EXPECT_EQ(android::base::GetProperty("test.scoped", ""), "during");
    EXPECT_EQ(android::base::GetProperty("test.fresh", ""), "during");
  }
  EXPECT_EQ(android::base::GetProperty("test.scoped", ""), "before");
  EXPECT_EQ(android::base::GetProperty("test.fresh", "unset"), "unset");
}

using TempDir = host::TemporaryDirectory;

TEST_F(HostProperties, FileSeedingSkipsCommentsAndRefusesMalformedLines) {
  TempDir dir;
  // Each line covers one rule: comments and blank lines are skipped, spaces around name and value
  // are trimmed, only the first '=' separates, a value may be empty, a later duplicate wins, and
  // the last line needs no newline.
  ASSERT_TRUE(android::base::WriteStringToFile(
      "# seeded for the device runner\n"
      "\n"
      "ro.build.type=userdebug\n"
      "  vendor.test.spaced  =  value with spaces  \n"
      "vendor.test.equals=a=b\n"
      "vendor.test.empty=\n"
      "ro.build.type=second",
      dir.File("good.prop")));
  std::string error;
  ASSERT_TRUE(host::LoadPropertiesFromFile(dir.File("good.prop"), &error)) << error;
  // Seeding is init's job, so it sets read-only properties, also twice.
  EXPECT_EQ(android::base::GetProperty("ro.build.type", ""), "second");
  EXPECT_EQ(android::base::GetProperty("vendor.test.spaced", ""), "value with spaces");
  EXPECT_EQ(android::base::GetProperty("vendor.test.equals", ""), "a=b");
  EXPECT_EQ(android::base::GetProperty("vendor.test.empty", "unset"), "unset");

  const struct {
    const char* content;
    const char* error;
  } kMalformed[] = {{"a=1\nno equals sign\n", ":2: expected name=value"},
                    {"# c\n\n=value\n", ":3: expected name=value"}};
  for (const auto& c : kMalformed) {
    ASSERT_TRUE(android::base::WriteStringToFile(c.content, dir.File("bad.prop")));
    error.clear();
    // Empties the store so that a value for "a" could only come from the load that follows.
    host::ClearProperties();
    EXPECT_FALSE(host::LoadPropertiesFromFile(dir.File("bad.prop"), &error));
    EXPECT_EQ(error, dir.File("bad.prop") + c.error);
    // A malformed file seeds nothing, not even the lines before the bad one.
    EXPECT_EQ(android::base::GetProperty("a", "unset"), "unset");
  }
  error.clear();
  EXPECT_FALSE(host::LoadPropertiesFromFile(dir.File("missing.prop"), &error));
  EXPECT_EQ(error, "cannot read " + dir.File("missing.prop"));
}

// ---------------------------------------------------------------------------------------------
// Files

TEST(HostFiles, SymbolicLinksAreRefusedUnlessFollowed) {
  TempDir dir;
  const std::string target = dir.File("target");
  const std::string link = dir.File("link");
  ASSERT_TRUE(android::base::WriteStringToFile("original", target));
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);

  std::string content = "untouched";
  EXPECT_FALSE(android::base::ReadFileToString(link, &content));
  // ELOOP is what open() reports for a symbolic link under O_NOFOLLOW. errno is checked right
  // after the call, before another call can change it.
  EXPECT_EQ(errno, ELOOP);
  EXPECT_FALSE(android::base::WriteStringToFile("through the link", link));
  // Reads the target directly to show that the refused write did not reach it.
  EXPECT_TRUE(android::base::ReadFileToString(target, &content));
  EXPECT_EQ(content, "original");

  EXPECT_TRUE(android::base::ReadFileToString(link, &content, /*follow_symlinks=*/true));
  EXPECT_EQ(content, "original");
  EXPECT_TRUE(android::base::WriteStringToFile("through the link", link, /*follow_symlinks=*/true));
  EXPECT_TRUE(android::base::ReadFileToString(target, &content));
  EXPECT_EQ(content, "through the link");

  EXPECT_FALSE(android::base::ReadFileToString(dir.File("missing"), &content));
  EXPECT_FALSE(android::base::ReadFileToString(dir.path(), &content));  // a directory
}

TEST(HostFiles, WriteWithModeSetsTheModeExactly) {
  TempDir dir;
  // This umask strips group and other write bits from the mode given to open(), turning 0666 into
  // 0644. Expecting exactly 0666 shows that the mode is applied despite it.
  mode_t old_umask = umask(022);
  const std::string path = dir.File("moded");
  // The same path is used each round, so from the second mode on the file already exists and the
  // mode given to open() alone would have no effect.
  for (mode_t mode : {0600, 0640, 0666}) {
    ASSERT_TRUE(android::base::WriteStringToFile("x", path, mode, getuid(), getgid()));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask keeps the permission, set-id and sticky bits and drops the file type that st_mode
    // also holds.
    EXPECT_EQ(st.st_mode & 07777, mode) << std::oct << mode;
  }
  umask(old_umask);
  std::string content;
  ASSERT_TRUE(android::base::ReadFileToString(path, &content));
  EXPECT_EQ(content, "x");
}

TEST(HostFiles, WriteStringToFdDeliversALargePayloadThroughAPipe) {
  android::base::unique_fd read_end;
  android::base::unique_fd write_end;
  ASSERT_TRUE(android::base::Pipe(&read_end, &write_end));
  std::string payload(4 << 20, '\0');  // far beyond the pipe's buffer
  // The pattern repeats every 251 bytes (0, 131, 11, ...). As 251 is odd, it does not line up with
  // power-of-two blocks, so a lost or repeated block changes the content.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 131 % 251);

  // The reader must run at the same time as the write below, which would otherwise block for good
  // once the pipe is full.
  auto received = std::async(std::launch::async, [&read_end] {
    std::string content;
    bool ok = android::base::ReadFdToString(read_end, &content);
    return ok ? content : std::string("read failed");
  });
  EXPECT_TRUE(android::base::WriteStringToFd(payload, write_end));
  // Closing the last write end is what gives the reader its end of file; without it the read would
  // not finish.
  write_end.reset();
  ASSERT_EQ(received.wait_for(kStuck), std::future_status::ready);
  std::string content = received.get();
  EXPECT_EQ(content.size(), payload.size());
  // Compared as a bool so that a failure does not print megabytes of payload.
  EXPECT_TRUE(content == payload);

  // With nobody reading, a non-blocking pipe takes a part only: that is a failure, not success.
  ASSERT_TRUE(android::base::Pipe(&read_end, &write_end, O_CLOEXEC | O_NONBLOCK));
  // The read end stays open although nobody reads from it. A full pipe therefore reports EAGAIN;
  // with the read end closed it would be EPIPE.
  EXPECT_FALSE(android::base::WriteStringToFd(payload, write_end));
  EXPECT_EQ(errno, EAGAIN);

  // ReadFully wants every byte.
  ASSERT_TRUE(android::base::Pipe(&read_end, &write_end));
  ASSERT_TRUE(android::base::WriteStringToFd("abc", write_end));
  // With the write end closed, the read gets three bytes and then end of file, short of the four
  // it wants. Left open, it would block instead of failing.
  write_end.reset();
  char buffer[4];
  EXPECT_FALSE(android::base::ReadFully(read_end, buffer, sizeof(buffer)));
}

TEST(HostFiles, RemoveFileIfExistsCases) {
  TempDir dir;
  const std::string file = dir.File("file");
  const std::string link = dir.File("link");
  const std::string dangling = dir.File("dangling");
  const std::string subdir = dir.File("subdir");
  ASSERT_TRUE(android::base::WriteStringToFile("x", file));
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  ASSERT_EQ(symlink(dir.File("nothing").c_str(), dangling.c_str()), 0);
  ASSERT_EQ(mkdir(subdir.c_str(), 0700), 0);

  std::string err;
  // A link goes, its target stays.
  EXPECT_TRUE(android::base::RemoveFileIfExists(link, &err)) << err;
  EXPECT_EQ(access(link.c_str(), F_OK), -1);
  EXPECT_EQ(access(file.c_str(), F_OK), 0);
  EXPECT_TRUE(android::base::RemoveFileIfExists(dangling, &err)) << err;
  struct stat st;
  // lstat() looks at the link itself. access() follows links and would report this one as absent
  // even if it were still there.
  EXPECT_EQ(lstat(dangling.c_str(), &st), -1);
  EXPECT_TRUE(android::base::RemoveFileIfExists(file, &err)) << err;
  EXPECT_EQ(access(file.c_str(), F_OK), -1);
  // Missing, also below a path component that is a file: nothing to do.
  EXPECT_TRUE(android::base::RemoveFileIfExists(file, &err)) << err;
  // The file is created again so that the path below runs through a regular file, which the system
  // reports as ENOTDIR and not as ENOENT.
  ASSERT_TRUE(android::base::WriteStringToFile("x", file));
  EXPECT_TRUE(android::base::RemoveFileIfExists(file + "/child", &err)) << err;
  // A directory is refused and stays.
  err.clear();
  EXPECT_FALSE(android::base::RemoveFileIfExists(subdir, &err));
  EXPECT_EQ(err, "is not a regular file or symbolic link");
  EXPECT_EQ(access(subdir.c_str(), F_OK), 0);
  EXPECT_FALSE(android::base::RemoveFileIfExists(subdir));  // no error text wanted
}

TEST(HostFiles, UniqueFdOwnsOneDescriptor) {
  android::base::unique_fd empty;
  EXPECT_EQ(empty.get(), -1);
  EXPECT_FALSE(empty.ok());

  android::base::unique_fd fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.ok());
  const int raw = fd.get();
  android::base::unique_fd moved(std::move(fd));
  // Reading the moved-from object is intended: a move must leave it holding -1, or both objects
  // would close the same descriptor.
  EXPECT_EQ(fd.get(), -1);
  EXPECT_EQ(moved.get(), raw);
  // A value close() would not normally set, so finding it unchanged afterwards shows that errno
  // was preserved.
  errno = EBADMSG;
  moved.reset();
  EXPECT_EQ(errno, EBADMSG);  // closing keeps the caller's errno
  // F_GETFD fails on a closed descriptor. This must run before anything else is opened, since the
  // kernel hands out the lowest free number again.
  EXPECT_EQ(fcntl(raw, F_GETFD), -1);

  android::base::unique_fd released(open("/dev/null", O_RDONLY | O_CLOEXEC));
  // release() passes ownership to the caller without closing, so this test has to close the
  // descriptor itself.
  int kept = released.release();
  EXPECT_EQ(released.get(), -1);
  EXPECT_NE(fcntl(kept, F_GETFD), -1);
  close(kept);
}

// ---------------------------------------------------------------------------------------------
// Strings

TEST(HostStrings, SplitKeepsEmptyFields) {
  using android::base::Split;
  EXPECT_THAT(Split("a,b,c", ","), ElementsAre("a", "b", "c"));
  // The second argument is a set of single-character delimiters, not one delimiter string.
  EXPECT_THAT(Split("a,b;c", ",;"), ElementsAre("a", "b", "c"));
  EXPECT_THAT(Split(",a,,b,", ","), ElementsAre("", "a", "", "b", ""));
  // Empty input gives one empty field, not an empty list, so callers cannot use an empty result to
  // detect it.
  EXPECT_THAT(Split("", ","), ElementsAre(""));
  EXPECT_THAT(Split("abc", ","), ElementsAre("abc"));
  EXPECT_THAT(Split("a\nb\n", "\n"), ElementsAre("a", "b", ""));
}

TEST(HostStrings, TrimAndAffixes) {
  using android::base::Trim;
  // Only the ends are trimmed; the space between "a" and "b" stays.
  EXPECT_EQ(Trim(" \t\r\n a b \v\f\n"), "a b");
  EXPECT_EQ(Trim("   "), "");
  EXPECT_EQ(Trim(""), "");
  EXPECT_EQ(Trim("x"), "x");
  EXPECT_TRUE(android::base::StartsWith("vendor.x", "vendor."));
  // Text shorter than the affix is simply no match.
  EXPECT_FALSE(android::base::StartsWith("ven", "vendor."));
  EXPECT_TRUE(android::base::EndsWith("users.pb", ".pb"));
  EXPECT_FALSE(android::base::EndsWith("b", ".pb"));
  // Elements need not be strings, and the separator may be a string or a single character. An
  // empty list joins to an empty string.
  EXPECT_EQ(android::base::Join(std::vector<int>{1, 2, 3}, ", "), "1, 2, 3");
  EXPECT_EQ(android::base::Join(std::vector<std::string>{}, ','), "");
}

TEST(HostStrings, StringPrintfHandlesLongResults) {
  // Long enough to outgrow a small fixed buffer, so the complete result must come through a larger
  // one.
  std::string long_arg(5000, 'q');
  EXPECT_EQ(android::base::StringPrintf("%s|%d", long_arg.c_str(), 12), long_arg + "|12");
  std::string appended = "head:";
  // Appending keeps the text already there, and %05d pads 42 to 00042.
  android::base::StringAppendF(&appended, "%05d:%s", 42, long_arg.c_str());
  EXPECT_EQ(appended, "head:00042:" + long_arg);
}

// ---------------------------------------------------------------------------------------------
// Trace

class HostTrace : public ::testing::Test {
 protected:
  // Enables just the tag the macros here use and then drops earlier events, so the event and
  // section counts below start from zero.
  void SetUp() override {
    host::trace::SetEnabledTags(ATRACE_TAG_HAL);
    host::trace::Reset();
  }
  void TearDown() override {
    host::trace::SetEnabledTags(0);
    host::trace::Reset();
  }
};

TEST_F(HostTrace, SectionsBalancePerThread) {
  ATRACE_BEGIN("outer");
  {
    // The section ends with the enclosing block, which is why "scoped" is gone after the brace.
    ATRACE_NAME("scoped");
    EXPECT_THAT(host::trace::OpenSections(), ElementsAre("outer", "scoped"));
  }
  EXPECT_THAT(host::trace::OpenSections(), ElementsAre("outer"));

  // Another thread's sections are its own: its end does not close ours.
  std::thread([] {
    EXPECT_THAT(host::trace::OpenSections(), IsEmpty());
    ATRACE_BEGIN("worker");
    ATRACE_INT("counter", 5);
    EXPECT_THAT(host::trace::OpenSections(), ElementsAre("worker"));
    // The total spans threads: "outer" on the main thread plus "worker" here.
    EXPECT_EQ(host::trace::TotalOpenSections(), 2u);
    ATRACE_END();
    ATRACE_END();  // one too many on this thread
  }).join();
  EXPECT_THAT(host::trace::OpenSections(), ElementsAre("outer"));
  // The surplus end is counted but does not close "outer", which still needs its own end below.
  EXPECT_EQ(host::trace::UnmatchedEnds(), 1u);
  ATRACE_END();
  EXPECT_EQ(host::trace::TotalOpenSections(), 0u);

  std::vector<host::trace::Event> events = host::trace::Events();
  // In order: begin outer, begin scoped, end scoped, begin worker, counter, end worker, surplus
  // end, end outer. So index 3 is the worker's begin and index 4 the counter.
  ASSERT_EQ(events.size(), 8u);
  EXPECT_EQ(events[0].name, "outer");
  EXPECT_EQ(events[4].kind, host::trace::Event::kInt);
  EXPECT_EQ(events[4].name, "counter");
  EXPECT_EQ(events[4].value, 5);
  EXPECT_NE(events[3].thread_id, events[0].thread_id);
}

TEST_F(HostTrace, DisabledTagsRecordNothingButTheAlwaysTagDoes) {
  // Replaces the fixture's setting, so the HAL tag behind the macros is off. Only the begin and
  // end under ATRACE_TAG_ALWAYS are recorded.
  host::trace::SetEnabledTags(ATRACE_TAG_CAMERA);
  ATRACE_BEGIN("hal section");
  ATRACE_END();
  atrace_begin(ATRACE_TAG_ALWAYS, "always");
  atrace_end(ATRACE_TAG_ALWAYS);
  std::vector<host::trace::Event> events = host::trace::Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "always");
  // The ignored HAL end must not count as unmatched either.
  EXPECT_EQ(host::trace::UnmatchedEnds(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Reference counting

struct Tracker {
  // The counters live outside the tracked object so they can be read after it is gone. They are
  // atomic because threads may take and drop references at the same time.
  std::atomic<int> first_refs{0};
  std::atomic<int> last_strong_refs{0};
  std::atomic<int> destroyed{0};
};

// Reports its lifetime events to a Tracker it does not own. The Tracker must outlive the object,
// since the destructor still writes to it.
class Tracked : public android::RefBase {
 public:
  explicit Tracked(Tracker* tracker) : tracker_(tracker) {}
  ~Tracked() override { ++tracker_->destroyed; }
  int value = 7;

 protected:
  // RefBase calls this when the first strong reference is taken, not at construction, so an object
  // held only by weak references leaves the count at 0.
  void onFirstRef() override { ++tracker_->first_refs; }
  void onLastStrongRef(const void*) override { ++tracker_->last_strong_refs; }

 private:
  Tracker* tracker_;
};

TEST(HostRefBase, ObjectIsFreedAtTheLastStrongReference) {
  Tracker tracker;
  {
    android::sp<Tracked> a = new Tracked(&tracker);
    EXPECT_EQ(tracker.first_refs, 1);
    EXPECT_EQ(a->getStrongCount(), 1);
    android::sp<Tracked> b = a;
    // A move hands over b's reference without adding one, so a and c make two.
    android::sp<Tracked> c = std::move(b);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(a->getStrongCount(), 2);
    // c still holds the object, so it is destroyed only at the end of the block.
    a.clear();
    EXPECT_EQ(tracker.destroyed, 0);
    EXPECT_EQ(c->value, 7);
  }
  EXPECT_EQ(tracker.first_refs, 1);
  EXPECT_EQ(tracker.last_strong_refs, 1);
  EXPECT_EQ(tracker.destroyed, 1);
}

TEST(HostRefBase, WeakReferenceOutlivesTheObjectAndCannotPromoteIt) {
  Tracker tracker;
  android::wp<Tracked> weak;
  android::wp<Tracked> copy;
  {
    android::sp<Tracked> strong = new Tracked(&tracker);
    weak = strong;
    copy = weak;
    android::sp<Tracked> promoted = weak.promote();
    ASSERT_NE(promoted, nullptr);
    EXPECT_EQ(promoted.get(), strong.get());
    EXPECT_EQ(strong->getStrongCount(), 2);
  }
  // Both weak pointers still exist here; they keep the bookkeeping alive but not the object.
  EXPECT_EQ(tracker.destroyed, 1);
  EXPECT_EQ(weak.promote(), nullptr);
  EXPECT_EQ(copy.promote(), nullptr);
  // The bookkeeping goes with the last weak reference (leak-checked under the sanitizer).
  weak.clear();
  copy = nullptr;
  EXPECT_EQ(tracker.first_refs, 1);
}

TEST(HostRefBase, FirstStrongReferenceMayComeThroughAWeakOne) {
  Tracker tracker;
  auto* object = new Tracked(&tracker);
  // A weak reference may be taken before any strong one; it neither runs onFirstRef nor raises the
  // strong count.
  android::wp<Tracked> weak(object);
  EXPECT_EQ(tracker.first_refs, 0);
  {
    android::sp<Tracked> strong = weak.promote();
    ASSERT_NE(strong, nullptr);
    EXPECT_EQ(tracker.first_refs, 1);
    EXPECT_EQ(strong->getStrongCount(), 1);
    // A second strong reference must not run onFirstRef again. Once both go at the end of the
    // block the object is freed, so the raw pointer must not be used after it.
    android::sp<Tracked> again = strong;
  }
  EXPECT_EQ(tracker.first_refs, 1);
  EXPECT_EQ(tracker.destroyed, 1);
  EXPECT_EQ(weak.promote(), nullptr);
}

// Owned directly (never through sp) and deleted while a weak reference remains.
TEST(HostRefBase, DirectlyOwnedObjectDeletedUnderAWeakReference) {
  Tracker tracker;
  auto* object = new Tracked(&tracker);
  android::wp<Tracked> weak(object);
  {
    android::wp<Tracked> transient(object);  // the last weak reference going keeps the object
  }
  EXPECT_EQ(object->value, 7);
  // Deleting by hand is right only because no strong reference was ever taken; otherwise the last
  // sp would free the object. The remaining weak pointer must then promote to null.
  delete object;
  EXPECT_EQ(tracker.destroyed, 1);
  EXPECT_EQ(tracker.first_refs, 0);
  EXPECT_EQ(weak.promote(), nullptr);
}

TEST(HostRefBase, ConcurrentCopiesFreeTheObjectExactlyOnce) {
  Tracker tracker;
  {
    android::sp<Tracked> shared = new Tracked(&tracker);
    android::wp<Tracked> weak = shared;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      // Captured by value, so each thread has its own sp and wp. The main thread's reference keeps
      // the object alive throughout, so each promotion must succeed.
      threads.emplace_back([shared, weak] {
        for (int i = 0; i < 2000; ++i) {
          android::sp<Tracked> copy = shared;
          android::sp<Tracked> promoted = weak.promote();
          EXPECT_NE(promoted, nullptr);
        }
      });
    }
    for (std::thread& t : threads) t.join();
    // The threads' captured copies are gone after the joins. A count other than 1 would mean an
    // increment or decrement was lost in the race.
    EXPECT_EQ(shared->getStrongCount(), 1);
  }
  EXPECT_EQ(tracker.destroyed, 1);
  EXPECT_EQ(tracker.first_refs, 1);
}

}  // namespace
