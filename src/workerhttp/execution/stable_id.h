// Identities that the worker derives from the facts of a request, so that the same
// request sent again after a crash or a failure names itself the same way.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/result.h"

namespace workerhttp {

// prefix followed by the lower-case hexadecimal SHA-256 of the parts, each part
// followed by one zero byte: ("a", "b") hashes "a\0b\0".
std::string stableID(std::string_view prefix, std::initializer_list<std::string_view> parts);

// 32 lower-case hexadecimal digits from 16 bytes of the system's cryptographic random
// source. Fails only when that source cannot be used.
base::Result<std::string> randomHex128();

}  // namespace workerhttp
