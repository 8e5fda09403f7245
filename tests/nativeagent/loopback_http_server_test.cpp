// The loopback HTTP server over real sockets, fed raw request bytes: framing, limits, the
// head's and the whole request's time bounds, the check of a head before its body, and
// closing while connections are open.
#include "nativeagent/loopback_http_server.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/system/fd.h"
#include "support/raw_connection.h"

namespace {

using nativeagent::loopbackHTTPRequest;
using nativeagent::loopbackHTTPResponse;
using nativeagent::loopbackHTTPServer;

using testsupport::ReadToEnd;

// Marks the test failed if the connection cannot be made but still returns the socket, so the
// caller carries on.
base::UniqueFd connectTo(int port) {
  base::UniqueFd socket = testsupport::ConnectLoopback(port);
  EXPECT_TRUE(socket) << "connect to port " << port;
  return socket;
}

// A falsy WriteAll result means the write succeeded. The reply is then read until the server
// closes the connection, which every answer asks for with Connection: close.
std::string exchange(int port, const std::string& request) {
  base::UniqueFd socket = connectTo(port);
  EXPECT_FALSE(base::WriteAll(socket.Get(), request));
  return ReadToEnd(socket.Get());
}

// Answers with what it was given: method, target, the X-Probe header, the body, or
// "too large".
loopbackHTTPResponse echo(const loopbackHTTPRequest& request) {
  // The header is looked up by its lowercase name and matches any case sent. A missing header
  // gives an empty string, which is why "GET /g  " ends in two spaces.
  std::string text = request.Method + " " + request.Target + " " +
                     std::string(request.Header("x-probe")) + " " +
                     (request.BodyTooLarge ? "too large" : request.Body);
  return {200, "text/plain; charset=utf-8", text};
}

// Builds the exact bytes the server sends: the status line, the fixed headers in this order, and a
// length computed from the body. For example, answered("HTTP/1.1 200 OK", "hi") carries
// Content-Length: 2.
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

// The rows run with MaxBodyBytes 16 and MaxHeadBytes 256. A body over 16 bytes but no more than 32
// is read and discarded, for example 20 bytes, or chunks of 8 + 9 = 17, and the handler still runs
// with BodyTooLarge set. Declaring more than 32 gets an answer without any read: Content-Length
// 33, or chunk 8 followed by hex 19 = 25, which makes 33. That is why those rows send no body. The
// 300-byte header exceeds 256, which gives 431.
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
  // The server's port is ephemeral, so it is read back from the listening server.
  std::string reply = exchange((*server)->port(), c.request);
  EXPECT_EQ(reply, answered(c.wantStatusLine, c.wantBody));
}

INSTANTIATE_TEST_SUITE_P(Table, LoopbackHTTPServerTest, testing::ValuesIn(kExchangeCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(LoopbackHTTPServerContinueTest, TheBodyFollowsTheInterimAnswer) {
  // Default options are enough here, because every byte is sent explicitly and nothing relies on a
  // limit.
  auto server = loopbackHTTPServer::Listen({}, echo);
  ASSERT_TRUE(server);
  base::UniqueFd socket = connectTo((*server)->port());
  // With Expect: 100-continue and the body held back, a server that waited for the body before
  // sending the interim answer would leave this exchange stuck.
  ASSERT_FALSE(base::WriteAll(
      socket.Get(), "PUT /u HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"));
  std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  std::string got(interim.size(), '\0');
  // MSG_WAITALL makes recv block until every byte of the interim answer has arrived, so a short
  // read cannot break the comparison.
  ASSERT_EQ(::recv(socket.Get(), got.data(), got.size(), MSG_WAITALL), ssize_t(got.size()));
  EXPECT_EQ(got, interim);
  ASSERT_FALSE(base::WriteAll(socket.Get(), "abc"));
  EXPECT_EQ(ReadToEnd(socket.Get()), answered("HTTP/1.1 200 OK", "PUT /u  abc"));
}

TEST(LoopbackHTTPServerTimeTest, AHeadThatDoesNotArriveInTimeIsDroppedUnanswered) {
  auto server = loopbackHTTPServer::Listen({.ReadTimeout = std::chrono::milliseconds(50)}, echo);
  ASSERT_TRUE(server);
  base::UniqueFd socket = connectTo((*server)->port());
  // Sends only the request line, with no blank line to end the head. Once 50 ms pass without more
  // bytes, the server closes without writing anything.
  ASSERT_FALSE(base::WriteAll(socket.Get(), "POST / HTTP/1.1\r\n"));
  EXPECT_EQ(ReadToEnd(socket.Get()), "");
}

// A body that keeps trickling in, each byte well within the wait for the next, is still
// cut off at the request's deadline.
TEST(LoopbackHTTPServerTimeTest, ABodyStillArrivingAtTheRequestDeadlineIsDroppedUnanswered) {
  // A 3 s wait per read against 50 ms gaps means only the 200 ms request bound can stop this body.
  auto server = loopbackHTTPServer::Listen(
      {.ReadTimeout = std::chrono::seconds(3), .RequestTimeout = std::chrono::milliseconds(200)},
      echo);
  ASSERT_TRUE(server);
  constexpr int kBodyBytes = 100;
  base::UniqueFd socket = connectTo((*server)->port());
  ASSERT_FALSE(base::WriteAll(socket.Get(), "POST / HTTP/1.1\r\nContent-Length: " +
                                                std::to_string(kBodyBytes) + "\r\n\r\n"));
  // The counter is atomic because the trickle thread writes it and the test thread reads it after
  // join.
  std::atomic<int> sent = 0;
  // The peer's pace, not a synchronisation: the whole body would take 5 s.
  std::thread trickle([&] {
    // MSG_NOSIGNAL makes a send after the server has closed fail with an error instead of raising
    // SIGPIPE, which is how the loop ends.
    while (sent < kBodyBytes && ::send(socket.Get(), "x", 1, MSG_NOSIGNAL) == 1) {
      ++sent;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  EXPECT_EQ(ReadToEnd(socket.Get()), "");
  ::shutdown(socket.Get(), SHUT_RDWR);  // Ends the trickle if the server did not.
  trickle.join();
  // Fewer than 100 bytes sent shows that the server closed before the body could finish.
  EXPECT_LT(sent, kBodyBytes);
}

// A head the check refuses is answered at once, without waiting for its body.
TEST(LoopbackHTTPServerHeadCheckTest, ARefusedHeadIsAnsweredBeforeItsBody) {
  // CheckHead receives the parsed head before any body is read. Returning nullopt passes the
  // request on to the handler, and returning a response sends that response instead.
  auto server = loopbackHTTPServer::Listen(
      {.CheckHead = [](const loopbackHTTPRequest& head) -> std::optional<loopbackHTTPResponse> {
        if (head.Header("x-probe") == "let in") return std::nullopt;
        return loopbackHTTPResponse{403, "text/plain; charset=utf-8", "refused " + head.Target};
      }},
      echo);
  ASSERT_TRUE(server);
  base::UniqueFd refused = connectTo((*server)->port());
  // The million-byte body is never sent, so the 403 arriving shows that the refusal does not wait
  // for it.
  ASSERT_FALSE(
      base::WriteAll(refused.Get(), "POST /r HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n"));
  EXPECT_EQ(ReadToEnd(refused.Get()), answered("HTTP/1.1 403 Forbidden", "refused /r"));
  // The same server then accepts a head the check lets in, which shows a refusal affects only its
  // own connection.
  EXPECT_EQ(exchange((*server)->port(),
                     "POST /l HTTP/1.1\r\nX-Probe: let in\r\nContent-Length: 2\r\n\r\nok"),
            answered("HTTP/1.1 200 OK", "POST /l let in ok"));
}

TEST(LoopbackHTTPServerCloseTest, DropsWaitingConnectionsAndAnswersHandlersInProgress) {
  // entered signals that the handler has started, and release lets it return. The future is shared
  // so that the handler's copy of the lambda can wait on it.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Only Close can end the waiting connection's read before the test's own time bound.
  auto server = loopbackHTTPServer::Listen(
      {.ReadTimeout = std::chrono::hours(1), .RequestTimeout = std::chrono::hours(1)},
      [&](const loopbackHTTPRequest& request) {
        entered.set_value();
        released.wait();
        return echo(request);
      });
  ASSERT_TRUE(server);
  base::UniqueFd waiting = connectTo((*server)->port());
  // This head never ends, so the connection stays in its read.
  ASSERT_FALSE(base::WriteAll(waiting.Get(), "POST / HTTP/1.1\r\n"));
  base::UniqueFd handled = connectTo((*server)->port());
  ASSERT_FALSE(base::WriteAll(handled.Get(), "GET /h HTTP/1.1\r\n\r\n"));
  // Waits until the handler is blocked, so Close begins with one connection mid-read and one
  // mid-handler.
  entered.get_future().wait();

  // Close runs on its own thread so the test can watch the waiting connection drop while the
  // handler is still held.
  auto closed = std::async(std::launch::async, [&] { (*server)->Close(); });
  // The connection still reading its head is closed with no bytes written, even though the handler
  // on the other connection has not finished.
  EXPECT_EQ(ReadToEnd(waiting.Get()), "");
  release.set_value();
  closed.wait();
  // The connection whose handler was in progress still gets its full answer after release.
  EXPECT_EQ(ReadToEnd(handled.Get()), answered("HTTP/1.1 200 OK", "GET /h  "));
  // Once Close has returned, a new connection to the port fails.
  EXPECT_FALSE(testsupport::ConnectLoopback((*server)->port())) << "no longer listening";
}

}  // namespace
