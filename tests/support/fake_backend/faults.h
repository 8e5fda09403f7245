// Scripted misbehaviour per route: the fake backend answers a matching request with
// the fault instead of (or, for a delay, before) its normal reply.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace fakebackend {

enum class FaultKind {
  Drop,       // A 200 whose connection closes after the status line and headers.
  Status,     // Status with Body (a JSON envelope or any text).
  Delay,      // Waits Delay (or until the server stops), then replies normally.
  Oversized,  // A 200 with Size bytes of Body repeated (or "x").
  Redirect,   // Status (a 3xx; 307 when Status is not one) with Location.
  Cut,        // Status declaring Size bytes, of which only Body arrives before the close.
  // The request takes effect; its reply then closes after the status line and
  // headers, as when the connection breaks once the backend answered.
  LostReply,
};

struct Fault {
  FaultKind Kind = FaultKind::Status;
  int Status = 500;
  std::string Body;
  std::string ContentType = "application/json";
  std::chrono::milliseconds Delay{0};
  std::int64_t Size = 0;
  std::string Location;
  std::string RetryAfter;  // Sent as "Retry-After" with a Status fault when not empty.
  // With a Status fault: a "X-Padding" header whose line is about this many bytes.
  std::int64_t HeaderBytes = 0;
  // Matching requests it applies to; 0 applies it to every one.
  int Times = 1;

  // Kind names "drop", "status", "delay", "oversized", "redirect", "cut",
  // "lost_reply"; keys "kind",
  // "status", "body" (text, or any JSON value sent encoded), "content_type",
  // "delay_ms", "size", "location", "retry_after", "header_bytes", "times".
  static base::Result<Fault> FromJSON(const nlohmann::json& value);
};

// A Status fault whose body is the error envelope {"code","detail"} (each left out
// when empty).
Fault StatusFault(int status, std::string_view code, std::string_view detail);

// Which requests a fault applies to: a method ("" for any) and an escaped path, in
// which a "*" segment stands for any one segment, and a final "*" for any rest.
struct RouteMatch {
  std::string Method;
  std::string Path;
  bool Matches(std::string_view method, std::string_view path) const;
};

// One use of a fault: which request it hit, and when.
struct FaultHit {
  std::string Method;
  std::string Path;
  Fault Applied;
  std::chrono::system_clock::time_point At;
};

// Faults in the order added; the first matching one with uses left applies. Safe
// for the server's threads and the test's thread at once.
class FaultScript {
 public:
  void Add(RouteMatch match, Fault fault);
  // The fault for this request, counting one use of it.
  std::optional<Fault> Take(std::string_view method, std::string_view path);
  void Clear();
  // Every use of a fault so far, in order.
  std::vector<FaultHit> Hits() const;

 private:
  struct entry {
    RouteMatch match;
    Fault fault;
    int used = 0;
  };
  mutable std::mutex mu_;
  std::vector<entry> entries_;
  std::vector<FaultHit> hits_;
};

}  // namespace fakebackend
