#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace android {
namespace base {

// Splits on any of the characters of `delimiters`; empty fields are kept.
std::vector<std::string> Split(const std::string& s, const std::string& delimiters);
// Removes leading and trailing white space.
std::string Trim(const std::string& s);

bool StartsWith(const std::string& s, const std::string& prefix);
bool EndsWith(const std::string& s, const std::string& suffix);

template <typename Container, typename Separator>
std::string Join(const Container& things, Separator separator) {
  std::ostringstream out;
  bool first = true;
  for (const auto& thing : things) {
    if (!first) out << separator;
    out << thing;
    first = false;
  }
  return out.str();
}

}  // namespace base
}  // namespace android
