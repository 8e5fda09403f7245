// poll_floor_client URL INTERVAL_MS METHOD BODY_FILE [HEADER...]: the least a poll can
// cost. Sends one request every INTERVAL_MS on one kept-alive libcurl connection, with the
// method, headers and body given (the worker's own poll, as the backend recorded it), and
// reads each reply to its end, until SIGTERM. The idle benchmark measures this process's
// CPU per request beside the worker's CPU per poll.
#include <curl/curl.h>
#include <time.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace {

volatile std::sig_atomic_t stopping = 0;

void stop(int) { stopping = 1; }

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: poll_floor_client URL INTERVAL_MS METHOD BODY_FILE [HEADER...]\n");
    return 2;
  }
  std::signal(SIGTERM, stop);
  std::ifstream bodyFile(argv[4], std::ios::binary);
  const std::string body((std::istreambuf_iterator<char>(bodyFile)), {});
  const long intervalMs = std::stol(argv[2]);

  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  for (int i = 5; i < argc; ++i) headers = curl_slist_append(headers, argv[i]);
  curl_easy_setopt(curl, CURLOPT_URL, argv[1]);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, argv[3]);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  if (!body.empty()) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  while (!stopping) {
    if (CURLcode code = curl_easy_perform(curl); code != CURLE_OK)
      std::fprintf(stderr, "poll_floor_client: %s\n", curl_easy_strerror(code));
    const timespec interval{intervalMs / 1000, (intervalMs % 1000) * 1000000};
    nanosleep(&interval, nullptr);  // SIGTERM ends the sleep early.
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  curl_global_cleanup();
  return 0;
}
