#include "base/http/transfer.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "base/http/curl_library.h"
#include "base/http/errors.h"
#include "base/http/header_rules.h"
#include "base/http/reply_reader.h"
#include "base/sprintf.h"

namespace base::http::internal {
namespace {

struct HeaderListDeleter {
  void operator()(curl_slist* list) const { Curl().slist_free_all(list); }
};
using CurlHeaders = std::unique_ptr<curl_slist, HeaderListDeleter>;

struct MimeDeleter {
  void operator()(curl_mime* mime) const { Curl().mime_free(mime); }
};
using CurlMime = std::unique_ptr<curl_mime, MimeDeleter>;

// Every socket libcurl connects with is opened here so it is close-on-exec
// from the start; libcurl 7.88 itself does not ask for SOCK_CLOEXEC.
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* address) {
#ifdef SOCK_CLOEXEC
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
#else
  int fd = socket(address->family, address->socktype, address->protocol);
  if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#endif
}

// Wakes the transfer's poll when the context ends. The callback may run on any
// thread until disarmed; the lock keeps it off a multi handle that went back to
// the pool. curl_multi_wakeup only writes to a socket pair, so holding the lock
// across it cannot block.
class Waker {
 public:
  explicit Waker(CURLM* multi) : multi_(multi) {}
  void Wake() {
    std::lock_guard lock(mu_);
    if (multi_ != nullptr) Curl().multi_wakeup(multi_);
  }
  void Disarm() {
    std::lock_guard lock(mu_);
    multi_ = nullptr;
  }

 private:
  std::mutex mu_;
  CURLM* multi_;
};

struct Body {
  CurlHeaders headers;
  CurlMime mime;
};

bool hasHeader(const HeaderList& headers, std::string_view name) {
  return FindHeader(headers, name).has_value();
}

Result<CurlHeaders> headerList(const Hop& hop, bool plainBody) {
  curl_slist* list = nullptr;
  auto add = [&list](const std::string& line) {
    curl_slist* grown = Curl().slist_append(list, line.c_str());
    if (grown != nullptr) list = grown;
    return grown != nullptr;
  };
  bool ok = true;
  for (const Header& header : hop.Headers) {
    // "Name;" is libcurl's way to send a header with an empty value.
    ok = ok && add(header.Name + (header.Value.empty() ? ";" : ": " + header.Value));
  }
  // libcurl would add "application/x-www-form-urlencoded" to a plain body, and
  // "Expect: 100-continue" (a round trip of delay) to a large one.
  if (plainBody && !hasHeader(hop.Headers, "Content-Type")) ok = ok && add("Content-Type:");
  if (!hasHeader(hop.Headers, "Expect")) ok = ok && add("Expect:");
  CurlHeaders owned(list);
  if (!ok) return Fail(New("build request headers: out of memory"));
  return owned;
}

Result<CurlMime> mimeBody(CURL* easy, const MultipartForm& form) {
  CurlMime mime(Curl().mime_init(easy));
  if (!mime) return Fail(New("build multipart form: out of memory"));
  for (const FormPart& formPart : form.Parts) {
    curl_mimepart* part = Curl().mime_addpart(mime.get());
    if (part == nullptr) return Fail(New("build multipart form: out of memory"));
    CURLcode rc = Curl().mime_name(part, formPart.Name.c_str());
    if (rc == CURLE_OK) rc = Curl().mime_data(part, formPart.Data.data(), formPart.Data.size());
    if (rc == CURLE_OK && !formPart.FileName.empty())
      rc = Curl().mime_filename(part, formPart.FileName.c_str());
    if (rc == CURLE_OK && !formPart.ContentType.empty())
      rc = Curl().mime_type(part, formPart.ContentType.c_str());
    if (rc != CURLE_OK)
      return Fail(
          Errorf("build multipart form part %q: %s", formPart.Name, Curl().easy_strerror(rc)));
  }
  return mime;
}

// Method and body; the returned owners must live until the transfer ends.
Result<Body> setBody(CURL* easy, const Hop& hop, const Request& request) {
  Body body;
  bool form = hop.SendBody && request.Form.has_value();
  bool plain = hop.SendBody && !form &&
               (!request.Body.empty() || hop.Method == "POST" || hop.Method == "PUT" ||
                hop.Method == "PATCH");
  body.headers = TRY(headerList(hop, plain));
  Curl().easy_setopt(easy, CURLOPT_HTTPHEADER, body.headers.get());
  if (hop.Method == "HEAD") {
    Curl().easy_setopt(easy, CURLOPT_NOBODY, 1L);
    return body;
  }
  if (form) {
    body.mime = TRY(mimeBody(easy, *request.Form));
    Curl().easy_setopt(easy, CURLOPT_MIMEPOST, body.mime.get());
  } else if (plain) {
    Curl().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.Body.size()));
    Curl().easy_setopt(easy, CURLOPT_POSTFIELDS, request.Body.data());
  } else {
    Curl().easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }
  Curl().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, hop.Method.c_str());
  return body;
}

// Options every request has. TLS peers are verified against the system trust
// store that libcurl is built with (its defaults, left as they are).
Error setCommonOptions(CURL* easy, CURLSH* share, const Hop& hop, std::chrono::milliseconds timeout,
                       char* errorText) {
  Curl().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  Curl().easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
  Curl().easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &openSocket);
  if (share != nullptr) Curl().easy_setopt(easy, CURLOPT_SHARE, share);
  Curl().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);  // The client follows them itself.
  if (CURLcode rc = Curl().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"))
    return Errorf("restrict protocols: %s", Curl().easy_strerror(rc));
  Curl().easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  if (CURLcode rc = Curl().easy_setopt(easy, CURLOPT_URL, hop.URL.c_str()))
    return Errorf("set URL: %s", Curl().easy_strerror(rc));
  return nullptr;
}

struct Outcome {
  bool finished = false;
  CURLcode code = CURLE_OK;
  CURLMcode multiCode = CURLM_OK;
};

// Runs the transfer until it finishes or ctx ends.
Outcome drive(const Context& ctx, CurlHandle& handle) {
  Outcome outcome;
  outcome.multiCode = Curl().multi_add_handle(handle.multi(), handle.easy());
  if (outcome.multiCode != CURLM_OK) return outcome;
  auto waker = std::make_shared<Waker>(handle.multi());
  AfterDoneRegistration wake = AfterDone(ctx, [waker] { waker->Wake(); });
  int running = 1;
  while (running > 0 && !ctx.Done().Fired()) {
    outcome.multiCode = Curl().multi_perform(handle.multi(), &running);
    if (outcome.multiCode != CURLM_OK || running == 0) break;
    // libcurl shortens the wait to its own next timeout.
    outcome.multiCode = Curl().multi_poll(handle.multi(), nullptr, 0, 1000, nullptr);
    if (outcome.multiCode != CURLM_OK) break;
  }
  wake.Stop();
  waker->Disarm();
  int queued = 0;
  while (CURLMsg* message = Curl().multi_info_read(handle.multi(), &queued)) {
    if (message->msg != CURLMSG_DONE || message->easy_handle != handle.easy()) continue;
    outcome.finished = true;
    outcome.code = message->data.result;
  }
  // Removing an unfinished transfer closes its connection.
  Curl().multi_remove_handle(handle.multi(), handle.easy());
  return outcome;
}

std::string transportText(CURLcode code, const char* errorText) {
  std::string text = errorText[0] != '\0' ? errorText : Curl().easy_strerror(code);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Whether the transfer failed sending on a connection kept from an earlier request
// before any reply came: the server closed that connection just as it was reused.
// libcurl sends again on a fresh connection when this shows before the request is out,
// but not once a large body is under way.
bool diedOnReusedConnection(CURL* easy, const Outcome& outcome) {
  if (!outcome.finished || outcome.code != CURLE_SEND_ERROR) return false;
  long newConnections = 0;
  long headerBytes = 0;
  Curl().easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &newConnections);
  Curl().easy_getinfo(easy, CURLINFO_HEADER_SIZE, &headerBytes);
  return newConnections == 0 && headerBytes == 0;
}

// Runs the transfer, and once more on a new connection, within what is left of the
// timeout, when the server closed a kept connection as it was reused: it answered
// nothing and closed instead of reading the request, as a server does whose idle limit
// ran out.
Outcome driveReusing(const Context& ctx, CurlHandle& handle, std::chrono::milliseconds timeout,
                     char* errorText) {
  auto started = std::chrono::steady_clock::now();
  Outcome outcome = drive(ctx, handle);
  if (!diedOnReusedConnection(handle.easy(), outcome) || ctx.Done().Fired()) return outcome;
  auto left = timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - started);
  if (timeout.count() != 0 && left.count() <= 0) return outcome;
  if (timeout.count() != 0)
    Curl().easy_setopt(handle.easy(), CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  Curl().easy_setopt(handle.easy(), CURLOPT_FRESH_CONNECT, 1L);
  errorText[0] = '\0';
  return drive(ctx, handle);
}

Error failure(const Context& ctx, const Outcome& outcome, const ReplyReader& reader,
              const char* errorText) {
  if (outcome.finished && outcome.code == CURLE_OK) return nullptr;
  if (Error stop = reader.StopReason()) return stop;
  if (outcome.finished && outcome.code == CURLE_WRITE_ERROR && reader.CutBody()) return nullptr;
  if (ctx.Done().Fired()) return ctx.Err();
  if (!outcome.finished)
    return Errorf("drive transfer: %s", Curl().multi_strerror(outcome.multiCode));
  if (outcome.code == CURLE_OPERATION_TIMEDOUT)
    return Errorf("%w: %s", ErrTimeout, transportText(outcome.code, errorText));
  // libcurl refuses a header line past its fixed limit as if it ran out of memory.
  if (outcome.code == CURLE_OUT_OF_MEMORY && !reader.HeadersComplete())
    return Errorf("response header line exceeds %d bytes", CURL_MAX_HTTP_HEADER);
  return New(transportText(outcome.code, errorText));
}

}  // namespace

Result<Response> Transfer(const Context& ctx, CurlHandle& handle, CURLSH* share, const Hop& hop,
                          const Request& request, std::chrono::milliseconds timeout) {
  if (Error err = ctx.Err()) return Fail(err);
  CURL* easy = handle.easy();
  char errorText[CURL_ERROR_SIZE] = {};
  TRY(setCommonOptions(easy, share, hop, timeout, errorText));
  Body body = TRY(setBody(easy, hop, request));
  ReplyReader reader(ctx, request, easy);
  reader.Install();

  Outcome outcome = driveReusing(ctx, handle, timeout, errorText);
  long status = 0;
  Curl().easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  if (Error err = failure(ctx, outcome, reader, errorText)) {
    if (status == 0) return Fail(err);
    return Fail(Error(std::make_shared<BodyReadError>(static_cast<int>(status), err,
                                                      std::move(reader.reply().Body))));
  }
  Response reply = std::move(reader.reply());
  reply.Status = static_cast<int>(status);
  reply.URL = hop.URL;
  return reply;
}

}  // namespace base::http::internal
