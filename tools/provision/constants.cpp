/*
 * Serves a borrowed table while a scope has set one and the compiled-in table otherwise; a
 * substituted table must outlive the scope that set it.
 */
#include "tools/provision/constants.h"

namespace orbeck_provision {

namespace {
const BuiltInConstants* g_constants = nullptr;
}  // namespace

const BuiltInConstants& Constants() { return g_constants != nullptr ? *g_constants : BuiltIn(); }

ScopedConstants::ScopedConstants(const BuiltInConstants* constants) : old_(g_constants) {
  if (constants != nullptr) g_constants = constants;
}

ScopedConstants::~ScopedConstants() { g_constants = old_; }

}  // namespace orbeck_provision
