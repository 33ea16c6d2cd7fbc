#pragma once

#include <functional>
#include <utility>
#include <vector>

#include <android-base/logging.h>

namespace util {

// Runs the registered clean-up functions when the scope ends, first registered first.
class Deferer {
 public:
  Deferer() = default;
  ~Deferer() {
    for (auto& fn : functions_) fn();
  }
  Deferer(const Deferer&) = delete;
  Deferer& operator=(const Deferer&) = delete;

  void Defer(std::function<void()> fn) {
    CHECK(fn);
    functions_.push_back(std::move(fn));
  }

 private:
  std::vector<std::function<void()>> functions_;
};

}  // namespace util
