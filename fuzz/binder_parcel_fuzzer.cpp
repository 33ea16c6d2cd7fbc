// Binder parcels arriving at the stubs of the co-processor manager's interfaces. The input is a
// script of writes that builds the request parcel: the stubs read it as a peer wrote it.

#include <binder/Binder.h>
#include <binder/Parcel.h>
#include <binder/Status.h>

#include <cstring>
#include <string>

#include "coprocessor/INimbraPelorin.h"
#include "coprocessor/IPelorinResult.h"
#include "fuzz/fuzz_support.h"

namespace {

namespace pl = ::com::qelvar::nimbra::pelorin;

class Result : public pl::BnPelorinResult {
 public:
  ::android::binder::Status onResult(int32_t) override { return ::android::binder::Status::ok(); }
};

// Returns ok for whatever the stub unpacks, so the outcome of a transaction rests on how the stub
// reads the parcel.
class Manager : public pl::BnNimbraPelorin {
 public:
  ::android::binder::Status acquire(const ::android::sp<pl::IPelorinResult>& callback) override {
    // Operation 4 of the script can write a null binder, hence the check. The callback's status is
    // dropped and cannot change the result of acquire.
    if (callback != nullptr) callback->onResult(0);
    return ::android::binder::Status::ok();
  }
  ::android::binder::Status release(const ::android::sp<pl::IPelorinResult>&) override {
    return ::android::binder::Status::ok();
  }
};

// Walks the input once, front to back, without owning it. Byte gives 0 once the input is used up,
// so a script cut off in mid-operation still yields operands.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  uint8_t Byte() { return empty() ? 0 : data_[at_++]; }
  int32_t Int() {
    uint32_t value = 0;
    // Big-endian: 00 00 01 02 gives 258, and a lone 01 at the end gives 0x01000000. The value
    // stays unsigned while it is shifted, so a set top bit is well defined.
    for (int i = 0; i < 4; ++i) value = value << 8 | Byte();
    return static_cast<int32_t>(value);
  }
  std::string Text() {
    const size_t length = std::min<size_t>(Byte(), size_ - std::min(at_, size_));
    std::string text(reinterpret_cast<const char*>(data_ + at_), length);
    at_ += length;
    return text;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (fuzz::QuietLog(), true);
  (void)quiet;
  Reader in(data, size);
  const uint8_t target = in.Byte();
  // Four codes for at most two overridden methods, so some match no method of the target.
  const uint32_t code = ::android::IBinder::FIRST_CALL_TRANSACTION + (in.Byte() % 4);
  ::android::sp<Result> result = new Result();
  ::android::sp<Manager> manager = new Manager();
  ::android::Parcel request;
  // Each turn takes at least the operation byte, so the loop ends. Input 01 00 03 04 01 picks the
  // manager and the first code, then writes the manager's token and the result binder.
  while (!in.empty()) {
    switch (in.Byte() % 6) {
      case 0: request.writeInt32(in.Int()); break;
      case 1: request.writeString8(in.Text()); break;
      case 2: request.writeInterfaceToken(pl::IPelorinResult::descriptor); break;
      case 3: request.writeInterfaceToken(pl::INimbraPelorin::descriptor); break;
      case 4: request.writeStrongBinder(in.Byte() & 1 ? ::android::sp<::android::IBinder>(result)
                                                      : ::android::sp<::android::IBinder>());
        break;
      default: request.writeInterfaceToken(in.Text()); break;
    }
  }
  ::android::Parcel reply;
  ::android::BBinder* binder = target & 1 ? static_cast<::android::BBinder*>(manager.get())
                                          : static_cast<::android::BBinder*>(result.get());
  // A rejected parcel is a normal outcome, so the status is ignored.
  binder->transact(code, request, &reply);
  return 0;
}
