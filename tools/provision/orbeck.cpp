/*
 * Opens the client to the chip and compares the firmware version the chip reports with the one in
 * the RW_A header of the image file. ConnectToOrbeck has to succeed first, because
 * EnsureOrbeckIsUpdated sends its version call over that client. The image path and the waiting
 * time come from one process-wide settings object, which a run changes before the check.
 */
#include "tools/provision/orbeck.h"

#include <android-base/properties.h>
#include <android-base/stringprintf.h>
#include <android-base/unique_fd.h>

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <ostream>
#include <vector>

#include "tools/provision/console.h"

namespace orbeck_provision {

namespace {

constexpr uint32_t kVersionAppId = 0;
constexpr size_t kVersionReplyCapacity = 128;

// Reads exactly `size` bytes at `offset`; a short read fails.
bool ReadExactlyAt(int fd, uint8_t* data, size_t size, off_t offset) {
  // pread may return fewer bytes than asked, so the loop advances all three values until nothing
  // is left. A return of 0 means end of file and fails just like an error.
  while (size > 0) {
    const ssize_t n = TEMP_FAILURE_RETRY(pread(fd, data, size, offset));
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

}  // namespace

std::string SignedHeader::version_tag() const {
  // The 32 tag bytes fill the gap between magic1 (1980 to 1983) and magic2 (2016), so strnlen
  // stops a tag without a NUL from running into magic2.
  const char* tag = reinterpret_cast<const char*>(bytes + 1984);
  return std::string(tag, strnlen(tag, 32));
}

FirmwareCheckSettings& CurrentFirmwareCheckSettings() {
  // The object is never deleted, so the returned reference stays valid until the process ends.
  static FirmwareCheckSettings* settings = new FirmwareCheckSettings();
  return *settings;
}

bool ConnectToOrbeck(std::unique_ptr<kelm::SorvelClientInterface>* client) {
  std::unique_ptr<kelm::OrbeckdProxyClient> proxy(new (std::nothrow) kelm::OrbeckdProxyClient());
  if (proxy == nullptr) {
    Err() << "Failed to open orbeckd client" << std::endl;
    return false;
  }
  proxy->Open();
  if (!proxy->IsOpen()) {
    Err() << "Failed to open orbeckd client" << std::endl;
    return false;
  }
  *client = std::move(proxy);
  return true;
}

bool EnsureOrbeckIsUpdated(kelm::SorvelClientInterface& client) {
  const FirmwareCheckSettings& settings = CurrentFirmwareCheckSettings();
  // A version read while the service still runs could predate the update.
  if (!android::base::WaitForProperty("init.svc.vendor.init_orbeck", "stopped",
                                      settings.init_wait)) {
    Err() << "Didn't see init_orbeck complete to update the firmware" << std::endl;
    return false;
  }

  std::string expected;
  {
    android::base::unique_fd fd(
        TEMP_FAILURE_RETRY(open(settings.image_path.c_str(), O_RDONLY | O_CLOEXEC)));
    if (fd.get() < 0) {
      Err() << "Failed to open ec.bin" << std::endl;
      return false;
    }
    SignedHeader header;
    if (!ReadExactlyAt(fd.get(), header.bytes, sizeof(header.bytes), kRwAHeaderOffset)) {
      Err() << "Failed to read ec.bin RW_A header" << std::endl;
      return false;
    }
    if (header.magic1() != kHeaderMagic1 || header.magic2() != kHeaderMagic2 ||
        (header.marker() != 0xFFFFFFFE && header.marker() != 0xFFFFFFFF)) {
      Err() << "ec.bin RW_A header is invalid" << std::endl;
      return false;
    }
    // Version words 0, 5 and 12 with the tag "abc" give "0.5.12/abc".
    expected = android::base::StringPrintf(
        "%d.%d.%d/%s", static_cast<int32_t>(header.version_major()),
        static_cast<int32_t>(header.version_minor()), static_cast<int32_t>(header.version_patch()),
        header.version_tag().c_str());
  }

  std::vector<uint8_t> reply;
  reply.reserve(kVersionReplyCapacity);
  const uint32_t status = client.CallApp(kVersionAppId, 0, {}, &reply);
  if (status != kelm::kAppSuccess) {
    Err() << "Sorvel get version failed with status: " << kelm::StatusCodeString(status)
          << std::endl;
    return false;
  }
  const char* text = reinterpret_cast<const char*>(reply.data());
  // The reply need not end in a NUL, so its size bounds the scan; an empty reply gives an empty
  // string.
  const std::string actual(text, reply.empty() ? 0 : strnlen(text, reply.size()));
  // Only the start has to match: "0.5.12/abc-x" passes for "0.5.12/abc", while the shorter
  // "0.5.12" fails.
  if (actual.compare(0, expected.size(), expected) == 0 && actual.size() >= expected.size()) {
    return true;
  }
  Err() << "Orbeck did not update:" << std::endl;
  Err() << "  Expected: " << expected << std::endl;
  Err() << "  Actual:   " << actual << std::endl;
  return false;
}

}  // namespace orbeck_provision
