/*
 * Checks the behaviour that callers rely on in the HIDL support types: vectors, strings, arrays,
 * native handles, transport statuses and return values. The handle tests compare the process's
 * count of open descriptors before and after, so a leaked or wrongly closed descriptor shows up as
 * a changed number. The death tests expect a fatal check for bad indexes and for failed returns
 * that are read or dropped.
 */
#include <cutils/native_handle.h>
#include <hidl/HidlSupport.h>
#include <hidl/Status.h>
#include <host/descriptors.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using android::hardware::hidl_array;
using android::hardware::hidl_handle;
using android::hardware::hidl_string;
using android::hardware::hidl_vec;
using android::hardware::Return;
using android::hardware::Status;
using android::hardware::Void;

// F_GETFD only reads the descriptor's flags, so probing changes nothing; it fails when the number
// is not open.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// A handle with `fds` descriptors on /dev/null and one integer.
native_handle_t* MakeHandle(int fds) {
  native_handle_t* h = native_handle_create(fds, 1);
  for (int i = 0; i < fds; ++i) h->data[i] = open("/dev/null", O_RDONLY | O_CLOEXEC);
  // The integers follow the descriptors, so the first one sits at index `fds`. With two
  // descriptors that is data[2], which the clone tests read back.
  h->data[fds] = 77;
  return h;
}

TEST(HidlVec, ConvertsToAndFromStdVector) {
  std::vector<uint32_t> source = {1, 2, 3};
  hidl_vec<uint32_t> v = source;
  EXPECT_EQ(3u, v.size());
  EXPECT_EQ(2u, v[1]);
  std::vector<uint32_t> back = v;
  EXPECT_EQ(source, back);
  // The extra parentheses keep the preprocessor from splitting the macro argument at the commas
  // inside the braces.
  EXPECT_EQ(v, (hidl_vec<uint32_t>{1, 2, 3}));
  // One vector differs in length and the next only in its last element, so equality must look at
  // both.
  EXPECT_NE(v, (hidl_vec<uint32_t>{1, 2}));
  EXPECT_NE(v, (hidl_vec<uint32_t>{1, 2, 4}));
}

TEST(HidlVec, CopiesAreIndependentAndMovesEmptyTheSource) {
  hidl_vec<hidl_string> a = {"x", "y"};
  hidl_vec<hidl_string> b = a;
  // Writing to the copy must not show through in the original, which proves the elements are not
  // shared.
  b[0] = "changed";
  EXPECT_EQ("x", a[0]);
  hidl_vec<hidl_string> c = std::move(a);
  EXPECT_EQ(0u, a.size());  // NOLINT(bugprone-use-after-move): moved-from state is specified
  EXPECT_EQ(a.data(), nullptr);
  ASSERT_EQ(2u, c.size());
  EXPECT_EQ("y", c[1]);
  c = c;  // self-assignment keeps the contents
  EXPECT_EQ("y", c[1]);
}

TEST(HidlVec, ResizeKeepsPrefixAndValueInitialisesTheRest) {
  hidl_vec<int> v = {5, 6, 7};
  v.resize(5);
  // Growing from three to five elements keeps 5, 6, 7 and adds two zeros; shrinking to one
  // afterwards keeps only the 5.
  EXPECT_EQ((std::vector<int>{5, 6, 7, 0, 0}), std::vector<int>(v));
  v.resize(1);
  EXPECT_EQ((std::vector<int>{5}), std::vector<int>(v));
  v.resize(0);
  EXPECT_TRUE(v.empty());
  EXPECT_EQ(v.begin(), v.end());
}

TEST(HidlVec, BoolElementsAreContiguous) {
  hidl_vec<bool> v = {true, false, true};
  // Reading through a plain bool pointer needs one bool object per element, which the packed
  // std::vector<bool> could not offer.
  const bool* data = v.data();
  EXPECT_TRUE(data[0]);
  EXPECT_FALSE(data[1]);
  EXPECT_TRUE(data[2]);
}

TEST(HidlVecDeathTest, IndexOutOfRangeIsFatal) {
  hidl_vec<uint8_t> v = {1};
  // With one element, index 1 is the first one out of range, so this tests the boundary itself.
  EXPECT_DEATH((void)v[1], "Check failed: index < size_");
}

TEST(HidlString, BehavesLikeAString) {
  // The cast gives the null pointer the type const char*, so construction from a null C string is
  // what gets tested.
  hidl_string empty(static_cast<const char*>(nullptr));
  EXPECT_STREQ("", empty.c_str());
  EXPECT_TRUE(empty.empty());
  hidl_string s = std::string("/data/vendor_ce/0/facedata");
  EXPECT_EQ(26u, s.size());
  EXPECT_TRUE(s == "/data/vendor_ce/0/facedata");
  // The literal on the left checks that comparison works with the operands in either order.
  EXPECT_TRUE("/data/vendor_ce/0/facedata" == s);
  EXPECT_TRUE(s != "/data");
  std::string back = s;
  EXPECT_EQ(back, s);
  std::ostringstream out;
  out << s;
  EXPECT_EQ(back, out.str());
  // The explicit length keeps the embedded null character; measuring the text up to its terminator
  // would give 1 instead of 3.
  hidl_string with_nul("a\0b", 3);
  EXPECT_EQ(3u, with_nul.size());
}

TEST(HidlArray, IndexesOneAndTwoDimensions) {
  hidl_array<uint8_t, 4> bytes;
  EXPECT_EQ(4u, bytes.size());
  for (uint8_t b : bytes) EXPECT_EQ(0, b);  // starts zeroed
  const uint8_t source[4] = {1, 2, 3, 4};
  hidl_array<uint8_t, 4> copy(source);
  EXPECT_EQ(3, copy[2]);
  EXPECT_NE(bytes, copy);
  bytes = copy;
  EXPECT_EQ(bytes, copy);

  hidl_array<int, 2, 3> grid;
  // Row 1, column 2 is the last cell of the 2 by 3 grid. The same column in row 0 must stay zero,
  // which would catch mixed-up rows.
  grid[1][2] = 9;
  EXPECT_EQ(9, grid[1][2]);
  EXPECT_EQ(0, grid[0][2]);
  // The outer size is the number of rows, and a row's size is the number of columns.
  EXPECT_EQ(2u, grid.size());
  EXPECT_EQ(3u, grid[0].size());
}

TEST(HidlArrayDeathTest, IndexOutOfRangeIsFatal) {
  hidl_array<int, 2> a;
  EXPECT_DEATH((void)a[2], "Check failed: index < SIZE1");
}

TEST(NativeHandle, CreateRejectsBadCounts) {
  struct Case {
    int fds;
    int ints;
    bool ok;
  };
  // Both limits are allowed at the same time, while one more than either limit is refused, as is a
  // negative count.
  for (const Case& c : {Case{0, 0, true}, Case{2, 3, true}, Case{-1, 0, false}, Case{0, -1, false},
                        Case{NATIVE_HANDLE_MAX_FDS, NATIVE_HANDLE_MAX_INTS, true},
                        Case{NATIVE_HANDLE_MAX_FDS + 1, 0, false},
                        Case{0, NATIVE_HANDLE_MAX_INTS + 1, false}}) {
    native_handle_t* h = native_handle_create(c.fds, c.ints);
    EXPECT_EQ(c.ok, h != nullptr) << c.fds << " fds, " << c.ints << " ints";
    if (h == nullptr) continue;
    EXPECT_EQ(static_cast<int>(sizeof(native_handle_t)), h->version);
    for (int i = 0; i < c.fds; ++i) EXPECT_EQ(-1, h->data[i]);
    for (int i = 0; i < c.ints; ++i) EXPECT_EQ(0, h->data[c.fds + i]);
    EXPECT_EQ(0, native_handle_close(h));  // only -1 slots: nothing is closed
    EXPECT_EQ(0, native_handle_delete(h));
  }
}

TEST(NativeHandle, CloneDuplicatesDescriptorsAndCloseClosesThem) {
  // The baseline is measured first because the process already has descriptors open; the checks
  // below use differences only.
  size_t before = host::OpenDescriptorCount();
  native_handle_t* h = MakeHandle(2);
  native_handle_t* clone = native_handle_clone(h);
  ASSERT_NE(clone, nullptr);
  // Two descriptors in the original plus two duplicates in the clone make four more than before.
  EXPECT_EQ(before + 4, host::OpenDescriptorCount());
  EXPECT_NE(h->data[0], clone->data[0]);
  EXPECT_EQ(77, clone->data[2]);
  EXPECT_EQ(0, native_handle_close(h));
  EXPECT_TRUE(IsOpen(clone->data[0]));  // the clone's duplicates survive the original
  EXPECT_EQ(0, native_handle_close(clone));
  // Closing releases the descriptors but not the memory, so data[1] can still be read here, until
  // the delete below.
  EXPECT_FALSE(IsOpen(clone->data[1]));
  EXPECT_EQ(0, native_handle_delete(h));
  EXPECT_EQ(0, native_handle_delete(clone));
  EXPECT_EQ(before, host::OpenDescriptorCount());
}

TEST(NativeHandle, RejectsNullAndDamagedHandles) {
  EXPECT_EQ(-EINVAL, native_handle_close(nullptr));
  EXPECT_EQ(native_handle_clone(nullptr), nullptr);
  EXPECT_EQ(0, native_handle_delete(nullptr));
  native_handle_t* h = native_handle_create(1, 0);
  // The version field must equal the struct's size, so zero makes the handle count as damaged.
  h->version = 0;
  EXPECT_EQ(-EINVAL, native_handle_close(h));
  EXPECT_EQ(native_handle_clone(h), nullptr);
  EXPECT_EQ(-EINVAL, native_handle_delete(h));
  // The version has to be put back, or the delete would refuse the handle and its memory would
  // leak.
  h->version = sizeof(native_handle_t);
  EXPECT_EQ(0, native_handle_delete(h));
}

TEST(HidlHandle, BorrowsRawHandlesAndOwnsWhatItIsGiven) {
  size_t before = host::OpenDescriptorCount();
  native_handle_t* raw = MakeHandle(1);
  {
    hidl_handle borrowed(raw);
    EXPECT_EQ(raw, borrowed.getNativeHandle());
    EXPECT_EQ(1, borrowed->numFds);
    EXPECT_FALSE(borrowed.owns());
  }
  EXPECT_TRUE(IsOpen(raw->data[0]));  // a borrowed handle is left alone
  {
    hidl_handle owner;
    owner.setTo(raw, /*shouldOwn=*/true);
    EXPECT_TRUE(owner.owns());
  }
  EXPECT_EQ(before, host::OpenDescriptorCount());  // closed and freed with its owner

  raw = MakeHandle(1);
  hidl_handle owner;
  owner.setTo(raw, true);
  // The cast gives the null pointer the handle type, so this assigns an empty raw handle.
  owner = static_cast<const native_handle_t*>(nullptr);  // replacing an owned handle frees it
  EXPECT_EQ(owner.getNativeHandle(), nullptr);
  EXPECT_EQ(before, host::OpenDescriptorCount());
}

TEST(HidlHandle, CopiesOwnClonesAndMovesTransferOwnership) {
  size_t before = host::OpenDescriptorCount();
  native_handle_t* raw = MakeHandle(2);
  {
    hidl_handle borrowed(raw);
    hidl_handle copy = borrowed;  // a clone with its own descriptors
    ASSERT_NE(copy.getNativeHandle(), nullptr);
    EXPECT_NE(raw, copy.getNativeHandle());
    EXPECT_TRUE(copy.owns());
    EXPECT_NE(raw->data[0], copy->data[0]);
    EXPECT_EQ(77, copy->data[2]);
    EXPECT_EQ(before + 4, host::OpenDescriptorCount());

    hidl_handle moved = std::move(copy);
    EXPECT_EQ(copy.getNativeHandle(), nullptr);  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(moved.owns());
    hidl_handle assigned;
    assigned = moved;
    // Two raw descriptors, two in `moved` and two in the new clone make six; the moved-from `copy`
    // holds none.
    EXPECT_EQ(before + 6, host::OpenDescriptorCount());
  }
  EXPECT_EQ(before + 2, host::OpenDescriptorCount());  // copies closed theirs; the borrowed one stays open
  // Close comes before delete, since the descriptor numbers are stored in the memory that delete
  // frees.
  native_handle_close(raw);
  native_handle_delete(raw);
  EXPECT_EQ(before, host::OpenDescriptorCount());

  hidl_handle empty;
  // Copying a handle that holds nothing must not try to clone, and the result owns nothing.
  hidl_handle empty_copy = empty;
  EXPECT_EQ(empty_copy.getNativeHandle(), nullptr);
  EXPECT_FALSE(empty_copy.owns());
}

TEST(TransportStatus, DescribesFailures) {
  Status ok = Status::ok();
  EXPECT_TRUE(ok.isOk());
  EXPECT_EQ("No error", ok.description());

  Status dead = Status::fromStatusT(android::DEAD_OBJECT);
  EXPECT_FALSE(dead.isOk());
  EXPECT_EQ(Status::EX_TRANSACTION_FAILED, dead.exceptionCode());
  EXPECT_EQ(android::DEAD_OBJECT, dead.transactionError());
  EXPECT_EQ("Status(EX_TRANSACTION_FAILED): DEAD_OBJECT", dead.description());

  Status illegal = Status::fromExceptionCode(Status::EX_ILLEGAL_ARGUMENT, "bad user");
  EXPECT_FALSE(illegal.isOk());
  // The transaction error is set only for EX_TRANSACTION_FAILED; another exception is a failure
  // that still reports OK here.
  EXPECT_EQ(android::OK, illegal.transactionError());
  EXPECT_EQ("Status(EX_ILLEGAL_ARGUMENT): 'bad user'", illegal.description());

  EXPECT_TRUE(Status::fromStatusT(android::OK).isOk());
  EXPECT_TRUE(Status::fromExceptionCode(Status::EX_NONE).isOk());
  // A transaction failure built without a specific error must not look like OK, so it reports
  // UNKNOWN_ERROR.
  EXPECT_EQ(android::UNKNOWN_ERROR,
            Status::fromExceptionCode(Status::EX_TRANSACTION_FAILED).transactionError());
}

TEST(ReturnValue, ConvertsOnSuccessAndFallsBackOnFailure) {
  Return<int32_t> good(7);
  EXPECT_TRUE(good.isOk());
  int32_t value = good;
  EXPECT_EQ(7, value);
  EXPECT_EQ(7, good.withDefault(-1));

  Return<int32_t> failed(Status::fromStatusT(android::DEAD_OBJECT));
  // Asking isOk counts as checking the failure; without it or a similar query the destructor would
  // abort the test.
  EXPECT_FALSE(failed.isOk());
  EXPECT_TRUE(failed.isDeadObject());
  EXPECT_EQ(-1, failed.withDefault(-1));

  Return<void> v = Void();
  EXPECT_TRUE(v.isOk());
  Return<void> v_failed = Status::fromExceptionCode(Status::EX_SECURITY);
  EXPECT_FALSE(v_failed.isOk());
  // A failed call does not by itself mean that the service died.
  EXPECT_FALSE(v_failed.isDeadObject());
}

TEST(ReturnValueDeathTest, ReadingAFailedReturnIsFatal) {
  Return<bool> failed(Status::fromStatusT(android::DEAD_OBJECT));
  // The statement runs in a child process, so the read and the abort do not touch the parent's
  // copy of `failed`.
  EXPECT_DEATH(
      {
        bool value = failed;
        (void)value;
      },
      "Check failed: isOk\\(\\) Attempted to retrieve value from failed HIDL call: "
      "Status\\(EX_TRANSACTION_FAILED\\): DEAD_OBJECT");
  // The parent's object is still unchecked at this point; this query keeps its destructor from
  // ending the test program.
  EXPECT_TRUE(failed.isDeadObject());
}

TEST(ReturnValueDeathTest, DroppingAnUncheckedFailedReturnIsFatal) {
  EXPECT_DEATH(
      { Return<void> dropped(Status::fromStatusT(android::DEAD_OBJECT)); },
      "Failed HIDL return status not checked: Status\\(EX_TRANSACTION_FAILED\\): DEAD_OBJECT");
  // Overwriting an unchecked failure loses it just as destruction does. The target holds a success
  // afterwards, so the abort must come from the assignment.
  EXPECT_DEATH(
      {
        Return<bool> target(Status::fromStatusT(android::DEAD_OBJECT));
        target = Return<bool>(true);
      },
      "Failed HIDL return status not checked");
}

// Each block ends the life of one case at its closing brace: an unread success, a failure read
// through isOk, withDefault or getStatus, and a failure moved elsewhere. Reaching the end of the
// test is the main check.
TEST(ReturnValueTest, ReadOrMovedFailedReturnsAndUnreadSuccessesEndQuietly) {
  { Return<void> ok = Void(); }
  {
    Return<void> read(Status::fromStatusT(android::DEAD_OBJECT));
    EXPECT_FALSE(read.isOk());
  }
  {
    Return<bool> read(Status::fromStatusT(android::DEAD_OBJECT));
    EXPECT_FALSE(read.withDefault(false));
  }
  {
    Return<bool> read(Status::fromExceptionCode(Status::EX_ILLEGAL_STATE));
    EXPECT_EQ(read.getStatus().exceptionCode(), Status::EX_ILLEGAL_STATE);
  }
  {
    Return<void> first(Status::fromStatusT(android::DEAD_OBJECT));
    Return<void> second(std::move(first));  // the moved-from one owes nothing
    EXPECT_TRUE(second.isDeadObject());
  }
}

}  // namespace
