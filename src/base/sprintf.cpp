/*
 * Implements Go-style formatting by scanning the format left to right: each '%' conversion is
 * parsed into a Directive, takes the next argument, and is turned into text by a Renderer visiting
 * the argument's variant with the verb. A verb that does not fit the argument's type, or a
 * directive using an unhonoured flag or precision, prints as "%!verb(type=value)" instead;
 * otherwise the text is padded to the width. Missing and leftover arguments are reported inline,
 * and Errorf additionally collects the non-null failures given for %w as causes.
 */
#include "base/sprintf.h"

#include <optional>

#include <fmt/format.h>

#include "base/text/hex.h"
#include "base/text/numbers.h"

namespace base {
namespace {

// One parsed "%..." conversion. Flags and precision that are not honoured are noted
// so that the conversion prints as a bad verb instead of being half applied.
struct Directive {
  bool leftAlign = false;
  bool zeroPad = false;
  bool unsupported = false;  // '+', ' ', '#' or a precision.
  int width = 0;
  char verb = 'v';
};

// Parses the conversion whose '%' is at format[start]; `end` becomes the index of its
// verb. Nullopt when the format ends before the verb.
std::optional<Directive> parseDirective(std::string_view format, std::size_t start,
                                        std::size_t* end) {
  Directive directive;
  // Flags may come in any order and repeat; the loop stops at the first character that is not a
  // flag.
  std::size_t i = start + 1;
  for (; i < format.size(); ++i) {
    char flag = format[i];
    if (flag == '-')
      directive.leftAlign = true;
    else if (flag == '0')
      directive.zeroPad = true;
    else if (flag == '+' || flag == ' ' || flag == '#')
      directive.unsupported = true;
    else
      break;
  }
  // Width digits, e.g. "%-05d" sets leftAlign and zeroPad with width 5.
  for (; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i)
    directive.width = directive.width * 10 + (format[i] - '0');
  // Precision digits are skipped, not stored: the flag alone makes the whole conversion print as a
  // bad verb.
  if (i < format.size() && format[i] == '.') {
    directive.unsupported = true;
    for (++i; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i) {
    }
  }
  // The format ended before a verb, e.g. a trailing "%5".
  if (i >= format.size()) return std::nullopt;
  directive.verb = format[i];
  *end = i;
  return directive;
}

std::string pad(std::string text, const Directive& directive) {
  // With the default width 0, every text is returned unchanged.
  if (static_cast<int>(text.size()) >= directive.width) return text;
  std::size_t fill = static_cast<std::size_t>(directive.width) - text.size();
  // Left alignment takes precedence over '0', which is ignored and the text padded with spaces.
  if (directive.leftAlign) return text + std::string(fill, ' ');
  if (directive.zeroPad) {
    // Zeros go after a leading sign: "-5" at width 4 becomes "-005".
    std::size_t signLength = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
    return text.substr(0, signLength) + std::string(fill, '0') + text.substr(signLength);
  }
  return std::string(fill, ' ') + text;
}

std::string hexBytes(std::string_view text, bool upper) {
  std::string out = HexEncode(text);
  if (upper)
    for (char& c : out)
      if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string integerHex(std::uint64_t magnitude, char verb) {
  return verb == 'x' ? fmt::format("{:x}", magnitude) : fmt::format("{:X}", magnitude);
}

// A value's text for one verb, or nullopt when the verb does not apply to its type.
struct Renderer {
  char verb;
  std::optional<std::string> operator()(std::string_view text) const {
    if (verb == 's' || verb == 'v') return std::string(text);
    if (verb == 'q') return Quote(text);
    if (verb == 'x' || verb == 'X') return hexBytes(text, verb == 'X');
    return std::nullopt;
  }
  std::optional<std::string> operator()(std::int64_t number) const {
    if (verb == 'd' || verb == 'v') return fmt::format("{}", number);
    if (verb != 'x' && verb != 'X') return std::nullopt;
    // Negating in unsigned arithmetic keeps the most negative value in range; -255 with %x prints
    // "-ff".
    std::uint64_t magnitude =
        number < 0 ? 0 - static_cast<std::uint64_t>(number) : static_cast<std::uint64_t>(number);
    return (number < 0 ? "-" : "") + integerHex(magnitude, verb);
  }
  std::optional<std::string> operator()(std::uint64_t number) const {
    if (verb == 'd' || verb == 'v') return fmt::format("{}", number);
    if (verb == 'x' || verb == 'X') return integerHex(number, verb);
    return std::nullopt;
  }
  std::optional<std::string> operator()(double number) const {
    if (verb == 'v' || verb == 'g') return FormatFloat(number);
    return std::nullopt;
  }
  std::optional<std::string> operator()(bool flag) const {
    if (verb == 't' || verb == 'v') return flag ? "true" : "false";
    return std::nullopt;
  }
  std::optional<std::string> operator()(const Error& err) const {
    // A null failure has text only under %v; any other verb prints it as a bad verb.
    if (!err) return verb == 'v' ? std::optional<std::string>("<nil>") : std::nullopt;
    if (verb == 's' || verb == 'v' || verb == 'w') return err.message();
    if (verb == 'q') return Quote(err.message());
    return std::nullopt;
  }
};

// The argument's type and value as a bad verb or an extra argument shows them:
// "int=5", "string=hi"; a null failure is "<nil>".
std::string typedValue(const FormatArg::Value& value) {
  struct TypeName {
    const char* operator()(std::string_view) const { return "string"; }
    const char* operator()(std::int64_t) const { return "int"; }
    const char* operator()(std::uint64_t) const { return "uint"; }
    const char* operator()(double) const { return "float64"; }
    const char* operator()(bool) const { return "bool"; }
    const char* operator()(const Error&) const { return "error"; }
  };
  const auto* err = std::get_if<Error>(&value);
  // A null failure is shown without its type name.
  if (err != nullptr && !*err) return "<nil>";
  return std::string(std::visit(TypeName{}, value)) + "=" + *std::visit(Renderer{'v'}, value);
}

std::string render(const FormatArg::Value& value, const Directive& directive) {
  std::optional<std::string> text;
  // Unsupported flags skip rendering entirely, so "%+d" of 5 prints "%!d(int=5)".
  if (!directive.unsupported) text = std::visit(Renderer{directive.verb}, value);
  if (!text) return std::string("%!") + directive.verb + "(" + typedValue(value) + ")";
  return pad(std::move(*text), directive);
}

// Sprintf's work; also collects the failures given for %w when causes is not null.
std::string formatText(std::string_view format, const std::vector<FormatArg>& args,
                       std::vector<Error>* causes) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    // "%%" emits one percent sign and consumes no argument.
    if (i + 1 < format.size() && format[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    // parseDirective moves i onto the verb, so the loop's increment continues after it.
    std::optional<Directive> directive = parseDirective(format, i, &i);
    if (!directive) {
      out += "%!(NOVERB)";
      // Without a verb the rest of the format is dropped; unconsumed arguments still appear as
      // EXTRA below.
      break;
    }
    // No argument is consumed, so every later directive also reports MISSING.
    if (next >= args.size()) {
      out += "%!";
      out += directive->verb;
      out += "(MISSING)";
      continue;
    }
    const FormatArg::Value& value = args[next++].value();
    const auto* err = std::get_if<Error>(&value);
    // A cause is recorded whenever %w is given a non-null failure, independent of how the
    // directive renders.
    if (causes != nullptr && directive->verb == 'w' && err != nullptr && *err)
      causes->push_back(*err);
    out += render(value, *directive);
  }
  // Leftovers are listed in order, comma-separated, e.g. "%!(EXTRA int=5, string=x)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t extra = next; extra < args.size(); ++extra) {
      if (extra > next) out += ", ";
      out += typedValue(args[extra].value());
    }
    out += ')';
  }
  return out;
}

}  // namespace

std::string Sprintf(std::string_view format, const std::vector<FormatArg>& args) {
  return formatText(format, args, nullptr);
}

Error Errorf(std::string_view format, const std::vector<FormatArg>& args) {
  std::vector<Error> causes;
  std::string text = formatText(format, args, &causes);
  // The message text and the collected %w causes together make the returned failure.
  return WithCauses(std::move(text), std::move(causes));
}

}  // namespace base
