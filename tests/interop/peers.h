// The peers of the interop tests (real agent tools and the official SDKs) that
// install_peers.py installed, read from the status file it wrote, which the test
// runner names in QUORBEL_INTEROP_PEERS.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace interop {

struct Peer {
  std::filesystem::path Program{};  // A command-line peer's program; empty for a library.
  std::filesystem::path Folder{};   // A library peer's package folder; empty for a program.
  std::string Version{};
  std::string Missing{};  // Why the peer cannot be used here; empty when it can.
};

// The peer `name` ("claude", "codex", "opencode", "copilot", "acp-sdk", "mcp-sdk").
// A missing or unreadable status file, or a peer it does not list, gives a Peer whose
// Missing says so.
Peer FindPeer(std::string_view name);

// The folder the peers were installed into, which also holds the scripts of npm/ (such
// as the ACP SDK agent); empty when nothing was installed.
std::filesystem::path InstallFolder();

}  // namespace interop
