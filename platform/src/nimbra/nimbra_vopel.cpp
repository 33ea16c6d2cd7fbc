/*
 * Hands out one constant function table, or null while a process-wide atomic flag, set through the
 * host hook, marks the table as unavailable.
 */
#include <nimbra/nimbra_vopel.h>

#include <host/nimbra_vopel.h>

#include <atomic>

namespace {

constexpr NimbraManagerFunctions kFunctions = {1, "nimbra_pelorin"};

std::atomic<bool> g_unavailable{false};

}  // namespace

const NimbraManagerFunctions* GetNimbraManagerFunctions() {
  return g_unavailable.load() ? nullptr : &kFunctions;
}

namespace host {
namespace nimbra_vopel {

void SetFunctionsUnavailable(bool unavailable) { g_unavailable.store(unavailable); }

}  // namespace nimbra_vopel
}  // namespace host
