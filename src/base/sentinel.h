// The sentinels of one component, each reading "<prefix>: <text>". A header declares
// them together, once:
//   inline constexpr base::SentinelPrefix kSentinel{"acp"};
//   inline const base::Error ErrNoSession = kSentinel("no session is open");
#pragma once

#include <string_view>

#include "base/error.h"

namespace base {

class SentinelPrefix {
 public:
  explicit constexpr SentinelPrefix(std::string_view prefix) : prefix_(prefix) {}
  // A new sentinel (see Sentinel) reading "<prefix>: <text>".
  Error operator()(std::string_view text) const;

 private:
  std::string_view prefix_;
};

}  // namespace base
