// Builds the concrete client behind the NimbraAuthenticator interface, so callers need only the
// abstract header. Running out of memory aborts the process instead of returning null.
#define LOG_TAG "npl"
#define ATRACE_TAG ATRACE_TAG_ALWAYS

#include "coprocessor/nimbra_authenticator.h"

#include <android-base/logging.h>
#include <cutils/trace.h>

#include <new>

#include "coprocessor/nimbra_authenticator_impl.h"

namespace nimbra {

std::unique_ptr<NimbraAuthenticator> CreateAuthenticator() {
  ATRACE_NAME("CreateAuthenticator");
  LOG(DEBUG) << "CreateAuthenticator";
  std::unique_ptr<NimbraAuthenticator> authenticator(new (std::nothrow) NimbraAuthenticatorImpl());
  CHECK(authenticator != nullptr);
  return authenticator;
}

}  // namespace nimbra
