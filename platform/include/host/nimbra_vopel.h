#pragma once

// Test control surface of the co-processor manager library.

namespace host {
namespace nimbra_vopel {

// While set, GetNimbraManagerFunctions() answers null.
void SetFunctionsUnavailable(bool unavailable);

}  // namespace nimbra_vopel
}  // namespace host
