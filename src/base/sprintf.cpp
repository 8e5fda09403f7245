#include "base/sprintf.h"

#include <fmt/format.h>

#include "base/hex.h"
#include "base/numbers.h"

namespace base {
namespace {

struct Directive {
  bool leftAlign = false;
  bool zeroPad = false;
  int width = 0;
  char verb = 'v';
};

std::string pad(std::string text, const Directive& directive) {
  if (static_cast<int>(text.size()) >= directive.width) return text;
  std::size_t fill = static_cast<std::size_t>(directive.width) - text.size();
  if (directive.leftAlign) return text + std::string(fill, ' ');
  if (directive.zeroPad) {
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

std::string render(const FormatArg::Value& value, const Directive& directive) {
  struct Visitor {
    const Directive& directive;
    std::string operator()(std::string_view text) const {
      if (directive.verb == 'q') return Quote(text);
      if (directive.verb == 'x' || directive.verb == 'X')
        return hexBytes(text, directive.verb == 'X');
      return std::string(text);
    }
    std::string operator()(std::int64_t number) const {
      if (directive.verb == 'x' || directive.verb == 'X') {
        std::uint64_t magnitude = number < 0 ? 0 - static_cast<std::uint64_t>(number)
                                             : static_cast<std::uint64_t>(number);
        std::string digits =
            directive.verb == 'x' ? fmt::format("{:x}", magnitude) : fmt::format("{:X}", magnitude);
        return number < 0 ? "-" + digits : digits;
      }
      if (directive.verb == 'q') return Quote(fmt::format("{}", number));
      return fmt::format("{}", number);
    }
    std::string operator()(std::uint64_t number) const {
      if (directive.verb == 'x') return fmt::format("{:x}", number);
      if (directive.verb == 'X') return fmt::format("{:X}", number);
      return fmt::format("{}", number);
    }
    std::string operator()(double number) const { return FormatFloat(number); }
    std::string operator()(bool flag) const { return flag ? "true" : "false"; }
    std::string operator()(const Error& err) const {
      if (!err) return "<nil>";
      if (directive.verb == 'q') return Quote(err.message());
      return err.message();
    }
  };
  return std::visit(Visitor{directive}, value);
}

}  // namespace

std::string Sprintf(std::string_view format, const std::vector<FormatArg>& args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    Directive directive;
    std::size_t j = i + 1;
    for (; j < format.size() && (format[j] == '-' || format[j] == '0'); ++j) {
      if (format[j] == '-') directive.leftAlign = true;
      if (format[j] == '0') directive.zeroPad = true;
    }
    for (; j < format.size() && format[j] >= '0' && format[j] <= '9'; ++j)
      directive.width = directive.width * 10 + (format[j] - '0');
    if (j >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    directive.verb = format[j];
    i = j;
    if (next >= args.size()) {
      out += "%!";
      out += directive.verb;
      out += "(MISSING)";
      continue;
    }
    out += pad(render(args[next++].value(), directive), directive);
  }
  return out;
}

Error Errorf(std::string_view format, const std::vector<FormatArg>& args) {
  std::vector<Error> causes;
  std::size_t argIndex = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    if (i + 1 < format.size() && format[i + 1] == '%') {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < format.size() && (format[j] == '-' || (format[j] >= '0' && format[j] <= '9'))) ++j;
    if (j >= format.size()) break;
    if (format[j] == 'w' && argIndex < args.size()) {
      if (const auto* err = std::get_if<Error>(&args[argIndex].value())) causes.push_back(*err);
    }
    ++argIndex;
    i = j;
  }
  return WithCauses(Sprintf(format, args), std::move(causes));
}

}  // namespace base
