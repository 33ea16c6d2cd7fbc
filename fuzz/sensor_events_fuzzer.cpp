// The sensor core's event messages, through the sensor tool's stream callback that parses them
// into samples.

#include <cstdio>
#include <cstdlib>

#include <google/protobuf/stubs/logging.h>

#include "fuzz/fuzz_support.h"
#include "tools/sensortest/tirsel_test.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The tool reports every skipped message; keep that off the fuzzer's output.
  // The library's own complaint about every malformed message would drown the fuzzer's output.
  static FILE* const sink = [] {
    google::protobuf::SetLogHandler(nullptr);
    FILE* file = fopen("/dev/null", "w");
    if (file == nullptr) abort();
    return file;
  }();
  // Clears the samples of the previous input, so that memory stays bounded.
  tirsel_test::ResetState(sink, sink, -1);
  tirsel_test::SscSampleEventCb(data, size);
  return 0;
}
