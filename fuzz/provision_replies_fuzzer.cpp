// The security chip's replies to the provisioning tool: a scripted chip hands out the input as
// one reply after another (status byte, two length bytes, the reply) to the tool's read steps.

#include <kelm/sorvel_client.h>
#include <sorvel/app/avb/avb.h>

#include <algorithm>
#include <sstream>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "tools/provision/avb.h"
#include "tools/provision/console.h"
#include "tools/provision/keymaster.h"

namespace {

class ScriptedChip : public kelm::SorvelClientInterface {
 public:
  ScriptedChip(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool IsOpen() override { return true; }
  uint32_t CallApp(uint32_t, uint16_t, const std::vector<uint8_t>&,
                   std::vector<uint8_t>* response) override {
    if (at_ + 3 > size_) return kelm::kAppErrorLinkDown;
    const uint8_t status = data_[at_];
    const size_t length = std::min<size_t>(size_t(data_[at_ + 1]) << 8 | data_[at_ + 2],
                                           size_ - at_ - 3);
    at_ += 3;
    // The chip refuses replies larger than the caller's buffer, as the real link does.
    if (length > response->capacity()) return kelm::kAppErrorTooMuch;
    response->assign(data_ + at_, data_ + at_ + length);
    at_ += length;
    return status < 0xf0 ? kelm::kAppSuccess : status - 0xf0u;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::ostringstream out;
  std::ostringstream err;
  orbeck_provision::ScopedConsole console(out, err);
  ScriptedChip chip(data, size);
  orbeck_provision::DumpAvbState(chip);
  orbeck_provision::QueryOrbeckPSK(chip);
  sorvel::app::avb::Avb avb(chip);
  orbeck_provision::ValidateLocks(avb);
  return 0;
}
