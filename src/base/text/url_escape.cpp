/*
 * Percent-encodes and decodes path segments and form-style query components through one
 * table-driven escaper and one decoder, each told by a Mode which bytes stay and whether the blank
 * maps to "+". The public escapers wrap escape, and EncodeQuery appends straight into one growing
 * string. ParseQuery and ParseQueryLenient share parseQueryInto and differ only in whether its
 * first failure is passed on.
 */
#include "base/text/url_escape.h"

#include <array>

#include "base/sprintf.h"

namespace base {
namespace {

// PathSegment keeps the unreserved bytes plus "$&+:=@" and writes a blank as "%20"; QueryComponent
// keeps only the unreserved bytes and writes a blank as "+".
enum class Mode { PathSegment, QueryComponent };

constexpr bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

constexpr bool keptInSegment(unsigned char c) {
  return isUnreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
}

// The bytes each mode leaves as they are, looked up rather than tested: every request's
// query passes through here.
constexpr std::array<bool, 256> keptTable(bool (*kept)(unsigned char)) {
  std::array<bool, 256> table{};
  // Evaluated at compile time, so index c holds the predicate's answer for byte c, for every byte
  // from 0 to 255.
  for (std::size_t c = 0; c < table.size(); ++c) table[c] = kept(static_cast<unsigned char>(c));
  return table;
}
constexpr std::array<bool, 256> kKeptInSegment = keptTable(keptInSegment);
constexpr std::array<bool, 256> kKeptInQuery = keptTable(isUnreserved);

void appendEscaped(std::string& out, std::string_view text, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::array<bool, 256>& kept = mode == Mode::PathSegment ? kKeptInSegment : kKeptInQuery;
  // Runs of kept bytes, the bulk of any identifier, are copied whole.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (kept[c]) continue;
    // run is where the pending kept bytes start: in "ab c" the blank at index 2 flushes "ab", run
    // moves to 3, and the tail "c" is flushed after the loop.
    out.append(text, run, i - run);
    run = i + 1;
    if (mode == Mode::QueryComponent && c == ' ') {
      out += '+';
      continue;
    }
    // High nibble first, then low: "/" (0x2F) becomes "%2F", and a blank in a path segment becomes
    // "%20".
    const char escaped[] = {'%', kHex[c >> 4], kHex[c & 0xF]};
    out.append(escaped, sizeof escaped);
  }
  out.append(text, run, text.size() - run);
}

std::string escape(std::string_view text, Mode mode) {
  std::string out;
  // Escaping never shortens the text, so the input size is a lower bound for the output.
  out.reserve(text.size());
  appendEscaped(out, text, mode);
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> unescape(std::string_view text, Mode mode) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Only the query mode reads "+" as a blank; PathUnescape keeps "+" as it is.
    if (c == '+' && mode == Mode::QueryComponent) {
      out += ' ';
      continue;
    }
    if (c != '%') {
      out += c;
      continue;
    }
    // Both following bytes must exist and be hexadecimal digits, so "%4" at the end or "%zz"
    // fails, quoting at most three bytes from the "%".
    if (i + 2 >= text.size() || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0)
      return Fail(Errorf("invalid URL escape %q", text.substr(i, 3)));
    // The decoded byte may be any value, a zero byte included.
    out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
    i += 2;
  }
  return out;
}

// Reads the pairs into values; returns the first failure, having read every
// readable pair.
Error parseQueryInto(std::string_view query, QueryValues& values) {
  Error first;
  while (!query.empty()) {
    std::size_t ampersand = query.find('&');
    std::string_view pair = query.substr(0, ampersand);
    // With no "&" left, this pair is the last one.
    query = ampersand == std::string_view::npos ? std::string_view() : query.substr(ampersand + 1);
    if (pair.find(';') != std::string_view::npos) {
      if (!first) first = New("invalid semicolon separator in query");
      continue;
    }
    // "&&" or a trailing "&" gives an empty pair, which is skipped without an error.
    if (pair.empty()) continue;
    std::size_t equals = pair.find('=');
    std::string_view rawValue =
        equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
    Result<std::string> name = QueryUnescape(pair.substr(0, equals));
    // The value is not decoded when the name failed, so each pair records at most one error.
    Result<std::string> value = name ? QueryUnescape(rawValue) : Result<std::string>();
    if (!name || !value) {
      if (!first) first = name ? value.error() : name.error();
      continue;
    }
    // Repeated names append in order: "a=1&a=2" gives a: ["1", "2"].
    values[*name].push_back(std::move(*value));
  }
  return first;
}

}  // namespace

std::string PathEscape(std::string_view segment) { return escape(segment, Mode::PathSegment); }

Result<std::string> EscapePathSegment(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..")
    return Fail(Errorf("invalid URL path segment %q", segment));
  return PathEscape(segment);
}

std::string QueryEscape(std::string_view text) { return escape(text, Mode::QueryComponent); }

Result<std::string> PathUnescape(std::string_view text) {
  return unescape(text, Mode::PathSegment);
}

Result<std::string> QueryUnescape(std::string_view text) {
  return unescape(text, Mode::QueryComponent);
}

std::string EncodeQuery(const QueryValues& values) {
  std::string out;
  for (const auto& [name, list] : values) {
    for (const std::string& value : list) {
      // "&" goes before every pair but the first: {"b": ["2"], "a": ["x y"]} gives "a=x+y&b=2".
      if (!out.empty()) out += '&';
      appendEscaped(out, name, Mode::QueryComponent);
      out += '=';
      appendEscaped(out, value, Mode::QueryComponent);
    }
  }
  return out;
}

Result<QueryValues> ParseQuery(std::string_view query) {
  QueryValues values;
  // TRY passes on the first failure, so one bad pair fails the whole parse even though the other
  // pairs were read.
  TRY(parseQueryInto(query, values));
  return values;
}

QueryValues ParseQueryLenient(std::string_view query) {
  QueryValues values;
  // The lenient form keeps what it could read; a bad pair is simply not there.
  static_cast<void>(parseQueryInto(query, values));
  return values;
}

}  // namespace base
