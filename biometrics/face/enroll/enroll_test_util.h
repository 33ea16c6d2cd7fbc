/*
 * Wraps file system calls and log checks so that an unexpected result is reported as a gtest
 * failure naming the path or text. Helpers that return a value report with EXPECT; in the void
 * ones a failed ASSERT leaves only the helper, and the calling test goes on.
 */
#pragma once

// Helpers shared by the tests of this directory: a scratch directory and small file utilities.

#include <android-base/file.h>
#include <host/log_capture.h>
#include <host/temp_dir.h>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "biometrics/face/enroll/global_user_store.h"

namespace android {
namespace biometrics {
namespace face {
namespace testing {

using TempDir = host::TemporaryDirectory;

// Uses lstat, so a symbolic link counts as existing even when its target is gone.
inline bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

inline std::string ReadFile(const std::string& path) {
  std::string content;
  EXPECT_TRUE(android::base::ReadFileToString(path, &content)) << path;
  return content;
}

inline void WriteFile(const std::string& path, const std::string& content) {
  ASSERT_TRUE(android::base::WriteStringToFile(content, path)) << path;
}

inline void MakeDir(const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path; }

// A directory that rename and unlink cannot replace.
inline void MakeNonEmptyDir(const std::string& path) {
  MakeDir(path);
  WriteFile(path + "/keep", "");
}

// The number changes when a rename puts another file at the path, and stays when the file is
// rewritten in place.
inline ino_t Inode(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

inline GlobalUsersState ReadStore(const std::string& path) {
  GlobalUsersState state;
  EXPECT_TRUE(state.ParseFromString(ReadFile(path))) << path;
  return state;
}

inline void ExpectError(const host::ScopedLogCapture& log, const std::string& text) {
  host::LogRecord record;
  ASSERT_TRUE(log.Find(text, &record)) << "missing log line: " << text;
  // Finding the line isn't enough: the whole message must equal the text.
  EXPECT_EQ(record.text, text);
  EXPECT_EQ(record.severity, android::base::ERROR) << text;
  EXPECT_EQ(record.tag, "BiometricsFace@1.0") << text;
}

}  // namespace testing
}  // namespace face
}  // namespace biometrics
}  // namespace android
