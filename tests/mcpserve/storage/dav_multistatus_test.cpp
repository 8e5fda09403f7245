// The storage listing read from a WebDAV multistatus reply.
#include "mcpserve/storage/dav_multistatus.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// Tests for davFileEntries, which turns a WebDAV multistatus body into a JSON array of entries
// with path, name, kind, size, mime, etag and updated_at. DAV elements are matched whether they
// use a prefix or a default namespace. Elements from other namespaces are ignored, and entries
// keep reply order. A body that does not parse, carries a DTD, holds more than 20000 entries or is
// longer than 4194304 bytes is refused with an error message. An undeclared entity is left as
// literal text.
TEST(DAVMultiStatusTest, EntriesInReplyOrder) {
  auto entries = mcpserve::davFileEntries(R"(<?xml version="1.0"?>
<d:multistatus xmlns:d="DAV:" xmlns:x="urn:other">
  <d:response>
    <d:href>/storage/dav/docs/</d:href>
    <d:propstat><d:prop>
      <d:displayname>docs</d:displayname>
      <d:resourcetype><d:collection/></d:resourcetype>
    </d:prop></d:propstat>
  </d:response>
  <d:response><d:href>/storage/dav/nowhere</d:href><d:status>HTTP/1.1 404</d:status></d:response>
  <response xmlns="DAV:">
    <href>/storage/dav/docs/a%20b.txt</href>
    <propstat><prop>
      <displayname>a &amp; b<![CDATA[ <1>]]></displayname>
      <getcontentlength> 12 </getcontentlength>
      <getcontenttype>text/plain</getcontenttype>
      <getetag>"e1"</getetag>
      <getlastmodified>Mon, 01 Jan 2024 00:00:00 GMT</getlastmodified>
      <resourcetype/>
      <x:extra>ignored</x:extra>
    </prop></propstat>
    <propstat><prop><displayname>second</displayname></prop></propstat>
  </response>
  <d:response><d:href>/odd</d:href><d:propstat><d:prop>
    <d:getcontentlength>many</d:getcontentlength></d:prop></d:propstat></d:response>
</d:multistatus>)");
  ASSERT_TRUE(entries) << entries.error().message();
  // The response with only a status and no propstat is left out. Missing properties default to
  // size 0 and empty strings. The name joins entity text and CDATA. " 12 " is trimmed to 12, while
  // "many" becomes 0. Only the first propstat counts, so "second" is ignored. The etag keeps its
  // quotes, and the href stays percent-encoded.
  EXPECT_EQ(*entries, json::array({
                          {{"path", "/storage/dav/docs/"},
                           {"name", "docs"},
                           {"kind", "collection"},
                           {"size", 0},
                           {"mime", ""},
                           {"etag", ""},
                           {"updated_at", ""}},
                          {{"path", "/storage/dav/docs/a%20b.txt"},
                           {"name", "a & b <1>"},
                           {"kind", "file"},
                           {"size", 12},
                           {"mime", "text/plain"},
                           {"etag", "\"e1\""},
                           {"updated_at", "Mon, 01 Jan 2024 00:00:00 GMT"}},
                          {{"path", "/odd"},
                           {"name", ""},
                           {"kind", "file"},
                           {"size", 0},
                           {"mime", ""},
                           {"etag", ""},
                           {"updated_at", ""}},
                      }));
}

TEST(DAVMultiStatusTest, RefusedBodies) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  } cases[] = {
      {"Empty", "", "invalid WebDAV multistatus: No document element found at offset 0"},
      {"Unclosed", "<multistatus><response>",
       "invalid WebDAV multistatus: Start-end tags mismatch at offset 22"},
      {"DTD",
       "<!DOCTYPE m [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;\">]><multistatus><response>"
       "<href>&b;</href><propstat/></response></multistatus>",
       "invalid WebDAV multistatus: a DTD is not accepted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto entries = mcpserve::davFileEntries(c.body);
    ASSERT_FALSE(entries);
    EXPECT_EQ(entries.error().message(), c.want);
  }
}

// A listing's document and entries take many times the bytes of its text: the listing is
// bounded in both before any of it is kept.
TEST(DAVMultiStatusTest, ListingsPastTheLimitsAreRefused) {
  // listing() builds a body of `entries` minimal responses after `padding` spaces, so entry count
  // and byte length can each be pushed just past a limit.
  auto listing = [](std::size_t entries, std::size_t padding) {
    std::string body = "<multistatus>" + std::string(padding, ' ');
    for (std::size_t i = 0; i < entries; ++i) body += "<response><propstat/></response>";
    return body + "</multistatus>";
  };
  auto most = mcpserve::davFileEntries(listing(20000, 0));
  ASSERT_TRUE(most) << most.error().message();
  EXPECT_EQ(most->size(), 20000u);
  EXPECT_EQ(mcpserve::davFileEntries(listing(20001, 0)).error().message(),
            "WebDAV listing exceeds 20000 entries");
  // Padding is chosen so the body is exactly 4 << 20 = 4194304 bytes, which passes; one more space
  // is refused.
  std::string longest = listing(1, 0);
  longest = listing(1, (4 << 20) - longest.size());
  ASSERT_EQ(longest.size(), 4u << 20);
  EXPECT_TRUE(mcpserve::davFileEntries(longest));
  EXPECT_EQ(mcpserve::davFileEntries(longest + " ").error().message(),
            "WebDAV listing exceeds the 4194304-byte limit");
}

TEST(DAVMultiStatusTest, UnknownEntitiesStayText) {
  // &ext; is never declared, so it stays as those five characters in the path.
  auto entries = mcpserve::davFileEntries(
      "<multistatus><response><href>&ext;</href><propstat/></response></multistatus>");
  ASSERT_TRUE(entries) << entries.error().message();
  EXPECT_EQ((*entries)[0]["path"], "&ext;");
}

}  // namespace
