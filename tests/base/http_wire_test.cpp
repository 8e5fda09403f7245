// What the client puts on the wire and how it reads replies a server library
// would never send: exact request heads, folded headers, bodies cut short.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/concurrency/context.h"
#include "base/http/client.h"
#include "base/http/errors.h"

namespace {

using base::http::BodyReadError;
using base::http::Client;
using base::http::FindHeader;
using base::http::Request;
using base::http::Response;

bool readable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return poll(&entry, 1, 10000) == 1;  // Gives up when no client comes.
}

int acceptOne(int listener) {
  if (!readable(listener)) return -1;
  return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// One request's bytes: its head and then its body, by Content-Length, or only the
// body's first `bodyLimit` bytes.
std::string readRequest(int connection, std::size_t bodyLimit = std::string::npos) {
  std::string received;
  std::size_t headEnd = std::string::npos;
  std::size_t want = 0;
  char buffer[4096];
  while (headEnd == std::string::npos || received.size() < headEnd + 4 + want) {
    if (!readable(connection)) break;
    ssize_t n = read(connection, buffer, sizeof(buffer));
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
    if (headEnd != std::string::npos || (headEnd = received.find("\r\n\r\n")) == std::string::npos)
      continue;
    std::size_t at = received.find("Content-Length: ");
    if (at != std::string::npos && at < headEnd)
      want = std::min<std::size_t>(std::stoul(received.substr(at + 16)), bodyLimit);
  }
  return received;
}

void discard(int connection, std::size_t bytes) {
  char buffer[4096];
  while (bytes > 0 && readable(connection)) {
    ssize_t n = read(connection, buffer, std::min(sizeof(buffer), bytes));
    if (n <= 0) return;
    bytes -= static_cast<std::size_t>(n);
  }
}

int listenOnLoopback(int& port) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listener, 2) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    std::abort();
  port = ntohs(address.sin_port);
  return listener;
}

// A peer that answers one connection with fixed bytes and keeps the request's
// bytes, for what a server library would hide: exact request heads and broken
// replies.
class RawPeer {
 public:
  explicit RawPeer(std::string reply)
      : reply_(std::move(reply)), listener_(listenOnLoopback(port_)) {
    thread_ = std::thread([this] { serve(); });
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;
  ~RawPeer() {
    Join();
    close(listener_);
  }

  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // The request as received; waits for the peer to finish first.
  const std::string& Received() {
    Join();
    return received_;
  }

 private:
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  void serve() {
    int connection = acceptOne(listener_);
    if (connection < 0) return;
    received_ = readRequest(connection);
    if (write(connection, reply_.data(), reply_.size()) < 0) std::perror("raw peer write");
    close(connection);
  }

  std::string reply_;
  std::string received_;
  int port_ = 0;  // Before listener_, which sets it.
  int listener_ = -1;
  std::thread thread_;
};

// A server that closes a kept connection just as the client reuses it: it answers the
// first request and keeps the connection; of the second request it reads the head and
// part of the body, then closes; on a new connection it reads the whole request and
// answers it.
class ClosingOnReusePeer {
 public:
  ClosingOnReusePeer() : listener_(listenOnLoopback(port_)) {
    thread_ = std::thread([this] { serve(); });
  }
  ClosingOnReusePeer(const ClosingOnReusePeer&) = delete;
  ClosingOnReusePeer& operator=(const ClosingOnReusePeer&) = delete;
  ~ClosingOnReusePeer() {
    Join();
    close(listener_);
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/put"; }
  // The requests read whole, in order; waits for the peer to finish first.
  const std::vector<std::string>& Answered() {
    Join();
    return answered_;
  }

 private:
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  void answer(int connection) {
    answered_.push_back(readRequest(connection));
    const std::string reply = "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n";
    if (write(connection, reply.data(), reply.size()) < 0) std::perror("peer write");
  }
  void serve() {
    int kept = acceptOne(listener_);
    if (kept < 0) return;
    answer(kept);
    // As a server does whose idle limit ran out: it closes its side, and the client,
    // sending, reads the end; the close of the socket then refuses the rest.
    readRequest(kept, 64 * 1024);
    shutdown(kept, SHUT_WR);
    discard(kept, 1 << 20);
    close(kept);
    int fresh = acceptOne(listener_);
    if (fresh < 0) return;
    answer(fresh);
    close(fresh);
  }

  int port_ = 0;
  int listener_ = -1;
  std::vector<std::string> answered_;
  std::thread thread_;
};

Request get(const RawPeer& peer, std::string_view path) {
  Request request;
  request.URL = peer.URL(path);
  return request;
}

TEST(HttpWireTest, RequestHeadsCarryOnlyWhatWasAsked) {
  struct Case {
    const char* name;
    const char* method;
    std::string body;
    base::http::HeaderList headers;
    std::vector<std::string> want;
    std::vector<std::string> never;
  };
  const Case cases[] = {
      {"EmptyHeaderValueIsSent", "GET", "", {{"X-Empty", ""}}, {"\r\nX-Empty:\r\n"}, {}},
      {"PostWithoutContentType",
       "POST",
       "data",
       {},
       {"POST /raw HTTP/1.1\r\n", "\r\n\r\ndata"},
       {"Content-Type", "Expect"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer("HTTP/1.1 204 No Content\r\n\r\n");
    Request request = get(peer, "/raw");
    request.Method = c.method;
    request.Body = c.body;
    request.Headers = c.headers;
    base::Result<Response> reply = Client().Do(base::Context::Background(), request);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->Status, 204);
    for (const std::string& want : c.want)
      EXPECT_NE(peer.Received().find(want), std::string::npos) << peer.Received();
    for (const std::string& never : c.never)
      EXPECT_EQ(peer.Received().find(never), std::string::npos) << peer.Received();
  }
}

TEST(HttpWireTest, FoldedHeaderLinesJoinTheirHeader) {
  RawPeer peer("HTTP/1.1 200 OK\r\nX-Folded: a\r\n  b\r\nContent-Length: 2\r\n\r\nok");
  base::Result<Response> reply = Client().Do(base::Context::Background(), get(peer, "/"));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(FindHeader(reply->Headers, "X-Folded"), "a b");
  EXPECT_EQ(reply->Body, "ok");
}

TEST(HttpWireTest, ABodyCutShortIsAReadFailure) {
  RawPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort");
  base::Result<Response> reply = Client().Do(base::Context::Background(), get(peer, "/"));
  ASSERT_FALSE(reply);
  const auto* bodyError = base::As<BodyReadError>(reply.error());
  ASSERT_NE(bodyError, nullptr) << reply.error().message();
  EXPECT_EQ(bodyError->Status, 200);
}

TEST(HttpWireTest, ARequestOnAConnectionClosedAsItWasReusedIsSentAgainOnANewOne) {
  ClosingOnReusePeer peer;
  Client client;
  Request first;
  first.URL = peer.URL();
  first.Method = "PUT";
  first.Body = "first";
  base::Result<Response> reply = client.Do(base::Context::Background(), first);
  ASSERT_TRUE(reply) << reply.error().message();

  // Larger than the socket buffers, so the reset comes while the body is being sent.
  Request second = first;
  second.Body = std::string(std::size_t{16} << 20, 'b');
  reply = client.Do(base::Context::Background(), second);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->Status, 201);
  const std::vector<std::string>& answered = peer.Answered();
  ASSERT_EQ(answered.size(), 2u);
  EXPECT_TRUE(answered[1].ends_with("\r\n\r\n" + second.Body));
}

}  // namespace
