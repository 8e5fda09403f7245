// Shaping results: failures into "stopped" or "error", and output texts out of JSON.
#include "nativeagent/results.h"

#include <gtest/gtest.h>

#include "base/concurrency/context.h"
#include "base/sprintf.h"

namespace nativeagent {
namespace {

struct FailedCase {
  const char* name;
  base::Error err;
  const char* wantStatus;
};

// Only ErrCanceled, even when wrapped with %w, becomes "stopped", and a passed deadline is an
// "error" like any other. The error type, the message and the native session ID are copied
// unchanged either way.
TEST(FailedResultTest, OnlyACancellationIsStopped) {
  const FailedCase cases[] = {
      {"Cancelled", base::ErrCanceled, "stopped"},
      {"WrapsCancelled", base::Errorf("claude stream: stdin: %w", base::ErrCanceled), "stopped"},
      {"Deadline", base::ErrDeadlineExceeded, "error"},
      {"Other", base::New("boom"), "error"},
  };
  for (const FailedCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case expects the whole result to equal a Result with only these four fields set.
    workercore::Result result = failedResult("claude_transport", c.err, "native-1");
    workercore::Result want;
    want.Status = c.wantStatus;
    want.NativeSessionID = "native-1";
    want.ErrorType = "claude_transport";
    want.ErrorMessage = c.err.message();
    EXPECT_EQ(result, want);
  }
}

struct OutputCase {
  const char* name;
  const char* raw;
  const char* want;
};

// Arrays join their strings and "text" members and skip numbers. An empty "result" falls through
// to "output", and "text" is taken over "final_response". Numbers, null, unknown keys and invalid
// JSON give "".
TEST(OutputTest, FindsTheTextInAnyShape) {
  const OutputCase cases[] = {
      {"String", R"("hi")", "hi"},
      {"ArrayRunTogether", R"(["a", {"text": "b"}, 3])", "ab"},
      {"EmptyResultThenOutputList", R"({"result": "", "output": ["x", "y"]})", "xy"},
      {"MessageObjectWithText", R"({"message": {"text": "deep"}})", "deep"},
      {"KeyOrder", R"({"final_response": "f", "text": "t"})", "t"},
      {"ClaudeResultLine", R"({"type": "result", "result": "answer"})", "answer"},
      {"Number", "42", ""},
      {"Null", "null", ""},
      {"NoKnownKey", R"({"other": "x"})", ""},
      {"NotJSON", "{nope", ""},
  };
  for (const OutputCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rawOutput(c.raw), c.want);
  }
}

}  // namespace
}  // namespace nativeagent
