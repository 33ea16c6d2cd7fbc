// The face service when its storage fails: a full disk or a read-only file system under the user
// store, a user's face directory, the calibration directory and the debug directories; damaged
// files at start-up; and a restart in the middle of an enrollment.

#include <android-base/file.h>
#include <android-base/unique_fd.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <host/log_capture.h>
#include <host/properties.h>
#include <host/temp_dir.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <ostream>
#include <fstream>
#include <string>
#include <vector>

#include "pelorin_debug.pb.h"
#include "pelorin_debug_enroll.pb.h"
#include "biometrics/face/hardware/stereo_calibration.h"
#include "biometrics/face/enroll/enroll_test_util.h"
#include "tests/support/face_device_fixture.h"
#include "tests/support/storage_faults.h"

namespace host {
namespace storage {

// Test names and failure messages show the fault, not its bytes.
void PrintTo(StorageFault fault, std::ostream* os) {
  *os << (fault == StorageFault::kDiskFull ? "disk full" : "read-only");
}

}  // namespace storage

namespace device {
namespace {

using ::android::biometrics::face::testing::Exists;
using ::android::biometrics::face::testing::ReadFile;
using storage::ScopedStorageFault;
using storage::StorageFault;
using ::testing::IsEmpty;
using ::testing::Not;

// ---------------------------------------------------------------------------------------------
// The stand-in itself: an armed directory fails the way the file system would, every other
// directory works, and every way the product writes a file is caught.

class StorageFaultStandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(armed_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(other_.c_str(), 0700), 0);
    ASSERT_TRUE(android::base::WriteStringToFile("old", armed_ + "/existing"));
  }

  static int OpenForWriting(const std::string& path) {
    return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  }

  TemporaryDirectory root_{"storage_faults"};
  const std::string armed_ = root_.File("armed");
  const std::string other_ = root_.File("other");
};

TEST_F(StorageFaultStandInTest, AFullDiskTakesWhatFitsThenFailsWritesAndNewDirectories) {
  ScopedStorageFault full(armed_, StorageFault::kDiskFull, 4);
  android::base::unique_fd fd(OpenForWriting(armed_ + "/new"));
  ASSERT_TRUE(fd.ok()) << "a full disk still opens and creates files";
  EXPECT_EQ(write(fd.get(), "0123456789", 10), 4);  // what fits
  errno = 0;
  EXPECT_EQ(write(fd.get(), "456789", 6), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_FALSE(android::base::WriteStringToFd("more", fd.get()));
  EXPECT_EQ(mkdir((armed_ + "/dir").c_str(), 0700), -1);
  EXPECT_EQ(errno, ENOSPC);

  // The writers of the libraries: protobuf, the C++ streams and stdio (libpng).
  android::biometrics::face::PelorinDebugEnroll message;
  message.set_enrollment_id(7);
  EXPECT_FALSE(message.SerializeToFileDescriptor(fd.get()));
  {
    std::ofstream out(armed_ + "/stream");
    ASSERT_TRUE(out.is_open());
    out << "text";
    out.flush();
    EXPECT_FALSE(out.good());
  }
  FILE* file = fopen((armed_ + "/stdio").c_str(), "we");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(fwrite("x", 1, 1, file), 0u);
  fclose(file);

  // Renames, removals and reads still work, and so does every other directory.
  std::string content;
  EXPECT_TRUE(android::base::ReadFileToString(armed_ + "/existing", &content));
  EXPECT_EQ(content, "old");
  EXPECT_EQ(rename((armed_ + "/existing").c_str(), (armed_ + "/renamed").c_str()), 0);
  EXPECT_EQ(unlink((armed_ + "/renamed").c_str()), 0);
  EXPECT_TRUE(android::base::WriteStringToFile("fine", other_ + "/file"));
  EXPECT_EQ(mkdir((other_ + "/dir").c_str(), 0700), 0);
  EXPECT_GE(full.Failures().size(), 6u);
}

TEST_F(StorageFaultStandInTest, AReadOnlyFileSystemRefusesEveryChangeButReads) {
  android::base::unique_fd open_before(OpenForWriting(armed_ + "/open_before"));
  ASSERT_TRUE(open_before.ok());
  {
    ScopedStorageFault read_only(armed_, StorageFault::kReadOnly);
    errno = 0;
    EXPECT_EQ(OpenForWriting(armed_ + "/new"), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(open((armed_ + "/existing").c_str(), O_RDWR | O_CLOEXEC), -1);
    EXPECT_EQ(write(open_before.get(), "x", 1), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(mkdir((armed_ + "/dir").c_str(), 0700), -1);
    EXPECT_EQ(rename((armed_ + "/existing").c_str(), (armed_ + "/renamed").c_str()), -1);
    EXPECT_EQ(rename((other_).c_str(), (armed_ + "/moved_in").c_str()), -1);
    EXPECT_EQ(unlink((armed_ + "/existing").c_str()), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(fopen((armed_ + "/stdio").c_str(), "we"), nullptr);
    EXPECT_FALSE(std::ofstream(armed_ + "/stream").is_open());

    std::string content;
    EXPECT_TRUE(android::base::ReadFileToString(armed_ + "/existing", &content));
    EXPECT_EQ(content, "old");
    EXPECT_TRUE(android::base::WriteStringToFile("fine", other_ + "/file"));
    EXPECT_GE(read_only.Failures().size(), 9u);
  }
  // Disarmed, the directory is writable again.
  EXPECT_TRUE(android::base::WriteStringToFile("new", armed_ + "/existing"));
  EXPECT_EQ(write(open_before.get(), "x", 1), 1);
}


// ---------------------------------------------------------------------------------------------
// The service on the simulated device.

const char* FaultName(StorageFault fault) {
  return fault == StorageFault::kDiskFull ? "DiskFull" : "ReadOnly";
}

int ErrorOf(StorageFault fault) { return fault == StorageFault::kDiskFull ? ENOSPC : EROFS; }

// What a full disk still takes before it refuses: enough for a partial file.
constexpr size_t kBytesLeft = 10;

// The regular files of `dir` (not recursive) with their contents.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    if (!entry.is_regular_file()) continue;
    std::string content;
    EXPECT_TRUE(android::base::ReadFileToString(entry.path().string(), &content));
    files[entry.path().filename().string()] = content;
  }
  return files;
}

// The captured lines that contain `needle`, for failure messages.
std::string Lines(const ScopedLogCapture& log, const std::string& needle) {
  std::string lines;
  for (const LogRecord& record : log.Records()) {
    if (record.text.find(needle) != std::string::npos) lines += record.text + "\n";
  }
  return lines;
}

class StorageFaultsTest : public FaceDeviceFixture {
 protected:
  static constexpr int kOtherUser = 10;

  std::string StoreDir() const { return data_.path() + "/vendor_face"; }
  std::string StorePath() const { return StoreDir() + "/users.pb"; }
  std::string UserDir(int user) const { return service_->UserStorePath(user); }
  std::string CacheDir() const { return service_->DebugPath() + "/debug_cache"; }
  // The enrollment that just completed has its state in the debug cache: its entries, and then
  // its state, are stored on the service's worker pool after its result may have arrived.
  bool AwaitEnrollmentState() const {
    return PollUntil([this] { return Exists(CacheDir() + "/state_enroll.pb"); });
  }
  std::string CalibrationDir() const {
    return std::filesystem::path(device_->AutocalResultPath()).parent_path().string();
  }

  // The framework switches to `user`; the service reports the cleared lockout when done.
  void SwitchUser(int user) {
    callback_->Clear();
    ASSERT_EQ(face_->setActiveUser(user, UserDir(user)).withDefault(Status::INTERNAL_ERROR),
              Status::OK);
    ASSERT_TRUE(callback_->WaitForKind(Kind::kLockoutChanged));
    callback_->Clear();
  }

  // The active user consents to debug collection, as "--enable" does from a shell.
  void Consent() {
    android::base::unique_fd null(open("/dev/null", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(null.ok());
    EXPECT_TRUE(Debug({null.get()}, {"--enable"}));
  }

  // The co-processor profiles that hold an enrollment.
  std::vector<int> EnrolledProfiles() {
    std::vector<int> profiles;
    for (int profile = 1; profile <= 6; ++profile) {
      if (device_->coprocessor().GetProfile(profile).enrolled) profiles.push_back(profile);
    }
    return profiles;
  }

  bool IsEnrolledOnDisk(int user) const {
    for (const char* name : {"authenticator_id", "profile_id", "embedding_version"}) {
      if (Exists(UserDir(user) + "/" + name)) return true;
    }
    return false;
  }

  // The owner's enrollment is as it was: listed, same authenticator id, and it unlocks with a
  // token the gatekeeper accepts.
  void ExpectOwnerIntact(uint64_t operation_id) {
    EXPECT_THAT(EnrolledFaces(), ::testing::ElementsAre(1u));
    EXPECT_EQ(AuthenticatorId(), owner_authenticator_id_);
    EXPECT_TRUE(Unlocks(kOwner, operation_id));
  }

  TemporaryDirectory scratch_{"storage_faults_scratch"};
};

// An enrollment whose state cannot be written: the user store's directory or the user's own.
struct EnrollCase {
  const char* name;
  bool user_directory;  // else the user store's directory
  StorageFault fault;
  const char* message;  // what the user manager or the store logs
};

void PrintTo(const EnrollCase& c, std::ostream* os) { *os << c.name; }

class EnrollStorageTest : public StorageFaultsTest,
                          public ::testing::WithParamInterface<EnrollCase> {};

TEST_P(EnrollStorageTest, TheEnrollmentFailsClearlyAndLeavesNoHalfEnrollment) {
  const EnrollCase& c = GetParam();
  EnrollOwner();
  const std::string store_before = ReadFile(StorePath());
  const std::map<std::string, std::string> owner_files = Snapshot(UserDir(0));
  SwitchUser(kOtherUser);
  {
    ScopedLogCapture log;
    ScopedStorageFault fault(c.user_directory ? UserDir(kOtherUser) : StoreDir(), c.fault,
                             kBytesLeft);
    const Event end = Enroll(kStranger, CredentialToken());
    EXPECT_EQ(end.kind, Kind::kError);
    EXPECT_EQ(end.error, FaceError::UNABLE_TO_PROCESS);
    EXPECT_TRUE(log.Contains("Unable to update enrollment state. Rolling back enroll."));
    EXPECT_TRUE(log.Contains(c.message));
    EXPECT_THAT(fault.Failures(), Not(IsEmpty()));
  }
  // Nothing of the failed enrollment is left: no user files, no store entry, no profile.
  EXPECT_THAT(EnrolledFaces(), IsEmpty());
  EXPECT_EQ(AuthenticatorId(), 0u);
  EXPECT_FALSE(IsEnrolledOnDisk(kOtherUser));
  EXPECT_EQ(ReadFile(StorePath()), store_before);
  EXPECT_EQ(EnrolledProfiles().size(), 1u);

  // The next enrollment works, and the owner's is untouched.
  EXPECT_EQ(Enroll(kStranger, CredentialToken()).kind, Kind::kEnrollResult);
  EXPECT_THAT(EnrolledFaces(), ::testing::ElementsAre(1u));
  SwitchUser(0);
  EXPECT_EQ(Snapshot(UserDir(0)), owner_files);
  ExpectOwnerIntact(700);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, EnrollStorageTest,
    ::testing::Values(
        EnrollCase{"UserStoreDiskFull", false, StorageFault::kDiskFull,
                   "Could not write global user state"},
        EnrollCase{"UserStoreReadOnly", false, StorageFault::kReadOnly,
                   "Could not write global user state"},
        EnrollCase{"UserFilesDiskFull", true, StorageFault::kDiskFull,
                   "Could not create persistant enrollment state"},
        EnrollCase{"UserFilesReadOnly", true, StorageFault::kReadOnly,
                   "Could not create persistant enrollment state"}),
    [](const ::testing::TestParamInfo<EnrollCase>& info) { return info.param.name; });

class CalibrationStorageTest : public StorageFaultsTest,
                               public ::testing::WithParamInterface<StorageFault> {};

// Auto-calibration runs on the first accepted frame of an enrollment and stores its result; a
// result that cannot be stored is only logged, and the earlier file stays whole.
TEST_P(CalibrationStorageTest, AResultThatCannotBeStoredKeepsTheEarlierFile) {
  const std::string result_path = device_->AutocalResultPath();
  const std::string factory = ReadFile(device_->FactoryCalibrationPath());
  ASSERT_TRUE(android::base::WriteStringToFile(factory, result_path));  // an earlier result
  {
    ScopedLogCapture log;
    ScopedStorageFault fault(CalibrationDir(), GetParam(), kBytesLeft);
    EnrollOwner();
    EXPECT_TRUE(log.Contains("Couldn't save autocalibration to disk. errno=" +
                             std::to_string(ErrorOf(GetParam()))))
        << Lines(log, "utocal");
    EXPECT_THAT(fault.Failures(), Not(IsEmpty()));
  }
  EXPECT_EQ(ReadFile(result_path), factory);
  EXPECT_FALSE(Exists(result_path + ".tmp"));
  EXPECT_EQ(ReadFile(device_->FactoryCalibrationPath()), factory);
  ExpectOwnerIntact(710);
}

INSTANTIATE_TEST_SUITE_P(Faults, CalibrationStorageTest,
                         ::testing::Values(StorageFault::kDiskFull, StorageFault::kReadOnly),
                         [](const ::testing::TestParamInfo<StorageFault>& info) {
                           return FaultName(info.param);
                         });

class DebugStorageTest : public StorageFaultsTest,
                         public ::testing::WithParamInterface<StorageFault> {};

// With consent and the debug sink on, an enrollment and an unlock write the debug cache and the
// sink's directory. Neither failing costs the operation, the consent or a sound file.
TEST_P(DebugStorageTest, DebugFilesThatCannotBeWrittenDoNotFailTheOperations) {
  Consent();
  // The cache of an earlier enrollment: one selected attempt.
  ASSERT_EQ(mkdir(CacheDir().c_str(), 0700), 0);
  android::biometrics::face::PelorinDebugEntry earlier;
  earlier.mutable_debug_data()->set_attempt_number(4);
  android::biometrics::face::PelorinDebugEnroll state;
  state.add_saved_indexes(0);
  state.set_enrollment_id(99);
  ASSERT_TRUE(android::base::WriteStringToFile(earlier.SerializeAsString(),
                                               CacheDir() + "/enroll_0.pb"));
  ASSERT_TRUE(android::base::WriteStringToFile(state.SerializeAsString(),
                                               CacheDir() + "/state_enroll.pb"));
  const std::map<std::string, std::string> cache = Snapshot(CacheDir());
  ScopedProperty sink("vendor.pelorin.debug", "true");
  {
    ScopedLogCapture log;
    ScopedStorageFault fault(service_->DebugPath(), GetParam(), kBytesLeft);
    EnrollOwner();
    EXPECT_TRUE(Unlocks(kOwner, 720));
    EXPECT_TRUE(log.Contains(GetParam() == StorageFault::kDiskFull
                                 ? "Unable to write the proto to disk file"
                                 : "Unable to open file for serialization"));
    EXPECT_TRUE(log.Contains("Debugging disabled. Unable to create: "));
    EXPECT_THAT(fault.Failures(), Not(IsEmpty()));
    // The unlock's entry is kept in memory for a dump all the same.
    TextDumpWithUnlocks(1);
  }
  // The earlier cache is as it was, without partial or temporary files, and still dumped. The
  // new enrollment's id took the first bytes the disk had left (it is written whole or not).
  std::map<std::string, std::string> after = Snapshot(CacheDir());
  after.erase("enrollment_id.pb");
  EXPECT_EQ(after, cache);
  EXPECT_NE(TextDump().find("attempt_number: 4"), std::string::npos);
  EXPECT_TRUE(Exists(UserDir(0) + "/user_consented"));
  ExpectOwnerIntact(721);
}

// A dump whose reader's file is on a full (or failed) disk: the unlock entries it takes out of
// memory are not lost, the next dump delivers them.
TEST_P(DebugStorageTest, ADumpThatCannotBeWrittenKeepsTheUnlockEntries) {
  Consent();
  EnrollOwner();
  ASSERT_TRUE(Unlocks(kOwner, 730));
  ASSERT_GE(UnlockEntries(TextDumpWithUnlocks(1)), 1u);

  const std::string dump_dir = scratch_.File("reader");
  ASSERT_EQ(mkdir(dump_dir.c_str(), 0700), 0);
  android::base::unique_fd text(
      open((dump_dir + "/text").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  android::base::unique_fd binary(
      open((dump_dir + "/binary").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(text.ok() && binary.ok());
  {
    ScopedLogCapture log;
    ScopedStorageFault fault(dump_dir, GetParam());
    EXPECT_TRUE(Debug({text.get(), binary.get()}));
    EXPECT_TRUE(log.Contains("unlock entries kept for the next dump"));
    EXPECT_THAT(fault.Failures(), Not(IsEmpty()));
  }
  const std::string good = scratch_.File("good");
  android::base::unique_fd good_text(
      open((good + ".text").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  android::base::unique_fd good_binary(
      open((good + ".binary").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  EXPECT_TRUE(Debug({good_text.get(), good_binary.get()}));
  EXPECT_NE(ReadFile(good + ".text").find("AUTHENTICATE"), std::string::npos);
  EXPECT_EQ(TextDump().find("AUTHENTICATE"), std::string::npos);  // delivered once
  ExpectOwnerIntact(731);
}

INSTANTIATE_TEST_SUITE_P(Faults, DebugStorageTest,
                         ::testing::Values(StorageFault::kDiskFull, StorageFault::kReadOnly),
                         [](const ::testing::TestParamInfo<StorageFault>& info) {
                           return FaultName(info.param);
                         });

// ---------------------------------------------------------------------------------------------
// Damaged files at start-up: the service comes up, says what it could not read, keeps every
// sound file as it is, and the next operations work.

// Bytes that no reader of this service takes for its own.
const char kGarbage[] = "\xff\xff\xff\xff garbage \x00\x01\x02";
const std::string Garbage() { return std::string(kGarbage, sizeof(kGarbage) - 1); }

struct DamageCase {
  const char* name;
  std::string (*damage)(const std::string& sound);
};

const DamageCase kDamages[] = {
    {"Garbage", [](const std::string&) { return Garbage(); }},
    {"Truncated", [](const std::string& sound) { return sound.substr(0, sound.size() / 2); }},
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class DamagedUserStoreTest : public StorageFaultsTest,
                             public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedUserStoreTest, TheOwnerStillUnlocksAndTheNextEnrollmentWorks) {
  EnrollOwner();
  const std::string damaged = GetParam().damage(ReadFile(StorePath()));
  ASSERT_TRUE(android::base::WriteStringToFile(damaged, StorePath()));
  {
    ScopedLogCapture log;
    RestartService();
    EXPECT_TRUE(log.Contains("Could not parse global user state"));
  }
  ExpectOwnerIntact(800);
  EXPECT_EQ(ReadFile(StorePath()), damaged);  // nothing is rewritten or deleted at start-up

  // Without a readable store nothing is taken for a leaked profile: the owner's stays.
  SwitchUser(kOtherUser);
  EXPECT_EQ(Enroll(kStranger, CredentialToken()).kind, Kind::kEnrollResult);
  EXPECT_EQ(EnrolledProfiles().size(), 2u);
  SwitchUser(0);
  ExpectOwnerIntact(801);
}

INSTANTIATE_TEST_SUITE_P(Faults, DamagedUserStoreTest, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<DamageCase>& info) {
                           return info.param.name;
                         });

struct UserFileCase {
  const char* name;
  const char* file;
  std::string content;
  const char* message;  // logged at start-up; empty for none
};

void PrintTo(const UserFileCase& c, std::ostream* os) { *os << c.name; }

class DamagedUserFileTest : public StorageFaultsTest,
                            public ::testing::WithParamInterface<UserFileCase> {};

// A damaged per-user file still counts as an enrollment. The owner still unlocks: a damaged
// profile id is read back from the user store, which lists the profile the enrollment made.
TEST_P(DamagedUserFileTest, TheOwnerStillUnlocksAndTheFilesStayAsTheyAre) {
  const UserFileCase& c = GetParam();
  EnrollOwner();
  ASSERT_TRUE(android::base::WriteStringToFile(c.content, UserDir(0) + "/" + c.file));
  const std::map<std::string, std::string> files = Snapshot(UserDir(0));
  const std::string store = ReadFile(StorePath());
  {
    ScopedLogCapture log;
    RestartService();
    if (*c.message != '\0') {
      EXPECT_TRUE(log.Contains(c.message));
    }
  }
  EXPECT_THAT(EnrolledFaces(), ::testing::ElementsAre(1u));
  EXPECT_TRUE(Unlocks(kOwner, 810));
  EXPECT_EQ(Snapshot(UserDir(0)), files);
  EXPECT_EQ(ReadFile(StorePath()), store);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DamagedUserFileTest,
    ::testing::Values(
        UserFileCase{"AuthenticatorIdGarbage", "authenticator_id", "garbage", ""},
        UserFileCase{"EmbeddingVersionGarbage", "embedding_version", "x", ""},
        UserFileCase{"ProfileIdEmpty", "profile_id", "",
                     "Damaged profile id file of user 0; using profile 1 from the global store"},
        UserFileCase{"ProfileIdOutOfRange", "profile_id", "\x07",
                     "Damaged profile id file of user 0; using profile 1 from the global store"}),
    [](const ::testing::TestParamInfo<UserFileCase>& info) { return info.param.name; });

// The factory calibration is read once at start-up. A damaged one is reported and left as it
// is; the fallback file takes its place when it is sound.
TEST_F(StorageFaultsTest, ADamagedFactoryCalibrationIsReportedAndTheFallbackServes) {
  EnrollOwner();
  const std::string factory_path = device_->FactoryCalibrationPath();
  const std::string fallback_path =
      std::filesystem::path(factory_path).parent_path().string() + "/fallback_calibration.proto";
  const std::string sound = ReadFile(factory_path);
  ASSERT_TRUE(android::base::WriteStringToFile(Garbage(), factory_path));
  {
    ScopedLogCapture log;
    RestartService();
    EXPECT_TRUE(log.Contains("Unable to load calibration from: " + factory_path));
    EXPECT_TRUE(log.Contains("Not setting calibration. No factory calibration loaded."));
  }
  // Without a calibration the co-processor finds no depth: a clear error, not a false match.
  const Event end = Authenticate(kOwner, 820);
  EXPECT_EQ(end.kind, Kind::kError);
  EXPECT_EQ(end.error, FaceError::UNABLE_TO_PROCESS);
  EXPECT_EQ(ReadFile(factory_path), Garbage());

  ASSERT_TRUE(android::base::WriteStringToFile(sound, fallback_path));
  RestartService();
  ExpectOwnerIntact(821);
  EXPECT_EQ(ReadFile(factory_path), Garbage());
}

// The auto-calibration result is only written by the service; a damaged one is replaced whole by
// the next successful run.
TEST_F(StorageFaultsTest, ADamagedAutocalResultIsReplacedByTheNextRun) {
  ASSERT_TRUE(android::base::WriteStringToFile(Garbage(), device_->AutocalResultPath()));
  RestartService();
  EnrollOwner();
  const auto loaded = android::biometrics::face::StereoCalibration::LoadFromProto(
      device_->AutocalResultPath().c_str());
  EXPECT_TRUE(loaded.first);
  ExpectOwnerIntact(830);
}

// The debug cache's state file and an entry file damaged: dumps still work, the sound files stay,
// and the next enrollment writes a sound state again.
TEST_F(StorageFaultsTest, ADamagedDebugCacheKeepsItsSoundFilesAndHealsOnTheNextEnrollment) {
  Consent();
  EnrollOwner();
  ASSERT_TRUE(AwaitEnrollmentState());
  std::map<std::string, std::string> cache = Snapshot(CacheDir());
  ASSERT_GE(cache.size(), 3u);
  cache["state_enroll.pb"] = Garbage();
  cache["enroll_0.pb"] = cache["enroll_0.pb"].substr(0, 10);
  for (const auto& [name, content] : cache) {
    ASSERT_TRUE(android::base::WriteStringToFile(content, CacheDir() + "/" + name));
  }
  {
    ScopedLogCapture log;
    RestartService();
    ASSERT_TRUE(Unlocks(kOwner, 840));
    ASSERT_GE(UnlockEntries(TextDumpWithUnlocks(1)), 1u);
    EXPECT_TRUE(log.Contains("Enrollment state is unreadable or corrupt"));
    EXPECT_TRUE(log.Contains("Unable to retrieve enrollment state"));
  }
  EXPECT_EQ(Snapshot(CacheDir()), cache);
  EXPECT_TRUE(Exists(UserDir(0) + "/user_consented"));

  // Removing the face withdraws the consent and clears the cache (as it must); with consent
  // given again the next enrollment's entries are dumped from a sound state.
  callback_->Clear();
  ASSERT_EQ(face_->remove(1).withDefault(Status::INTERNAL_ERROR), Status::OK);
  ASSERT_EQ(WaitEnd().kind, Kind::kRemoved);
  Consent();
  EnrollOwner();
  ASSERT_TRUE(AwaitEnrollmentState());
  EXPECT_NE(TextDump().find("is_enrollment_selected: true"), std::string::npos);
  ExpectOwnerIntact(841);
}

// The service's process ends while an enrollment runs: no half enrollment is listed, the owner's
// earlier enrollment is intact, and a new enrollment works.
TEST_F(StorageFaultsTest, ARestartInTheMiddleOfAnEnrollmentLeavesNoHalfEnrollment) {
  EnrollOwner();
  const std::string store = ReadFile(StorePath());
  SwitchUser(kOtherUser);
  {
    HeadTurn head(device_->camera_rig(), kStranger);
    callback_->Clear();
    ASSERT_EQ(face_->enroll(android::hardware::hidl_vec<uint8_t>(CredentialToken()), 60, {})
                  .withDefault(Status::INTERNAL_ERROR),
              Status::OK);
    ASSERT_TRUE(callback_->WaitForKind(Kind::kEnrollResult, nullptr, 0, kLongWait));
    // Half way: the camera holds the next frame while the process ends.
    device_->camera_rig().SetDelivering(false);
    RestartService();  // user 0 is active again
    device_->camera_rig().SetDelivering(true);
  }
  ExpectOwnerIntact(850);
  EXPECT_EQ(ReadFile(StorePath()), store);
  EXPECT_EQ(EnrolledProfiles().size(), 1u);

  SwitchUser(kOtherUser);
  EXPECT_THAT(EnrolledFaces(), IsEmpty());
  EXPECT_FALSE(IsEnrolledOnDisk(kOtherUser));
  EXPECT_EQ(Enroll(kStranger, CredentialToken()).kind, Kind::kEnrollResult);
  EXPECT_THAT(EnrolledFaces(), ::testing::ElementsAre(1u));
  SwitchUser(0);
  ExpectOwnerIntact(851);
}

// ---------------------------------------------------------------------------------------------
// Removal and leaked profiles: a co-processor profile is freed only once neither a user's files
// nor the user store name it, so a failed step never lets one user's face unlock another.

// The user's files cannot be deleted: the remove fails and leaves the enrollment whole, so the
// profile those files name is not handed to the next user who enrolls.
TEST_F(StorageFaultsTest, ARemoveWhoseFilesStayKeepsTheirProfile) {
  EnrollOwner();
  const std::string store = ReadFile(StorePath());
  {
    ScopedStorageFault fault(UserDir(0), StorageFault::kReadOnly);
    callback_->Clear();
    ASSERT_EQ(face_->remove(1).withDefault(Status::INTERNAL_ERROR), Status::OK);
    const Event end = WaitEnd();
    EXPECT_EQ(end.kind, Kind::kError);
    EXPECT_EQ(end.error, FaceError::UNABLE_TO_PROCESS);
    EXPECT_THAT(fault.Failures(), Not(IsEmpty()));
  }
  EXPECT_EQ(ReadFile(StorePath()), store);
  EXPECT_EQ(EnrolledProfiles(), std::vector<int>{1});

  RestartService();  // the owner's state is read again
  SwitchUser(kOtherUser);
  ASSERT_EQ(Enroll(kStranger, CredentialToken()).kind, Kind::kEnrollResult);
  SwitchUser(0);
  const Event stranger = Authenticate(kStranger, 900);
  EXPECT_EQ(stranger.kind, Kind::kAuthenticated);
  EXPECT_EQ(stranger.face_id, 0u) << "the other user's face unlocks the owner";
  ExpectOwnerIntact(901);

  // With the disk sound again the remove goes through and frees the owner's profile only.
  callback_->Clear();
  ASSERT_EQ(face_->remove(1).withDefault(Status::INTERNAL_ERROR), Status::OK);
  EXPECT_EQ(WaitEnd().kind, Kind::kRemoved);
  EXPECT_THAT(EnrolledFaces(), IsEmpty());
  EXPECT_EQ(EnrolledProfiles(), std::vector<int>{2});
}

// Files that name a profile the store gives to another user (left by an earlier failed remove,
// or put back from a copy) are no enrollment: they are removed, and the other user's face does
// not unlock their owner.
TEST_F(StorageFaultsTest, StaleFilesOfAProfileNowListedForAnotherUserAreNoEnrollment) {
  EnrollOwner();
  const std::map<std::string, std::string> owner_files = Snapshot(UserDir(0));
  callback_->Clear();
  ASSERT_EQ(face_->remove(1).withDefault(Status::INTERNAL_ERROR), Status::OK);
  ASSERT_EQ(WaitEnd().kind, Kind::kRemoved);
  for (const auto& [name, content] : owner_files) {
    ASSERT_TRUE(android::base::WriteStringToFile(content, UserDir(0) + "/" + name));
  }

  SwitchUser(kOtherUser);
  ASSERT_EQ(Enroll(kStranger, CredentialToken()).kind, Kind::kEnrollResult);
  ASSERT_EQ(EnrolledProfiles(), std::vector<int>{1});  // the profile the owner's files name
  SwitchUser(0);
  EXPECT_THAT(EnrolledFaces(), IsEmpty());
  EXPECT_EQ(AuthenticatorId(), 0u);
  EXPECT_FALSE(Unlocks(kStranger, 910));
  EXPECT_FALSE(IsEnrolledOnDisk(0));
  SwitchUser(kOtherUser);
  EXPECT_TRUE(Unlocks(kStranger, 911));
}

// The user store cannot be written while an enrollment cleans up a leaked profile: the profile
// stays allocated until the store no longer lists it, so no later clean-up deletes it from under
// the user it was given to next.
TEST_F(StorageFaultsTest, ALeakedProfileIsFreedOnlyOnceTheStoreNoLongerListsIt) {
  EnrollOwner();
  std::error_code error;
  std::filesystem::remove_all(UserDir(0), error);  // the owner's face directory goes away
  ASSERT_FALSE(error);
  SwitchUser(kOtherUser);
  {
    HeadTurn head(device_->camera_rig(), kStranger);
    const std::vector<uint8_t> token = CredentialToken();
    {
      // The store is read-only while the enrollment starts (and cleans up), sound again by the
      // time it completes.
      ScopedStorageFault fault(StoreDir(), StorageFault::kReadOnly);
      callback_->Clear();
      ASSERT_EQ(face_->enroll(android::hardware::hidl_vec<uint8_t>(token), 60, {})
                    .withDefault(Status::INTERNAL_ERROR),
                Status::OK);
      ASSERT_TRUE(callback_->WaitForKind(Kind::kEnrollResult, nullptr, 0, kLongWait));
    }
    ASSERT_EQ(WaitEnd(/*enrollment=*/true).kind, Kind::kEnrollResult);
    EXPECT_TRUE(face_->revokeChallenge().isOk());
  }
  SwitchUser(kOtherUser + 1);
  ASSERT_EQ(Enroll(kOwner, CredentialToken()).kind, Kind::kEnrollResult);  // cleans up again
  EXPECT_EQ(EnrolledProfiles().size(), 2u);
  EXPECT_FALSE(Unlocks(kStranger, 920));
  SwitchUser(kOtherUser);
  EXPECT_TRUE(Unlocks(kStranger, 921));
  EXPECT_FALSE(Unlocks(kOwner, 922));
}

}  // namespace
}  // namespace device
}  // namespace host
