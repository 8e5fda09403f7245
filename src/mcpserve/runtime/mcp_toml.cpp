#include "mcpserve/runtime/mcp_toml.h"

#include <sstream>

#include <toml++/toml.h>

#include "base/sprintf.h"
#include "base/text/strings.h"
#include "mcpserve/files/guarded_files.h"
#include "mcpserve/files/safe_write.h"

namespace mcpserve {
namespace {

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t newline; (newline = text.find('\n', start)) != std::string_view::npos;
       start = newline + 1)
    lines.emplace_back(text.substr(start, newline - start));
  lines.emplace_back(text.substr(start));
  return lines;
}

// The table name of a "[name]" header line; nullopt for any other line.
std::optional<std::string_view> tableName(std::string_view line) {
  std::string_view trimmed = base::TrimSpace(line);
  if (trimmed.size() < 2 || trimmed.front() != '[' || trimmed.back() != ']') return std::nullopt;
  return trimmed.substr(1, trimmed.size() - 2);
}

// The lines without this server's table and its sub-tables, and without trailing blanks.
std::vector<std::string> keptLines(std::string_view text, std::string_view name) {
  std::string table = "mcp_servers." + std::string(name);
  std::vector<std::string> kept;
  bool skipping = false;
  for (std::string& line : splitLines(text)) {
    if (std::optional<std::string_view> header = tableName(line))
      skipping = *header == table || header->starts_with(table + ".");
    if (!skipping) kept.push_back(std::move(line));
  }
  while (!kept.empty() && base::TrimSpace(kept.back()).empty()) kept.pop_back();
  return kept;
}

base::Error checkTOML(std::string_view path, const std::string& text) {
  try {
    (void)toml::parse(text);
  } catch (const toml::parse_error& err) {
    return base::Errorf("write TOML config %s: %s", path, std::string(err.description()));
  }
  return nullptr;
}

}  // namespace

std::string quoteStringSlice(const std::vector<std::string>& values) {
  std::string text = "[";
  for (const std::string& value : values) {
    if (text.size() > 1) text += ", ";
    text += base::Quote(value);
  }
  return text + "]";
}

base::Error writeMCPToml(std::string_view path, std::string_view name, std::string_view command,
                         const std::vector<std::string>& arguments,
                         const std::map<std::string, std::string>& environment) {
  std::string existing = TRY(readTOMLForWrite(path));
  std::vector<std::string> lines = keptLines(existing, name);
  lines.push_back("[mcp_servers." + std::string(name) + "]");
  lines.push_back("command = " + base::Quote(command));
  lines.push_back("args = " + quoteStringSlice(arguments));
  lines.push_back("enabled = true");
  if (!environment.empty()) {
    std::string pairs;
    for (const auto& [key, value] : environment) {  // A map: sorted as texts.
      if (!pairs.empty()) pairs += ", ";
      pairs += key + " = " + base::Quote(value);
    }
    lines.push_back("env = { " + pairs + " }");
  }
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  // TOML has no escape for some of what the quoting may write (\x.., \a, \v), and the
  // user's file may define this server in another form: a rewrite that would leave the
  // agent a file it cannot read is refused instead.
  TRY(checkTOML(path, text));
  return safeWriteFile(path, text, 0600);
}

}  // namespace mcpserve
