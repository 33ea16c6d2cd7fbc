// `./dev run` without arguments: the face unlock scenario as its own process, its lines on
// standard output and nothing on standard error.

#include <android-base/file.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <host/temp_dir.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

namespace {

using android::base::ReadFileToString;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;

// Runs the device program through a shell with its output sent to files in a temporary directory,
// and judges it by exit status and printed text. The first test takes the full scenario and wants
// standard error empty; the second leaves parts out through options and then checks that a
// contradictory choice of persons is refused.
TEST(UnlockScenarioTest, DefaultRunEnrollsUnlocksAndLocksOut) {
  host::TemporaryDirectory dir("unlock_e2e");
  const std::string command = std::string("env -u FACE_HOST_LOG '") + FACE_DEVICE_PATH + "' >'" +
                              dir.File("stdout") + "' 2>'" + dir.File("stderr") + "'";
  const int status = std::system(command.c_str());
  std::string out;
  std::string err;
  // Both files are read before the exit status is checked, so a failing run shows its output in
  // the message.
  ASSERT_TRUE(ReadFileToString(dir.File("stdout"), &out));
  ASSERT_TRUE(ReadFileToString(dir.File("stderr"), &err));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << out << err;
  EXPECT_EQ(err, "");
  EXPECT_THAT(out, ContainsRegex("ms  onEnrollResult\\(face 1, user 0, remaining 0\\)"));
  EXPECT_THAT(out, HasSubstr("keymaster check of the token: valid"));
  // The lockout report has to come before the error that ends the attempt.
  EXPECT_THAT(out, ContainsRegex("ms  onLockoutChanged\\(30000 ms\\)\n.*ms  onError\\(user 0, "
                                 "LOCKOUT, vendor 0\\)"));
  EXPECT_THAT(out, HasSubstr("  unlock: accepted, token verified, time to unlock "));
  EXPECT_THAT(out, HasSubstr("  other person: 5 attempts, locked out for 30000 ms\n"));
  EXPECT_THAT(out, HasSubstr("  lockout reset: yes\n"));
}

TEST(UnlockScenarioTest, OptionsChooseTheParts) {
  host::TemporaryDirectory dir("unlock_e2e");
  // The 2>&1 follows the file redirection, so both streams land in the same file.
  const std::string command = std::string("env -u FACE_HOST_LOG '") + FACE_DEVICE_PATH +
                              "' unlock --skip-impostor --skip-dump --person 3 >'" +
                              dir.File("stdout") + "' 2>&1";
  const int status = std::system(command.c_str());
  std::string out;
  ASSERT_TRUE(ReadFileToString(dir.File("stdout"), &out));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_THAT(out, ::testing::Not(HasSubstr("other person")));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("debug(")));
  EXPECT_THAT(out, HasSubstr("  removed: yes\n"));

  // One person as both owner and impostor has to be refused with exit code 2; the output is
  // dropped because only the code is checked.
  const std::string bad = std::string("'") + FACE_DEVICE_PATH +
                          "' unlock --person 3 --impostor 3 >/dev/null 2>&1";
  const int refused = std::system(bad.c_str());
  EXPECT_TRUE(WIFEXITED(refused) && WEXITSTATUS(refused) == 2);
}

}  // namespace
