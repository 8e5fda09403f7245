#include "support/files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace testsupport {

std::optional<std::string> ReadFileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFileText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) std::abort();
  std::error_code ignored;
  std::filesystem::permissions(path, std::filesystem::perms(0600),
                               std::filesystem::perm_options::replace, ignored);
}

void WriteScript(const std::filesystem::path& path, const std::string& text) {
  WriteFileText(path, text);
  std::error_code err;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, err);
  if (err) std::abort();
}

std::vector<std::string> DirEntries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code err;
  for (const auto& entry : std::filesystem::directory_iterator(dir, err))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

mode_t ModeOf(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

ScopedUmask::ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
ScopedUmask::~ScopedUmask() { ::umask(previous_); }

ScopedFileSizeLimit::ScopedFileSizeLimit(rlim_t bytes) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  if (::sigaction(SIGXFSZ, &ignore, &previousAction_) != 0) std::abort();
  if (::getrlimit(RLIMIT_FSIZE, &previous_) != 0) std::abort();
  rlimit capped = previous_;
  capped.rlim_cur = bytes;
  if (::setrlimit(RLIMIT_FSIZE, &capped) != 0) std::abort();
}

ScopedFileSizeLimit::~ScopedFileSizeLimit() {
  (void)::setrlimit(RLIMIT_FSIZE, &previous_);
  (void)::sigaction(SIGXFSZ, &previousAction_, nullptr);
}

}  // namespace testsupport
