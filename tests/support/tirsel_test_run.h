#pragma once

// Test support: tirsel_test's Run on a thread of its own against a simulated sensor core, its
// standard output a pipe read as it comes (so that tests can wait for a line), its standard error
// collected for the end, its standard input a pipe the test types keys into.

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "device/run_with_argv.h"
#include "device/sensor_core_client.h"
#include "sim/sensor_core/simulated_sensor_core.h"
#include "tools/sensortest/tirsel_test.h"

namespace tirsel_test {
namespace testing_support {

struct RunResult {
  int status = 0;
  std::string out;
  std::string err;
};

class ToolRun {
 public:
  // `wait` bounds every wait for output and for the end.
  ToolRun(std::vector<std::string> args, SensorCoreClient client, int in_fd,
          std::chrono::milliseconds wait = std::chrono::seconds(10),
          TerminalCalls terminal = TerminalCalls())
      : args_(std::move(args)), wait_(wait) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    out_read_ = fds[0];
    out_ = fdopen(fds[1], "w");
    err_ = open_memstream(&err_buffer_, &err_size_);
    reader_ = std::thread([this] { Read(); });
    status_ = std::async(std::launch::async, [this, client = std::move(client), in_fd,
                                              terminal = std::move(terminal)] {
      return host::device::RunWithArgv("tirsel_test", args_, [&](int argc, char* argv[]) {
        return Run(argc, argv, client, out_, err_, in_fd, terminal);
      });
    });
  }
  ~ToolRun() {
    if (status_.valid()) Finish();
  }
  ToolRun(const ToolRun&) = delete;
  ToolRun& operator=(const ToolRun&) = delete;

  // Waits until `text` appears in the output after its first `from` bytes.
  bool WaitForOutput(const std::string& text, size_t from = 0) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, wait_, [&] {
      return output_.size() > from && output_.find(text, from) != std::string::npos;
    });
  }
  size_t OutputSize() {
    std::lock_guard<std::mutex> lock(mutex_);
    return output_.size();
  }
  bool Ended() { return status_.wait_for(wait_) == std::future_status::ready; }

  RunResult Finish() {
    RunResult result;
    result.status = status_.get();
    fclose(out_);
    reader_.join();
    close(out_read_);
    fclose(err_);
    result.err.assign(err_buffer_, err_size_);
    free(err_buffer_);
    std::lock_guard<std::mutex> lock(mutex_);
    result.out = output_;
    return result;
  }

 private:
  void Read() {
    char buffer[4096];
    ssize_t count;
    while ((count = read(out_read_, buffer, sizeof(buffer))) > 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      output_.append(buffer, static_cast<size_t>(count));
      changed_.notify_all();
    }
  }

  std::vector<std::string> args_;
  const std::chrono::milliseconds wait_;
  int out_read_ = -1;
  FILE* out_ = nullptr;
  FILE* err_ = nullptr;
  char* err_buffer_ = nullptr;
  size_t err_size_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
  std::thread reader_;
  std::future<int> status_;
};

// A pipe as standard input, with keys written by the test.
class KeyPipe {
 public:
  KeyPipe() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    read_ = fds[0];
    write_ = fds[1];
  }
  ~KeyPipe() {
    close(read_);
    CloseWriter();
  }
  KeyPipe(const KeyPipe&) = delete;
  KeyPipe& operator=(const KeyPipe&) = delete;
  int fd() const { return read_; }
  void Type(const std::string& keys) {
    EXPECT_EQ(write(write_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  void CloseWriter() {
    if (write_ >= 0) close(write_);
    write_ = -1;
  }

 private:
  int read_ = -1;
  int write_ = -1;
};

}  // namespace testing_support
}  // namespace tirsel_test
