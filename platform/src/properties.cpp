/*
 * Keeps system properties in one in-process map behind a mutex and implements the android-base
 * property calls on top of it. Reads copy the value out under the lock; writes change the map
 * under the lock and then wake the waiters, who recheck their own key. SetProperty applies the
 * rules for read-only keys and value length, while the host functions bypass them and can replace
 * or remove a value. File loading and the scoped override both write through SetSystemProperty.
 */
#include <android-base/parsebool.h>
#include <android-base/properties.h>
#include <android-base/strings.h>
#include <android-base/file.h>

#include <host/properties.h>

#include <condition_variable>
#include <map>
#include <utility>
#include <vector>
#include <mutex>

namespace {

struct PropertyStore {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, std::string> values;
};

PropertyStore& Store() {
  static PropertyStore* store = new PropertyStore();  // outlives static destructors
  return *store;
}

bool IsReadOnly(const std::string& key) { return key.compare(0, 3, "ro.") == 0; }

// Blocks until `done` holds for the key's current value, which is passed as null while the key is
// missing. The predicate runs with the mutex held, so it must not call the property functions.
// Returns false on timeout.
bool WaitFor(const std::string& key, std::chrono::milliseconds timeout,
             bool (*done)(const std::string* value, const std::string& expected),
             const std::string& expected) {
  PropertyStore& s = Store();
  std::unique_lock<std::mutex> lock(s.mutex);
  auto ready = [&] {
    auto it = s.values.find(key);
    return done(it == s.values.end() ? nullptr : &it->second, expected);
  };
  // Adding milliseconds::max() to the current time would overflow inside wait_for, so this value
  // selects a wait without a deadline.
  if (timeout == std::chrono::milliseconds::max()) {
    s.changed.wait(lock, ready);
    return true;
  }
  return s.changed.wait_for(lock, timeout, ready);
}

}  // namespace

namespace android {
namespace base {

// Matching is exact and case-sensitive: "TRUE" or " 1" gives kError.
ParseBoolResult ParseBool(std::string_view s) {
  if (s == "1" || s == "y" || s == "yes" || s == "on" || s == "true") return ParseBoolResult::kTrue;
  if (s == "0" || s == "n" || s == "no" || s == "off" || s == "false") {
    return ParseBoolResult::kFalse;
  }
  return ParseBoolResult::kError;
}

std::string GetProperty(const std::string& key, const std::string& default_value) {
  PropertyStore& s = Store();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.values.find(key);
  // Properties cannot be removed on the device, so empty traditionally means unset.
  if (it == s.values.end() || it->second.empty()) return default_value;
  return it->second;
}

// A missing or empty property reads as "", which ParseBool reports as kError, so it takes the
// default just as an unrecognised word does.
bool GetBoolProperty(const std::string& key, bool default_value) {
  switch (ParseBool(GetProperty(key, ""))) {
    case ParseBoolResult::kTrue:
      return true;
    case ParseBoolResult::kFalse:
      return false;
    case ParseBoolResult::kError:
      break;
  }
  return default_value;
}

bool SetProperty(const std::string& key, const std::string& value) {
  // 91 characters is the longest value a normal key takes; keys under "ro." have no such limit.
  if (key.empty() || (value.size() >= 92 && !IsReadOnly(key))) return false;
  PropertyStore& s = Store();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.values.find(key);
    // A read-only key can be written until it holds a non-empty value; after that even the same
    // value is refused.
    if (IsReadOnly(key) && it != s.values.end() && !it->second.empty()) return false;
    s.values[key] = value;
  }
  // Waiters for different keys share the one condition variable, so waking a single one could miss
  // the one this key concerns.
  s.changed.notify_all();
  return true;
}

bool WaitForProperty(const std::string& key, const std::string& expected_value,
                     std::chrono::milliseconds relative_timeout) {
  return WaitFor(
      key, relative_timeout,
      [](const std::string* value, const std::string& expected) {
        return value != nullptr && *value == expected;
      },
      expected_value);
}

bool WaitForPropertyCreation(const std::string& key, std::chrono::milliseconds relative_timeout) {
  return WaitFor(
      key, relative_timeout,
      [](const std::string* value, const std::string&) { return value != nullptr && !value->empty(); },
      "");
}

}  // namespace base
}  // namespace android

namespace host {

void ClearProperties() {
  PropertyStore& s = Store();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.values.clear();
  }
  s.changed.notify_all();
}

void SetSystemProperty(const std::string& key, const std::string& value) {
  PropertyStore& s = Store();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.values[key] = value;
  }
  s.changed.notify_all();
}

void RemoveSystemProperty(const std::string& key) {
  PropertyStore& s = Store();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.values.erase(key);
  }
  s.changed.notify_all();
}

bool LoadPropertiesFromFile(const std::string& path, std::string* error) {
  std::string content;
  if (!android::base::ReadFileToString(path, &content, /*follow_symlinks=*/true)) {
    if (error != nullptr) *error = "cannot read " + path;
    return false;
  }
  // Nothing is applied unless the whole file parses.
  std::vector<std::pair<std::string, std::string>> parsed;
  int line_number = 0;
  for (const std::string& raw : android::base::Split(content, "\n")) {
    ++line_number;
    std::string line = android::base::Trim(raw);
    if (line.empty() || line[0] == '#') continue;
    // Splitting at the first '=' keeps later ones in the value: "a=b=c" gives "a" and "b=c". A
    // line such as "a=" sets an empty value.
    size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) {
      if (error != nullptr) *error = path + ":" + std::to_string(line_number) + ": expected name=value";
      return false;
    }
    parsed.emplace_back(android::base::Trim(line.substr(0, eq)),
                        android::base::Trim(line.substr(eq + 1)));
  }
  // Applied in file order, so the last of duplicate names wins.
  for (const auto& [key, value] : parsed) SetSystemProperty(key, value);
  return true;
}

ScopedProperty::ScopedProperty(std::string key, const std::string& value) : key_(std::move(key)) {
  PropertyStore& s = Store();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.values.find(key_);
    // Absence is remembered apart from an empty value, so that the destructor can erase a key that
    // did not exist before.
    had_value_ = it != s.values.end();
    if (had_value_) old_value_ = it->second;
  }
  SetSystemProperty(key_, value);
}

ScopedProperty::~ScopedProperty() {
  if (had_value_) {
    SetSystemProperty(key_, old_value_);
  } else {
    RemoveSystemProperty(key_);
  }
}

}  // namespace host
