// The streaming JSON writer and DOM encoding.
#include "base/json/writer.h"

#include <charconv>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json/writer_internal.h"

namespace base::json {
namespace {

template <class Integer>
void appendInteger(std::string& out, Integer number) {
  // 24 bytes hold the 20 digits of the largest 64-bit value plus a minus sign.
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number);
  (void)ec;  // 24 bytes hold every 64-bit integer.
  out.append(buffer, end);
}

}  // namespace

Writer::Writer(WriteOptions options) : options_(options) {}

Writer::Writer(std::string buffer, WriteOptions options)
    : options_(options), out_(std::move(buffer)) {
  // clear() drops the text but keeps the string's capacity, so a buffer handed back from Take is
  // reused without a new allocation.
  out_.clear();
}

void Writer::SpillEvery(std::size_t pieceBytes, std::function<void(std::string)> spill) {
  pieceBytes_ = pieceBytes;
  spill_ = std::move(spill);
  // Reserving a whole piece up front keeps the first piece from growing and copying its buffer.
  out_.reserve(pieceBytes_);
}

void Writer::beforeValue() {
  // For example, with pieceBytes 4096 the margin is 256, so the buffer spills once it holds 3840
  // bytes. The check runs before the comma is written, so a piece can end just before a comma;
  // only the pieces joined in order form valid JSON.
  if (spill_ && out_.size() + pieceBytes_ / 16 >= pieceBytes_) {
    spill_(std::exchange(out_, std::string()));
    out_.reserve(pieceBytes_);
  }
  // A value right after Key follows its colon directly; the flag is used up here so the next
  // member gets its comma.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  // At top level there is no container flag, so values written one after another are joined with
  // no separator.
  if (hasValue_.empty()) return;
  if (hasValue_.back()) out_ += ',';
  // Marks the container as holding a value, so every later value in it is preceded by a comma.
  hasValue_.back() = true;
}

Writer& Writer::BeginObject() {
  beforeValue();
  out_ += '{';
  hasValue_.push_back(false);
  return *this;
}

Writer& Writer::EndObject() {
  // Closers skip beforeValue: they never spill and never take a comma.
  out_ += '}';
  // The guard keeps an unmatched End from popping an empty stack; the bracket is still written.
  if (!hasValue_.empty()) hasValue_.pop_back();
  return *this;
}

Writer& Writer::BeginArray() {
  beforeValue();
  out_ += '[';
  hasValue_.push_back(false);
  return *this;
}

Writer& Writer::EndArray() {
  out_ += ']';
  if (!hasValue_.empty()) hasValue_.pop_back();
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  beforeValue();
  // Keys go through the same escaping as string values, HTML option included.
  internal::AppendString(out_, key, options_.EscapeHTML);
  out_ += ':';
  afterKey_ = true;
  return *this;
}

Writer& Writer::String(std::string_view text) {
  beforeValue();
  internal::AppendString(out_, text, options_.EscapeHTML);
  return *this;
}

Writer& Writer::Int(std::int64_t number) {
  beforeValue();
  appendInteger(out_, number);
  return *this;
}

Writer& Writer::Uint(std::uint64_t number) {
  beforeValue();
  appendInteger(out_, number);
  return *this;
}

Writer& Writer::Double(double number) {
  beforeValue();
  internal::AppendNumber(out_, number);
  return *this;
}

Writer& Writer::Bool(bool flag) {
  beforeValue();
  out_ += flag ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  beforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::Strings(const std::optional<std::vector<std::string>>& texts) {
  if (!texts) return Null();
  return Strings(*texts);
}

Writer& Writer::Strings(const std::vector<std::string>& texts) {
  BeginArray();
  for (const std::string& text : texts) String(text);
  return EndArray();
}

Writer& Writer::Raw(std::string_view encoded) {
  beforeValue();
  // The encoded text counts as one value for comma placement, but nothing about it is checked.
  out_ += encoded;
  return *this;
}

Writer& Writer::Value(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::object:
      BeginObject();
      // The DOM's object map orders its keys by bytes already.
      for (const auto& [key, member] : value.get_ref<const nlohmann::json::object_t&>())
        Key(key).Value(member);
      return EndObject();
    case Type::array:
      BeginArray();
      // Recursion depth follows the DOM's nesting depth.
      for (const auto& element : value) Value(element);
      return EndArray();
    case Type::string:
      return String(value.get_ref<const std::string&>());
    case Type::boolean:
      return Bool(value.get<bool>());
    case Type::number_integer:
      return Int(value.get<std::int64_t>());
    case Type::number_unsigned:
      return Uint(value.get<std::uint64_t>());
    case Type::number_float:
      return Double(value.get<double>());
    case Type::null:
    case Type::binary:     // Never produced by Parse; no JSON form of its own.
    case Type::discarded:  // Only a failed parse without exceptions yields it.
      break;
  }
  // Null, binary and discarded values all fall through to here and are written as null.
  return Null();
}

std::string Writer::Take() {
  // out_ is cleared after the move because a moved-from string's contents are left unspecified.
  std::string out = std::move(out_);
  out_.clear();
  // Clearing the nesting state lets a half-written value be dropped and the next value start at
  // top level; spill_ and pieceBytes_ stay set.
  hasValue_.clear();
  afterKey_ = false;
  return out;
}

std::string Encode(const nlohmann::json& value, WriteOptions options) {
  // A fresh writer per call, so no nesting state or spill callback carries over.
  return Writer(options).Value(value).Take();
}

}  // namespace base::json
