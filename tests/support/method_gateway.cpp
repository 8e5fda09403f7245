#include "support/method_gateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <optional>

#include "base/sprintf.h"
#include "base/system/os_error.h"

namespace testsupport {
namespace {

// Heads with one of these methods pass unchanged; any other method token is sent on as POST.
constexpr std::array<std::string_view, 9> kKnownMethods = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};

std::string lowerASCII(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// The value of the header in the head, compared without regard to case; nullopt when
// absent.
std::optional<std::string> headerValue(std::string_view head, std::string_view name) {
  // Searching for CRLF before the name matches only at the start of a header line, so the request
  // line and other headers' values are skipped. The match is found in a lowercased copy, and the
  // value is cut from the original head at the same offsets, keeping its case.
  std::string lower = lowerASCII(head);
  std::string wanted = "\r\n" + lowerASCII(name) + ":";
  std::size_t at = lower.find(wanted);
  if (at == std::string::npos) return std::nullopt;
  std::size_t start = at + wanted.size();
  std::size_t end = head.find("\r\n", start);
  std::string_view value = head.substr(start, end - start);
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  return std::string(value);
}

base::Result<base::UniqueFd> loopbackSocket() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::ErrnoError("socket", errno));
  return base::UniqueFd(fd);
}

sockaddr_in loopbackAddress(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

base::Result<base::UniqueFd> connectUpstream(int port) {
  base::UniqueFd fd = TRY(loopbackSocket());
  sockaddr_in address = loopbackAddress(port);
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return base::Fail(base::ErrnoError("connect", errno));
  return fd;
}

// The client's side of one connection: request heads rewritten, bodies passed on as they
// are. A chunked body cannot be measured here, so the rest of such a connection passes
// through unread.
class requestStream {
 public:
  // Appends what the client sent and gives the bytes to pass on now.
  std::string Feed(std::string_view bytes) {
    pending_ += bytes;
    std::string out;
    while (!pending_.empty()) {
      // For example, a head with Content-Length: 5 followed by 3 body bytes passes the rewritten
      // head and those 3 bytes and leaves bodyLeft_ at 2. The next Feed then passes its first 2
      // bytes as body before looking for another head.
      if (passThrough_ || bodyLeft_ > 0) {
        std::size_t take = passThrough_ ? pending_.size() : std::min(bodyLeft_, pending_.size());
        out += pending_.substr(0, take);
        pending_.erase(0, take);
        if (!passThrough_) bodyLeft_ -= take;
        continue;
      }
      std::size_t end = pending_.find("\r\n\r\n");
      // An incomplete head stays in pending_ until a later Feed brings its blank line.
      if (end == std::string::npos) break;
      std::string head = pending_.substr(0, end + 4);
      pending_.erase(0, end + 4);
      std::optional<std::string> encoding = headerValue(head, "Transfer-Encoding");
      // passThrough_ is never cleared, so after a chunked request every later byte on this
      // connection, later heads included, goes out unrewritten.
      passThrough_ = encoding && lowerASCII(*encoding).find("chunked") != std::string::npos;
      // A head without Content-Length counts as bodiless, so the next bytes start a new head.
      bodyLeft_ = std::stoull(headerValue(head, "Content-Length").value_or("0"));
      out += RewriteRequestHead(head);
    }
    return out;
  }

 private:
  std::string pending_;
  std::size_t bodyLeft_ = 0;
  bool passThrough_ = false;
};

}  // namespace

std::string RewriteRequestHead(std::string_view head) {
  std::size_t space = head.find(' ');
  std::size_t lineEnd = head.find("\r\n");
  if (space == std::string_view::npos || lineEnd == std::string_view::npos || space > lineEnd)
    return std::string(head);
  std::string_view method = head.substr(0, space);
  if (std::find(kKnownMethods.begin(), kKnownMethods.end(), method) != kKnownMethods.end())
    return std::string(head);
  // For example, "PROPFIND /a HTTP/1.1\r\nHost: x\r\n\r\n" becomes "POST /a
  // HTTP/1.1\r\nX-Fake-Method: PROPFIND\r\nContent-Length: 0\r\nHost: x\r\n\r\n".
  std::string rewritten = "POST" + std::string(head.substr(space, lineEnd + 2 - space));
  rewritten += std::string(kFakeMethodHeader) + ": " + std::string(method) + "\r\n";
  // Without a length the library would read a POST's body until the connection closes.
  if (!headerValue(head, "Content-Length") && !headerValue(head, "Transfer-Encoding"))
    rewritten += "Content-Length: 0\r\n";
  rewritten += head.substr(lineEnd + 2);
  return rewritten;
}

// Binding port 0 lets the kernel choose a port, and getsockname reads back the one it picked. Any
// failure returns before a thread starts.
base::Result<std::unique_ptr<MethodGateway>> MethodGateway::Start(int upstreamPort) {
  base::UniqueFd listener = TRY(loopbackSocket());
  sockaddr_in address = loopbackAddress(0);
  if (::bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return base::Fail(base::ErrnoError("bind", errno));
  if (::listen(listener.Get(), SOMAXCONN) != 0)
    return base::Fail(base::ErrnoError("listen", errno));
  socklen_t length = sizeof address;
  if (::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return base::Fail(base::ErrnoError("getsockname", errno));
  base::Pipe stop = TRY(base::MakePipe());
  return std::make_unique<MethodGateway>(passkey{}, std::move(listener), std::move(stop),
                                         ntohs(address.sin_port), upstreamPort);
}

MethodGateway::MethodGateway(passkey, base::UniqueFd listener, base::Pipe stop, int port,
                             int upstreamPort)
    : listener_(std::move(listener)),
      stop_(std::move(stop)),
      port_(port),
      upstreamPort_(upstreamPort),
      acceptor_([this] { acceptLoop(); }) {}

MethodGateway::~MethodGateway() { Stop(); }

// The thread list is taken under mu_, but the joins run outside the lock. This matters because the
// acceptor takes mu_ to add a thread and must not block while Stop waits for it.
void MethodGateway::Stop() {
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    connections.swap(connections_);
  }
  // Every poll in the gateway watches the pipe's read end.
  (void)!::write(stop_.Write.Get(), "x", 1);
  if (acceptor_.joinable()) acceptor_.join();
  {
    // The acceptor may have added one more before it saw the pipe.
    std::lock_guard lock(mu_);
    // The acceptor has been joined, so nothing can be added after this second sweep.
    for (std::thread& thread : connections_) connections.push_back(std::move(thread));
    connections_.clear();
  }
  for (std::thread& thread : connections) thread.join();
}

void MethodGateway::acceptLoop() {
  for (;;) {
    std::array<pollfd, 2> fds{{{listener_.Get(), POLLIN, 0}, {stop_.Read.Get(), POLLIN, 0}}};
    // After an interrupted poll, both revents are still zero, so the loop polls again.
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    int client = ::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    base::UniqueFd owned(client);
    std::lock_guard lock(mu_);
    // The client socket moves into the thread for the life of the relay; the thread object stays
    // in connections_ until Stop joins it.
    connections_.emplace_back([this, fd = std::move(owned)]() mutable { relay(std::move(fd)); });
  }
}

void MethodGateway::relay(base::UniqueFd client) {
  auto upstream = connectUpstream(upstreamPort_);
  if (!upstream) return;
  requestStream requests;
  bool clientOpen = true;
  std::array<char, 64 * 1024> buffer{};
  for (;;) {
    // Once the client has half-closed, its slot holds fd -1, which poll ignores, so the server's
    // reply keeps flowing until the server closes.
    std::array<pollfd, 3> fds{{{clientOpen ? client.Get() : -1, POLLIN, 0},
                               {upstream->Get(), POLLIN, 0},
                               {stop_.Read.Get(), POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[2].revents != 0) return;
    if (fds[0].revents != 0) {
      ssize_t n = ::read(client.Get(), buffer.data(), buffer.size());
      if (n <= 0) {
        // The client is done sending; the server may still be answering.
        clientOpen = false;
        ::shutdown(upstream->Get(), SHUT_WR);
      } else if (base::WriteAll(upstream->Get(),
                                requests.Feed(std::string_view(buffer.data(), n)))) {
        // A failed write to either side ends the relay.
        return;
      }
    }
    if (fds[1].revents != 0) {
      ssize_t n = ::read(upstream->Get(), buffer.data(), buffer.size());
      if (n <= 0) return;  // The server closed: so does the client's connection.
      if (base::WriteAll(client.Get(), std::string_view(buffer.data(), n))) return;
    }
  }
}

}  // namespace testsupport
