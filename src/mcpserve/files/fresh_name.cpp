/*
 * Draws random decimal names after a prefix from libsodium, initialised first, and hands each one
 * to the caller's create function until an entry is made. A clash or an interrupted call draws
 * again.
 */
#include "mcpserve/files/fresh_name.h"

#include <sodium.h>

#include <cerrno>

#include "base/sprintf.h"
#include "base/system/os_error.h"
#include "base/system/path.h"
#include "base/system/sodium.h"

namespace mcpserve {
namespace {

constexpr int kDraws = 100;

}  // namespace

base::Result<std::string> createUnderFreshName(
    std::string_view folder, std::string_view prefix, std::string_view op,
    const std::function<int(const std::string&)>& create) {
  TRY(base::InitSodium());
  for (int draw = 0; draw < kDraws; ++draw) {
    std::string name = std::string(prefix) + std::to_string(randombytes_random());
    int err = create(name);
    if (err == 0) return name;
    // Any other errno stops at once and names the candidate path.
    if (err != EEXIST && err != EINTR)
      return base::Fail(base::PathError(op, base::JoinPath({folder, name}), err));
  }
  return base::Fail(base::Errorf("%s in %s: too many name clashes", op, folder));
}

}  // namespace mcpserve
