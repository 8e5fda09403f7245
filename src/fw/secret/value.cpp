#include "fw/secret/value.h"

#include <mutex>
#include <shared_mutex>
#include <vector>

#include <sodium.h>

namespace secret {
namespace internal {

// Holds the bytes for every Value copied from one NewValue. Nothing writes them after
// construction; readers take the shared lock all the same, so a reader never sees a
// buffer that the destructor is zeroing through a stale handle.
class Storage {
 public:
  explicit Storage(std::string_view bytes) : bytes_(bytes.begin(), bytes.end()) {}
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;
  ~Storage() {
    if (!bytes_.empty()) sodium_memzero(bytes_.data(), bytes_.size());
  }

  std::string Copy() const {
    std::shared_lock lock(mu_);
    return std::string(bytes_.begin(), bytes_.end());
  }
  std::size_t Size() const {
    std::shared_lock lock(mu_);
    return bytes_.size();
  }

 private:
  mutable std::shared_mutex mu_;
  std::vector<char> bytes_;
};

}  // namespace internal

Value NewValue(std::string_view bytes) {
  return Value(std::make_shared<const internal::Storage>(bytes));
}

std::string Value::Reveal() const { return storage_ ? storage_->Copy() : std::string(); }

bool Value::Empty() const { return !storage_ || storage_->Size() == 0; }

bool Value::operator==(const Value& other) const {
  if (storage_ == other.storage_) return true;
  std::string mine = Reveal();
  std::string theirs = other.Reveal();
  bool same = mine.size() == theirs.size() &&
              (mine.empty() || sodium_memcmp(mine.data(), theirs.data(), mine.size()) == 0);
  if (!mine.empty()) sodium_memzero(mine.data(), mine.size());
  if (!theirs.empty()) sodium_memzero(theirs.data(), theirs.size());
  return same;
}

void Wipe(std::string& revealed) { sodium_memzero(revealed.data(), revealed.size()); }

}  // namespace secret
