/*
 * Reads, writes and inspects files with plain POSIX calls where streams would throw or follow
 * links. It also holds two process-wide settings, the creation mask and the file-size cap, for a
 * scope, restoring them on destruction.
 */
#include "support/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

std::optional<std::string> ReadProcFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  ssize_t got = 0;
  // Each read appends what it got; a return of 0 ends at end of file, while a negative one (the
  // process vanished mid-read) is reported as nullopt below.
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  if (got < 0) return std::nullopt;
  return text;
}

void WriteFileText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // The stream's state after the write catches both a failed open and a failed write.
  if (!out) std::abort();
  std::error_code ignored;
  // Replace rather than add, so a file that already existed with other bits ends at 0600 too; a
  // failure here is ignored.
  std::filesystem::permissions(path, std::filesystem::perms(0600),
                               std::filesystem::perm_options::replace, ignored);
}

void WriteScript(const std::filesystem::path& path, const std::string& text) {
  WriteFileText(path, text);
  std::error_code err;
  // owner_all is 0700, overriding the 0600 that WriteFileText just set.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, err);
  if (err) std::abort();
}

std::vector<std::string> DirEntries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code err;
  // The error code keeps a missing or unreadable folder from throwing: it gives an empty list.
  for (const auto& entry : std::filesystem::directory_iterator(dir, err))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

mode_t ModeOf(const std::filesystem::path& path) {
  struct stat status {};
  // lstat reports a link's own bits; 0 stands for failure. The 07777 mask keeps setuid, setgid and
  // sticky but drops the file type.
  if (::lstat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

// umask returns the mask it replaces, which the destructor puts back.
ScopedUmask::ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
ScopedUmask::~ScopedUmask() { ::umask(previous_); }

ScopedFileSizeLimit::ScopedFileSizeLimit(rlim_t bytes) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  // SIGXFSZ is ignored before the cap applies, so a write past it fails with EFBIG instead of
  // ending the process.
  if (::sigaction(SIGXFSZ, &ignore, &previousAction_) != 0) std::abort();
  if (::getrlimit(RLIMIT_FSIZE, &previous_) != 0) std::abort();
  rlimit capped = previous_;
  // Only the soft limit changes; the hard limit is kept, and a cap above it fails setrlimit and
  // aborts.
  capped.rlim_cur = bytes;
  if (::setrlimit(RLIMIT_FSIZE, &capped) != 0) std::abort();
}

ScopedFileSizeLimit::~ScopedFileSizeLimit() {
  (void)::setrlimit(RLIMIT_FSIZE, &previous_);
  (void)::sigaction(SIGXFSZ, &previousAction_, nullptr);
}

std::optional<std::string> ReadFileBeneath(const std::filesystem::path& root,
                                           const std::string& relative) {
  // Each component between slashes is opened relative to the last: "a/b/c.txt" opens a, then b,
  // then c.txt inside b, closing each parent as it goes. A failed step leaves folder negative,
  // which ends the loop.
  int folder = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::size_t start = 0;
  for (std::size_t slash; folder >= 0 && (slash = relative.find('/', start)) != std::string::npos;
       start = slash + 1) {
    int child = ::openat(folder, relative.substr(start, slash - start).c_str(),
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(folder);
    folder = child;
  }
  if (folder < 0) return std::nullopt;
  int file = ::openat(folder, relative.substr(start).c_str(), O_RDONLY | O_CLOEXEC);
  ::close(folder);
  if (file < 0) return std::nullopt;
  // A single read of at most 4096 bytes: a longer file comes back cut short.
  std::string data(4096, '\0');
  ssize_t got = ::read(file, data.data(), data.size());
  ::close(file);
  if (got < 0) return std::nullopt;
  data.resize(static_cast<std::size_t>(got));
  return data;
}

}  // namespace testsupport
