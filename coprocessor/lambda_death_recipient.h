#pragma once

// A death recipient that runs a function when the watched binder dies. It links itself at
// creation and unlinks when destroyed, so its owner only has to keep it alive.

#include <binder/IBinder.h>
#include <utils/RefBase.h>
#include <utils/StrongPointer.h>

#include <functional>

namespace nimbra {

class LambdaDeathRecipient : public android::IBinder::DeathRecipient {
 public:
  using Function = std::function<void(const android::wp<android::IBinder>&)>;

  // Null when the binder is null or cannot be watched (already dead, or a local object).
  static android::sp<LambdaDeathRecipient> create(const android::sp<android::IBinder>& binder,
                                                  Function&& function);

  void binderDied(const android::wp<android::IBinder>& who) override;

 protected:
  ~LambdaDeathRecipient() override;

 private:
  LambdaDeathRecipient(const android::sp<android::IBinder>& binder, Function&& function);

  android::sp<android::IBinder> binder_;
  Function function_;
};

}  // namespace nimbra
