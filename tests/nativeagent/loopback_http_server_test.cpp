// The loopback HTTP server over real sockets, fed raw request bytes: framing, limits, the
// head's time bound and closing while connections are open.
#include "nativeagent/loopback_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>

#include <gtest/gtest.h>

#include "base/system/fd.h"

namespace {

using nativeagent::loopbackHTTPRequest;
using nativeagent::loopbackHTTPResponse;
using nativeagent::loopbackHTTPServer;

// A connected socket, or none when nothing listens there.
base::UniqueFd tryConnect(int port) {
  base::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return base::UniqueFd();
  return socket;
}

base::UniqueFd connectTo(int port) {
  base::UniqueFd socket = tryConnect(port);
  EXPECT_TRUE(socket) << "connect to port " << port;
  return socket;
}

// Everything the server sends until it closes the connection.
std::string readToEnd(int socket) {
  std::string out;
  char chunk[4096];
  ssize_t n;
  while ((n = ::recv(socket, chunk, sizeof chunk, 0)) > 0) out.append(chunk, n);
  return out;
}

std::string exchange(int port, const std::string& request) {
  base::UniqueFd socket = connectTo(port);
  EXPECT_FALSE(base::WriteAll(socket.Get(), request));
  return readToEnd(socket.Get());
}

// Answers with what it was given: method, target, the X-Probe header, the body, or
// "too large".
loopbackHTTPResponse echo(const loopbackHTTPRequest& request) {
  std::string text = request.Method + " " + request.Target + " " +
                     std::string(request.Header("x-probe")) + " " +
                     (request.BodyTooLarge ? "too large" : request.Body);
  return {200, "text/plain; charset=utf-8", text};
}

std::string answered(std::string_view status, std::string_view body) {
  return std::string(status) + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

struct ExchangeCase {
  const char* name;
  std::string request;
  std::string wantStatusLine;
  std::string wantBody;
};

const ExchangeCase kExchangeCases[] = {
    {"FixedLengthBody", "POST /p HTTP/1.1\r\nX-Probe: a\r\nContent-Length: 5\r\n\r\nhello",
     "HTTP/1.1 200 OK", "POST /p a hello"},
    {"HeaderNamesWithoutCaseAndBareLineEnds",
     "POST /p HTTP/1.1\nx-PROBE:  b \ncontent-length: 2\n\nhi", "HTTP/1.1 200 OK", "POST /p b hi"},
    {"NoBody", "GET /g HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", "GET /g  "},
    {"ChunkedBody",
     "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n2\r\nde\r\n0\r\n"
     "Trailer: t\r\n\r\n",
     "HTTP/1.1 200 OK", "POST /  abcde"},
    {"FixedLengthBodyPastTheLimitIsReadAndDropped",
     "POST / HTTP/1.1\r\nContent-Length: 20\r\n\r\n" + std::string(20, 'b'), "HTTP/1.1 200 OK",
     "POST /  too large"},
    {"FixedLengthBodyPastTwiceTheLimitIsNotWaitedFor",
     "POST / HTTP/1.1\r\nContent-Length: 33\r\n\r\n", "HTTP/1.1 200 OK", "POST /  too large"},
    {"ChunkedBodyPastTheLimitIsReadAndDropped",
     "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n12345678\r\n9\r\n123456789\r\n"
     "0\r\n\r\n",
     "HTTP/1.1 200 OK", "POST /  too large"},
    {"ChunkedBodyPastTwiceTheLimitIsNotWaitedFor",
     "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n12345678\r\n19\r\n",
     "HTTP/1.1 200 OK", "POST /  too large"},
    {"BadRequestLine", "POST /\r\n\r\n", "HTTP/1.1 400 Bad Request", "bad request"},
    {"UnknownVersion", "POST / HTTP/2.0\r\n\r\n", "HTTP/1.1 400 Bad Request", "bad request"},
    {"HeaderWithoutColon", "POST / HTTP/1.1\r\nbroken\r\n\r\n", "HTTP/1.1 400 Bad Request",
     "bad request"},
    {"FoldedHeader", "POST / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", "HTTP/1.1 400 Bad Request",
     "bad request"},
    {"BadLength", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "HTTP/1.1 400 Bad Request",
     "bad request"},
    {"TwoLengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
     "HTTP/1.1 400 Bad Request", "bad request"},
    {"LengthAndChunks",
     "POST / HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
     "HTTP/1.1 400 Bad Request", "bad request"},
    {"BadChunkSize", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
     "HTTP/1.1 400 Bad Request", "bad request"},
    {"OtherEncoding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
     "HTTP/1.1 501 Not Implemented", "unsupported transfer encoding"},
    {"HeadTooLarge", "POST / HTTP/1.1\r\nA: " + std::string(300, 'a') + "\r\n\r\n",
     "HTTP/1.1 431 Request Header Fields Too Large", "request head too large"},
};

class LoopbackHTTPServerTest : public testing::TestWithParam<ExchangeCase> {};

TEST_P(LoopbackHTTPServerTest, Answers) {
  const ExchangeCase& c = GetParam();
  // Every row sends its whole request: a server that waited for more would never answer.
  auto server = loopbackHTTPServer::Listen(
      {.ReadTimeout = std::chrono::hours(1), .MaxBodyBytes = 16, .MaxHeadBytes = 256}, echo);
  ASSERT_TRUE(server) << server.error().message();
  std::string reply = exchange((*server)->port(), c.request);
  EXPECT_EQ(reply, answered(c.wantStatusLine, c.wantBody));
}

INSTANTIATE_TEST_SUITE_P(Table, LoopbackHTTPServerTest, testing::ValuesIn(kExchangeCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(LoopbackHTTPServerContinueTest, TheBodyFollowsTheInterimAnswer) {
  auto server = loopbackHTTPServer::Listen({}, echo);
  ASSERT_TRUE(server);
  base::UniqueFd socket = connectTo((*server)->port());
  ASSERT_FALSE(base::WriteAll(
      socket.Get(), "PUT /u HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"));
  std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  std::string got(interim.size(), '\0');
  ASSERT_EQ(::recv(socket.Get(), got.data(), got.size(), MSG_WAITALL), ssize_t(got.size()));
  EXPECT_EQ(got, interim);
  ASSERT_FALSE(base::WriteAll(socket.Get(), "abc"));
  EXPECT_EQ(readToEnd(socket.Get()), answered("HTTP/1.1 200 OK", "PUT /u  abc"));
}

TEST(LoopbackHTTPServerTimeTest, AHeadThatDoesNotArriveInTimeIsDroppedUnanswered) {
  auto server = loopbackHTTPServer::Listen({.ReadTimeout = std::chrono::milliseconds(50)}, echo);
  ASSERT_TRUE(server);
  base::UniqueFd socket = connectTo((*server)->port());
  ASSERT_FALSE(base::WriteAll(socket.Get(), "POST / HTTP/1.1\r\n"));
  EXPECT_EQ(readToEnd(socket.Get()), "");
}

TEST(LoopbackHTTPServerCloseTest, DropsWaitingConnectionsAndAnswersHandlersInProgress) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Only Close can end the waiting connection's read before the test's own time bound.
  auto server = loopbackHTTPServer::Listen({.ReadTimeout = std::chrono::hours(1)},
                                           [&](const loopbackHTTPRequest& request) {
                                             entered.set_value();
                                             released.wait();
                                             return echo(request);
                                           });
  ASSERT_TRUE(server);
  base::UniqueFd waiting = connectTo((*server)->port());
  ASSERT_FALSE(base::WriteAll(waiting.Get(), "POST / HTTP/1.1\r\n"));
  base::UniqueFd handled = connectTo((*server)->port());
  ASSERT_FALSE(base::WriteAll(handled.Get(), "GET /h HTTP/1.1\r\n\r\n"));
  entered.get_future().wait();

  auto closed = std::async(std::launch::async, [&] { (*server)->Close(); });
  EXPECT_EQ(readToEnd(waiting.Get()), "");
  release.set_value();
  closed.wait();
  EXPECT_EQ(readToEnd(handled.Get()), answered("HTTP/1.1 200 OK", "GET /h  "));
  EXPECT_FALSE(tryConnect((*server)->port())) << "no longer listening";
}

}  // namespace
