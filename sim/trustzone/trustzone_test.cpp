/*
 * Drives the simulated secure world through its QSEECom calls, with a small application that
 * records the request it gets and adds one buffer into another. The fixture starts that
 * application afresh for each test with a 1024-byte shared buffer and opens ION for real
 * descriptors. The tests then cover buffer mapping, refused commands, image checks, stale handles
 * and the order of injected faults.
 */
#include "sim/trustzone/trustzone.h"

#include <host/descriptors.h>

#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include <ion/ion.h>

namespace host {
namespace trustzone {
namespace {

// Adds the bytes of buffer 0 into buffer 1 and answers how many buffers it got, remembering the
// request as it saw it.
class AddingApp : public TrustedApp {
 public:
  // `seen` is borrowed and must outlive the application. The fixture's Reset in TearDown destroys
  // the instance while the vector still exists.
  explicit AddingApp(std::vector<uint8_t>* seen) : seen_(seen) {}
  int Command(const uint8_t* request, size_t request_size, uint8_t* response, size_t,
              const AppBuffer* buffers, size_t count) override {
    seen_->assign(request, request + request_size);
    int used = 0;
    // Unused table entries arrive with null data, so this counts the mapped ones.
    for (size_t i = 0; i < count; ++i) used += buffers[i].data != nullptr;
    if (count >= 2 && buffers[0].data != nullptr && buffers[1].data != nullptr) {
      for (size_t i = 0; i < buffers[1].size && i < buffers[0].size; ++i) {
        buffers[1].data[i] = static_cast<uint8_t>(buffers[1].data[i] + buffers[0].data[i]);
      }
    }
    response[0] = static_cast<uint8_t>(used);
    return 0;
  }

 private:
  std::vector<uint8_t>* seen_;
};

// A system-heap ION buffer of `size` bytes, filled with `value`.
int IonBuffer(int ion_fd, uint64_t size, uint8_t value) {
  struct {
    uint64_t len;
    uint32_t heap_id_mask;
    uint32_t flags;
    uint32_t fd;
    uint32_t unused;
  } data = {size, 0x8000000, 0, 0, 0};
  // The call fills in data.fd, which is the buffer's descriptor from here on.
  if (ioctl(ion_fd, 0xc0184900, &data) != 0) return -1;
  std::vector<uint8_t> bytes(size, value);
  if (pwrite(static_cast<int>(data.fd), bytes.data(), size, 0) != static_cast<ssize_t>(size)) {
    return -1;
  }
  return static_cast<int>(data.fd);
}

class SecureWorldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The secure world is shared by the whole process, so leftovers of an earlier test are dropped
    // first.
    Reset();
    RegisterApp("adder", [this] { return std::make_unique<AddingApp>(&seen_); });
    std::vector<uint8_t> image = AppImage("adder", true);
    ASSERT_EQ(0, QSEECom_start_app_V2(&handle_, "adder", image.data(),
                                      static_cast<uint32_t>(image.size()), 1024));
    ion_fd_ = ion_open();
    ASSERT_GE(ion_fd_, 0);
  }
  void TearDown() override {
    // Null when the test has already shut the handle down. The shutdown must come before Reset,
    // which forgets the handle and would make this call fail.
    if (handle_ != nullptr) {
      EXPECT_EQ(0, QSEECom_shutdown_app(&handle_));
    }
    close(ion_fd_);
    Reset();
  }

  std::vector<uint8_t> seen_;
  QSEECom_handle* handle_ = nullptr;
  int ion_fd_ = -1;
};

TEST_F(SecureWorldTest, ModifiedCommandMapsBuffersAndWritesTheirAddresses) {
  int source = IonBuffer(ion_fd_, 4096, 3);
  int target = IonBuffer(ion_fd_, 4096, 4);
  ASSERT_GE(source, 0);
  ASSERT_GE(target, 0);
  unsigned char* shared = handle_->ion_sbuffer;
  // Zeroed, so the entries not set below have descriptor 0 and count as unused.
  QSEECom_ion_fd_info table = {};
  table.data[0] = {source, 8};
  table.data[1] = {target, 16};
  ASSERT_EQ(0, QSEECom_send_modified_cmd_64(handle_, shared, 512, shared + 512, 512, &table));
  EXPECT_EQ(2, shared[512]);
  uint8_t byte = 0;
  // Reads the last of the 4096 bytes through the descriptor, which shows that the whole buffer was
  // mapped and that writes reach it: 3 + 4 = 7.
  ASSERT_EQ(1, pread(target, &byte, 1, 4095));
  EXPECT_EQ(7, byte);
  // The application saw exactly the 512 bytes sent, with the addresses at the table's offsets 8
  // and 16.
  ASSERT_EQ(512u, seen_.size());
  uint64_t address0 = 0;
  uint64_t address1 = 0;
  memcpy(&address0, seen_.data() + 8, 8);
  memcpy(&address1, seen_.data() + 16, 8);
  EXPECT_NE(0u, address0);
  EXPECT_NE(address0, address1);
  // The client's own request is left as it wrote it.
  EXPECT_EQ(0, shared[8]);
  close(source);
  close(target);
}

TEST_F(SecureWorldTest, KernelRulesRefuseBadCommands) {
  unsigned char* shared = handle_->ion_sbuffer;
  int buffer = IonBuffer(ion_fd_, 4096, 1);
  ASSERT_GE(buffer, 0);
  unsigned char outside[64];
  QSEECom_ion_fd_info past_request = {};
  past_request.data[0] = {buffer, 508};  // an 8-byte address would end past the request
  QSEECom_ion_fd_info negative = {};
  negative.data[0] = {-1, 8};
  // A stack array lies outside the handle's shared buffer.
  EXPECT_EQ(-1, QSEECom_send_cmd(handle_, outside, 64, shared, 64));
  EXPECT_EQ(-1, QSEECom_send_cmd(handle_, shared, 512, shared + 600, 512));  // runs past 1024
  EXPECT_EQ(-1, QSEECom_send_cmd(handle_, shared, 0, shared + 512, 512));
  EXPECT_EQ(-1, QSEECom_send_modified_cmd_64(handle_, shared, 512, shared + 512, 512, &past_request));
  EXPECT_EQ(-1, QSEECom_send_modified_cmd_64(handle_, shared, 512, shared + 512, 512, &negative));
  EXPECT_EQ(-1, QSEECom_send_modified_cmd_64(handle_, shared, 512, shared + 512, 512, nullptr));
  // None of the refused sends reached the application.
  EXPECT_EQ(0, CommandCount("adder"));
  // A 32-bit address fits where a 64-bit one does not.
  past_request.data[0].cmd_buf_offset = 508;
  // 508 + 4 = 512 just fits the request. With one buffer mapped, the application skips its
  // addition.
  EXPECT_EQ(0, QSEECom_send_modified_cmd(handle_, shared, 512, shared + 512, 512, &past_request));
  close(buffer);
}

TEST_F(SecureWorldTest, ImagesMustMatchTheirApplication) {
  std::vector<uint8_t> image = AppImage("adder", true);
  QSEECom_handle* other = nullptr;
  // One byte short: the length field says 5, but 4 bytes of name are left.
  std::vector<uint8_t> truncated(image.begin(), image.end() - 1);
  std::vector<uint8_t> padded = image;
  padded.push_back(0);
  std::vector<uint8_t> unknown = AppImage("nobody", true);
  EXPECT_EQ(-1, QSEECom_start_app_V2(&other, "adder", truncated.data(),
                                     static_cast<uint32_t>(truncated.size()), 0));
  EXPECT_EQ(-1, QSEECom_start_app_V2(&other, "adder", padded.data(),
                                     static_cast<uint32_t>(padded.size()), 0));
  // The image is well formed but carries the name "adder", not the one asked for.
  EXPECT_EQ(-1, QSEECom_start_app_V2(&other, "other", image.data(),
                                     static_cast<uint32_t>(image.size()), 0));
  // Name and image agree here, but no factory is registered for them.
  EXPECT_EQ(-1, QSEECom_start_app_V2(&other, "nobody", unknown.data(),
                                     static_cast<uint32_t>(unknown.size()), 0));
  EXPECT_EQ(nullptr, other);
  // The one start is SetUp's; refused starts are not counted.
  EXPECT_EQ(1, StartCount("adder"));
}

TEST_F(SecureWorldTest, AppDroppedBySecureWorldLeavesStaleHandles) {
  char name[] = "adder";
  EXPECT_EQ(-4, QSEECom_app_load_query(handle_, name));
  UnloadApp("adder");
  // The query goes by name, so it still answers on a stale handle.
  EXPECT_EQ(0, QSEECom_app_load_query(handle_, name));
  // Still valid memory, since the handle's record owns it until shutdown.
  unsigned char* shared = handle_->ion_sbuffer;
  EXPECT_EQ(-1, QSEECom_send_cmd(handle_, shared, 16, shared + 16, 16));
  qseecom_app_info info;
  EXPECT_EQ(-1, QSEECom_get_app_info(handle_, &info));
  EXPECT_EQ(1u, OpenHandleCount());
  // A stale handle shuts down normally and sets handle_ to null, so TearDown does not try again.
  EXPECT_EQ(0, QSEECom_shutdown_app(&handle_));
  EXPECT_EQ(0u, OpenHandleCount());
}

TEST_F(SecureWorldTest, FaultsApplyInOrderToTheirApplication) {
  unsigned char* shared = handle_->ion_sbuffer;
  // Matches no call here and must not hold up the fault queued behind it.
  FailNextCall(Call::kSendCmd, -9, "someone-else");
  // With one call to skip, the first send passes, the second answers -5 and the third passes
  // again.
  FailNextCall(Call::kSendCmd, -5, "adder", 1);
  EXPECT_EQ(0, QSEECom_send_cmd(handle_, shared, 16, shared + 16, 16));
  EXPECT_EQ(-5, QSEECom_send_cmd(handle_, shared, 16, shared + 16, 16));
  EXPECT_EQ(0, QSEECom_send_cmd(handle_, shared, 16, shared + 16, 16));
  // The send answered by the fault never reached the application, so three sends count as two
  // commands.
  EXPECT_EQ(2, CommandCount("adder"));
}

}  // namespace
}  // namespace trustzone
}  // namespace host
