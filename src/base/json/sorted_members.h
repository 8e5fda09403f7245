// An object text's members in the order its parsed value holds them, as offsets into the
// text: sixteen bytes a member however small it is, where a copied name beside a span of
// its value took forty-eight and sorting them as many again.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace base::json {

class SortedMembers {
 public:
  SortedMembers() = default;

  // The members of `checkedObjectText`, which was found valid (Valid, RawMemberViews) and
  // must outlive the result: by name in ascending byte order, of duplicate names only the
  // last kept, as Parse holds them. A name with escapes or non-ASCII bytes is decoded as
  // Parse decodes it; the others are read in place. Fails when the text is not an object or
  // is 2 GiB or longer; text that was never checked gives unspecified members, never a fault.
  static base::Result<SortedMembers> Of(std::string_view checkedObjectText);

  std::size_t size() const { return members_.size(); }
  std::string_view name(std::size_t index) const { return nameOf(members_[index]); }
  std::string_view value(std::size_t index) const;
  // The value of the member `name`; nullopt when there is none.
  std::optional<std::string_view> find(std::string_view name) const;

  // Keeps only the members `keep` gives true for, called once for each in order; its
  // failure stops the filtering and is returned, the members then unspecified.
  base::Error Retain(
      const std::function<base::Result<bool>(std::string_view name, std::string_view value)>& keep);

 private:
  // Offsets into the text; a name with kDecoded in its length lies in decodedNames_.
  struct member {
    std::uint32_t nameStart = 0;
    std::uint32_t nameLength = 0;
    std::uint32_t valueStart = 0;
    std::uint32_t valueLength = 0;
  };
  static constexpr std::uint32_t kDecoded = 1u << 31;

  std::string_view nameOf(const member& m) const;
  base::Error add(std::string_view nameToken, std::size_t nameAt, std::size_t valueAt,
                  std::size_t valueLength);
  void sortKeepingTheLastOfEachName();

  std::string_view text_;
  std::string decodedNames_;
  // A deque grows a block at a time: never the copy beside its old storage that a vector
  // makes as it grows, which for many small members would be the peak.
  std::deque<member> members_;
};

}  // namespace base::json
