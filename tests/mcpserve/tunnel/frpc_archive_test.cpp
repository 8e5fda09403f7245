// The strict unpacking of the frp client's release archive, over archives built to hold
// what a hostile or broken release could.
#include "mcpserve/tunnel/frpc_archive.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/system/fd.h"
#include "frpc_archives.h"

namespace {

using mcpservetest::tarEntry;
using mcpservetest::tarGZ;
using mcpservetest::tarHeader;

// The client's path inside the linux/amd64 tar.gz, and the entry each tar case below asks for.
constexpr const char* kEntry = "frp_0.61.1_linux_amd64/frpc";

// The platform picks the format, names and mode: tar.gz with an owner-executable 0700 client on
// darwin, and zip with 0600 and an .exe entry on windows. The download link ends with the version
// tag and the archive name.
TEST(FRPCArchiveLayoutTest, ByPlatform) {
  mcpserve::frpcArchiveLayout darwin = mcpserve::frpcArchiveLayoutFor("darwin", "arm64");
  EXPECT_EQ(darwin.Format, mcpserve::FRPCArchiveFormat::TarGZIP);
  EXPECT_EQ(darwin.ArchiveName, "frp_0.61.1_darwin_arm64.tar.gz");
  EXPECT_EQ(darwin.EntryName, "frp_0.61.1_darwin_arm64/frpc");
  EXPECT_EQ(darwin.ExecutableName, "frpc");
  EXPECT_EQ(darwin.Mode, 0700u);
  EXPECT_TRUE(
      darwin.DownloadURL().ends_with("/releases/download/v0.61.1/frp_0.61.1_darwin_arm64.tar.gz"));
  mcpserve::frpcArchiveLayout windows = mcpserve::frpcArchiveLayoutFor("windows", "amd64");
  EXPECT_EQ(windows.Format, mcpserve::FRPCArchiveFormat::ZIP);
  EXPECT_EQ(windows.ArchiveName, "frp_0.61.1_windows_amd64.zip");
  EXPECT_EQ(windows.EntryName, "frp_0.61.1_windows_amd64/frpc.exe");
  EXPECT_EQ(windows.Mode, 0600u);
}

// An empty message means the name is accepted. A segment that only starts with dots, like "..x",
// passes. A drive prefix is a single letter and a colon, so "ab:/frpc" passes while "a:/frpc" does
// not. The empty name and the name with a NUL get the error without the name appended.
TEST(FRPCArchiveNameTest, RefusesNamesThatCouldLeaveTheFolder) {
  struct Case {
    std::string name;
    const char* want;  // "" passes.
  };
  const Case cases[] = {
      {"frp/frpc", ""},
      {"frp/..x/frpc", ""},
      {"", "frpc archive entry has an invalid path"},
      {std::string("frp/\0x", 6), "frpc archive entry has an invalid path"},
      {"frp\\frpc", "frpc archive entry has an invalid path: frp\\frpc"},
      {"/etc/frpc", "frpc archive entry has an absolute path: /etc/frpc"},
      {"C:frpc", "frpc archive entry has a drive path: C:frpc"},
      {"a:/frpc", "frpc archive entry has a drive path: a:/frpc"},
      {"ab:/frpc", ""},
      {"../x", "frpc archive entry has path traversal: ../x"},
      {"frp/../../x", "frpc archive entry has path traversal: frp/../../x"},
      {"frp/..", "frpc archive entry has path traversal: frp/.."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mcpserve::validateFRPCArchiveEntryName(c.name).message(), c.want);
  }
}

// One frpcArchiveSize keeps its count and byte total across calls. Reaching kFRPCMaxUncompressed
// exactly is allowed, and one more byte in any later entry is refused. In the same way,
// kFRPCMaxEntries zero-size entries pass and the next one fails.
TEST(FRPCArchiveSizeTest, Limits) {
  mcpserve::frpcArchiveSize totals;
  EXPECT_EQ(totals.add("a", -1).message(), "frpc archive entry has a negative size: a");
  EXPECT_FALSE(totals.add("a", mcpserve::kFRPCMaxUncompressed));
  EXPECT_EQ(totals.add("b", 1).message(),
            "frpc archive exceeds the 134217728-byte uncompressed limit");
  mcpserve::frpcArchiveSize many;
  for (int i = 0; i < mcpserve::kFRPCMaxEntries; ++i) ASSERT_FALSE(many.add("e", 0));
  EXPECT_EQ(many.add("e", 0).message(), "frpc archive exceeds the 1024-entry limit");
}

// Wraps the blocks as a tar.gz and asks for kEntry. A success holding no value means the archive
// had no such entry.
base::Result<std::optional<std::string>> unpack(const std::vector<std::string>& entries) {
  return mcpserve::extractFRPCTarGZIP(tarGZ(entries), kEntry);
}

// The folder and LICENSE entries are skipped and only kEntry's bytes come back. extractFRPCTarGZIP
// reports a missing client as an empty optional, while extractFRPCArchive with a layout turns that
// into an error.
TEST(FRPCTarGZIPTest, TakesOnlyTheClient) {
  auto binary = unpack({tarHeader("frp_0.61.1_linux_amd64/", '5', 0),
                        tarEntry("frp_0.61.1_linux_amd64/LICENSE", "license"),
                        tarEntry(kEntry, "client bytes")});
  ASSERT_TRUE(binary) << binary.error().message();
  EXPECT_EQ(*binary, "client bytes");
  auto none = unpack({tarEntry("frp_0.61.1_linux_amd64/frps", "server")});
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->has_value());
  mcpserve::frpcArchiveLayout layout = mcpserve::frpcArchiveLayoutFor("linux", "amd64");
  EXPECT_EQ(mcpserve::extractFRPCArchive(layout, tarGZ({tarEntry("other", "x")})).error().message(),
            "frpc was not present in the downloaded package");
}

// In Traversal the bad name comes before a valid client, and in the symlink case the link comes
// after it. So every entry is checked and reading goes on past the client. The size cases hold no
// data, so their limits are judged from the header's declared size alone.
TEST(FRPCTarGZIPTest, RefusesHostileArchives) {
  std::vector<std::string> tooMany;
  // kFRPCMaxEntries + 1 folder headers, so the count limit trips before any client is seen.
  for (int i = 0; i <= mcpserve::kFRPCMaxEntries; ++i) tooMany.push_back(tarHeader("d/", '5', 0));
  struct Case {
    const char* name;
    std::vector<std::string> entries;
    const char* want;
  };
  const Case cases[] = {
      {"Traversal",
       {tarEntry("../x", "x"), tarEntry(kEntry, "c")},
       "frpc archive entry has path traversal: ../x"},
      {"Absolute", {tarEntry("/x", "x")}, "frpc archive entry has an absolute path: /x"},
      {"Backslash", {tarEntry("a\\b", "x")}, "frpc archive entry has an invalid path: a\\b"},
      {"Drive", {tarEntry("C:x", "x")}, "frpc archive entry has a drive path: C:x"},
      {"SymbolicLinkAfterTheClient",
       {tarEntry(kEntry, "c"), tarHeader("frp/link", '2', 0, "/etc/passwd")},
       "frpc archive contains a link entry: frp/link"},
      {"HardLink",
       {tarHeader("frp/hard", '1', 0, kEntry)},
       "frpc archive contains a link entry: frp/hard"},
      {"Pipe",
       {tarHeader("frp/fifo", '6', 0)},
       "frpc archive contains an unsupported entry: frp/fifo"},
      {"DuplicateClient",
       {tarEntry(kEntry, "a"), tarEntry(kEntry, "b")},
       "frpc archive contains duplicate binary entries"},
      {"TooManyEntries", tooMany, "frpc archive exceeds the 1024-entry limit"},
      {"DeclaredTotalOverTheLimit",
       {tarHeader("frp/big", '0', mcpserve::kFRPCMaxUncompressed + 1)},
       "frpc archive exceeds the 134217728-byte uncompressed limit"},
      {"DeclaredClientOverItsLimit",
       {tarHeader(kEntry, '0', mcpserve::kFRPCMaxBinary + 1)},
       "frpc binary exceeds the 67108864-byte limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = unpack(c.entries);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.want);
  }
}

// Bytes that are not gzip fail with the "read frpc archive: " prefix. A client that declares more
// data than the stream holds also fails.
TEST(FRPCTarGZIPTest, BrokenInputIsAReadFailure) {
  auto notGzip = mcpserve::extractFRPCTarGZIP("not an archive at all", kEntry);
  ASSERT_FALSE(notGzip);
  EXPECT_TRUE(notGzip.error().message().starts_with("read frpc archive: "))
      << notGzip.error().message();
  // One 512-byte block of data against 4096 declared, with no end-of-archive marker after it.
  std::string cut = tarHeader(kEntry, '0', 4096) + std::string(512, 'x');
  auto shortClient = mcpserve::extractFRPCTarGZIP(mcpservetest::gzipBytes(cut), kEntry);
  ASSERT_FALSE(shortClient);
}

// The zip reader runs the same name and duplicate checks, but its link error says "symlink entry"
// rather than "link entry".
TEST(FRPCZIPTest, SameChecksWithItsOwnLinkText) {
  using mcpservetest::zipArchive;
  using mcpservetest::ZipEntry;
  const std::string entry = "frp_0.61.1_windows_amd64/frpc.exe";
  ZipEntry client{entry, "exe bytes", AE_IFREG, ""};
  auto binary = mcpserve::extractFRPCZIP(
      zipArchive({{"frp_0.61.1_windows_amd64/", "", AE_IFDIR, ""}, client}), entry);
  ASSERT_TRUE(binary) << binary.error().message();
  EXPECT_EQ(*binary, "exe bytes");
  // The link comes after a valid client and still fails the whole archive.
  auto link = mcpserve::extractFRPCZIP(zipArchive({client, {"l", "", AE_IFLNK, "/etc"}}), entry);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message(), "frpc archive contains a symlink entry: l");
  auto twice = mcpserve::extractFRPCZIP(zipArchive({client, client}), entry);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "frpc archive contains duplicate binary entries");
  auto traversal = mcpserve::extractFRPCZIP(zipArchive({{"../evil", "x", AE_IFREG, ""}}), entry);
  ASSERT_FALSE(traversal);
  EXPECT_EQ(traversal.error().message(), "frpc archive entry has path traversal: ../evil");
}

// A downloaded archive is read from its file, never from memory, each format through the
// same checks, and the client goes to its sink piece by piece: a sink that fails ends the
// unpacking with its failure; an archive without the client says so.
TEST(FRPCArchiveFileTest, ReadsEachFormatFromAnOpenFileIntoTheSink) {
  // 200 KiB, well over the 64 KiB threshold below, so reading the client whole would show up as a
  // single piece.
  const std::string client(200 * 1024, 'c');
  struct Case {
    const char* name;
    mcpserve::frpcArchiveLayout layout;
    std::string archive;
    bool sinkFails;
    std::string want;
    std::string wantFailure;
  } cases[] = {
      {"TarGZIP", mcpserve::frpcArchiveLayoutFor("linux", "amd64"),
       tarGZ({tarEntry("frp_0.61.1_linux_amd64/LICENSE", "license"), tarEntry(kEntry, client)}),
       false, client, ""},
      {"ZIP", mcpserve::frpcArchiveLayoutFor("windows", "amd64"),
       mcpservetest::zipArchive({{"frp_0.61.1_windows_amd64/frpc.exe", "exe bytes", AE_IFREG, ""}}),
       false, "exe bytes", ""},
      {"SinkFails", mcpserve::frpcArchiveLayoutFor("linux", "amd64"),
       tarGZ({tarEntry(kEntry, client)}), true, "", "disk full"},
      {"Absent", mcpserve::frpcArchiveLayoutFor("linux", "amd64"),
       tarGZ({tarEntry("frp_0.61.1_linux_amd64/LICENSE", "x")}), false, "",
       "frpc was not present in the downloaded package"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // O_TMPFILE gives an unnamed file in /tmp that disappears on close, so the archive is read
    // from a real descriptor.
    base::UniqueFd file(::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    ASSERT_TRUE(file);
    ASSERT_EQ(base::WriteAll(file.Get(), c.archive).message(), "");
    // Rewinds after writing, because the extraction reads from the descriptor's current offset.
    ASSERT_EQ(::lseek(file.Get(), 0, SEEK_SET), 0);
    std::string binary;
    int pieces = 0;
    base::Error err =
        mcpserve::extractFRPCArchive(c.layout, file.Get(), [&](std::string_view piece) {
          ++pieces;
          // Fails on the first piece, so nothing is appended and the sink's own message is the
          // call's result.
          if (c.sinkFails) return base::New("disk full");
          binary.append(piece);
          return base::Error();
        });
    EXPECT_EQ(err.message(), c.wantFailure);
    EXPECT_EQ(binary, c.want);
    // Only the tar client is large enough to need several pieces; "exe bytes" fits in one.
    if (c.want.size() > 64 * 1024) {
      EXPECT_GT(pieces, 1) << "in pieces, not whole";
    }
  }
}

}  // namespace
