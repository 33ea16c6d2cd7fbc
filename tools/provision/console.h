#pragma once

// The provisioning tool's two streams: progress on standard output, errors on standard error.
// Every message is a line followed by a flush (std::endl). The run can point them elsewhere.

#include <ostream>

namespace orbeck_provision {

std::ostream& Out();
std::ostream& Err();

// Points the streams at `out` and `err` while it lives; the earlier ones come back afterwards.
class ScopedConsole {
 public:
  ScopedConsole(std::ostream& out, std::ostream& err);
  ~ScopedConsole();
  ScopedConsole(const ScopedConsole&) = delete;
  ScopedConsole& operator=(const ScopedConsole&) = delete;

 private:
  std::ostream* old_out_;
  std::ostream* old_err_;
};

}  // namespace orbeck_provision
