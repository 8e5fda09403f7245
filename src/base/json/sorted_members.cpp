/*
 * Collects an object text's members in one pass as 32-bit offsets into the text, then sorts them
 * by name and drops all but the last of each repeated name, so their order matches the parsed
 * object's. Of walks the members using ScanValue extents and hands each to add. add reads plain
 * names in place and decodes the rest into decodedNames_, marking them with kDecoded in the
 * length. nameOf is the one reader of that mark and serves the sort, find and name. The text must
 * outlive the object, since every plain name and value is a view into it.
 */
#include "base/json/sorted_members.h"

#include <algorithm>

#include "base/json/member_name_internal.h"
#include "base/json/scan.h"
#include "base/sprintf.h"

namespace base::json {
namespace {

base::Result<internal::ValueExtent> extentAt(std::string_view text, std::size_t pos) {
  auto extent = internal::ScanValue(text, pos);
  if (!extent) return base::Fail(base::Errorf("json: malformed object near offset %d", pos));
  return *extent;
}

}  // namespace

base::Result<SortedMembers> SortedMembers::Of(std::string_view checkedObjectText) {
  // Keeps every offset and length below bit 31, so each fits a uint32 and leaves that bit free for
  // kDecoded.
  if (checkedObjectText.size() >= kDecoded)
    return base::Fail(base::Errorf("json: object text of %d bytes is too long to sort",
                                   checkedObjectText.size()));
  const std::string_view text = checkedObjectText;
  std::size_t pos = internal::SkipSpace(text, 0);
  if (pos >= text.size() || text[pos] != '{') return base::Fail(base::New("json: want an object"));
  SortedMembers members;
  members.text_ = text;
  pos = internal::SkipSpace(text, pos + 1);
  while (pos < text.size() && text[pos] != '}') {
    internal::ValueExtent name = TRY(extentAt(text, pos));
    // Steps over space, then the colon that checked text has here, then more space, to reach the
    // value.
    std::size_t valueAt = internal::SkipSpace(text, internal::SkipSpace(text, name.end) + 1);
    internal::ValueExtent value = TRY(extentAt(text, valueAt));
    TRY(members.add(text.substr(pos, name.end - pos), pos, valueAt, value.end - valueAt));
    pos = internal::SkipSpace(text, value.end);
    if (pos < text.size() && text[pos] == ',') pos = internal::SkipSpace(text, pos + 1);
  }
  members.sortKeepingTheLastOfEachName();
  return members;
}

base::Error SortedMembers::add(std::string_view nameToken, std::size_t nameAt, std::size_t valueAt,
                               std::size_t valueLength) {
  // A plain name is held without its quotes: a four-byte token at offset 10 gives nameStart 11 and
  // nameLength 2.
  member added{.nameStart = static_cast<std::uint32_t>(nameAt + 1),
               .nameLength = static_cast<std::uint32_t>(nameToken.size() - 2),
               .valueStart = static_cast<std::uint32_t>(valueAt),
               .valueLength = static_cast<std::uint32_t>(valueLength)};
  if (!internal::IsPlainName(nameToken)) {
    std::string decoded = TRY(internal::DecodeMemberName(nameToken));
    added.nameStart = static_cast<std::uint32_t>(decodedNames_.size());
    added.nameLength = static_cast<std::uint32_t>(decoded.size()) | kDecoded;
    decodedNames_ += decoded;
  }
  members_.push_back(added);
  return nullptr;
}

void SortedMembers::sortKeepingTheLastOfEachName() {
  // Members are added in the text's order, so their place is the tie-break that keeps the
  // sort stable without the buffer a stable sort takes.
  std::sort(members_.begin(), members_.end(), [this](const member& a, const member& b) {
    int order = nameOf(a).compare(nameOf(b));
    return order != 0 ? order < 0 : a.valueStart < b.valueStart;
  });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < members_.size(); ++i) {
    // After the sort, equal names sit together in text order, so skipping each one whose next has
    // the same name keeps the last: names a, b, a in that order keep the second a and the b.
    if (i + 1 < members_.size() && nameOf(members_[i]) == nameOf(members_[i + 1])) continue;
    members_[kept++] = members_[i];
  }
  members_.resize(kept);
  members_.shrink_to_fit();
}

std::string_view SortedMembers::nameOf(const member& m) const {
  if ((m.nameLength & kDecoded) == 0) return text_.substr(m.nameStart, m.nameLength);
  return std::string_view(decodedNames_).substr(m.nameStart, m.nameLength & ~kDecoded);
}

std::string_view SortedMembers::value(std::size_t index) const {
  const member& m = members_[index];
  return text_.substr(m.valueStart, m.valueLength);
}

std::optional<std::string_view> SortedMembers::find(std::string_view name) const {
  // The binary search relies on the sorted order with no repeated names, which Retain keeps.
  auto found = std::lower_bound(
      members_.begin(), members_.end(), name,
      [this](const member& m, std::string_view wanted) { return nameOf(m) < wanted; });
  if (found == members_.end() || nameOf(*found) != name) return std::nullopt;
  return text_.substr(found->valueStart, found->valueLength);
}

base::Error SortedMembers::Retain(
    const std::function<base::Result<bool>(std::string_view name, std::string_view value)>& keep) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (!TRY(keep(name(i), value(i)))) continue;
    members_[kept++] = members_[i];
  }
  members_.resize(kept);
  members_.shrink_to_fit();
  return nullptr;
}

}  // namespace base::json
