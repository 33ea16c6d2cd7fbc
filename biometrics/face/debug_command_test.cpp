// The debug command's option and descriptor rules, apart from the service that applies them.

#include "biometrics/face/debug_command.h"

#include <gtest/gtest.h>
#include <host/log_capture.h>

#include <string>
#include <vector>

namespace android {
namespace biometrics {
namespace face {
namespace {

using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;

hidl_vec<hidl_string> Options(const std::vector<std::string>& texts) {
  std::vector<hidl_string> options;
  // Passing the size explicitly keeps an embedded NUL and whatever follows it; building from a C
  // string would cut the text there and spoil the near-miss case.
  for (const std::string& text : texts) options.emplace_back(text.data(), text.size());
  return options;
}

TEST(DebugArgumentsTest, OptionsCountOnlyAsWholeStrings) {
  struct Case {
    std::vector<std::string> options;
    bool enable, disable, restricted, skip_enrollments, skip_unlocks, bramik;
  };
  // "--bramik_format" has 15 characters, so a length of 16 keeps the NUL and cuts the x. A
  // comparison that stopped at the NUL would match it by mistake. The second row expects both
  // flags true, since the parser does not settle the conflict.
  const Case cases[] = {
      {{}, false, false, false, false, false, false},
      {{"--enable", "--disable"}, true, true, false, false, false, false},
      {{"--restricted_image", "--skip_enrollments", "--skip_unlocks", "--bramik_format"},
       false, false, true, true, true, true},
      {{"--skip_unlocks", "--skip_unlocks"}, false, false, false, false, true, false},
      // Near misses: a prefix, a trailing space, case, an embedded NUL, the empty string.
      {{"--enabl", "--enable ", "--DISABLE", std::string("--bramik_format\0x", 16), ""},
       false, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    ::host::ScopedLogCapture log;
    const DebugCommand command = ParseDebugOptions(Options(c.options));
    // Names the failing row by its first option; front() on an empty list would be undefined,
    // hence the test for empty.
    SCOPED_TRACE(c.options.empty() ? "(none)" : c.options.front());
    EXPECT_EQ(command.enable, c.enable);
    EXPECT_EQ(command.disable, c.disable);
    EXPECT_EQ(command.dump.restricted, c.restricted);
    EXPECT_EQ(command.dump.skip_enrollments, c.skip_enrollments);
    EXPECT_EQ(command.dump.skip_unlocks, c.skip_unlocks);
    EXPECT_EQ(command.dump.bramik_format, c.bramik);
  }
}

TEST(DebugArgumentsTest, UnknownOptionsAreLoggedAndIgnored) {
  ::host::ScopedLogCapture log;
  // The unknown option comes first, so the second message shows that parsing went on after the
  // error.
  ParseDebugOptions(Options({"--frobnicate", "--skip_unlocks"}));
  EXPECT_TRUE(log.Contains("Debug: Unrecognized option: --frobnicate"));
  EXPECT_TRUE(log.Contains("Debug option: Skipping unlock"));
}

TEST(DebugArgumentsTest, DescriptorsByCount) {
  struct Case {
    std::vector<int> fds;
    bool valid, needs_consent;
    int text_fd, binary_fd;
  };
  // Descriptor 0 is accepted, as only negative numbers are refused. A rejected handle has to leave
  // both numbers at -1, so {-2, 6} must not hand out 6 as the binary descriptor.
  const Case cases[] = {
      {{}, false, false, -1, -1},
      {{5}, true, false, 5, -1},
      {{0}, true, false, 0, -1},
      {{-1}, false, false, -1, -1},
      {{5, 6}, true, true, 5, 6},
      {{5, -1}, false, false, -1, -1},
      {{-2, 6}, false, false, -1, -1},
      {{5, 6, 7}, false, false, -1, -1},
  };
  for (const Case& c : cases) {
    // Made-up descriptor numbers are fine here: nothing reads or writes them, and
    // native_handle_delete frees the handle without closing them.
    native_handle_t* native = native_handle_create(static_cast<int>(c.fds.size()), 0);
    ASSERT_NE(native, nullptr);
    for (size_t i = 0; i < c.fds.size(); ++i) native->data[i] = c.fds[i];
    ::host::ScopedLogCapture log;
    const DebugDescriptors chosen = SelectDebugDescriptors(*native);
    // The handle can go before the checks because the result holds copies of the numbers.
    native_handle_delete(native);
    SCOPED_TRACE(c.fds.size());
    EXPECT_EQ(chosen.valid, c.valid);
    EXPECT_EQ(chosen.needs_consent, c.needs_consent);
    EXPECT_EQ(chosen.text_fd, c.text_fd);
    EXPECT_EQ(chosen.binary_fd, c.binary_fd);
    // Checked both ways: a rejected handle must log the error and an accepted one must not.
    EXPECT_EQ(log.Contains("Debug: invalid file descriptors"), !c.valid);
  }
}

}  // namespace
}  // namespace face
}  // namespace biometrics
}  // namespace android
