// A child process held before each change it makes to the file system, so that a test can
// kill it at an exact step: a seccomp filter the child installs hands each such call to the
// test, which lets it go on or kills the child before the change is made. A watch on the
// changes made sees each one only once the child has run on past it, by as much as the
// scheduler allows, and a loaded machine lets it finish before the kill lands.
#pragma once

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/system/fd.h"

namespace mcpservetest {

// The calls that move an entry into place or remove one.
inline const std::vector<long> kPlacingCalls = {
#ifdef SYS_rename
    SYS_rename,
#endif
#ifdef SYS_renameat
    SYS_renameat,
#endif
#ifdef SYS_unlink
    SYS_unlink,
#endif
#ifdef SYS_rmdir
    SYS_rmdir,
#endif
#ifdef SYS_link
    SYS_link,
#endif
    SYS_renameat2, SYS_unlinkat, SYS_linkat};

// The calls that make an entry, write one or change its permission bits, besides those
// that place or remove one; an open is held only when it may make the file (O_CREAT).
inline const std::vector<long> kMakingCalls = {
#ifdef SYS_mkdir
    SYS_mkdir,
#endif
#ifdef SYS_chmod
    SYS_chmod,
#endif
    SYS_mkdirat, SYS_fchmod, SYS_fchmodat, SYS_fsync, SYS_fdatasync};

// The calls that open a file, held when they may make it.
inline const std::vector<long> kOpeningCalls = {
#ifdef SYS_open
    SYS_open,
#endif
    SYS_openat};

// One change a held child is about to make.
struct heldChange {
  long call = 0;                                 // Its system call number.
  std::vector<std::filesystem::path> entries{};  // What it changes: a move's source first.
};

// The filter that holds `calls`, and opens that may make a file when `opensThatMake`.
inline std::vector<sock_filter> holdingFilter(const std::vector<long>& calls, bool opensThatMake) {
#if defined(__x86_64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
#error "held_changes.h knows the system call numbers of x86-64 and AArch64 only"
#endif
  auto load = [](std::uint32_t offset) {
    return sock_filter BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset);
  };
  auto give = [](std::uint32_t action) { return sock_filter BPF_STMT(BPF_RET | BPF_K, action); };
  // The low half of an open's flags; an open(2) has them second, an openat(2) third.
  auto flagsOf = [](long call) {
    std::uint32_t index = call == SYS_openat ? 2 : 1;
    return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + index * sizeof(std::uint64_t));
  };
  std::vector<sock_filter> filter = {
      load(offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      give(SECCOMP_RET_ALLOW),
      load(offsetof(seccomp_data, nr)),
  };
  for (long call : calls) {
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), 0, 1));
    filter.push_back(give(SECCOMP_RET_USER_NOTIF));
  }
  for (long call : opensThatMake ? kOpeningCalls : std::vector<long>()) {
    // The number is in the accumulator until an open's flags replace it; then only the
    // answer is left to give.
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), 0, 4));
    filter.push_back(load(flagsOf(call)));
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_CREAT, 0, 1));
    filter.push_back(give(SECCOMP_RET_USER_NOTIF));
    filter.push_back(give(SECCOMP_RET_ALLOW));
  }
  filter.push_back(give(SECCOMP_RET_ALLOW));
  return filter;
}

// A one-byte message with room for one descriptor: how a child hands its listener over.
struct descriptorMessage {
  descriptorMessage() {
    header.msg_iov = &data;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof(control);
  }
  descriptorMessage(const descriptorMessage&) = delete;  // It points into itself.
  descriptorMessage& operator=(const descriptorMessage&) = delete;

  char byte = 'h';
  iovec data{.iov_base = &byte, .iov_len = 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr header{};
};

// In the child, before anything it is held for: installs `filter` and hands its listener
// to the test through the connected `socket`. False when either fails; the test then
// hears nothing, and the child must not go on.
inline bool holdCalls(int socket, std::vector<sock_filter> filter) {
  sock_fprog program{.len = static_cast<unsigned short>(filter.size()), .filter = filter.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  int listener = static_cast<int>(
      ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
  if (listener < 0) return false;
  descriptorMessage message;
  cmsghdr* rights = CMSG_FIRSTHDR(&message.header);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(rights), &listener, sizeof(int));
  bool sent = ::sendmsg(socket, &message.header, MSG_NOSIGNAL) == 1;
  ::close(listener);
  return sent;
}

// A child that holds its calls (holdCalls), seen from the test: each held change in turn,
// to let go on or to kill the child before.
class heldChild {
 public:
  // The child `pid`, once its listener arrived on `socket`; nullopt when it never did.
  static std::optional<heldChild> Receive(int socket, pid_t pid) {
    descriptorMessage message;
    ssize_t got;
    while ((got = ::recvmsg(socket, &message.header, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    cmsghdr* rights = got == 1 ? CMSG_FIRSTHDR(&message.header) : nullptr;
    if (rights == nullptr || rights->cmsg_type != SCM_RIGHTS) return std::nullopt;
    int listener = -1;
    std::memcpy(&listener, CMSG_DATA(rights), sizeof(int));
    return heldChild(pid, base::UniqueFd(listener));
  }

  // The change the child is held before now; nullopt once it ended. The child waits until
  // letGo() or its kill.
  std::optional<heldChange> next() {
    pollfd ready{.fd = listener_.Get(), .events = POLLIN, .revents = 0};
    while (true) {
      if (::poll(&ready, 1, -1) < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      if ((ready.revents & POLLIN) == 0) return std::nullopt;  // Gone with the child.
      seccomp_notif held{};
      if (::ioctl(listener_.Get(), SECCOMP_IOCTL_NOTIF_RECV, &held) != 0) {
        // A call cut short by a signal before it was received is handed over again.
        if (errno == EINTR || errno == ENOENT) continue;
        return std::nullopt;
      }
      held_ = held.id;
      return heldChange{held.data.nr, entriesOf(held.data)};
    }
  }

  // Lets the child make the change it is held before.
  void letGo() {
    seccomp_notif_resp answer{
        .id = held_, .val = 0, .error = 0, .flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE};
    (void)::ioctl(listener_.Get(), SECCOMP_IOCTL_NOTIF_SEND, &answer);
  }

 private:
  heldChild(pid_t pid, base::UniqueFd listener) : pid_(pid), listener_(std::move(listener)) {}

  // What the child's descriptor `fd` names; its working folder for AT_FDCWD.
  std::filesystem::path fdPath(std::int64_t fd) const {
    std::string proc = "/proc/" + std::to_string(pid_);
    std::error_code ignored;
    return std::filesystem::read_symlink(
        static_cast<int>(fd) == AT_FDCWD ? proc + "/cwd" : proc + "/fd/" + std::to_string(fd),
        ignored);
  }
  // The path the child's memory holds at `address`, up to its NUL, read in pieces that
  // never cross the end of a page.
  std::string childText(std::uint64_t address) const {
    constexpr std::size_t kPiece = 256;
    std::string text;
    while (text.size() < PATH_MAX) {
      char piece[kPiece];
      std::size_t room = kPiece - address % kPiece;
      iovec local{.iov_base = piece, .iov_len = room};
      iovec remote{.iov_base = reinterpret_cast<void*>(address), .iov_len = room};
      ssize_t got = ::process_vm_readv(pid_, &local, 1, &remote, 1, 0);
      if (got <= 0) break;
      const char* end = static_cast<const char*>(std::memchr(piece, '\0', got));
      text.append(piece, end != nullptr ? end - piece : got);
      if (end != nullptr) break;
      address += got;
    }
    return text;
  }
  // The entry a call names by the folder descriptor `folder` and the path at `name`.
  std::filesystem::path entryAt(std::uint64_t folder, std::uint64_t name) const {
    std::string text = childText(name);
    if (text.starts_with('/')) return text;
    return fdPath(static_cast<std::int64_t>(folder)) / text;
  }
  std::filesystem::path entryNamed(std::uint64_t name) const { return entryAt(AT_FDCWD, name); }

  std::vector<std::filesystem::path> entriesOf(const seccomp_data& call) const {
    const auto* a = call.args;
    switch (call.nr) {
      case SYS_fchmod:
      case SYS_fsync:
      case SYS_fdatasync:
        return {fdPath(static_cast<std::int64_t>(a[0]))};
      case SYS_mkdirat:
      case SYS_fchmodat:
      case SYS_unlinkat:
      case SYS_openat:
        return {entryAt(a[0], a[1])};
      case SYS_renameat2:
      case SYS_linkat:
#ifdef SYS_renameat
      case SYS_renameat:
#endif
        return {entryAt(a[0], a[1]), entryAt(a[2], a[3])};
#ifdef SYS_rename
      case SYS_rename:
      case SYS_link:
        return {entryNamed(a[0]), entryNamed(a[1])};
#endif
      default:  // The calls that name one path first.
        return {entryNamed(a[0])};
    }
  }

  pid_t pid_;
  base::UniqueFd listener_;
  std::uint64_t held_ = 0;
};

// The name of a system call held for a test, for its failure messages.
inline std::string callName(long call) {
  struct named {
    long call;
    const char* name;
  };
  static const named kNames[] = {
#ifdef SYS_rename
      {SYS_rename, "rename"},       {SYS_link, "link"},           {SYS_unlink, "unlink"},
      {SYS_rmdir, "rmdir"},         {SYS_mkdir, "mkdir"},         {SYS_chmod, "chmod"},
      {SYS_open, "open"},
#endif
#ifdef SYS_renameat
      {SYS_renameat, "renameat"},
#endif
      {SYS_renameat2, "renameat2"}, {SYS_unlinkat, "unlinkat"},   {SYS_linkat, "linkat"},
      {SYS_mkdirat, "mkdirat"},     {SYS_fchmod, "fchmod"},       {SYS_fchmodat, "fchmodat"},
      {SYS_fsync, "fsync"},         {SYS_fdatasync, "fdatasync"}, {SYS_openat, "openat"}};
  for (const named& known : kNames)
    if (known.call == call) return known.name;
  return "system call " + std::to_string(call);
}

}  // namespace mcpservetest
