/*
 * Declares printf-style formatting into strings, with attributes that let the compiler check
 * arguments against formats.
 */
#pragma once

#include <string>

namespace android {
namespace base {

std::string StringPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void StringAppendF(std::string* dst, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace base
}  // namespace android
