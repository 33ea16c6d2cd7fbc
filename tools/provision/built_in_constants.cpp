// BUILT-IN CONSTANTS OF THE TARGET CHIPS.
//
// The values below are placeholders of the right sizes: the chip vendor's roots, signatures and
// confirmation text replace them in a factory build, which compiles its own version of this file
// (ORBECK_PROVISION_CONSTANTS_SOURCE). A tool built with the placeholders accepts no real chip:
// every check against them fails.

#include "tools/provision/constants.h"

namespace orbeck_provision {

const BuiltInConstants& BuiltIn() {
  static const BuiltInConstants* constants = [] {
    auto* c = new BuiltInConstants();
    c->test_root.assign(1379, 0);
    c->production_root.assign(1380, 0);
    c->null_signatures[0].assign(256, 0);
    c->null_signatures[1].assign(256, 0);
    c->carrier_unlock_last_nonce = 0;
    c->carrier_unlock_fill = 0;
    c->carrier_unlock_signature.assign(256, 0);
    c->psk_confirmation_text = "PLACEHOLDER-PSK-TEXT";
    return c;
  }();
  return *constants;
}

}  // namespace orbeck_provision
