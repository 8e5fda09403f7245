#include "base/http/reply_reader.h"

#include "base/http/curl_library.h"
#include "base/http/errors.h"
#include "base/sprintf.h"

namespace base::http::internal {
namespace {

// libcurl caps each header line; this caps their sum so a hostile server cannot
// grow the header list without end.
constexpr std::size_t kMaxHeaderBytes = 1 << 20;
constexpr long kSinkReadBytes = 256 << 10;

std::string_view trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n";
  std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

void ReplyReader::Install() {
  Curl().easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &ReplyReader::onHeader);
  Curl().easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  Curl().easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &ReplyReader::onBody);
  Curl().easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  Curl().easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, &ReplyReader::onProgress);
  Curl().easy_setopt(easy_, CURLOPT_XFERINFODATA, this);
  Curl().easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
  // A body streamed to a sink (a download into a file) is read in larger pieces: fewer
  // reads and writes per byte. Replies kept in memory keep libcurl's default.
  Curl().easy_setopt(easy_, CURLOPT_BUFFERSIZE,
                     request_.Sink ? kSinkReadBytes : CURL_MAX_WRITE_SIZE);
}

size_t ReplyReader::onHeader(char* data, size_t size, size_t count, void* reader) {
  size_t length = size * count;
  bool keep = static_cast<ReplyReader*>(reader)->header(std::string_view(data, length));
  return keep ? length : 0;
}

size_t ReplyReader::onBody(char* data, size_t size, size_t count, void* reader) {
  size_t length = size * count;
  bool keep = static_cast<ReplyReader*>(reader)->body(std::string_view(data, length));
  return keep ? length : 0;
}

int ReplyReader::onProgress(void* reader, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero return aborts the transfer; the driving loop reports ctx.Err().
  return static_cast<ReplyReader*>(reader)->ctx_.Done().Fired() ? 1 : 0;
}

bool ReplyReader::header(std::string_view line) {
  headerBytes_ += line.size();
  if (headerBytes_ > kMaxHeaderBytes) {
    stop_ = Errorf("response headers exceed %d bytes", kMaxHeaderBytes);
    return false;
  }
  // A status line starts a new header block (after 100 Continue, say).
  if (line.starts_with("HTTP/")) {
    reply_.Headers.clear();
    headersComplete_ = false;
    return true;
  }
  if (trim(line).empty()) {
    headersComplete_ = true;
    return true;
  }
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    if (!reply_.Headers.empty() && !trim(line).empty()) {
      reply_.Headers.back().Value += ' ';
      reply_.Headers.back().Value += trim(line);
    }
    return true;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return true;  // The blank line that ends the block.
  reply_.Headers.push_back(
      Header{std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  return true;
}

bool ReplyReader::body(std::string_view chunk) {
  if (bodyStatus_ == 0) {
    long status = 0;
    Curl().easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    bodyStatus_ = static_cast<int>(status);
  }
  if (bodyStatus_ >= 200 && bodyStatus_ <= 299) return successBody(chunk);
  return errorBody(chunk);
}

bool ReplyReader::successBody(std::string_view chunk) {
  // Refused before it reaches the sink, so a sink never sees more than the limit.
  if (static_cast<std::int64_t>(chunk.size()) > request_.ReplyLimit - received_) {
    if (request_.CutLongReply && !request_.Sink) return cutBody(chunk, request_.ReplyLimit);
    stop_ = Error(std::make_shared<ReplyTooLargeError>(request_.ReplyLimit));
    return false;
  }
  received_ += static_cast<std::int64_t>(chunk.size());
  if (!request_.Sink) {
    reply_.Body.append(chunk);
    return true;
  }
  if (Error err = request_.Sink(chunk)) {
    stop_ = err;
    return false;
  }
  return true;
}

bool ReplyReader::errorBody(std::string_view chunk) {
  auto room = static_cast<std::size_t>(request_.ErrorBodyLimit) - reply_.Body.size();
  if (chunk.size() <= room) {
    reply_.Body.append(chunk);
    return true;
  }
  return cutBody(chunk, request_.ErrorBodyLimit);
}

bool ReplyReader::cutBody(std::string_view chunk, std::int64_t limit) {
  auto room = static_cast<std::size_t>(limit) - reply_.Body.size();
  // Enough is kept; stopping here spares reading the rest of a large reply.
  reply_.Body.append(chunk.substr(0, room));
  reply_.BodyTruncated = true;
  cut_ = true;
  return false;
}

}  // namespace base::http::internal
