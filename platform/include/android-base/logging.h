/*
 * Turns LOG, PLOG and the CHECK family into code that builds a temporary LogMessage, collects the
 * streamed operands in its buffer and emits the line when the temporary dies at the end of the
 * full expression. LOG and PLOG ask ShouldLog first, so the operands of a suppressed statement are
 * not evaluated. The checks skip that question and log at FATAL when their condition fails. The
 * DCHECK forms are still compiled under NDEBUG, but nothing in them runs.
 */
#pragma once

// Host implementation of the platform's logging and check macros.
//
// LOG(severity) tags a line with LOG_TAG when the translation unit defines it before this header
// is first included (directly or through another header), otherwise with the process's default
// tag.

#include <cerrno>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>

namespace android {
namespace base {

enum LogSeverity {
  VERBOSE,
  DEBUG,
  INFO,
  WARNING,
  ERROR,
  FATAL_WITHOUT_ABORT,
  FATAL,
};

enum LogId {
  DEFAULT,
  MAIN,
  SYSTEM,
};

void SetDefaultTag(const std::string& tag);
void SetMinimumLogSeverity(LogSeverity severity);
LogSeverity GetMinimumLogSeverity();
bool ShouldLog(LogSeverity severity, const char* tag);

// One log line in the making; the line is emitted from the destructor.
class LogMessage {
 public:
  // An `error` of -1 means that no errno text is wanted; PLOG passes errno instead. `tag` may be
  // null, which must be replaced before it reaches the std::string member.
  LogMessage(const char* file, unsigned int line, LogId id, LogSeverity severity, const char* tag,
             int error);
  ~LogMessage();
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;

  std::ostream& stream() { return buffer_; }

 private:
  const char* file_;
  unsigned int line_;
  LogSeverity severity_;
  std::string tag_;
  int error_;
  std::ostringstream buffer_;
};

// Swallows a stream expression so that disabled log statements still type-check.
struct LogMessageVoidify {
  // The operator is & because it binds looser than << but tighter than ?:. The whole << chain is
  // therefore streamed first, and its result then becomes void to match the (void)0 branch of the
  // macros.
  void operator&(std::ostream&) {}
};

}  // namespace base
}  // namespace android

#ifdef LOG_TAG
// LOG_TAG is expanded at each use, not here, so undefining it after this header breaks later log
// statements.
#define ANDROID_BASE_LOG_TAG_ LOG_TAG
#else
#define ANDROID_BASE_LOG_TAG_ nullptr
#endif

#define ANDROID_BASE_SEVERITY_(severity) (::android::base::severity)

#define LOG(severity)                                                                     \
  !::android::base::ShouldLog(ANDROID_BASE_SEVERITY_(severity), ANDROID_BASE_LOG_TAG_)     \
      ? (void)0                                                                           \
      : ::android::base::LogMessageVoidify() &                                            \
            ::android::base::LogMessage(__FILE__, __LINE__, ::android::base::DEFAULT,     \
                                        ANDROID_BASE_SEVERITY_(severity),                 \
                                        ANDROID_BASE_LOG_TAG_, -1)                        \
                .stream()

// As LOG, with ": " and the text of the current errno appended.
#define PLOG(severity)                                                                    \
  !::android::base::ShouldLog(ANDROID_BASE_SEVERITY_(severity), ANDROID_BASE_LOG_TAG_)     \
      ? (void)0                                                                           \
      : ::android::base::LogMessageVoidify() &                                            \
            ::android::base::LogMessage(__FILE__, __LINE__, ::android::base::DEFAULT,     \
                                        ANDROID_BASE_SEVERITY_(severity),                 \
                                        ANDROID_BASE_LOG_TAG_, errno)                     \
                .stream()

#define CHECK(x)                                                                          \
  (__builtin_expect(static_cast<bool>(x), 1))                                             \
      ? (void)0                                                                           \
      : ::android::base::LogMessageVoidify() &                                            \
            ::android::base::LogMessage(__FILE__, __LINE__, ::android::base::DEFAULT,     \
                                        ::android::base::FATAL, ANDROID_BASE_LOG_TAG_, -1) \
                    .stream()                                                             \
                << "Check failed: " #x << " "

// A for statement can both declare _values and end in an open stream for the caller's own text.
// When the comparison holds, the body never runs. With n at 3, CHECK_EQ(n, 4) logs "Check failed:
// n == 4 (n=3, 4=4) ". Each operand is evaluated once, although it is both compared and printed.
#define ANDROID_BASE_CHECK_OP_(lhs_expr, rhs_expr, op)                                   \
  for (auto _values = ::android::base::MakeEagerEvaluator(lhs_expr, rhs_expr);            \
       !(_values.lhs op _values.rhs);                                                     \
       /* never reached: the message aborts */ abort())                                    \
  ::android::base::LogMessage(__FILE__, __LINE__, ::android::base::DEFAULT,               \
                              ::android::base::FATAL, ANDROID_BASE_LOG_TAG_, -1)          \
          .stream()                                                                       \
      << "Check failed: " #lhs_expr " " #op " " #rhs_expr " (" #lhs_expr "="              \
      << _values.lhs << ", " #rhs_expr "=" << _values.rhs << ") "

// Operands must be copyable and printable to a stream. C strings are compared by address, not by
// content.
#define CHECK_EQ(a, b) ANDROID_BASE_CHECK_OP_(a, b, ==)
#define CHECK_NE(a, b) ANDROID_BASE_CHECK_OP_(a, b, !=)
#define CHECK_LE(a, b) ANDROID_BASE_CHECK_OP_(a, b, <=)
#define CHECK_LT(a, b) ANDROID_BASE_CHECK_OP_(a, b, <)
#define CHECK_GE(a, b) ANDROID_BASE_CHECK_OP_(a, b, >=)
#define CHECK_GT(a, b) ANDROID_BASE_CHECK_OP_(a, b, >)

#ifdef NDEBUG
#define ANDROID_BASE_DCHECK_IS_ON_ false
#else
#define ANDROID_BASE_DCHECK_IS_ON_ true
#endif

// The empty branch with its own else keeps a caller's following else from attaching to this if,
// and leaves CHECK last so that text can still be streamed into it.
#define DCHECK(x)                    \
  if (!ANDROID_BASE_DCHECK_IS_ON_) { \
  } else                             \
    CHECK(x)
#define DCHECK_EQ(a, b)              \
  if (!ANDROID_BASE_DCHECK_IS_ON_) { \
  } else                             \
    CHECK_EQ(a, b)
#define DCHECK_NE(a, b)              \
  if (!ANDROID_BASE_DCHECK_IS_ON_) { \
  } else                             \
    CHECK_NE(a, b)

namespace android {
namespace base {

template <typename L, typename R>
struct EagerEvaluator {
  EagerEvaluator(L l, R r) : lhs(l), rhs(r) {}
  L lhs;
  R rhs;
};

// Taking the operands by value drops references and turns arrays into pointers, so the evaluator
// holds copies that outlive temporaries in the checked expressions.
template <typename L, typename R>
EagerEvaluator<L, R> MakeEagerEvaluator(L lhs, R rhs) {
  return EagerEvaluator<L, R>(lhs, rhs);
}

}  // namespace base
}  // namespace android
