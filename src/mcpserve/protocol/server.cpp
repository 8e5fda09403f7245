// The serving loop: framing, the ordering rule, the in-flight bound and the request
// threads' lifetime, and whole-frame output.
#include "mcpserve/protocol/server.h"

#include "base/sprintf.h"
#include "base/system/free_memory.h"
#include "mcpserve/protocol/frame_reader.h"

namespace mcpserve {
namespace {

// The stack of a request thread, whatever the process's stack limit: a handler walks
// values as deep as the JSON reader accepts, several times over.
constexpr std::size_t kRequestStackBytes = 8 << 20;

// Free memory the allocator may keep once no call runs, for the next calls to reuse.
constexpr std::size_t kFreeMemoryKept = 8 << 20;

bool blank(std::string_view frame) {
  return frame.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

bool isNotification(std::string_view method) { return method.starts_with("notifications/"); }

bool validNotification(const base::Result<rpcRequest>& request) {
  return request && request->jsonrpc == "2.0" && isNotification(request->method);
}

bool isCancellation(const base::Result<rpcRequest>& request) {
  return validNotification(request) && request->method == "notifications/cancelled";
}

// A request that does work of its own: a tool call, or the shutdown that waits for the
// others. Everything else is answered from what the server holds, in less time than it
// takes to wake a request thread.
bool needsRequestThread(const base::Result<rpcRequest>& request) {
  return request && (request->method == "tools/call" || request->method == "shutdown");
}

}  // namespace

base::Result<std::unique_ptr<Server>> New(Input* input, Output* output, Output* diagnostics,
                                          Handler* handler, std::int64_t maxFrameBytes,
                                          int maxInflight, RegistrySource registry) {
  if (input == nullptr || output == nullptr)
    return base::Fail(base::New("mcpserve: input and output are required"));
  if (maxFrameBytes < 1) maxFrameBytes = kMaxFrameBytes;
  if (maxFrameBytes > kMaxFrameBytes)
    return base::Fail(base::New("mcpserve: frame limit exceeds 8 MiB"));
  if (maxInflight < 1) maxInflight = kMaxInflight;
  if (maxInflight > kMaxInflight)
    return base::Fail(base::New("mcpserve: in-flight limit exceeds 32"));
  if (!registry) registry = DefaultRegistry;
  TRY(registry());
  return std::unique_ptr<Server>(new Server(*input, *output, diagnostics, handler, maxFrameBytes,
                                            maxInflight, std::move(registry)));
}

Server::Server(Input& input, Output& output, Output* diagnostics, Handler* handler,
               std::int64_t maxFrameBytes, int maxInflight, RegistrySource registry)
    : input_(input),
      output_(output),
      diagnostics_(diagnostics),
      handler_(handler),
      maxFrameBytes_(maxFrameBytes),
      registry_(std::move(registry)),
      semaphore_(static_cast<std::size_t>(maxInflight)) {}

Server::~Server() { joinRequestThreads(); }

void Server::Close() {
  closedFlag_.store(true);
  closed_.Fire();
}

bool Server::initialized() const {
  std::shared_lock lock(stateMu_);
  return initialized_;
}

base::Error Server::Serve(const base::Context& parent) {
  // Calls derive from this context, so a read failure can end them before returning.
  auto [ctx, cancel] = base::Scoped(base::WithCancel(parent));
  FrameReader reader(input_, maxFrameBytes_);
  bool readAny = false;
  while (!closedFlag_.load()) {
    // One request thread starts once the frames of the first reads are handled, while the
    // client reads their answers: the frames a client sends at once at start-up
    // (`initialize`, its notification, `tools/list`) are answered without waiting for a
    // thread to be made, and the first call after them finds one waiting.
    if (readAny && requestThreads_.empty() && !reader.Buffered()) startRequestThread();
    auto frame = reader.Next();
    readAny = true;
    if (!frame && base::Is(frame.error(), errFrameTooLarge)) {
      writeRaw(errorFrame("", kInvalidRequest, "frame too large"));
      continue;
    }
    if (!frame) {
      cancel.Cancel();  // Before the join: the running calls end with it.
      joinRequestThreads();
      return frame.error();
    }
    if (!*frame) break;
    if (blank(**frame)) continue;
    base::Result<rpcRequest> request = parseRequest(**frame);
    if ((request && request->method == "initialize") || !initialized()) {
      if (std::optional<std::string> answer = handleFrame(ctx, request)) writeRaw(*answer);
      continue;
    }
    if (closed_.Fired() || parent.Done().Fired()) break;
    // A cancellation is handled here, without a place: it only looks up and cancels, and a
    // client must be able to cancel even while every place is taken. Every other valid
    // notification (such as the "notifications/initialized" each client sends at start-up)
    // is ignored, which saves waking or starting a request thread for it.
    if (isCancellation(request)) {
      cancelRequest(request->params);
      continue;
    }
    if (validNotification(request)) continue;
    // With every earlier request answered, nothing can be answered out of turn here.
    if (!needsRequestThread(request) && unanswered_.load(std::memory_order_acquire) == 0) {
      if (std::optional<std::string> answer = handleFrame(ctx, request)) writeRaw(*answer);
      continue;
    }
    dispatch(ctx, **frame, std::move(request));
    // The call holds a copy of its frame for as long as it runs.
    reader.GiveBackBuffer();
  }
  joinRequestThreads();
  return nullptr;
}

// Hands a request to a thread of its own, or answers "server busy" when every place is
// taken. Notifications and frames without an id are dropped then: there is no one to tell.
void Server::dispatch(const base::Context& ctx, std::string_view frame,
                      base::Result<rpcRequest> request) {
  std::optional<std::string_view> busyID;
  if (request && request->id && !isNotification(request->method)) busyID = request->id;
  if (base::Error full = semaphore_.TrySend(true)) {
    if (busyID) writeRaw(errorFrame(*busyID, kServerBusy, "server busy"));
    return;
  }
  if (requestThreads_.size() < semaphore_.Len() && !startRequestThread()) {
    // Out of threads: as busy as it gets.
    (void)semaphore_.TryRecv();
    if (busyID) writeRaw(errorFrame(*busyID, kServerBusy, "server busy"));
    return;
  }
  // The reader's buffer is reused for the next frame.
  auto copy = std::make_unique<std::string>(frame);
  if (request) *request = rebaseRequest(std::move(*request), frame, *copy);
  unanswered_.fetch_add(1, std::memory_order_relaxed);
  // The channel is unbounded and only closed after the loop, so the send cannot fail.
  (void)jobs_.TrySend(Job{ctx, std::move(copy), std::move(request)});
}

bool Server::startRequestThread() {
  auto thread = StackThread::Start(kRequestStackBytes, [this] { runRequests(); });
  if (!thread) return false;
  requestThreads_.push_back(std::move(*thread));
  return true;
}

// One request thread: handles jobs until the channel is closed and drained.
void Server::runRequests() {
  for (;;) {
    auto job = jobs_.Recv(base::Context::Background());
    if (!job || !*job) return;
    std::optional<std::string> answer =
        handleFrame((*job)->ctx, (*job)->request, std::move((*job)->frame));
    // The place is given back before the answer is written: a client that sends its next
    // call once it has an answer must find a place free.
    (void)semaphore_.TryRecv();  // There is always one to take.
    if (answer) writeRaw(*answer);
    answer.reset();
    // What a burst of calls freed stays with the allocator, spread over the arenas of the
    // threads that ran them; once the last call running is done with its memory, what
    // the allocator keeps past a small reserve goes back to the system.
    if (unanswered_.fetch_sub(1, std::memory_order_acq_rel) == 1)
      (void)base::ReleaseFreeMemory(kFreeMemoryKept);
  }
}

// Lets the request threads finish every job handed out, then joins them.
void Server::joinRequestThreads() {
  jobs_.Close();
  for (StackThread& thread : requestThreads_) thread.Join();
  requestThreads_.clear();
}

std::optional<std::string> Server::handleFrame(const base::Context& ctx,
                                               const base::Result<rpcRequest>& parsed,
                                               std::unique_ptr<std::string> frame) {
  if (!parsed) {
    // The id of a frame too deep to read is still at its top: that request gets its answer.
    if (const auto* deep = base::As<frameTooDeepError>(parsed.error()))
      return errorFrame(deep->ID, kParseError, "parse error: " + deep->message());
    return errorFrame("", kParseError, "parse error");
  }
  const rpcRequest& request = *parsed;
  // Apart from the frame, which a call may let go before its answer is made.
  const std::string id(request.id ? *request.id : std::string_view());
  if (request.jsonrpc != "2.0" || request.method.empty()) {
    if (request.id) return errorFrame(id, kInvalidRequest, "invalid request");
    return std::nullopt;
  }
  if (isNotification(request.method)) {
    if (request.method == "notifications/cancelled") cancelRequest(request.params);
    return std::nullopt;
  }
  std::optional<std::string> answer;
  try {
    answer = invoke(ctx, request, id, std::move(frame));
  } catch (...) {  // A fault inside a handler (or anything it called) ends this request only.
    diagnose("handler panic recovered");
    answer = errorFrame(id, kHandlerFailed, "handler failed");
  }
  if (!request.id) return std::nullopt;
  return answer;
}

// Write failures are ignored: a client that has gone away needs no answer, and the loop
// ends with its input.
void Server::writeRaw(std::string_view frame) {
  std::lock_guard lock(outputMu_);
  (void)output_.Write(frame);
}

void Server::diagnose(std::string_view message) {
  if (diagnostics_ == nullptr) return;
  std::string line = std::string(message) + "\n";
  std::lock_guard lock(outputMu_);
  (void)diagnostics_->Write(line);
}

}  // namespace mcpserve
