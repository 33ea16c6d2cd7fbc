/*
 * Checks what a Parcel gives back after writing, how it refuses bad contents, and how
 * binder::Status crosses it. Reads start at the data position, so a test rewinds with
 * setDataPosition(0) between writing and reading. The pattern for failures is the same throughout:
 * the call returns an error, and the position and the caller's variable stay as they were.
 * Variables are therefore preset to values that a wrong write or a missing one would give away.
 */
#include <binder/Binder.h>
#include <binder/Parcel.h>
#include <binder/Status.h>

#include <host/log_capture.h>

#include <gtest/gtest.h>

#include <string>

namespace android {
namespace {

using binder::Status;

TEST(ParcelTest, RoundTripKeepsOrderTypesAndObjects) {
  sp<IBinder> object = new BBinder();
  Parcel parcel;
  ASSERT_EQ(parcel.writeInterfaceToken("a.b.IFoo"), OK);
  ASSERT_EQ(parcel.writeInt32(-7), OK);
  ASSERT_EQ(parcel.writeString8(""), OK);
  ASSERT_EQ(parcel.writeString8("odd"), OK);  // not a multiple of the word size
  ASSERT_EQ(parcel.writeStrongBinder(object), OK);
  ASSERT_EQ(parcel.writeStrongBinder(nullptr), OK);
  ASSERT_EQ(parcel.writeInt32(INT32_MAX), OK);

  // Moving hands over data and objects.
  Parcel moved(std::move(parcel));
  EXPECT_EQ(parcel.dataSize(), 0u);
  moved.setDataPosition(0);

  EXPECT_TRUE(moved.enforceInterface("a.b.IFoo"));
  EXPECT_EQ(moved.readInt32(), -7);
  // Preset, so that reading the empty string has to clear it.
  std::string text = "junk";
  ASSERT_EQ(moved.readString8(&text), OK);
  EXPECT_EQ(text, "");
  ASSERT_EQ(moved.readString8(&text), OK);
  EXPECT_EQ(text, "odd");
  sp<IBinder> read;
  ASSERT_EQ(moved.readStrongBinder(&read), OK);
  EXPECT_EQ(read, object);
  sp<IBinder> null_read = object;
  // A null object was written, and the strict read refuses it without moving on. The nullable read
  // on the next line therefore gets the same entry.
  EXPECT_EQ(moved.readStrongBinder(&null_read), UNEXPECTED_NULL);
  ASSERT_EQ(moved.readNullableStrongBinder(&null_read), OK);
  EXPECT_EQ(null_read, nullptr);
  EXPECT_EQ(moved.readInt32(), INT32_MAX);
  // Every entry was used up exactly, so no read took too much or too little.
  EXPECT_EQ(moved.dataAvail(), 0u);
}

TEST(ParcelTest, FailedReadsReportAndLeaveThePosition) {
  Parcel parcel;
  parcel.writeInt32(42);
  parcel.setDataPosition(0);

  sp<IBinder> binder;
  // There is data here, but of the wrong kind, so the error is BAD_TYPE and not NOT_ENOUGH_DATA.
  EXPECT_EQ(parcel.readStrongBinder(&binder), BAD_TYPE);  // an int is not an object
  EXPECT_EQ(parcel.dataPosition(), 0u);
  EXPECT_EQ(parcel.readInt32(), 42);

  int32_t value = 5;
  EXPECT_EQ(parcel.readInt32(&value), NOT_ENOUGH_DATA);
  EXPECT_EQ(value, 5);
  // The form that returns its value has no way to report an error and gives 0; the one above
  // leaves `value` at 5.
  EXPECT_EQ(parcel.readInt32(), 0);
  EXPECT_EQ(parcel.readStrongBinder(&binder), NOT_ENOUGH_DATA);
  EXPECT_EQ(parcel.readStrongBinder(), nullptr);

  // A position off the word grid or past the end reads nothing.
  parcel.setDataPosition(1);
  EXPECT_EQ(parcel.readInt32(&value), NOT_ENOUGH_DATA);
  parcel.setDataPosition(100);
  // The parcel holds 4 bytes. Subtracting 100 from that in an unsigned type would wrap to a huge
  // count, so the result has to stop at 0.
  EXPECT_EQ(parcel.dataAvail(), 0u);
}

TEST(ParcelTest, MalformedStringsAreRefused) {
  struct Case {
    const char* name;
    int32_t length;
    // Words written after the length; -1 leaves out the length too. In the second case 2 words
    // make 8 bytes, one short of the 9 announced.
    int32_t body_words;
    status_t expected;
  };
  const Case cases[] = {
      {"negative length", -1, 1, BAD_VALUE},
      {"length past the end", 9, 2, NOT_ENOUGH_DATA},
      {"huge length", INT32_MAX, 1, NOT_ENOUGH_DATA},
      {"no length at all", 0, -1, NOT_ENOUGH_DATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parcel parcel;
    if (c.body_words >= 0) parcel.writeInt32(c.length);
    // Plain filler, so that a wrongly accepted length would have bytes to copy into `out`.
    for (int32_t i = 0; i < c.body_words; ++i) parcel.writeInt32(0x41414141);
    parcel.setDataPosition(0);
    std::string out = "kept";
    EXPECT_EQ(parcel.readString8(&out), c.expected);
    EXPECT_EQ(out, "kept");
    EXPECT_EQ(parcel.dataPosition(), 0u);
  }
}

TEST(ParcelTest, EnforceInterfaceRefusesWrongOrMissingTokens) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, since the lambdas in the table capture nothing.
    void (*fill)(Parcel*);
    bool accepted;
    const char* warning;
  };
  const Case cases[] = {
      {"right token", [](Parcel* p) { p->writeInterfaceToken("x.IRight"); }, true, nullptr},
      {"wrong token", [](Parcel* p) { p->writeInterfaceToken("x.IWrong"); }, false,
       "Interface token mismatch: expected 'x.IRight', got 'x.IWrong'"},
      {"prefix of the token", [](Parcel* p) { p->writeInterfaceToken("x.IRigh"); }, false,
       "Interface token mismatch"},
      {"plain data first", [](Parcel* p) { p->writeString8("x.IRight"); }, false,
       "without an interface token"},
      {"empty request", [](Parcel*) {}, false, "without an interface token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One capture for each case, so that it covers the warning of this case alone.
    host::ScopedLogCapture log;
    Parcel parcel;
    c.fill(&parcel);
    parcel.setDataPosition(0);
    EXPECT_EQ(parcel.enforceInterface("x.IRight"), c.accepted);
    if (!c.accepted) {
      // A refused token is not consumed.
      EXPECT_EQ(parcel.dataPosition(), 0u);
    }
    // The accepted case has no text to look for.
    if (c.warning != nullptr) {
      EXPECT_TRUE(log.Contains(c.warning));
    }
  }
}

TEST(BinderStatusTest, TravelsThroughAReply) {
  const Status cases[] = {
      Status::ok(),
      Status::fromExceptionCode(Status::EX_ILLEGAL_STATE, "not the owner"),
      Status::fromExceptionCode(Status::EX_NULL_POINTER),
  };
  for (const Status& sent : cases) {
    SCOPED_TRACE(sent.toString8());
    Parcel reply;
    ASSERT_EQ(sent.writeToParcel(&reply), OK);
    reply.setDataPosition(0);
    // Starts as another exception with a message, so the read must replace both, even for ok(),
    // which writes no message at all.
    Status received = Status::fromExceptionCode(Status::EX_SECURITY, "stale");
    ASSERT_EQ(received.readFromParcel(reply), OK);
    EXPECT_EQ(received.isOk(), sent.isOk());
    EXPECT_EQ(received.exceptionCode(), sent.exceptionCode());
    EXPECT_EQ(received.exceptionMessage(), sent.exceptionMessage());
  }
}

TEST(BinderStatusTest, TransportFailuresAreNotWrittenButReturned) {
  Status failed = Status::fromStatusT(DEAD_OBJECT);
  EXPECT_FALSE(failed.isOk());
  EXPECT_EQ(failed.exceptionCode(), Status::EX_TRANSACTION_FAILED);
  EXPECT_EQ(failed.transactionError(), DEAD_OBJECT);
  EXPECT_EQ(failed.exceptionMessage(), "DEAD_OBJECT");

  Parcel reply;
  EXPECT_EQ(failed.writeToParcel(&reply), DEAD_OBJECT);
  // Not even the code was written, so the reply stays empty.
  EXPECT_EQ(reply.dataSize(), 0u);
  EXPECT_TRUE(Status::fromStatusT(OK).isOk());
  EXPECT_EQ(Status::fromExceptionCode(Status::EX_NONE, "ignored").exceptionMessage(), "");
}

TEST(BinderStatusTest, UnreadableRepliesAreReported) {
  Status status;
  Parcel empty;
  EXPECT_EQ(status.readFromParcel(empty), NOT_ENOUGH_DATA);

  Parcel transport;  // a transport failure cannot arrive as a written status
  transport.writeInt32(Status::EX_TRANSACTION_FAILED);
  transport.writeString8("forged");
  transport.setDataPosition(0);
  EXPECT_EQ(status.readFromParcel(transport), BAD_VALUE);

  Parcel truncated;  // an exception without its message
  truncated.writeInt32(Status::EX_ILLEGAL_STATE);
  truncated.setDataPosition(0);
  EXPECT_EQ(status.readFromParcel(truncated), NOT_ENOUGH_DATA);
  // None of the three failed reads changed the status: it is still ok, although the last one had
  // already read an exception code.
  EXPECT_TRUE(status.isOk());
}

}  // namespace
}  // namespace android
