// Archives built byte by byte for the frpc unpacking tests: tar headers written by hand,
// so that names, types and declared sizes can be anything a hostile archive could hold,
// and gzip and zip written by libarchive.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mcpservetest {

// One ustar header block: `type` is the tar type flag ('0' file, '1' hard link, '2'
// symbolic link, '5' folder, '6' pipe), `size` the declared size.
inline std::string tarHeader(const std::string& name, char type, long long size,
                             const std::string& link = "") {
  std::string block(512, '\0');
  auto put = [&block](std::size_t at, std::size_t width, const std::string& text) {
    std::memcpy(block.data() + at, text.data(), std::min(width, text.size()));
  };
  auto octal = [&put](std::size_t at, std::size_t width, long long value) {
    char text[32];
    std::snprintf(text, sizeof text, "%0*llo", static_cast<int>(width - 1), value);
    put(at, width - 1, text);
  };
  put(0, 100, name);
  octal(100, 8, 0755);
  octal(108, 8, 0);
  octal(116, 8, 0);
  octal(124, 12, size);
  octal(136, 12, 0);
  block[156] = type;
  put(157, 100, link);
  put(257, 6, std::string("ustar\0", 6));
  put(263, 2, "00");
  put(148, 8, "        ");
  unsigned sum = 0;
  for (unsigned char c : block) sum += c;
  char checksum[8];
  std::snprintf(checksum, sizeof checksum, "%06o", sum);
  put(148, 7, std::string(checksum, 6) + std::string(1, '\0'));
  return block;
}

// A header with its data padded to whole blocks.
inline std::string tarEntry(const std::string& name, const std::string& data, char type = '0') {
  std::string entry = tarHeader(name, type, static_cast<long long>(data.size())) + data;
  entry.resize((entry.size() + 511) / 512 * 512, '\0');
  return entry;
}

inline std::string gzipBytes(const std::string& bytes) {
  struct archive* writer = archive_write_new();
  archive_write_add_filter_gzip(writer);
  archive_write_set_format_raw(writer);
  // No time in the header, so the same bytes always give the same archive and digest.
  EXPECT_EQ(archive_write_set_options(writer, "gzip:!timestamp"), ARCHIVE_OK);
  std::string out(bytes.size() + (1 << 16), '\0');
  std::size_t used = 0;
  EXPECT_EQ(archive_write_open_memory(writer, out.data(), out.size(), &used), ARCHIVE_OK);
  struct archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, "data");
  archive_entry_set_filetype(entry, AE_IFREG);
  EXPECT_EQ(archive_write_header(writer, entry), ARCHIVE_OK);
  EXPECT_EQ(archive_write_data(writer, bytes.data(), bytes.size()),
            static_cast<la_ssize_t>(bytes.size()));
  archive_entry_free(entry);
  archive_write_close(writer);
  archive_write_free(writer);
  out.resize(used);
  return out;
}

// A tar.gz of the given blocks and the end-of-archive marker.
inline std::string tarGZ(const std::vector<std::string>& entries) {
  std::string tar;
  for (const std::string& entry : entries) tar += entry;
  return gzipBytes(tar + std::string(1024, '\0'));
}

struct ZipEntry {
  std::string name;
  std::string data;
  mode_t type;
  std::string link;  // For AE_IFLNK; "" otherwise.
};

inline std::string zipArchive(const std::vector<ZipEntry>& entries) {
  struct archive* writer = archive_write_new();
  archive_write_set_format_zip(writer);
  std::string out(1 << 20, '\0');
  std::size_t used = 0;
  EXPECT_EQ(archive_write_open_memory(writer, out.data(), out.size(), &used), ARCHIVE_OK);
  for (const ZipEntry& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, 0755);
    archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
    if (!e.link.empty()) archive_entry_set_symlink(entry, e.link.c_str());
    EXPECT_EQ(archive_write_header(writer, entry), ARCHIVE_OK);
    if (!e.data.empty()) archive_write_data(writer, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(writer);
  archive_write_free(writer);
  out.resize(used);
  return out;
}

}  // namespace mcpservetest
