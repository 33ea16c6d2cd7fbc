#pragma once

// Shared pieces of the fuzz harnesses: a quiet log (the parsers log every rejected input, which
// would drown the fuzzer's own output) and a private directory for parsers that read files.

#include <android-base/logging.h>
#include <google/protobuf/stubs/logging.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace fuzz {

inline void QuietLog() { ::android::base::SetMinimumLogSeverity(::android::base::FATAL); }

// For harnesses whose parser reads protobuf messages: the library's own log (a rejected message,
// a string field that is not UTF-8 in builds that check it) goes nowhere. Only harnesses that
// link the library call it.
inline void QuietProtobufLog() { ::google::protobuf::SetLogHandler(nullptr); }

// A directory of this process, made once and reused by every input.
inline const std::string& ScratchDir() {
  static const std::string dir = [] {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                          "/face_fuzz_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) abort();
    return pattern;
  }();
  return dir;
}

// Replaces `path` with exactly `data`; aborts when the scratch disk fails, which is no finding.
inline void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  FILE* file = fopen(path.c_str(), "wb");
  if (file == nullptr) abort();
  if (size > 0 && fwrite(data, 1, size, file) != size) abort();
  if (fclose(file) != 0) abort();
}

}  // namespace fuzz
