// mcp_start_driver SCRIPT ANSWERS [SECONDS] -- PROGRAM [ARG...]: starts PROGRAM with pipes
// on its standard input and output, plays SCRIPT against it, and prints on its own standard
// output, for each mark of the script, the seconds since PROGRAM was forked, then on a last
// line PROGRAM's peak resident size in KiB. The benchmarks time servers through it so that
// no interpreter's own start and pipe costs stand inside the figures. Every answer line read
// is appended to the file ANSWERS.
// SCRIPT's lines:
//   > FRAME            write FRAME and a newline
//   < N                read N answer lines (0: none), then print the time
//   * COUNT N FRAME    COUNT times: write FRAME and a newline, read N answer lines; then
//                      print the time. A tab in FRAME (which JSON text never holds raw)
//                      separates frames written in turn, each with its newline.
//   ~ COUNT B FRAME    COUNT times: write FRAME and a newline while discarding whatever
//                      the program writes, then go on discarding until B bytes have come
//                      back in all; then print the time. The bytes are read with a plain
//                      read loop into one buffer and never copied or kept, so a program
//                      that echoes (`cat`) is timed at the floor of its pipes.
// Then PROGRAM's input is closed and the driver waits for it. It exits 1 when PROGRAM
// ends its output early or takes more than SECONDS (default 60) in all, and kills it then.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

namespace {

constexpr unsigned kDefaultAllowedSeconds = 60;

pid_t child = -1;

void killChild(int) {
  if (child > 0) ::kill(child, SIGKILL);
  ::_exit(1);
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "mcp_start_driver: %s\n", what);
  killChild(0);
  std::abort();
}

class Pipes {
 public:
  // The program's input is written without blocking, a piece at a time (see write).
  Pipes(int in, int out, std::FILE* answers) : in_(in), out_(out), answers_(answers) {
    if (::fcntl(in_, F_SETFL, ::fcntl(in_, F_GETFL) | O_NONBLOCK) != 0) fail("fcntl");
  }

  // Writes the frame and a newline. What the program answers meanwhile is read (into
  // the buffer, or discarded while draining), so a program that echoes a long frame as
  // it comes (`cat`) is never left blocked on a full output pipe while the driver is
  // blocked writing to it.
  void write(std::string_view frame) {
    const std::size_t total = frame.size() + 1;
    for (std::size_t done = 0; done < total;) {
      pollfd ends[2] = {{.fd = in_, .events = POLLOUT, .revents = 0},
                        {.fd = out_, .events = POLLIN, .revents = 0}};
      if (::poll(ends, 2, -1) < 0) fail("poll the program's pipes failed");
      if (ends[1].revents != 0) readSome();
      if (ends[0].revents == 0) continue;
      ssize_t n = done < frame.size() ? ::write(in_, frame.data() + done, frame.size() - done)
                                      : ::write(in_, "\n", 1);
      if (n < 0 && errno == EAGAIN) continue;
      if (n <= 0) fail("write to the program failed");
      done += static_cast<std::size_t>(n);
    }
  }

  // Writes the frame and a newline `count` times, discarding the program's output, then
  // reads and discards until `bytes` have come back since the first write.
  // Writes each of the tab-separated frames in turn.
  void writeFrames(std::string_view frames) {
    for (std::size_t tab; (tab = frames.find('\t')) != std::string_view::npos;) {
      write(frames.substr(0, tab));
      frames.remove_prefix(tab + 1);
    }
    write(frames);
  }

  void writeDraining(long count, std::string_view frame, long long bytes) {
    draining_ = true;
    drained_ = 0;
    for (long i = 0; i < count; ++i) write(frame);
    while (drained_ < bytes) readSome();
    draining_ = false;
  }

  void readLines(long count) {
    for (; count > 0; --count) {
      std::size_t end, scanned = 0;  // A long line is scanned once, not once per read.
      while ((end = buffer_.find('\n', scanned)) == std::string::npos) {
        scanned = buffer_.size();
        readSome();
      }
      std::fwrite(buffer_.data(), 1, end + 1, answers_);
      buffer_.erase(0, end + 1);
    }
  }

  void closeInput() { ::close(in_); }

 private:
  void readSome() {
    ssize_t n = ::read(out_, chunk_, sizeof chunk_);
    if (n <= 0) fail("the program ended its output before answering");
    if (draining_)
      drained_ += n;
    else
      buffer_.append(chunk_, static_cast<std::size_t>(n));
  }

  int in_, out_;
  std::FILE* answers_;
  std::string buffer_;
  bool draining_ = false;
  long long drained_ = 0;
  static inline char chunk_[1 << 16];
};

pid_t spawn(char** argv, int& in, int& out) {
  int toChild[2], fromChild[2];
  if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) fail("pipe");
  pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    ::dup2(toChild[0], 0);
    ::dup2(fromChild[1], 1);
    ::execvp(argv[0], argv);
    ::_exit(127);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  in = toChild[1];
  out = fromChild[0];
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  int program = 4;
  unsigned allowedSeconds = kDefaultAllowedSeconds;
  if (argc > 4 && std::strcmp(argv[3], "--") != 0) {
    allowedSeconds = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
    program = 5;
  }
  if (argc <= program || std::strcmp(argv[program - 1], "--") != 0 || allowedSeconds == 0) {
    std::fprintf(stderr, "usage: mcp_start_driver SCRIPT ANSWERS [SECONDS] -- PROGRAM [ARG...]\n");
    return 2;
  }
  std::ifstream script(argv[1]);
  std::FILE* answers = std::fopen(argv[2], "a");
  if (!script || answers == nullptr) fail("cannot open the script or the answers file");
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGALRM, killChild);
  ::alarm(allowedSeconds);

  int in = -1, out = -1;
  const auto forked = std::chrono::steady_clock::now();
  child = spawn(argv + program, in, out);
  Pipes pipes(in, out, answers);
  auto mark = [&] {
    std::chrono::duration<double> since = std::chrono::steady_clock::now() - forked;
    std::printf("%.9f\n", since.count());
  };
  for (std::string line; std::getline(script, line);) {
    if (line.rfind("> ", 0) == 0) {
      pipes.write(std::string_view(line).substr(2));
    } else if (line.rfind("< ", 0) == 0) {
      pipes.readLines(std::strtol(line.c_str() + 2, nullptr, 10));
      mark();
    } else if (line.rfind("* ", 0) == 0) {
      char* rest = nullptr;
      long count = std::strtol(line.c_str() + 2, &rest, 10);
      long answersEach = std::strtol(rest, &rest, 10);
      std::string_view frame(rest + 1);
      for (long i = 0; i < count; ++i) {
        pipes.writeFrames(frame);
        pipes.readLines(answersEach);
      }
      mark();
    } else if (line.rfind("~ ", 0) == 0) {
      char* rest = nullptr;
      long count = std::strtol(line.c_str() + 2, &rest, 10);
      long long bytes = std::strtoll(rest, &rest, 10);
      pipes.writeDraining(count, std::string_view(rest + 1), bytes);
      mark();
    }
  }
  pipes.closeInput();
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  std::printf("%ld\n", usage.ru_maxrss);
  std::fclose(answers);
  return 0;
}
