/*
 * Writes a plugin target's runtime plugin and checks its Skill root. ensureRuntimePlugin writes
 * the manifest at the layout's path, then takes the root from checkedRuntimeSkillRoot and ensures
 * it is a folder. A root that is a symbolic link must pass validateWorkspaceGenerationTarget,
 * which resolves both the link and the generations folder and requires the first to lie inside the
 * second. markRuntimeInstalled writes the ready marker in the target folder.
 */
#include "mcpserve/runtime/runtime_plugin.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/sprintf.h"
#include "base/system/os_error.h"
#include "base/system/path.h"
#include "mcpserve/files/guarded_files.h"
#include "mcpserve/files/safe_paths.h"
#include "mcpserve/files/safe_paths_internal.h"
#include "mcpserve/runtime/runtime_layout.h"

namespace mcpserve {
namespace {

// The plugin name written into the manifest of every plugin target, codex included.
constexpr std::string_view kWorkspacePlugin = "quorbel-workspace";

// The path with its links resolved, or the system's failure.
base::Result<std::string> resolveLinks(const std::string& path) {
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(path, ec);
  // Turns the filesystem error code into a path error naming "resolve" and the path.
  if (ec) return base::Fail(base::PathError("resolve", path, ec.value()));
  return resolved.string();
}

nlohmann::json pluginManifest(std::string_view target) {
  // codex gets its richer manifest shape; the other plugin targets share the generic one below.
  if (target == "codex") return codexPluginManifest(kWorkspacePlugin);
  return {{"name", kWorkspacePlugin},
          {"version", "0.1.0"},
          {"description", "Quorbel skills resolved for the current workspace."},
          {"author", {{"name", "Quorbel"}}}};
}

}  // namespace

nlohmann::json codexPluginManifest(std::string_view slug) {
  std::string name(slug);
  return {{"name", name},
          {"version", "0.1.0"},
          {"description", "Quorbel skill: " + name},
          {"author", {{"name", "Quorbel"}}},
          {"skills", "./skills/"},
          {"interface",
           {{"displayName", name},
            {"shortDescription", "Quorbel skill: " + name},
            {"longDescription", "Installs the Quorbel workspace skill " + name + "."},
            {"developerName", "Quorbel"},
            {"category", "Productivity"},
            {"capabilities", {"Interactive"}},
            {"defaultPrompt", {"Use " + name + "."}}}}};
}

std::string mustReadlink(std::string_view path) {
  std::array<char, 4096> text{};
  ssize_t length = ::readlink(std::string(path).c_str(), text.data(), text.size());
  // Also returns "" when the text fills the whole buffer, since it may have been cut short.
  if (length < 0 || static_cast<std::size_t>(length) >= text.size()) return "";
  return std::string(text.data(), static_cast<std::size_t>(length));
}

base::Result<std::string> checkedRuntimeSkillRoot(const RuntimeLayout& layout,
                                                  std::string_view target) {
  std::string root = layout.skillRoot(target, /*projectLocal=*/false);
  LookedAtEntry looked = TRY(lookAtPath(root, CreateFolders::No));
  // Absent and folder roots are returned unresolved, as the layout gives them; only a link is
  // resolved below.
  if (looked.kind == EntryKind::Absent || looked.kind == EntryKind::Folder) return root;
  if (looked.kind != EntryKind::Link)
    return base::Fail(base::Errorf("runtime Skill root is not a directory: %s", root));
  // The pointer is judged against its generations folder, which must itself be reached
  // without a link, or a planted one would make any folder count as a generation.
  std::string generations = layout.workspaceSkillGenerationsPath(target);
  TRY(walkSafeDirectories(generations, CreateFolders::No));
  TRY(validateWorkspaceGenerationTarget(root, generations, mustReadlink(root)));
  return resolveLinks(root);
}

base::Error validateWorkspaceGenerationTarget(std::string_view pointerPath,
                                              std::string_view generationsPath,
                                              std::string_view linkTarget) {
  std::string target(linkTarget);
  // A relative link target is taken from the pointer's own folder, as the system reads it. Pointer
  // R/x/skills with target "../gen/3" becomes R/x/../gen/3.
  if (!target.starts_with('/')) target = base::JoinPath({base::DirPath(pointerPath), target});
  auto resolved = resolveLinks(target);
  if (!resolved)
    return base::Errorf("Skill cache pointer is dangling: %s: %w", pointerPath, resolved.error());
  std::string generations = TRY(resolveLinks(std::string(generationsPath)));
  // Both sides have their links resolved first, so the comparison is between real paths.
  std::string relative =
      std::filesystem::path(*resolved).lexically_relative(generations).generic_string();
  // "." (the generations folder itself) passes. ".." or a leading "../" means the target is
  // outside. An empty result means no relative path exists between the two, for example across
  // different roots.
  if (relative.empty() || relative == ".." || relative.starts_with("../"))
    return base::Errorf("Skill cache pointer leaves Quorbel generations: %s", pointerPath);
  struct stat info {};
  // This check comes after containment, and stat follows links, so it judges what the pointer
  // finally reaches.
  if (::stat(resolved->c_str(), &info) != 0) return base::PathError("stat", *resolved, errno);
  if (!S_ISDIR(info.st_mode))
    return base::Errorf("Skill cache pointer does not target a directory: %s", pointerPath);
  return nullptr;
}

base::Error ensureRuntimePlugin(const RuntimeLayout& layout, std::string_view target) {
  std::string manifest = layout.pluginManifestPath(target);
  // Non-plugin targets get an empty manifest path and have nothing to do.
  if (manifest.empty()) return nullptr;
  // The manifest is written before the root is checked, so a failing root check still leaves the
  // manifest written.
  TRY(writeJSONFile(manifest, pluginManifest(target)));
  return ensureSafeDirectory(TRY(checkedRuntimeSkillRoot(layout, target)));
}

base::Error markRuntimeInstalled(const RuntimeLayout& layout, std::string_view target,
                                 std::string_view profile) {
  std::string path = base::JoinPath({layout.targetRoot(target), "installed"});
  // For example, profile "prod" and target "codex" write "quorbel (prod) runtime ready for codex"
  // and a line feed.
  return writeTextFile(path, base::Sprintf("quorbel (%s) runtime ready for %s\n", profile, target));
}

}  // namespace mcpserve
