// Helpers shared by the owned-process tests: collecting output, checking on
// processes through /proc, and a process table whose answers a test can script.
#pragma once

#include <signal.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/concurrency/context.h"
#include "support/files.h"
#include "velmorrow/internal/nativeproc/process.h"
#include "velmorrow/internal/nativeproc/process_table.h"

namespace velmorrow::internal::nativeproc::testing_support {

inline constexpr auto kGenerous = std::chrono::seconds(30);

inline std::unique_ptr<OwnedProcess> mustStart(StartRequest request, Supervision supervision = {}) {
  base::Result<std::unique_ptr<OwnedProcess>> process = Start(request, std::move(supervision));
  EXPECT_TRUE(process.has_value()) << (process ? "" : process.error().message());
  return process ? std::move(*process) : nullptr;
}

inline StartRequest shell(std::string script) {
  StartRequest request;
  request.Argv = {"/bin/sh", "-c", std::move(script)};
  return request;
}

// `sleep 30`, with pipes or a terminal.
inline StartRequest sleeper(bool usePTY = false) {
  StartRequest request;
  request.Argv = {"sleep", "30"};
  request.UsePTY = usePTY;
  return request;
}

inline Supervision supervisedBy(std::shared_ptr<ProcessTable> table) {
  Supervision supervision;
  supervision.Table = std::move(table);
  return supervision;
}

inline Supervision drainingFor(std::chrono::milliseconds deadline) {
  Supervision supervision;
  supervision.DrainDeadline = deadline;
  return supervision;
}

// Everything the process wrote, per stream, read until the queue ends.
inline std::map<std::string, std::string> collect(OwnedProcess& process) {
  std::map<std::string, std::string> out;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kGenerous);
  for (;;) {
    base::Result<std::optional<OutputEvent>> event = process.Events()->Recv(ctx);
    if (!event) {
      ADD_FAILURE() << "output did not end: " << event.error().message();
      break;
    }
    if (!*event) break;
    out[(*event)->Stream] += (*event)->Data;
  }
  cancel();
  return out;
}

// Reads output until `text` has appeared on any stream.
inline std::string readUntil(OwnedProcess& process, const std::string& text) {
  std::string seen;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kGenerous);
  while (seen.find(text) == std::string::npos) {
    base::Result<std::optional<OutputEvent>> event = process.Events()->Recv(ctx);
    if (!event || !*event) {
      ADD_FAILURE() << "output ended before " << text << "; saw " << seen;
      break;
    }
    seen += (*event)->Data;
  }
  cancel();
  return seen;
}

// The state letter /proc gives for pid, or nullopt when there is no such process.
inline std::optional<char> procState(int pid) {
  const std::string text =
      testsupport::ReadProcFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
  size_t paren = text.rfind(')');
  if (paren == std::string::npos || paren + 2 >= text.size()) return std::nullopt;
  return text[paren + 2];
}

// Running: present and neither a zombie nor dead.
inline bool running(int pid) {
  std::optional<char> state = procState(pid);
  return state && *state != 'Z' && *state != 'X';
}

// Polls (generously) until pid no longer runs.
inline bool waitNotRunning(int pid) {
  auto deadline = std::chrono::steady_clock::now() + kGenerous;
  while (running(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The real `ps`, except where the test's script answers first. Records every
// argument list it was asked for.
class ScriptedTable final : public ProcessTable {
 public:
  using Script =
      std::function<std::optional<base::Result<PsOutput>>(const std::vector<std::string>& args)>;

  base::Result<PsOutput> RunPs(const std::vector<std::string>& args) override {
    Script script;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(args);
      script = script_;
    }
    if (script) {
      if (std::optional<base::Result<PsOutput>> answer = script(args)) return *answer;
    }
    return SystemProcessTable()->RunPs(args);
  }

  void SetScript(Script script) {
    std::lock_guard lock(mu_);
    script_ = std::move(script);
  }
  std::vector<std::vector<std::string>> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  Script script_;
  std::vector<std::vector<std::string>> calls_;
};

// A script that answers `answer` for every query of `form` ("lstart=", "stat=" or
// "pid=,pgid=,sid=") about pid (any pid for the listing).
inline ScriptedTable::Script answerFor(std::string form, int pid, base::Result<PsOutput> answer) {
  return [form, pid,
          answer](const std::vector<std::string>& args) -> std::optional<base::Result<PsOutput>> {
    if (args.size() < 2 || args[1] != form) return std::nullopt;
    if (args.size() == 4 && args[3] != std::to_string(pid)) return std::nullopt;
    return answer;
  };
}

}  // namespace velmorrow::internal::nativeproc::testing_support
