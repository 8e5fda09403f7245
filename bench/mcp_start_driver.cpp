// mcp_start_driver SCRIPT ANSWERS -- PROGRAM [ARG...]: starts PROGRAM with pipes on its
// standard input and output, plays SCRIPT against it, and prints on its own standard
// output, for each mark of the script, the seconds since PROGRAM was forked. The
// benchmarks time servers through it so that no interpreter's own start and pipe costs
// stand inside the figures. Every answer line read is appended to the file ANSWERS.
// SCRIPT's lines:
//   > FRAME            write FRAME and a newline
//   < N                read N answer lines (0: none), then print the time
//   * COUNT N FRAME    COUNT times: write FRAME and a newline, read N answer lines; then
//                      print the time
// Then PROGRAM's input is closed and the driver waits for it. It exits 1 when PROGRAM
// ends its output early or takes more than 60 s in all, and kills it then.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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

constexpr unsigned kAllowedSeconds = 60;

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

  // Writes the frame and a newline. What the program answers meanwhile is read into
  // the buffer, so a program that echoes a long frame as it comes (`cat`) is never
  // left blocked on a full output pipe while the driver is blocked writing to it.
  void write(std::string_view frame) {
    std::string line(frame);
    line.push_back('\n');
    for (std::size_t done = 0; done < line.size();) {
      pollfd ends[2] = {{.fd = in_, .events = POLLOUT, .revents = 0},
                        {.fd = out_, .events = POLLIN, .revents = 0}};
      if (::poll(ends, 2, -1) < 0) fail("poll the program's pipes failed");
      if (ends[1].revents != 0) readSome();
      if (ends[0].revents == 0) continue;
      ssize_t n = ::write(in_, line.data() + done, line.size() - done);
      if (n < 0 && errno == EAGAIN) continue;
      if (n <= 0) fail("write to the program failed");
      done += static_cast<std::size_t>(n);
    }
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
    char chunk[65536];
    ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n <= 0) fail("the program ended its output before answering");
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }

  int in_, out_;
  std::FILE* answers_;
  std::string buffer_;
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
  if (argc < 5 || std::strcmp(argv[3], "--") != 0) {
    std::fprintf(stderr, "usage: mcp_start_driver SCRIPT ANSWERS -- PROGRAM [ARG...]\n");
    return 2;
  }
  std::ifstream script(argv[1]);
  std::FILE* answers = std::fopen(argv[2], "a");
  if (!script || answers == nullptr) fail("cannot open the script or the answers file");
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGALRM, killChild);
  ::alarm(kAllowedSeconds);

  int in = -1, out = -1;
  const auto forked = std::chrono::steady_clock::now();
  child = spawn(argv + 4, in, out);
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
        pipes.write(frame);
        pipes.readLines(answersEach);
      }
      mark();
    }
  }
  pipes.closeInput();
  int status = 0;
  ::waitpid(child, &status, 0);
  std::fclose(answers);
  return 0;
}
