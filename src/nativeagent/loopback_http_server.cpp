#include "nativeagent/loopback_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>

#include "base/sprintf.h"
#include "base/system/log.h"
#include "base/system/os_error.h"
#include "base/text/strings.h"

namespace nativeagent {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kAcceptRetryMs = 100;

// The earlier of `idle` from now and `deadline`.
SteadyClock::time_point soonest(std::chrono::milliseconds idle, SteadyClock::time_point deadline) {
  return std::min(SteadyClock::now() + idle, deadline);
}

// Why a request could not be read; each but the last two is answered before closing.
enum class readFailure { BadRequest, HeadTooLarge, NotImplemented, Gone };

// Buffered reads from one connection, each bounded by a deadline and given up as soon as
// the server closes.
class connectionReader {
 public:
  connectionReader(int socket, int wake) : socket_(socket), wake_(wake) {}

  // The next line without its end ("\n" or "\r\n"), of at most `limit` bytes.
  std::optional<std::string> line(SteadyClock::time_point deadline, std::size_t limit,
                                  readFailure& failure) {
    while (true) {
      std::size_t end = buffer_.find('\n', start_);
      if (end != std::string::npos) {
        std::string text = buffer_.substr(start_, end - start_);
        start_ = end + 1;
        if (!text.empty() && text.back() == '\r') text.pop_back();
        if (text.size() > limit) return fail(failure, readFailure::HeadTooLarge);
        return text;
      }
      if (buffer_.size() - start_ > limit) return fail(failure, readFailure::HeadTooLarge);
      if (!fill(deadline)) return fail(failure, readFailure::Gone);
    }
  }

  // Exactly `size` bytes, appended to `out`, or read and dropped when it is null; each
  // wait ends after `idle`, and all of them by `deadline`.
  bool bytes(std::size_t size, std::chrono::milliseconds idle, SteadyClock::time_point deadline,
             std::string* out) {
    while (size > 0) {
      if (start_ == buffer_.size() && !fill(soonest(idle, deadline))) return false;
      std::size_t take = std::min(size, buffer_.size() - start_);
      if (out != nullptr) out->append(buffer_, start_, take);
      start_ += take;
      size -= take;
    }
    return true;
  }

 private:
  static std::nullopt_t fail(readFailure& failure, readFailure why) {
    failure = why;
    return std::nullopt;
  }

  // Reads what has arrived; false at the end of input, the deadline, a failure or Close.
  bool fill(SteadyClock::time_point deadline) {
    if (start_ == buffer_.size()) {
      buffer_.clear();
      start_ = 0;
    }
    while (true) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
      if (left.count() <= 0) return false;
      pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_, POLLIN, 0}};
      int ready = ::poll(fds, 2, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0 || fds[1].revents != 0) return false;
      char chunk[16 << 10];
      ssize_t n = ::recv(socket_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
  }

  const int socket_;
  const int wake_;
  std::string buffer_;
  std::size_t start_ = 0;  // Bytes of buffer_ before it are consumed.
};

bool isTokenChar(char c) {
  return c > ' ' && c < 0x7f &&
         std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

bool isToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!isTokenChar(c)) return false;
  return true;
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// "METHOD target HTTP/1.x".
bool parseRequestLine(std::string_view line, loopbackHTTPRequest& request) {
  std::size_t first = line.find(' ');
  std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos) return false;
  std::string_view method = line.substr(0, first);
  std::string_view target = line.substr(first + 1, second - first - 1);
  std::string_view version = line.substr(second + 1);
  if (!isToken(method) || target.empty() || target.find(' ') != std::string_view::npos)
    return false;
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
  request.Method = method;
  request.Target = target;
  return true;
}

// "Name: value"; continuation lines are refused, as HTTP/1.1 now asks.
bool parseHeaderLine(std::string_view line, loopbackHTTPRequest& request) {
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) return false;
  request.Headers.emplace_back(line.substr(0, colon), trimBlanks(line.substr(colon + 1)));
  return true;
}

std::optional<std::size_t> parseSize(std::string_view text, int base) {
  std::size_t value = 0;
  if (text.empty()) return std::nullopt;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// How the body is framed.
struct bodyFraming {
  bool chunked = false;
  std::size_t length = 0;  // Without chunks.
};

std::optional<bodyFraming> framingOf(const loopbackHTTPRequest& request, readFailure& failure) {
  bodyFraming framing;
  std::optional<std::string> length;
  bool encoded = false;
  for (const auto& [name, value] : request.Headers) {
    std::string lower = base::LowerASCII(name);
    if (lower == "transfer-encoding") {
      if (encoded || base::LowerASCII(value) != "chunked") {
        failure = readFailure::NotImplemented;
        return std::nullopt;
      }
      encoded = framing.chunked = true;
    } else if (lower == "content-length") {
      if (length && *length != value) return std::nullopt;
      length = value;
    }
  }
  if (encoded && length) return std::nullopt;
  if (length) {
    std::optional<std::size_t> size = parseSize(*length, 10);
    if (!size) return std::nullopt;
    framing.length = *size;
  }
  return framing;
}

// A body past the limit is not kept, but is still read and dropped up to as much again:
// closing a connection with unread bytes resets it, which can destroy the answer before
// the client reads it. A body larger still is left unread.
std::size_t readableBody(const loopbackHTTPServer::Options& options) {
  return 2 * options.MaxBodyBytes;
}

// The body's chunks, then the trailer, all by `deadline`. False when the connection must
// close (answered unless the failure is Gone).
bool readChunks(connectionReader& reader, const loopbackHTTPServer::Options& options,
                SteadyClock::time_point deadline, loopbackHTTPRequest& request,
                readFailure& failure) {
  constexpr std::size_t kMaxChunkLine = 4096;
  std::size_t received = 0;
  while (true) {
    std::optional<std::string> line =
        reader.line(soonest(options.ReadTimeout, deadline), kMaxChunkLine, failure);
    if (!line) return false;
    std::string_view size = trimBlanks(std::string_view(*line).substr(0, line->find(';')));
    std::optional<std::size_t> chunk = parseSize(size, 16);
    if (!chunk) {
      failure = readFailure::BadRequest;
      return false;
    }
    if (*chunk == 0) break;
    if (*chunk > options.MaxBodyBytes - std::min(options.MaxBodyBytes, received)) {
      request.Body.clear();
      request.BodyTooLarge = true;
    }
    if (*chunk > readableBody(options) - received) return true;
    if (!reader.bytes(*chunk, options.ReadTimeout, deadline,
                      request.BodyTooLarge ? nullptr : &request.Body))
      return false;
    received += *chunk;
    std::optional<std::string> end =
        reader.line(soonest(options.ReadTimeout, deadline), kMaxChunkLine, failure);
    if (!end) return false;
    if (!end->empty()) {
      failure = readFailure::BadRequest;
      return false;
    }
  }
  while (true) {  // Trailer fields are read and dropped.
    std::optional<std::string> line =
        reader.line(soonest(options.ReadTimeout, deadline), options.MaxHeadBytes, failure);
    if (!line) return false;
    if (line->empty()) return true;
  }
}

// Every byte, unless the peer is gone or stops reading past the send timeout. Never raises
// SIGPIPE, whatever the process does with it.
bool sendAll(int socket, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A request's head and how its body is framed.
struct requestHead {
  loopbackHTTPRequest request;
  bodyFraming framing;
};

// The request line and the header fields, all by `deadline`; nullopt with the failure.
std::optional<requestHead> readHead(connectionReader& reader,
                                    const loopbackHTTPServer::Options& options,
                                    SteadyClock::time_point deadline, readFailure& failure) {
  requestHead head;
  std::size_t headLeft = options.MaxHeadBytes;
  for (bool first = true;; first = false) {
    std::optional<std::string> line = reader.line(deadline, headLeft, failure);
    if (!line) return std::nullopt;
    headLeft -= std::min(headLeft, line->size() + 2);
    if (first && line->empty()) continue;  // A blank line before the request is allowed.
    if (line->empty()) break;
    bool parsed =
        first ? parseRequestLine(*line, head.request) : parseHeaderLine(*line, head.request);
    if (!parsed) {
      failure = readFailure::BadRequest;
      return std::nullopt;
    }
  }
  failure = readFailure::BadRequest;
  std::optional<bodyFraming> framing = framingOf(head.request, failure);
  if (!framing) return std::nullopt;
  head.framing = *framing;
  return head;
}

// The body the head announced, all by `deadline`, into the head's request. False with
// the failure when the connection must close (answered unless the failure is Gone).
bool readBody(int socket, connectionReader& reader, const loopbackHTTPServer::Options& options,
              SteadyClock::time_point deadline, requestHead& head, readFailure& failure) {
  loopbackHTTPRequest& request = head.request;
  const bodyFraming& framing = head.framing;
  failure = readFailure::Gone;
  const bool tooLarge = !framing.chunked && framing.length > options.MaxBodyBytes;
  const bool expectsContinue = base::LowerASCII(request.Header("Expect")) == "100-continue";
  if (tooLarge) {
    // A client waiting for leave to send has sent nothing to drop.
    request.BodyTooLarge = true;
    if (!expectsContinue && framing.length <= readableBody(options))
      (void)reader.bytes(framing.length, options.ReadTimeout, deadline, nullptr);
    return true;
  }
  if (expectsContinue && (framing.chunked || framing.length > 0) &&
      !sendAll(socket, "HTTP/1.1 100 Continue\r\n\r\n"))
    return false;
  if (framing.chunked) return readChunks(reader, options, deadline, request, failure);
  return reader.bytes(framing.length, options.ReadTimeout, deadline, &request.Body);
}

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

loopbackHTTPResponse failureResponse(readFailure failure) {
  switch (failure) {
    case readFailure::HeadTooLarge:
      return {431, "text/plain; charset=utf-8", "request head too large"};
    case readFailure::NotImplemented:
      return {501, "text/plain; charset=utf-8", "unsupported transfer encoding"};
    default:
      return {400, "text/plain; charset=utf-8", "bad request"};
  }
}

void writeResponse(int socket, const loopbackHTTPResponse& response) {
  std::string bytes = base::Sprintf(
      "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n",
      response.Status, std::string(reasonPhrase(response.Status)), response.ContentType,
      response.Body.size());
  bytes += response.Body;
  // A peer that stopped reading is dropped: the send timeout bounds the write.
  (void)sendAll(socket, bytes);
  ::shutdown(socket, SHUT_WR);
}

}  // namespace

std::string_view loopbackHTTPRequest::Header(std::string_view name) const {
  std::string wanted = base::LowerASCII(name);
  for (const auto& [key, value] : Headers)
    if (base::LowerASCII(key) == wanted) return value;
  return {};
}

base::Result<std::unique_ptr<loopbackHTTPServer>> loopbackHTTPServer::Listen(
    Options options, loopbackHTTPHandler handler) {
  auto failed = [](int errnum) {
    return base::Fail(base::ErrnoError("listen tcp 127.0.0.1:0", errnum));
  };
  base::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return failed(errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener.Get(), SOMAXCONN) != 0 ||
      ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
    return failed(errno);
  base::Result<base::Pipe> wake = base::MakePipe();
  if (!wake) return base::Fail(wake.error());
  return std::unique_ptr<loopbackHTTPServer>(new loopbackHTTPServer(
      options, std::move(handler), std::move(listener), ntohs(address.sin_port), std::move(*wake)));
}

loopbackHTTPServer::loopbackHTTPServer(Options options, loopbackHTTPHandler handler,
                                       base::UniqueFd listener, int port, base::Pipe wake)
    : options_(options),
      handler_(std::move(handler)),
      listener_(std::move(listener)),
      port_(port),
      wake_(std::move(wake)) {
  accepting_ = std::thread([this] { acceptConnections(); });
}

void loopbackHTTPServer::Close() {
  std::lock_guard closeLock(closeMu_);
  if (!accepting_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  slotFreed_.notify_all();
  (void)base::WriteAll(wake_.Write.Get(), "x");
  accepting_.join();
  connections_.JoinAll();
  listener_.Reset();
}

bool loopbackHTTPServer::takeConnectionSlot() {
  std::unique_lock lock(mu_);
  slotFreed_.wait(lock, [this] { return closing_ || open_ < options_.MaxConnections; });
  if (closing_) return false;
  ++open_;
  return true;
}

void loopbackHTTPServer::releaseConnectionSlot() {
  {
    std::lock_guard lock(mu_);
    --open_;
  }
  slotFreed_.notify_all();
}

void loopbackHTTPServer::acceptConnections() {
  while (takeConnectionSlot()) {
    pollfd fds[2] = {{listener_.Get(), POLLIN, 0}, {wake_.Read.Get(), POLLIN, 0}};
    int ready = ::poll(fds, 2, -1);
    if (ready > 0 && fds[1].revents != 0) {
      releaseConnectionSlot();
      return;
    }
    int accepted = ready > 0 ? ::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC) : -1;
    int errnum = errno;
    if (accepted < 0) {
      releaseConnectionSlot();
      // A peer that gave up before being accepted is no failure of the server; any other
      // (out of descriptors, say) is logged and accepting resumes a little later.
      if (errnum != EINTR && errnum != ECONNABORTED) {
        base::Logf("quorbel-worker: http: Accept error: %v",
                   base::ErrnoError("accept tcp 127.0.0.1", errnum));
        pollfd wake{wake_.Read.Get(), POLLIN, 0};
        ::poll(&wake, 1, kAcceptRetryMs);
      }
      continue;
    }
    auto connection = std::make_shared<base::UniqueFd>(accepted);
    if (base::Error err = connections_.Start([this, connection] {
          serve(std::move(*connection));
          releaseConnectionSlot();
        })) {
      // Only this connection is lost: its peer sees the socket close unanswered.
      connection->Reset();
      releaseConnectionSlot();
      base::Logf("quorbel-worker: http: connection dropped: %v", err);
    }
  }
}

void loopbackHTTPServer::serve(base::UniqueFd socket) {
  timeval sendTimeout{};
  sendTimeout.tv_sec = options_.ReadTimeout.count() / 1000;
  sendTimeout.tv_usec = (options_.ReadTimeout.count() % 1000) * 1000;
  ::setsockopt(socket.Get(), SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
  connectionReader reader(socket.Get(), wake_.Read.Get());
  const SteadyClock::time_point requestDeadline = SteadyClock::now() + options_.RequestTimeout;
  readFailure failure = readFailure::Gone;
  std::optional<requestHead> head =
      readHead(reader, options_, soonest(options_.ReadTimeout, requestDeadline), failure);
  if (head && options_.CheckHead) {
    // Refused before its body: a peer without leave cannot hold the connection by sending
    // one slowly. A body it sent already may reset the connection under the answer.
    if (std::optional<loopbackHTTPResponse> refusal = options_.CheckHead(head->request)) {
      writeResponse(socket.Get(), *refusal);
      return;
    }
  }
  if (head && readBody(socket.Get(), reader, options_, requestDeadline, *head, failure)) {
    writeResponse(socket.Get(), handler_(head->request));
    return;
  }
  if (failure != readFailure::Gone) writeResponse(socket.Get(), failureResponse(failure));
}

}  // namespace nativeagent
