#pragma once

#include <string_view>

namespace android {
namespace base {

enum class ParseBoolResult { kError, kFalse, kTrue };

// "1", "y", "yes", "on", "true" / "0", "n", "no", "off", "false".
ParseBoolResult ParseBool(std::string_view s);

}  // namespace base
}  // namespace android
