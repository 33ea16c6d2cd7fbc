#include "biometrics/face/enroll/global_user_store.h"

#include <host/log_capture.h>
#include <host/properties.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "biometrics/face/enroll/enroll_test_util.h"

namespace android {
namespace biometrics {
namespace face {
namespace {

using ::testing::ElementsAre;
using testing::Exists;
using testing::ExpectError;
using testing::Inode;
using testing::MakeDir;
using testing::MakeNonEmptyDir;
using testing::ReadFile;
using testing::ReadStore;
using testing::TempDir;
using testing::WriteFile;

// Plain copy of a UserEntry that can be written as a braced list. The profiles are a vector
// because the field is repeated: the clean-up cases need entries with none and with two.
struct Entry {
  int user_id;
  std::vector<int> profile_ids;
  std::string metadata_path;
};

// Keeps the order of the file, so ElementsAre checks the position of an entry as well as its
// values.
std::vector<Entry> Entries(const GlobalUsersState& state) {
  std::vector<Entry> entries;
  for (const UserEntry& e : state.users()) {
    entries.push_back({e.user_id(), {e.profile_ids().begin(), e.profile_ids().end()},
                       e.metadata_path()});
  }
  return entries;
}

// The parameters are template arguments, which cannot be deduced from a bare braced list; callers
// therefore spell out std::vector<int>{...}.
MATCHER_P3(IsEntry, user_id, profile_ids, metadata_path, "") {
  return arg.user_id == user_id && arg.profile_ids == std::vector<int>(profile_ids) &&
         arg.metadata_path == metadata_path;
}

class GlobalUserStoreTest : public ::testing::Test {
 protected:
  // Host properties outlive a single test, so they are cleared on both sides: a "ro.build.type"
  // set by the debug listing test must not reach the next one.
  void SetUp() override { host::ClearProperties(); }
  void TearDown() override { host::ClearProperties(); }

  std::string StoreFile() const { return root_.File("users.pb"); }
  // The name a commit writes to before renaming it to "users.pb". A directory placed here makes
  // the write fail before the store file is touched.
  std::string TempFile() const { return StoreFile() + ".tmp"; }

  // Serializes the entries directly, past GlobalUserStore, so that a test can start from lists
  // AddUser cannot produce, such as a user with no profile or with two. The callers write the file
  // before they construct the store.
  void WriteStore(const std::vector<Entry>& entries) {
    GlobalUsersState state;
    for (const Entry& e : entries) {
      UserEntry* entry = state.add_users();
      entry->set_user_id(e.user_id);
      for (int p : e.profile_ids) entry->add_profile_ids(p);
      entry->set_metadata_path(e.metadata_path);
    }
    WriteFile(StoreFile(), state.SerializeAsString());
  }

  // A user directory as an enrolled user's manager leaves it.
  std::string EnrolledDir(const std::string& name, char profile_id = 1) {
    std::string dir = root_.File(name);
    MakeDir(dir);
    WriteFile(dir + "/authenticator_id", "1");
    WriteFile(dir + "/profile_id", std::string(1, profile_id));
    WriteFile(dir + "/embedding_version", "1");
    return dir;
  }

  TempDir root_;
};

// Entries are appended without looking for the same user, and removal goes by user id alone.
TEST_F(GlobalUserStoreTest, AddUserAppendsEvenForAListedUser) {
  GlobalUserStore store(root_.path());
  ASSERT_TRUE(store.AddUser(7, 1, "/a"));
  ASSERT_TRUE(store.AddUser(8, 2, "/b"));
  ASSERT_TRUE(store.AddUser(7, 3, "/c"));
  // A successful commit renames the temporary file, so nothing is left under its name.
  EXPECT_FALSE(Exists(TempFile()));
  EXPECT_THAT(Entries(ReadStore(StoreFile())),
              ElementsAre(IsEntry(7, std::vector<int>{1}, "/a"),
                          IsEntry(8, std::vector<int>{2}, "/b"),
                          IsEntry(7, std::vector<int>{3}, "/c")));

  // The list is 7/1, 8/2, 7/3 here. Only the first entry of user 7 goes, the one with profile 1;
  // the later one with profile 3 stays and keeps its place behind user 8.
  ASSERT_TRUE(store.RemoveUser(7));
  EXPECT_THAT(Entries(ReadStore(StoreFile())),
              ElementsAre(IsEntry(8, std::vector<int>{2}, "/b"),
                          IsEntry(7, std::vector<int>{3}, "/c")));
}

TEST_F(GlobalUserStoreTest, RemoveAddedUserTakesBackExactlyThatEntry) {
  GlobalUserStore store(root_.path());
  host::ScopedLogCapture log;
  // No file has been written yet, so the store holds no state at all. That gives a different
  // message from a loaded state in which nothing matches, which is tested further down.
  EXPECT_FALSE(store.RemoveAddedUser(7, 1, "/a"));
  ExpectError(log, "User does not exist in global store:7");

  ASSERT_TRUE(store.AddUser(7, 1, "/a"));  // a stale entry of the same user
  ASSERT_TRUE(store.AddUser(8, 2, "/b"));
  ASSERT_TRUE(store.AddUser(7, 3, "/a"));
  ASSERT_TRUE(store.AddUser(7, 3, "/c"));
  // Two neighbours differ from the target in one field each: the first entry has profile 1 instead
  // of 3, the last has path "/c" instead of "/a". Matching on fewer than three fields could drop
  // the wrong one.
  ASSERT_TRUE(store.RemoveAddedUser(7, 3, "/a"));
  EXPECT_THAT(Entries(ReadStore(StoreFile())),
              ElementsAre(IsEntry(7, std::vector<int>{1}, "/a"),
                          IsEntry(8, std::vector<int>{2}, "/b"),
                          IsEntry(7, std::vector<int>{3}, "/c")));

  // Nothing matches all three: the file stays as it is.
  const ino_t inode = Inode(StoreFile());
  // Each triple misses an entry by one field: 7/2 "/a" has the wrong profile for 7/1 "/a", 9/1
  // "/a" the wrong user for the same entry, and 8/2 "/a" the wrong path for 8/2 "/b".
  for (const auto& [user, profile, path] :
       {std::tuple<int, int8_t, const char*>{7, 2, "/a"}, {9, 1, "/a"}, {8, 2, "/a"}}) {
    log.Clear();
    EXPECT_FALSE(store.RemoveAddedUser(user, profile, path));
    ExpectError(log, "Could not find user in global store:" + std::to_string(user));
  }
  EXPECT_EQ(Inode(StoreFile()), inode);
}

// A FIFO in place of the store would block start-up until some writer came along.
TEST_F(GlobalUserStoreTest, FifoInPlaceOfTheStoreDoesNotBlockAndMeansNoState) {
  ASSERT_EQ(mkfifo(StoreFile().c_str(), 0600), 0);
  // The store runs in a child process. If opening the FIFO blocks, the alarm ends the child by a
  // signal after 20 seconds, which is not an exit with code 0, so the test fails instead of
  // hanging. The verdict travels in the exit code because the child's own assertions would not
  // reach the parent.
  EXPECT_EXIT(
      {
        alarm(20);
        GlobalUserStore store(root_.path());
        host::ScopedLogCapture log;
        const bool no_state = !store.RemoveUser(5) &&
                              log.Contains("User does not exist in global store:5");
        _exit(no_state ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Removing user 4 succeeds only if the file was loaded, and user 5 must survive both commits with
// the new user behind it.
TEST_F(GlobalUserStoreTest, LoadsAnExistingStore) {
  WriteStore({{4, {2}, "/d4"}, {5, {3}, "/d5"}});
  GlobalUserStore store(root_.path());
  ASSERT_TRUE(store.RemoveUser(4));
  ASSERT_TRUE(store.AddUser(6, 1, "/d6"));
  EXPECT_THAT(Entries(ReadStore(StoreFile())),
              ElementsAre(IsEntry(5, std::vector<int>{3}, "/d5"),
                          IsEntry(6, std::vector<int>{1}, "/d6")));
}

// A path is bytes, not text: one that is not UTF-8 loads and is written back unchanged, though
// the schema's field is a string.
TEST_F(GlobalUserStoreTest, PathsThatAreNotUtf8AreKeptAsTheyAre) {
  // In UTF-8 the byte E9 opens a three-byte sequence, but the string ends there.
  const std::string latin1 = "/data/caf\xE9";
  // C3 needs a continuation byte and gets '(' instead, and FF occurs nowhere in UTF-8.
  const std::string broken = "/data/\xC3(\xFF";
  WriteStore({{4, {2}, latin1}, {5, {3}, "/d5"}});
  GlobalUserStore store(root_.path());
  ASSERT_TRUE(store.AddUser(6, 1, broken));
  EXPECT_THAT(Entries(ReadStore(StoreFile())),
              ElementsAre(IsEntry(4, std::vector<int>{2}, latin1),
                          IsEntry(5, std::vector<int>{3}, "/d5"),
                          IsEntry(6, std::vector<int>{1}, broken)));
  // Succeeds only if the path in the list still equals the argument byte for byte.
  ASSERT_TRUE(store.RemoveAddedUser(6, 1, broken));
  ASSERT_TRUE(store.RemoveUser(4));
  EXPECT_THAT(Entries(ReadStore(StoreFile())), ElementsAre(IsEntry(5, std::vector<int>{3}, "/d5")));
}

TEST_F(GlobalUserStoreTest, UnreadableStoreMeansNoState) {
  struct Case {
    const char* name;
    std::string content;  // written as "users.pb" unless `directory`
    bool directory;
    const char* remove_message;
  };
  // Two messages separate two conditions: "User does not exist" means there is no state, "Could
  // not find user" means a state was loaded but lacks the user. The truncated entry announces 16
  // bytes (0x10) and only two follow, so it must be rejected as a whole and not yield half an
  // entry.
  const Case cases[] = {
      {"missing", "", false, "User does not exist in global store:5"},
      {"random bytes", std::string("\xff\xff\xff\xff\x0f\x01\x02", 7), false,
       "User does not exist in global store:5"},
      {"truncated entry", std::string("\x0a\x10\x08\x05", 4), false,
       "User does not exist in global store:5"},
      {"directory", "", true, "User does not exist in global store:5"},
      // An empty file is a valid state without entries.
      {"empty file", "", false, "Could not find user in global store:5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.File("users.pb");
    if (c.directory) {
      MakeNonEmptyDir(path);
    } else if (std::string(c.name) != "missing") {
      // The "missing" and "empty file" cases have the same empty content; only the name keeps the
      // first from being created.
      WriteFile(path, c.content);
    }
    GlobalUserStore store(dir.path());
    host::ScopedLogCapture log;
    EXPECT_FALSE(store.RemoveUser(5));
    ExpectError(log, c.remove_message);
    // With or without a state there is no entry to offer, so the callback must not run, and false
    // is returned because nothing was committed.
    EXPECT_FALSE(store.CleanupLeakedUsers([](int8_t) {
      ADD_FAILURE() << "nothing to clean up";
      return true;
    }));
    // A rename cannot replace a non-empty directory, so no addition could be committed in that
    // case.
    if (!c.directory) {
      // The next addition starts a store with only the new user.
      ASSERT_TRUE(store.AddUser(1, 2, "/u1"));
      EXPECT_THAT(Entries(ReadStore(path)), ElementsAre(IsEntry(1, std::vector<int>{2}, "/u1")));
    }
  }
}

TEST_F(GlobalUserStoreTest, RemovingAnUnlistedUserLeavesTheFileAlone) {
  GlobalUserStore store(root_.path());
  ASSERT_TRUE(store.AddUser(1, 2, "/u1"));
  const ino_t inode = Inode(StoreFile());
  const std::string content = ReadFile(StoreFile());

  host::ScopedLogCapture log;
  EXPECT_FALSE(store.RemoveUser(9));
  ExpectError(log, "Could not find user in global store:9");
  EXPECT_EQ(Inode(StoreFile()), inode);
  // The inode shows that the file was not replaced, the content that it was not rewritten in
  // place.
  EXPECT_EQ(ReadFile(StoreFile()), content);
}

TEST_F(GlobalUserStoreTest, FailedWriteKeepsFileAndMemory) {
  GlobalUserStore store(root_.path());
  ASSERT_TRUE(store.AddUser(1, 2, "/u1"));
  const ino_t inode = Inode(StoreFile());
  // A non-empty directory cannot be opened for writing, so the commit fails at its first step and
  // "users.pb" keeps its inode.
  MakeNonEmptyDir(TempFile());

  host::ScopedLogCapture log;
  EXPECT_FALSE(store.AddUser(2, 3, "/u2"));
  ExpectError(log, "Could not write global user state");
  EXPECT_EQ(Inode(StoreFile()), inode);
  EXPECT_THAT(Entries(ReadStore(StoreFile())), ElementsAre(IsEntry(1, std::vector<int>{2}, "/u1")));
  EXPECT_FALSE(store.RemoveUser(2));  // the failed addition is not in memory either

  std::error_code ec;
  std::filesystem::remove_all(TempFile(), ec);
  // The same store object must recover once the obstacle is gone. The file then lists users 1 and
  // 3; user 2 would show up here if the failed state had been kept in memory.
  ASSERT_TRUE(store.AddUser(3, 4, "/u3"));
  EXPECT_THAT(Entries(ReadStore(StoreFile())),
              ElementsAre(IsEntry(1, std::vector<int>{2}, "/u1"),
                          IsEntry(3, std::vector<int>{4}, "/u3")));
}

TEST_F(GlobalUserStoreTest, FailedRenameKeepsTemporaryFileAndMemory) {
  GlobalUserStore store(root_.path());
  ASSERT_TRUE(store.AddUser(1, 2, "/u1"));
  // A non-empty directory in place of the store cannot be replaced by a rename.
  ASSERT_EQ(rename(StoreFile().c_str(), root_.File("saved").c_str()), 0);
  // This time the temporary file can be written and only the rename fails, the second way a commit
  // can go wrong.
  MakeNonEmptyDir(StoreFile());

  host::ScopedLogCapture log;
  EXPECT_FALSE(store.AddUser(2, 3, "/u2"));
  ExpectError(log, "Could not commit global user state");
  ASSERT_TRUE(Exists(TempFile()));
  // The temporary file holds the state that was proposed, including user 2, although the call
  // failed and memory still holds user 1 alone.
  EXPECT_THAT(Entries(ReadStore(TempFile())),
              ElementsAre(IsEntry(1, std::vector<int>{2}, "/u1"),
                          IsEntry(2, std::vector<int>{3}, "/u2")));

  std::error_code ec;
  std::filesystem::remove_all(StoreFile(), ec);
  ASSERT_EQ(rename(root_.File("saved").c_str(), StoreFile().c_str()), 0);
  ASSERT_TRUE(store.AddUser(3, 4, "/u3"));
  // The leftover temporary file is overwritten by the next commit and then renamed away; its user
  // 2 must not find a way into the store.
  EXPECT_FALSE(Exists(TempFile()));
  EXPECT_THAT(Entries(ReadStore(StoreFile())),
              ElementsAre(IsEntry(1, std::vector<int>{2}, "/u1"),
                          IsEntry(3, std::vector<int>{4}, "/u3")));
}

TEST_F(GlobalUserStoreTest, CleanupDropsAcceptedLeakedUsersOnly) {
  const std::string kept = EnrolledDir("kept");
  const std::string emptied = root_.File("emptied");  // directory left, enrollment files gone
  MakeDir(emptied);
  const std::string gone = root_.File("gone");
  WriteStore({{1, {1}, kept}, {2, {4}, gone}, {3, {5}, emptied}});

  {
    // Refused clean-ups keep every entry, in its place.
    GlobalUserStore store(root_.path());
    const std::string content = ReadFile(StoreFile());
    std::vector<int> offered;
    EXPECT_FALSE(store.CleanupLeakedUsers([&](int8_t profile) {
      offered.push_back(profile);
      return false;
    }));
    EXPECT_THAT(offered, ElementsAre(4, 5));
    EXPECT_EQ(ReadFile(StoreFile()), content);
  }
  {
    GlobalUserStore store(root_.path());
    std::vector<int> offered;
    host::ScopedLogCapture log;
    EXPECT_TRUE(store.CleanupLeakedUsers([&](int8_t profile) {
      offered.push_back(profile);
      return profile == 4;
    }));
    EXPECT_THAT(offered, ElementsAre(4, 5));
    EXPECT_TRUE(log.Contains("Cleaning up user_id: 2, profile_id: 4"));
    EXPECT_FALSE(log.Contains("Cleaning up user_id: 3"));
    EXPECT_THAT(Entries(ReadStore(StoreFile())),
                ElementsAre(IsEntry(1, std::vector<int>{1}, kept),
                            IsEntry(3, std::vector<int>{5}, emptied)));
  }
}

// A leaked profile is freed only once the store no longer lists it: freed while still listed, it
// would go to the next enrollment, and a later clean-up that still found the entry would free
// it again from under its new user.
TEST_F(GlobalUserStoreTest, CleanupFreesAProfileOnlyOnceTheStoreNoLongerListsIt) {
  const std::string kept = EnrolledDir("kept");
  WriteStore({{1, {1}, kept}, {2, {4}, root_.File("gone")}});
  GlobalUserStore store(root_.path());

  // The commit fails: nothing is freed and the entry stays.
  MakeNonEmptyDir(TempFile());
  {
    host::ScopedLogCapture log;
    EXPECT_FALSE(store.CleanupLeakedUsers([](int8_t) {
      ADD_FAILURE() << "freed while the store still lists it";
      return true;
    }));
    ExpectError(log, "Could not write global user state");
  }
  EXPECT_EQ(ReadStore(StoreFile()).users_size(), 2);
  std::error_code ec;
  std::filesystem::remove_all(TempFile(), ec);

  std::vector<int> offered;
  EXPECT_TRUE(store.CleanupLeakedUsers([&](int8_t profile) {
    EXPECT_THAT(Entries(ReadStore(StoreFile())), ElementsAre(IsEntry(1, std::vector<int>{1}, kept)))
        << "the store still lists the profile being freed";
    offered.push_back(profile);
    return true;
  }));
  EXPECT_THAT(offered, ElementsAre(4));
  EXPECT_THAT(Entries(ReadStore(StoreFile())), ElementsAre(IsEntry(1, std::vector<int>{1}, kept)));
}

// A refused profile that cannot be listed again stays allocated without an entry: a lost slot,
// never a listed profile that is free.
TEST_F(GlobalUserStoreTest, ARefusedProfileThatCannotBeListedAgainIsReported) {
  WriteStore({{2, {4}, root_.File("gone")}});
  GlobalUserStore store(root_.path());
  host::ScopedLogCapture log;
  EXPECT_FALSE(store.CleanupLeakedUsers([&](int8_t) {
    MakeNonEmptyDir(TempFile());
    return false;
  }));
  ExpectError(log, "Could not list again the leaked profiles that were not cleaned up");
  EXPECT_EQ(ReadStore(StoreFile()).users_size(), 0);
}

// A profile is handed out again only after it was freed, so an entry whose profile a later entry
// lists is stale: it is dropped without freeing anything, and files that name its profile are
// removed, while the user's files of a later enrollment stay.
TEST_F(GlobalUserStoreTest, CleanupDropsStaleEntriesOfAProfileHeldLater) {
  const std::string stale = EnrolledDir("stale", 2);  // still names profile 2
  const std::string later = EnrolledDir("later", 2);
  const std::string reenrolled = EnrolledDir("reenrolled", 5);
  const std::string other = EnrolledDir("other", 3);
  WriteStore({{2, {4}, root_.File("gone")},
              {5, {2}, stale},
              {7, {3}, reenrolled},
              {3, {4}, EnrolledDir("holder", 4)},
              {6, {2}, later},
              {8, {3}, other},
              {7, {5}, reenrolled}});
  GlobalUserStore store(root_.path());
  host::ScopedLogCapture log;
  EXPECT_TRUE(store.CleanupLeakedUsers([](int8_t profile) {
    ADD_FAILURE() << "offered profile " << static_cast<int>(profile) << ", held by a later entry";
    return true;
  }));
  ExpectError(log, "Dropping stale entry of user_id: 5, profile_id: 2; a later enrollment holds "
                   "the profile");
  EXPECT_THAT(Entries(ReadStore(StoreFile())),
              ElementsAre(IsEntry(3, std::vector<int>{4}, root_.File("holder")),
                          IsEntry(6, std::vector<int>{2}, later),
                          IsEntry(8, std::vector<int>{3}, other),
                          IsEntry(7, std::vector<int>{5}, reenrolled)));
  EXPECT_FALSE(Exists(stale + "/profile_id"));
  EXPECT_FALSE(Exists(stale + "/authenticator_id"));
  for (const std::string& dir : {later, reenrolled, other}) {
    EXPECT_TRUE(Exists(dir + "/profile_id")) << dir;
  }
}

TEST_F(GlobalUserStoreTest, CleanupNeedsEntries) {
  WriteFile(StoreFile(), "");
  GlobalUserStore store(root_.path());
  int calls = 0;
  // The callback would accept, so a call would show both in the count and in the result.
  EXPECT_FALSE(store.CleanupLeakedUsers([&](int8_t) { return ++calls, true; }));
  EXPECT_EQ(calls, 0);
}

// Entries this store never writes, or users whose state cannot be told, are never offered for
// clean-up: deleting a profile on a guess could delete a live user's enrollment.
TEST_F(GlobalUserStoreTest, CleanupOffersOnlyProfilesKnownToBeLeaked) {
  const std::string gone = root_.File("gone");
  const std::string loop = root_.File("loop");
  // A link to itself cannot be resolved, so looking behind it gives an error other than "not
  // found". Such an error does not prove that the directory is gone.
  ASSERT_EQ(symlink(loop.c_str(), loop.c_str()), 0);
  const std::string unreadable = EnrolledDir("unreadable");
  ASSERT_EQ(unlink((unreadable + "/profile_id").c_str()), 0);
  // The name exists but opening it fails. Unlike missing permission bits, a link loop also stops a
  // test that runs as root.
  ASSERT_EQ(symlink((unreadable + "/profile_id").c_str(), (unreadable + "/profile_id").c_str()),
            0);
  WriteStore({
      {-4, {1}, gone},                       // negative user id
      {5, {}, gone},                         // no profile id
      {6, {300}, gone},                      // not a profile id
      {7, {2}, ""},                          // no directory
      {8, {3}, std::string("/\0x", 3)},      // not a path
      {9, {4}, loop},                        // directory cannot be examined
      {10, {5}, unreadable},                 // enrollment file exists but cannot be opened
      {11, {6, 1}, gone},                    // leaked: only the first profile counts
      {12, {0}, gone},                       // below the profile range
      {13, {7}, gone},                       // above the profile range
      {14, {-1}, gone},                      // "not enrolled"
  });
  GlobalUserStore store(root_.path());
  std::vector<int> offered;
  EXPECT_TRUE(store.CleanupLeakedUsers([&](int8_t profile) {
    offered.push_back(profile);
    return true;
  }));
  // Of user 11's profiles 6 and 1 only the first is offered. The callback accepts whatever it
  // gets, so a wrongly offered profile would also cost its entry below.
  EXPECT_THAT(offered, ElementsAre(6));
  GlobalUsersState state = ReadStore(StoreFile());
  // Eleven entries went in and one was dropped. The order is kept, so index 1 is user 5, still
  // without a profile, and index 2 is user 6, still with 300: odd entries are written back
  // unchanged, not repaired.
  ASSERT_EQ(state.users_size(), 10);
  for (const UserEntry& entry : state.users()) EXPECT_NE(entry.user_id(), 11);
  EXPECT_EQ(state.users(1).profile_ids_size(), 0);
  EXPECT_EQ(state.users(2).profile_ids(0), 300);
}

TEST_F(GlobalUserStoreTest, DebugListingOnNonUserBuilds) {
  struct Case {
    const char* build_type;
    bool listed;
  };
  for (const Case& c : {Case{"userdebug", true}, Case{"eng", true}, Case{"user", false}}) {
    SCOPED_TRACE(c.build_type);
    TempDir dir;
    // Set before the store is constructed, so the build type is in place for whatever the store
    // reads.
    host::SetSystemProperty("ro.build.type", c.build_type);
    GlobalUserStore store(dir.path());
    host::ScopedLogCapture log;
    ASSERT_TRUE(store.AddUser(3, 2, "/x"));
    // The profile is an int8_t, which a stream would print as a character; the listing must show
    // the number -1.
    ASSERT_TRUE(store.AddUser(4, -1, "/y"));
    ASSERT_TRUE(store.RemoveUser(3));
    ASSERT_TRUE(store.RemoveUser(4));
    host::LogRecord record;
    // Expects both users in one record, as listed after the second addition. A "user" build must
    // not log it, since it reveals user ids and paths.
    EXPECT_EQ(log.Find("enrolled user store:\nuser_id: 3, profile_id: 2, metadata_path: /x\n"
                       "user_id: 4, profile_id: -1, metadata_path: /y\n",
                       &record),
              c.listed);
    if (c.listed) {
      EXPECT_EQ(record.severity, android::base::INFO);
      EXPECT_EQ(record.tag, "BiometricsFace@1.0");
    }
    // Removing users 3 and 4 empties the list, which has its own message under the same build type
    // condition.
    EXPECT_EQ(log.Contains("enrolled user store is empty"), c.listed);
  }
}

}  // namespace
}  // namespace face
}  // namespace biometrics
}  // namespace android
