// What the client puts on the wire and how it reads replies a server library
// would never send: exact request heads, folded headers, bodies cut short.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/http/client.h"
#include "base/http/errors.h"

namespace {

using base::http::BodyReadError;
using base::http::Client;
using base::http::FindHeader;
using base::http::Request;
using base::http::Response;

// A peer that answers one connection with fixed bytes and keeps the request's
// bytes, for what a server library would hide: exact request heads and broken
// replies.
class RawPeer {
 public:
  explicit RawPeer(std::string reply) : reply_(std::move(reply)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      std::abort();
    port_ = ntohs(address.sin_port);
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
  bool readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, 10000) == 1;  // Gives up when no client comes.
  }
  void serve() {
    if (!readable(listener_)) return;
    int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return;
    std::size_t headEnd = std::string::npos;
    std::size_t want = 0;
    char buffer[4096];
    while (headEnd == std::string::npos || received_.size() < headEnd + 4 + want) {
      if (!readable(connection)) break;
      ssize_t n = read(connection, buffer, sizeof(buffer));
      if (n <= 0) break;
      received_.append(buffer, static_cast<std::size_t>(n));
      if (headEnd != std::string::npos ||
          (headEnd = received_.find("\r\n\r\n")) == std::string::npos)
        continue;
      std::size_t at = received_.find("Content-Length: ");
      if (at != std::string::npos && at < headEnd) want = std::stoul(received_.substr(at + 16));
    }
    if (write(connection, reply_.data(), reply_.size()) < 0) std::perror("raw peer write");
    close(connection);
  }

  std::string reply_;
  std::string received_;
  int listener_ = -1;
  int port_ = 0;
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

}  // namespace
