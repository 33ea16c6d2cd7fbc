#pragma once

// Test and device-runner control surface of the host property store.

#include <string>

namespace host {

// Removes every property.
void ClearProperties();
// Sets a property, read-only ones included (the device's init does so at boot).
void SetSystemProperty(const std::string& key, const std::string& value);
void RemoveSystemProperty(const std::string& key);
// Loads "name=value" lines; blank lines and lines starting with '#' are skipped. False when the
// file cannot be read or a line has no '='.
bool LoadPropertiesFromFile(const std::string& path, std::string* error = nullptr);

// Sets a property for the life of the object and restores the earlier state afterwards.
class ScopedProperty {
 public:
  ScopedProperty(std::string key, const std::string& value);
  ~ScopedProperty();
  ScopedProperty(const ScopedProperty&) = delete;
  ScopedProperty& operator=(const ScopedProperty&) = delete;

 private:
  std::string key_;
  bool had_value_;
  std::string old_value_;
};

}  // namespace host
