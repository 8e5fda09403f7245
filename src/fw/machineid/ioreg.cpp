#include "fw/machineid/ioreg.h"

#include "base/text/strings.h"

namespace machineid {
namespace {

// The blanks allowed around "=": vertical tab is not among them.
std::size_t skipBlanks(std::string_view text, std::size_t i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' ||
                             text[i] == '\f' || text[i] == '\r'))
    ++i;
  return i;
}

}  // namespace

std::optional<std::string> platformUUIDFromIoreg(std::string_view output) {
  constexpr std::string_view kKey = "\"IOPlatformUUID\"";
  for (std::size_t at = output.find(kKey); at != std::string_view::npos;
       at = output.find(kKey, at + 1)) {
    std::size_t i = skipBlanks(output, at + kKey.size());
    if (i >= output.size() || output[i] != '=') continue;
    i = skipBlanks(output, i + 1);
    if (i >= output.size() || output[i] != '"') continue;
    std::size_t close = output.find('"', i + 1);
    // Without a closing quote here, no later key can have one either.
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(base::TrimSpace(output.substr(i + 1, close - i - 1)));
  }
  return std::nullopt;
}

}  // namespace machineid
