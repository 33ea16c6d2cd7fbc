/*
 * Drives the handler directly, without a manager or binder traffic. The first two tests run on one
 * thread with short or zero timeouts and cover translation, timeout and Reset; the last one has a
 * second thread wait while the main thread delivers the answer.
 */
#include "coprocessor/nimbra_manager_result_handler.h"

#include <gtest/gtest.h>
#include <host/log_capture.h>

#include <chrono>
#include <future>
#include <thread>

namespace nimbra {
namespace {

using android::sp;
using Code = NimbraManagerResultHandler::ResultCode;

TEST(NimbraManagerResultHandlerTest, MapsTheManagerAnswers) {
  struct Case {
    int32_t answer;
    Code code;
    const char* message;
  };
  const Case cases[] = {
      {0, NimbraManagerResultHandler::kResultOk, "Ok"},
      {-1, NimbraManagerResultHandler::kResultAlreadyInProgress, "Operation already in progress"},
      {-2, NimbraManagerResultHandler::kResultEl2PreparationFailed, "EL2 preparation failed"},
      {-3, NimbraManagerResultHandler::kResultTpuAllocationFailed, "TPU allocation failed"},
      {5, NimbraManagerResultHandler::kResultUnknown, "Unknown result status"},
      {-4, NimbraManagerResultHandler::kResultUnknown, "Unknown result status"},
  };
  // The handler is reference counted and its destructor is protected, so it lives on the heap
  // behind an sp.
  sp<NimbraManagerResultHandler> handler = new NimbraManagerResultHandler();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    handler->Reset();
    host::ScopedLogCapture log;
    EXPECT_TRUE(handler->onResult(c.answer).isOk());
    // A timeout of 0 is enough because onResult has already stored the answer on this thread.
    const Code code = handler->WaitAcquire(0);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(handler->GetResultMessage(code), c.message);
    // The warning has to appear for the unrecognised answers 5 and -4 and stay absent for the
    // mapped ones.
    EXPECT_EQ(log.Contains("Unknown result code: " + std::to_string(c.answer)),
              c.code == NimbraManagerResultHandler::kResultUnknown);
  }
}

TEST(NimbraManagerResultHandlerTest, TimesOutWithoutAnswerAndNamesInvalidCodes) {
  sp<NimbraManagerResultHandler> handler = new NimbraManagerResultHandler();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(handler->WaitAcquire(50), NimbraManagerResultHandler::kResultTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_EQ(handler->GetResultMessage(NimbraManagerResultHandler::kResultTimeout), "Timeout");
  // 5 is the gap between kResultTimeout (4) and kResultTpuAllocationFailed (6), and 7 lies past
  // the last code.
  EXPECT_EQ(handler->GetResultMessage(static_cast<Code>(5)), "Invalid result code");
  EXPECT_EQ(handler->GetResultMessage(static_cast<Code>(7)), "Invalid result code");

  // An answer from before the reset does not count for the next acquire.
  handler->onResult(0);
  handler->Reset();
  EXPECT_EQ(handler->WaitAcquire(0), NimbraManagerResultHandler::kResultTimeout);
}

TEST(NimbraManagerResultHandlerTest, WakesAWaiterWhenTheAnswerArrivesFromAnotherThread) {
  sp<NimbraManagerResultHandler> handler = new NimbraManagerResultHandler();
  handler->Reset();
  std::promise<void> waiting;
  auto waiter = std::async(std::launch::async, [&] {
    waiting.set_value();
    // Longer than the 30 seconds allowed below on purpose: at its deadline the wait tests the flag
    // once more, so a lost wake-up would still return the right code, only too late.
    return handler->WaitAcquire(60000);
  });
  // The promise is set just before WaitAcquire is entered, so the answer may come before or during
  // the sleep. Both orders must give the same result.
  waiting.get_future().wait();
  handler->onResult(-1);
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(waiter.get(), NimbraManagerResultHandler::kResultAlreadyInProgress);
}

}  // namespace
}  // namespace nimbra
