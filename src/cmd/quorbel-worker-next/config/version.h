// The worker's release version, reported by `version` and at registration.
#pragma once

namespace cmd {
inline constexpr char kVersion[] = "0.1.224";
}
