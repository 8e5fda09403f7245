#include "mcpserve/files/local_file_names.h"

#include "base/system/path.h"
#include "base/text/strings.h"
#include "mcpserve/files/home_paths.h"

namespace mcpserve {
namespace {

bool componentCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

}  // namespace

std::string localPath(std::string_view base, std::string_view p) {
  std::string expanded = expandUserOnly(base::TrimSpace(p));
  if (expanded.starts_with('/')) return base::CleanPath(expanded);
  return base::CleanPath(base::JoinPath({base, expanded}));
}

std::string displayFileName(std::string_view name, std::string_view fallback) {
  if (base::TrimSpace(name).empty()) return base::BasePath(fallback);
  std::string last = base::BasePath(base::CleanPath(name));
  if (last == "." || last == "/") return base::BasePath(fallback);
  return last;
}

std::string safeFileComponent(std::string_view s) {
  std::string component;
  bool inRun = false;  // The previous character was replaced, so this one joins its "_".
  for (char c : s) {
    if (componentCharacter(c)) {
      component += c;
      inRun = false;
      continue;
    }
    if (!inRun) component += '_';
    inRun = true;
  }
  std::size_t first = component.find_first_not_of("._");
  if (first == std::string::npos) return "task";
  std::size_t last = component.find_last_not_of("._");
  return component.substr(first, last - first + 1);
}

}  // namespace mcpserve
