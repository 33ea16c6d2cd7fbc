#include "biometrics/face/enroll/manager.h"

#include <host/log_capture.h>

#include <android-base/unique_fd.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "biometrics/face/enroll/enroll_test_util.h"

namespace android {
namespace biometrics {
namespace face {
namespace {

using testing::Exists;
using testing::ExpectError;
using testing::MakeDir;
using testing::MakeNonEmptyDir;
using testing::ReadFile;
using testing::ReadStore;
using testing::TempDir;
using testing::WriteFile;

// The expected log messages spell this number out, as in "user 10" and "global store:10", so they
// change with it.
constexpr int32_t kUser = 10;

class UserManagerTest : public ::testing::Test {
 protected:
  // Both directories must exist beforehand: UserManager creates files in the user directory but
  // not the directory itself.
  void SetUp() override {
    MakeDir(root_.File("store"));
    MakeDir(user_dir_);
    store_ = std::make_shared<GlobalUserStore>(root_.File("store"));
  }

  // Stands for a restart of the service: the new manager shares the store but knows of the user
  // only what the files say.
  std::unique_ptr<UserManager> NewManager() {
    return std::make_unique<UserManager>(kUser, user_dir_, store_);
  }
  std::string UserFile(const std::string& name) const { return user_dir_ + "/" + name; }
  std::string StoreFile() const { return root_.File("store/users.pb"); }

  TempDir root_;
  // Initialized from root_, so it has to be declared after it.
  const std::string user_dir_ = root_.File("user");
  std::shared_ptr<GlobalUserStore> store_;
};

TEST_F(UserManagerTest, ReadsStateFromUserFiles) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    bool enrolled;
    uint64_t authenticator_id;
    int profile_id;
    int32_t embedding_version;
  };
  // The profile id file holds a raw byte, not a digit; the other two files hold decimal text.
  const std::string kProfile2("\x02", 1);
  // The user is enrolled when all three files open as regular files; bad contents only leave a
  // field at its initial value. The limits are tested at the edge: 18446744073709551615 and ...616
  // both have 20 digits, the most kept for a uint64_t, so the second passes the length check and
  // fails in the conversion. The same goes for 2147483648 with its 10 digits. "-5" gives 0 because
  // an unsigned read does not accept the sign, and "-" has no digit after it.
  const Case cases[] = {
      {"complete", {{"authenticator_id", "123"}, {"profile_id", kProfile2},
                    {"embedding_version", "7"}}, true, 123, 2, 7},
      {"embedding version missing", {{"authenticator_id", "123"}, {"profile_id", kProfile2}},
       false, 0, -1, 0},
      {"profile id missing", {{"authenticator_id", "1"}, {"embedding_version", "7"}},
       false, 0, -1, 0},
      {"empty profile id", {{"authenticator_id", "123"}, {"profile_id", ""},
                            {"embedding_version", "7"}}, true, 123, -1, 7},
      {"leading white space", {{"authenticator_id", " \n123"}, {"profile_id", "\n \x05"},
                               {"embedding_version", "\t-7"}}, true, 123, 5, -7},
      {"trailing text and padding", {{"authenticator_id", "0000000000000000000000042\n"},
                                     {"profile_id", kProfile2},
                                     {"embedding_version", "8 junk"}}, true, 42, 2, 8},
      {"largest values", {{"authenticator_id", "18446744073709551615"},
                          {"profile_id", std::string("\x80", 1)},
                          {"embedding_version", "-2147483648"}},
       true, UINT64_MAX, -128, INT32_MIN},
      {"unparsable numbers", {{"authenticator_id", "abc"}, {"profile_id", kProfile2},
                              {"embedding_version", "-"}}, true, 0, 2, 0},
      {"signed or too large", {{"authenticator_id", "-5"}, {"profile_id", kProfile2},
                               {"embedding_version", "2147483648"}}, true, 0, 2, 0},
      {"authenticator id overflows", {{"authenticator_id", "18446744073709551616"},
                                      {"profile_id", kProfile2},
                                      {"embedding_version", "1"}}, true, 0, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case, so that a file of the previous case cannot complete a set
    // that should be missing one.
    TempDir dir;
    for (const auto& [name, content] : c.files) WriteFile(dir.File(name), content);
    // The store lists nobody, so an invalid profile id cannot be replaced from it: the empty file
    // stays -1, and the byte 80 stays -128.
    UserManager user(kUser, dir.path(), store_);
    EXPECT_EQ(user.IsEnrolled(), c.enrolled);
    EXPECT_EQ(user.authenticator_id(), c.authenticator_id);
    EXPECT_EQ(user.profile_id(), c.profile_id);
    EXPECT_EQ(user.embedding_version(), c.embedding_version);
    EXPECT_EQ(user.user_id(), kUser);
    EXPECT_FALSE(user.IsConsentedToDebug());
  }
}

TEST_F(UserManagerTest, EnrollWritesFilesAndStoreEntry) {
  auto user = NewManager();
  ASSERT_TRUE(user->Enroll(3, 5, 42));

  EXPECT_EQ(ReadFile(UserFile("authenticator_id")), "42");
  EXPECT_EQ(ReadFile(UserFile("profile_id")), std::string("\x03", 1));
  EXPECT_EQ(ReadFile(UserFile("embedding_version")), "5");
  GlobalUsersState state = ReadStore(StoreFile());
  ASSERT_EQ(state.users_size(), 1);
  EXPECT_EQ(state.users(0).user_id(), kUser);
  ASSERT_EQ(state.users(0).profile_ids_size(), 1);
  EXPECT_EQ(state.users(0).profile_ids(0), 3);
  // The entry records the user directory, which is what RemoveAddedUser and ListedProfileId later
  // match on.
  EXPECT_EQ(state.users(0).metadata_path(), user_dir_);

  EXPECT_TRUE(user->IsEnrolled());
  EXPECT_EQ(user->profile_id(), 3);
  EXPECT_EQ(user->embedding_version(), 5);
  EXPECT_EQ(user->authenticator_id(), 42u);

  // A second enrollment is refused and changes nothing.
  EXPECT_FALSE(user->Enroll(4, 6, 43));
  EXPECT_EQ(user->profile_id(), 3);
  // Enroll checks for an enrollment before it opens the files. Opening truncates them, so a later
  // check would already have emptied this one.
  EXPECT_EQ(ReadFile(UserFile("authenticator_id")), "42");
  EXPECT_EQ(ReadStore(StoreFile()).users_size(), 1);
}

TEST_F(UserManagerTest, EnrollmentReadsBackInANewManager) {
  // The first manager is gone at the end of this statement; all that follows comes from the disk.
  // The values are edge cases: the highest profile, a negative version and the largest 64-bit id.
  ASSERT_TRUE(NewManager()->Enroll(6, -3, UINT64_MAX));
  auto again = NewManager();
  EXPECT_TRUE(again->IsEnrolled());
  EXPECT_EQ(again->profile_id(), 6);
  EXPECT_EQ(again->embedding_version(), -3);
  EXPECT_EQ(again->authenticator_id(), UINT64_MAX);
}

TEST_F(UserManagerTest, EnrollFailsWhenStoreCommitFails) {
  // Blocks the store's temporary file, so AddUser fails after the three user files have been
  // created but before they have their values.
  MakeNonEmptyDir(StoreFile() + ".tmp");
  auto user = NewManager();
  host::ScopedLogCapture log;
  EXPECT_FALSE(user->Enroll(3, 5, 42));

  ExpectError(log, "Could not write global user state");
  ExpectError(log, "Could not commit user to global store");
  EXPECT_FALSE(Exists(UserFile("authenticator_id")));
  EXPECT_FALSE(Exists(UserFile("profile_id")));
  EXPECT_FALSE(Exists(UserFile("embedding_version")));
  EXPECT_FALSE(user->IsEnrolled());
  EXPECT_EQ(user->profile_id(), -1);
  // Empty files left behind would read as an enrollment with profile -1, so a new manager must
  // find none.
  EXPECT_FALSE(NewManager()->IsEnrolled());
}

TEST_F(UserManagerTest, EnrollFailsWhenAFileCannotBeCreated) {
  // Cannot be opened for writing, and cannot be removed as a file either. This is the last of the
  // three files, so the other two have been created by the time the failure is noticed.
  MakeNonEmptyDir(UserFile("embedding_version"));
  auto user = NewManager();
  host::ScopedLogCapture log;
  EXPECT_FALSE(user->Enroll(3, 5, 42));

  ExpectError(log, "Could not create persistant enrollment state");
  ExpectError(log, "Could not remove user embedding version file");
  // Removal goes on file by file and reports only the one that failed; the other two are cleaned
  // up.
  EXPECT_FALSE(log.Contains("Could not remove user metadata file"));
  EXPECT_FALSE(Exists(UserFile("authenticator_id")));
  EXPECT_FALSE(Exists(UserFile("profile_id")));
  EXPECT_FALSE(Exists(StoreFile()));  // the store was never asked
  EXPECT_FALSE(user->IsEnrolled());
}

// The user directory belongs to the framework: a symbolic link placed there must not make the
// service write through it.
TEST_F(UserManagerTest, UserFilesAreNotWrittenThroughSymbolicLinks) {
  const std::string victim = root_.File("victim");
  WriteFile(victim, "victim");
  ASSERT_EQ(symlink(victim.c_str(), UserFile("authenticator_id").c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), UserFile("user_consented").c_str()), 0);
  // Reading does follow links, so the linked files open here. The user still is not enrolled,
  // because the other two enrollment files are missing.
  auto user = NewManager();
  host::ScopedLogCapture log;
  EXPECT_FALSE(user->Enroll(3, 5, 42));

  ExpectError(log, "Could not create persistant enrollment state");
  // Opening for writing truncates, so following the link would have destroyed this content even
  // before a value was written.
  EXPECT_EQ(ReadFile(victim), "victim");
  EXPECT_FALSE(Exists(UserFile("authenticator_id")));  // the link itself is removed
  EXPECT_FALSE(Exists(UserFile("profile_id")));
  EXPECT_FALSE(Exists(UserFile("embedding_version")));
  EXPECT_FALSE(Exists(StoreFile()));  // the store was never asked
  EXPECT_FALSE(user->IsEnrolled());

  // The consent link points at a regular file, so it reads as consent; setting the consent
  // again after clearing it must not write through a new link either.
  user->SetConsentedToDebug(false);
  // Clearing the consent removed the first link and set the flag in memory to false. Without that,
  // the call below would return early and the new link would not be tried.
  ASSERT_EQ(symlink(victim.c_str(), UserFile("user_consented").c_str()), 0);
  log.Clear();
  user->SetConsentedToDebug(true);
  ExpectError(log, "Could not persist user's debugging consent");
  EXPECT_EQ(ReadFile(victim), "victim");
}

// Runs `body` in a child process that must end on its own with `body`'s verdict; a body that
// blocks is ended by the alarm and fails the test instead of hanging it.
void ExpectFinishes(const std::function<bool()>& body) {
  // An assertion that fails in the child would not count in the parent, so the body returns its
  // verdict and the exit code carries it. A child ended by the alarm dies from a signal and does
  // not match the expected code.
  EXPECT_EXIT(
      {
        alarm(20);
        _exit(body() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(UserManagerTest, FifosInPlaceOfUserFilesNeitherBlockNorCount) {
  {
    SCOPED_TRACE("reading");
    WriteFile(UserFile("authenticator_id"), "123");
    // No process has this FIFO open for writing, so a plain open for reading would wait. The two
    // files beside it are sound, which leaves the FIFO as the only reason for "not enrolled".
    ASSERT_EQ(mkfifo(UserFile("profile_id").c_str(), 0600), 0);
    WriteFile(UserFile("embedding_version"), "7");
    ASSERT_EQ(mkfifo(UserFile("user_consented").c_str(), 0600), 0);
    ExpectFinishes([this] {
      auto user = NewManager();
      return !user->IsEnrolled() && user->profile_id() == -1 && !user->IsConsentedToDebug();
    });
  }
  {
    SCOPED_TRACE("writing");
    // The second half needs an empty user directory, so that the new manager starts without
    // enrollment and Enroll gets as far as opening the files.
    ASSERT_EQ(unlink(UserFile("profile_id").c_str()), 0);
    ASSERT_EQ(unlink(UserFile("authenticator_id").c_str()), 0);
    ASSERT_EQ(unlink(UserFile("embedding_version").c_str()), 0);
    ASSERT_EQ(unlink(UserFile("user_consented").c_str()), 0);
    auto user = NewManager();
    // A FIFO with a reader: opening it for writing would not block, so only the file-type
    // check keeps the value out of it.
    ASSERT_EQ(mkfifo(UserFile("authenticator_id").c_str(), 0600), 0);
    // Opened without blocking, as there is no writer yet. It has to stay open during Enroll:
    // without a reader, a non-blocking open for writing fails by itself and the file-type check
    // would not be reached.
    android::base::unique_fd reader(
        open(UserFile("authenticator_id").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader.ok());
    host::ScopedLogCapture log;
    EXPECT_FALSE(user->Enroll(3, 5, 42));
    ExpectError(log, "Could not create persistant enrollment state");
    char byte;
    // Zero means that no writer is left and negative that there is nothing to read; had Enroll
    // written "42", one byte would arrive.
    EXPECT_LE(read(reader.get(), &byte, 1), 0);
    EXPECT_FALSE(user->IsEnrolled());
    EXPECT_FALSE(Exists(StoreFile()));
  }
}

TEST_F(UserManagerTest, UnenrollRemovesEnrollmentButKeepsConsent) {
  auto user = NewManager();
  user->SetConsentedToDebug(true);
  ASSERT_TRUE(user->Enroll(3, 5, 42));

  std::vector<int> released;
  EXPECT_TRUE(user->Unenroll([&](int8_t profile) {
    // Freed only once no file names it, and while the store still tracks it.
    EXPECT_FALSE(Exists(UserFile("profile_id")));
    EXPECT_EQ(ReadStore(StoreFile()).users_size(), 1);
    released.push_back(profile);
    return true;
  }));
  EXPECT_EQ(released, std::vector<int>{3});
  EXPECT_FALSE(user->IsEnrolled());
  EXPECT_EQ(user->profile_id(), -1);
  EXPECT_EQ(user->embedding_version(), 0);
  EXPECT_EQ(user->authenticator_id(), 0u);
  EXPECT_TRUE(user->IsConsentedToDebug());
  EXPECT_FALSE(Exists(UserFile("authenticator_id")));
  EXPECT_FALSE(Exists(UserFile("profile_id")));
  EXPECT_FALSE(Exists(UserFile("embedding_version")));
  EXPECT_TRUE(Exists(UserFile("user_consented")));
  EXPECT_EQ(ReadStore(StoreFile()).users_size(), 0);

  auto again = NewManager();
  EXPECT_FALSE(again->IsEnrolled());
  EXPECT_TRUE(again->IsConsentedToDebug());
}

// A removal that fails leaves the enrollment as it was: the profile is not released, the files
// that were removed are put back, the store keeps its entry and the user stays enrolled.
TEST_F(UserManagerTest, AnUnenrollThatFailsLeavesTheEnrollmentAsItWas) {
  struct Case {
    const char* name;
    bool block_profile_id_removal;
    bool release_ok;
    const char* message;
    std::vector<int> released;
  };
  const Case cases[] = {
      {"files stay", true, true, "Could not remove persistant enrollment state", {}},
      {"profile not released", false, false, "Could not release profile 4 of user 10", {4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    MakeDir(root.File("user"));
    auto store = std::make_shared<GlobalUserStore>(root.path());
    UserManager user(kUser, root.File("user"), store);
    ASSERT_TRUE(user.Enroll(4, 1, 9));
    const std::string store_content = ReadFile(root.File("users.pb"));
    const std::string profile_id_file = root.File("user/profile_id");
    if (c.block_profile_id_removal) {
      // A non-empty directory in its place cannot be unlinked, also by root.
      ASSERT_EQ(unlink(profile_id_file.c_str()), 0);
      MakeNonEmptyDir(profile_id_file);
    }

    host::ScopedLogCapture log;
    std::vector<int> released;
    EXPECT_FALSE(user.Unenroll([&](int8_t profile) {
      released.push_back(profile);
      return c.release_ok;
    }));
    ExpectError(log, c.message);
    EXPECT_EQ(released, c.released);
    EXPECT_EQ(ReadFile(root.File("user/authenticator_id")), "9");
    EXPECT_EQ(ReadFile(root.File("user/embedding_version")), "1");
    if (!c.block_profile_id_removal) {
      EXPECT_EQ(ReadFile(profile_id_file), std::string("\x04", 1));
      EXPECT_FALSE(log.Contains("Could not restore persistant enrollment state"));
      EXPECT_EQ(UserManager(kUser, root.File("user"), store).profile_id(), 4);
    }
    EXPECT_EQ(ReadFile(root.File("users.pb")), store_content);
    EXPECT_TRUE(user.IsEnrolled());
    EXPECT_EQ(user.profile_id(), 4);
    EXPECT_EQ(user.authenticator_id(), 9u);
  }
}

TEST_F(UserManagerTest, ConsentIsPersisted) {
  auto user = NewManager();
  EXPECT_FALSE(user->IsConsentedToDebug());
  user->SetConsentedToDebug(true);
  EXPECT_TRUE(user->IsConsentedToDebug());
  ASSERT_TRUE(Exists(UserFile("user_consented")));
  // The file's presence is the consent; it has no content.
  EXPECT_EQ(ReadFile(UserFile("user_consented")), "");

  // Setting it again must not touch the file (it would be truncated if it did).
  WriteFile(UserFile("user_consented"), "marker");
  user->SetConsentedToDebug(true);
  EXPECT_EQ(ReadFile(UserFile("user_consented")), "marker");
  // The content "marker" does not matter to a new manager, which only checks that a regular file
  // opens.
  EXPECT_TRUE(NewManager()->IsConsentedToDebug());

  user->SetConsentedToDebug(false);
  EXPECT_FALSE(user->IsConsentedToDebug());
  EXPECT_FALSE(Exists(UserFile("user_consented")));
  EXPECT_FALSE(NewManager()->IsConsentedToDebug());
  EXPECT_FALSE(user->IsEnrolled());  // consent alone is no enrollment
}

TEST_F(UserManagerTest, ConsentFollowsTheCallEvenWhenTheFileFails) {
  auto user = NewManager();
  // A non-empty directory defeats both directions: it cannot be opened for writing when consent is
  // given, nor removed as a file when it is withdrawn.
  MakeNonEmptyDir(UserFile("user_consented"));
  host::ScopedLogCapture log;
  user->SetConsentedToDebug(true);
  ExpectError(log, "Could not persist user's debugging consent");
  // The call has no result, so the log is the only sign of the failure; the running service
  // follows the user's latest choice.
  EXPECT_TRUE(user->IsConsentedToDebug());

  log.Clear();
  user->SetConsentedToDebug(false);
  ExpectError(log, "Could not persist user's debugging consent");
  EXPECT_FALSE(user->IsConsentedToDebug());
}

TEST_F(UserManagerTest, ADamagedProfileIdIsReadBackFromTheStore) {
  // The store lists user kUser with profile 3 for this directory, and another user's profile.
  ASSERT_TRUE(store_->AddUser(kUser, 3, user_dir_));
  ASSERT_TRUE(store_->AddUser(kUser + 1, 4, root_.File("other")));
  WriteFile(UserFile("authenticator_id"), "42");
  WriteFile(UserFile("embedding_version"), "5");
  for (const std::string& damaged : {std::string(), std::string("\x07"), std::string("\xff")}) {
    SCOPED_TRACE(::testing::PrintToString(damaged));
    WriteFile(UserFile("profile_id"), damaged);
    host::ScopedLogCapture log;
    auto user = NewManager();
    EXPECT_TRUE(user->IsEnrolled());
    EXPECT_EQ(user->profile_id(), 3);
    ExpectError(log, "Damaged profile id file of user 10; using profile 3 from the global store");
    EXPECT_EQ(ReadFile(UserFile("profile_id")), damaged);  // nothing is rewritten
  }
  // A sound file is read as it stands (where it names another profile than the store lists,
  // the enrollment is ruled out instead; see below).
  WriteFile(UserFile("profile_id"), "\x03");
  host::ScopedLogCapture log;
  EXPECT_EQ(NewManager()->profile_id(), 3);
  EXPECT_FALSE(log.Contains("Damaged profile id file"));
}

TEST_F(UserManagerTest, ADamagedProfileIdStaysUnknownWhenTheStoreCannotTell) {
  WriteFile(UserFile("authenticator_id"), "42");
  WriteFile(UserFile("embedding_version"), "5");
  WriteFile(UserFile("profile_id"), "");
  EXPECT_EQ(NewManager()->profile_id(), -1);  // not listed
  // Right user, wrong directory: the entry may belong to an enrollment kept elsewhere, so its
  // profile is not taken.
  ASSERT_TRUE(store_->AddUser(kUser, 3, root_.File("elsewhere")));
  EXPECT_EQ(NewManager()->profile_id(), -1);  // listed for another directory
  ASSERT_TRUE(store_->AddUser(kUser, 3, user_dir_));
  // With the entry above alone the answer would be 3. The second one names 5 for the same user and
  // directory, and a guess could make the service act on the wrong profile.
  ASSERT_TRUE(store_->AddUser(kUser, 5, user_dir_));
  EXPECT_EQ(NewManager()->profile_id(), -1);  // two profiles listed: ambiguous
}

// Files that name a profile are an enrollment only where the store does not rule it out. The
// store rules it out when the last entry listing the profile is someone else's, or when it lists
// the user without the profile; such files are removed. Without a readable store, or with one
// that lists neither, the files stand.
TEST_F(UserManagerTest, FilesAreAnEnrollmentOnlyWhereTheStoreDoesNotGiveTheirProfileAway) {
  struct Listed {
    int user_id;
    int profile_id;
    bool own_dir;  // else another directory
  };
  struct Case {
    const char* name;
    const char* store;  // "none", "damaged", or "entries"
    std::vector<Listed> entries;
    std::string profile_file;
    bool enrolled;
  };
  const std::string kProfile3("\x03", 1);
  const Case cases[] = {
      {"no store", "none", {}, kProfile3, true},
      {"damaged store", "damaged", {}, kProfile3, true},
      {"listed", "entries", {{kUser, 3, true}}, kProfile3, true},
      {"store lists neither", "entries", {{kUser + 1, 4, false}, {kUser, 2, false}}, kProfile3,
       true},
      {"profile given to another user", "entries", {{kUser + 1, 3, false}}, kProfile3, false},
      {"profile given to another directory", "entries", {{kUser, 3, false}}, kProfile3, false},
      {"user listed without it", "entries", {{kUser, 2, true}}, kProfile3, false},
      {"given to another user later", "entries", {{kUser, 3, true}, {kUser + 1, 3, false}},
       kProfile3, false},
      {"given back to the user later", "entries", {{kUser + 1, 3, false}, {kUser, 3, true}},
       kProfile3, true},
      {"damaged id read back, then given away", "entries",
       {{kUser, 3, true}, {kUser + 1, 3, false}}, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const std::string dir = root.File("user");
    MakeDir(dir);
    if (std::string(c.store) == "damaged") WriteFile(root.File("users.pb"), "\xff\xff garbage");
    if (std::string(c.store) == "entries") {
      GlobalUsersState state;
      for (const Listed& listed : c.entries) {
        UserEntry* entry = state.add_users();
        entry->set_user_id(listed.user_id);
        entry->add_profile_ids(listed.profile_id);
        entry->set_metadata_path(listed.own_dir ? dir : root.File("other"));
      }
      WriteFile(root.File("users.pb"), state.SerializeAsString());
    }
    WriteFile(dir + "/authenticator_id", "42");
    WriteFile(dir + "/profile_id", c.profile_file);
    WriteFile(dir + "/embedding_version", "5");
    WriteFile(dir + "/user_consented", "");
    const std::string store_before =
        Exists(root.File("users.pb")) ? ReadFile(root.File("users.pb")) : "";

    host::ScopedLogCapture log;
    UserManager user(kUser, dir, std::make_shared<GlobalUserStore>(root.path()));
    EXPECT_EQ(user.IsEnrolled(), c.enrolled);
    EXPECT_EQ(user.profile_id(), c.enrolled ? 3 : -1);
    EXPECT_EQ(user.authenticator_id(), c.enrolled ? 42u : 0u);
    EXPECT_EQ(user.embedding_version(), c.enrolled ? 5 : 0);
    for (const char* name : {"authenticator_id", "profile_id", "embedding_version"}) {
      EXPECT_EQ(Exists(dir + "/" + name), c.enrolled) << name;
    }
    EXPECT_TRUE(user.IsConsentedToDebug());
    EXPECT_EQ(log.Contains("which the global store does not give to this user"), !c.enrolled);
    if (Exists(root.File("users.pb"))) {
      EXPECT_EQ(ReadFile(root.File("users.pb")), store_before);  // the store is only read
    }
  }
}

TEST_F(UserManagerTest, BrokenInvariantsAbort) {
  EXPECT_DEATH(NewManager()->Unenroll([](int8_t) { return true; }),
               "Check failed: IsEnrolled\\(\\)");
  EXPECT_DEATH(UserManager(-1, user_dir_, store_), "Check failed: ");
}

}  // namespace
}  // namespace face
}  // namespace biometrics
}  // namespace android
