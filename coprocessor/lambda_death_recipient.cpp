// Ties a callback to the death of a binder. create() builds the recipient and hands it to
// linkToDeath, binderDied passes the notice to the stored function, and the destructor unlinks
// through the strong binder reference taken at construction.
#define LOG_TAG "npl"

#include "coprocessor/lambda_death_recipient.h"

#include <android-base/logging.h>

#include <new>
#include <utility>

namespace nimbra {

using android::IBinder;
using android::sp;
using android::wp;

sp<LambdaDeathRecipient> LambdaDeathRecipient::create(const sp<IBinder>& binder,
                                                      Function&& function) {
  if (binder == nullptr) return nullptr;
  sp<LambdaDeathRecipient> recipient(new (std::nothrow)
                                         LambdaDeathRecipient(binder, std::move(function)));
  CHECK(recipient != nullptr) << "out of memory for a death recipient";
  // The binder keeps only a weak reference to the recipient, so the strong one returned below is
  // what keeps the notice coming.
  const android::status_t status = binder->linkToDeath(recipient);
  if (status != android::OK) {
    LOG(ERROR) << "Failed to link to binder death: " << status;
    // Unlinking in the destructor finds nothing to undo.
    return nullptr;
  }
  return recipient;
}

LambdaDeathRecipient::LambdaDeathRecipient(const sp<IBinder>& binder, Function&& function)
    : binder_(binder), function_(std::move(function)) {
  // An empty function would otherwise fail only when the binder dies.
  CHECK(function_);
}

LambdaDeathRecipient::~LambdaDeathRecipient() {
  // After a death the link is gone already; the answer does not matter then.
  binder_->unlinkToDeath(wp<DeathRecipient>(this));
}

void LambdaDeathRecipient::binderDied(const wp<IBinder>& who) { function_(who); }

}  // namespace nimbra
