/*
 * Holds the two streams as global pointers that a scope object swaps and puts back, so scopes must
 * end in reverse order and their streams outlive them.
 */
#include "tools/provision/console.h"

#include <iostream>

namespace orbeck_provision {

namespace {
std::ostream* g_out = &std::cout;
std::ostream* g_err = &std::cerr;
}  // namespace

std::ostream& Out() { return *g_out; }
std::ostream& Err() { return *g_err; }

ScopedConsole::ScopedConsole(std::ostream& out, std::ostream& err)
    : old_out_(g_out), old_err_(g_err) {
  g_out = &out;
  g_err = &err;
}

ScopedConsole::~ScopedConsole() {
  g_out = old_out_;
  g_err = old_err_;
}

}  // namespace orbeck_provision
