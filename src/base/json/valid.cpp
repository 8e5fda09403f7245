// Checking JSON text without building its value. Plain text (ASCII strings, no exponents,
// shallow nesting) is settled by one pass over its bytes; anything else gets the exact
// answer from the parser.
#include <nlohmann/json.hpp>

#include "base/json/accept.h"
#include "base/json/huge_numbers.h"
#include "base/json/reader.h"
#include "base/json/repair.h"
#include "base/json/scan.h"

namespace base::json {
namespace {

// Recognises a subset of valid JSON that Parse certainly accepts as it stands. Outside that
// subset it answers false without deciding: non-ASCII or surrogate text (which Parse may
// repair), exponents and very long numbers (which may overflow), and deep nesting.
class PlainValidator {
 public:
  // With `members`, each member of a top-level object is also noted there as it passes.
  explicit PlainValidator(std::string_view text,
                          std::vector<internal::MemberSpans>* members = nullptr)
      : text_(text), members_(members) {}

  bool Certain() {
    skipSpace();
    if (!value(0)) return false;
    skipSpace();
    return pos_ == text_.size();
  }

 private:
  static constexpr int kMaxDepth = 64;
  static constexpr std::size_t kMaxNumberBytes = 300;

  bool more() const { return pos_ < text_.size(); }
  char peek() const { return more() ? text_[pos_] : '\0'; }
  bool take(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  void skipSpace() {
    while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
  }
  bool digits() {
    std::size_t start = pos_;
    while (peek() >= '0' && peek() <= '9') ++pos_;
    return pos_ > start;
  }

  bool value(int depth) {
    switch (peek()) {
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case '"':
        return string();
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        return number();
    }
  }

  bool object(int depth) {
    if (depth > kMaxDepth) return false;
    ++pos_;
    skipSpace();
    if (take('}')) return true;
    for (;;) {
      std::size_t name = pos_;
      if (!string()) return false;
      std::size_t nameEnd = pos_;
      skipSpace();
      if (!take(':')) return false;
      skipSpace();
      std::size_t start = pos_;
      if (!value(depth)) return false;
      if (depth == 1 && members_ != nullptr)
        members_->push_back(
            {text_.substr(name, nameEnd - name), text_.substr(start, pos_ - start)});
      skipSpace();
      if (take('}')) return true;
      if (!take(',')) return false;
      skipSpace();
    }
  }

  bool array(int depth) {
    if (depth > kMaxDepth) return false;
    ++pos_;
    skipSpace();
    if (take(']')) return true;
    for (;;) {
      if (!value(depth)) return false;
      skipSpace();
      if (take(']')) return true;
      if (!take(',')) return false;
      skipSpace();
    }
  }

  bool string() {
    if (!take('"')) return false;
    for (;;) {
      pos_ = internal::SkipPlainStringBytes(text_, pos_);
      if (!more()) return false;
      char c = text_[pos_++];
      if (c == '"') return true;
      if (c != '\\' || !escape()) return false;  // A control byte, or text Parse may repair.
    }
  }

  bool escape() {
    char c = peek();
    ++pos_;
    if (c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' || c == 'r' ||
        c == 't')
      return true;
    if (c != 'u' || pos_ + 4 > text_.size()) return false;
    int code = 0;
    for (int i = 0; i < 4; ++i) {
      int digit = hexDigit(text_[pos_++]);
      if (digit < 0) return false;
      code = code * 16 + digit;
    }
    return code < 0xD800 || code > 0xDFFF;
  }

  static int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool number() {
    std::size_t start = pos_;
    take('-');
    if (!take('0') && !(peek() >= '1' && peek() <= '9' && digits())) return false;
    if (take('.') && !digits()) return false;
    if (peek() == 'e' || peek() == 'E') return false;
    return pos_ - start <= kMaxNumberBytes;
  }

  bool word(std::string_view literal) {
    if (text_.substr(pos_, literal.size()) != literal) return false;
    pos_ += literal.size();
    return true;
  }

  std::string_view text_;
  std::vector<internal::MemberSpans>* members_;
  std::size_t pos_ = 0;
};

}  // namespace

bool Valid(std::string_view text, HugeNumbers huge) {
  if (PlainValidator(text).Certain()) return true;
  if (text.starts_with(internal::kByteOrderMark)) return false;
  auto extent = internal::ScanValue(text, internal::SkipSpace(text, 0));
  if (extent && extent->depth > internal::kMaxDepth) return false;
  if (internal::Accept(text)) return true;
  if (huge == HugeNumbers::Allowed) {
    // The numbers are checked by their grammar; the rest as Parse checks it.
    if (std::optional<std::string> zeroed = internal::ZeroHugeNumbers(text)) return Valid(*zeroed);
  }
  // The strict grammar refuses what Parse may still read after repairing broken UTF-8;
  // the repaired copy is checked as Parse would check it, without building its value.
  std::optional<std::string> repaired = internal::RepairStrings(text);
  return repaired && internal::Accept(*repaired);
}

namespace internal {

std::optional<std::vector<MemberSpans>> PlainObjectMembers(std::string_view text) {
  std::size_t start = SkipSpace(text, 0);
  if (start >= text.size() || text[start] != '{') return std::nullopt;
  std::vector<MemberSpans> members;
  if (!PlainValidator(text, &members).Certain()) return std::nullopt;
  return members;
}

}  // namespace internal

}  // namespace base::json
