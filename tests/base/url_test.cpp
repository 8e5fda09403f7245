/*
 * Checks URL parsing, the stricter check for a base URL, path joining and reference resolution.
 * ParseURL splits text into scheme, optional user info, host, port, a still-escaped path, query
 * and fragment, and String rebuilds the text from those parts. ParseBaseURL adds rules for a
 * service root on top of that, while ParseHTTPURL only requires an absolute HTTP(S) URL.
 * JoinURLPath appends a request path to a parsed base and cleans the result, and the query can
 * afterwards be replaced with EncodeQuery output.
 */
#include "base/text/url.h"

#include <gtest/gtest.h>

namespace {

TEST(ParseURLTest, SplitsTheParts) {
  // The scheme is lower-cased on parsing, while the %2F in the path stays escaped, so a/b is not
  // split into two segments there.
  auto url = base::ParseURL("HTTPS://user:pw@api.example.com:8443/v1/a%2Fb?x=1#frag");
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_EQ(url->Scheme, "https");
  ASSERT_TRUE(url->UserInfo);
  EXPECT_EQ(*url->UserInfo, "user:pw");
  EXPECT_EQ(url->Host, "api.example.com");
  EXPECT_EQ(url->Port, "8443");
  EXPECT_EQ(url->Path, "/v1/a%2Fb") << "the path stays escaped";
  EXPECT_EQ(url->Query, "x=1");
  EXPECT_EQ(url->Fragment, "frag");
  EXPECT_EQ(url->String(), "https://user:pw@api.example.com:8443/v1/a%2Fb?x=1#frag");
}

TEST(ParseURLTest, IPv6AndEmptyPath) {
  // An IPv6 host keeps its brackets, which keeps the port colon apart from the address colons, and
  // an absent path comes back as /, which String then prints.
  auto url = base::ParseURL("http://[::1]:8080");
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_EQ(url->Host, "[::1]");
  EXPECT_EQ(url->Port, "8080");
  EXPECT_EQ(url->Path, "/");
  EXPECT_FALSE(url->UserInfo);
  EXPECT_EQ(url->String(), "http://[::1]:8080/");
}

TEST(ParseBaseURLTest, AcceptsPlainHTTPURLs) {
  for (const char* text : {"http://127.0.0.1:8080", "https://api.example.com/",
                           "https://api.example.com/prefix/", "http://localhost/a//b"}) {
    SCOPED_TRACE(text);
    auto url = base::ParseBaseURL(text);
    EXPECT_TRUE(url) << url.error().message();
  }
}

// Each row breaks one rule: the scheme must be http or https, two slashes must introduce a
// non-empty host, no user info, query or fragment may appear, the host may hold no blank, and a
// port of 99999 is refused.
TEST(ParseBaseURLTest, Refusals) {
  struct {
    const char* name;
    const char* text;
  } cases[] = {
      {"Empty", ""},
      {"NoScheme", "api.example.com/path"},
      {"OtherScheme", "ftp://api.example.com"},
      {"FileScheme", "file:///etc/passwd"},
      {"NoHost", "http://"},
      {"NoHostWithPath", "http:///path"},
      {"OneSlash", "http:/host/path"},
      {"NoSlashes", "http:host"},
      {"UserInfo", "https://user:pw@api.example.com"},
      {"UserOnly", "https://user@api.example.com"},
      {"Query", "https://api.example.com/?a=1"},
      {"Fragment", "https://api.example.com/#top"},
      {"Blank", "https://api.example .com"},
      {"BadPort", "https://api.example.com:99999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto url = base::ParseBaseURL(c.text);
    EXPECT_FALSE(url) << url->String();
  }
  // The explicit length keeps the bytes after the embedded zero in the view; built from the bare
  // pointer, the view would end at the zero and the text would look valid.
  auto embeddedZero = base::ParseBaseURL(std::string_view("https://a.example\0.evil", 24));
  ASSERT_FALSE(embeddedZero);
  EXPECT_EQ(embeddedZero.error().message(), "parse URL: embedded zero byte");
  auto secret = base::ParseBaseURL("https://user:hunter2@h/");
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().message().find("hunter2"), std::string::npos)
      << "failures never repeat the URL";
}

// The failure messages name the rule that was broken and never the offending input.
TEST(ParseBaseURLTest, MessagesNameTheRule) {
  EXPECT_EQ(base::ParseBaseURL("ftp://h").error().message(), "URL is not an absolute HTTP(S) URL");
  EXPECT_EQ(base::ParseBaseURL("https://h/?q=1").error().message(),
            "URL must not carry user information, a query or a fragment");
  EXPECT_TRUE(base::ParseHTTPURL("https://h/?q=1")) << "the HTTP check alone allows a query";
}

// JoinURLPath folds duplicate slashes, drops . segments and resolves .., but an escaped %2F..%2F
// stays one segment and is not resolved. A trailing slash is removed. An empty request path gives
// the base path without its trailing slash, or / when both paths are empty. The port, query and
// fragment of the base are kept.
TEST(JoinURLPathTest, JoinsAndCleans) {
  struct {
    const char* name;
    const char* base;
    const char* path;
    const char* want;
  } cases[] = {
      {"EmptyBasePath", "https://h", "/worker/poll", "https://h/worker/poll"},
      {"BaseWithPrefix", "https://h/api", "/worker/poll", "https://h/api/worker/poll"},
      {"SlashBetweenFolded", "https://h/api/", "/worker/poll", "https://h/api/worker/poll"},
      {"DuplicateSlashes", "https://h/api//", "//worker//poll/", "https://h/api/worker/poll"},
      {"DotSegments", "https://h/api", "/worker/./x/../poll", "https://h/api/worker/poll"},
      {"EscapedSegmentKept", "https://h", "/worker/sessions/a%2F..%2Fb/events",
       "https://h/worker/sessions/a%2F..%2Fb/events"},
      {"PortKept", "http://127.0.0.1:8080/", "/me/files", "http://127.0.0.1:8080/me/files"},
      {"QueryAndFragmentKept", "https://h/api?x=1#f", "/a", "https://h/api/a?x=1#f"},
      {"EmptyRequestPath", "https://h/api/", "", "https://h/api"},
      {"BothEmpty", "https://h", "", "https://h/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto base = base::ParseHTTPURL(c.base);
    ASSERT_TRUE(base) << base.error().message();
    EXPECT_EQ(base::JoinURLPath(*base, c.path).String(), c.want);
  }
}

// Assigning Query after the join replaces old=1 outright; EncodeQuery output is already escaped
// and sorted, so String prints it as is.
TEST(JoinURLPathTest, QueryReplacedThroughEncodeQuery) {
  base::URL url = base::JoinURLPath(base::ParseHTTPURL("https://h/api?old=1").value(), "/me/x");
  url.Query = base::EncodeQuery({{"b", {"2"}}, {"a", {"1 1"}}});
  EXPECT_EQ(url.String(), "https://h/api/me/x?a=1+1&b=2");
}

// A reference with its own scheme replaces the base. A rooted path keeps the base's scheme, host
// and port. A relative path resolves beside the base's last segment, so c/../d against /a/b gives
// /a/d. The reference's fragment is dropped.
TEST(ResolveURLReferenceTest, ResolvesAgainstTheBaseWithoutAFragment) {
  struct Case {
    const char* name;
    const char* base;
    const char* reference;
    const char* want;
  };
  const Case cases[] = {
      {"Absolute", "http://h/a/b", "https://o:8443/x?q=1", "https://o:8443/x?q=1"},
      {"AbsolutePath", "http://h:81/a/b", "/x", "http://h:81/x"},
      {"RelativePath", "http://h/a/b", "c/../d", "http://h/a/d"},
      {"FragmentDropped", "http://h/a", "/x#frag", "http://h/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto resolved = base::ResolveURLReference(c.base, c.reference);
    ASSERT_TRUE(resolved) << resolved.error().message();
    EXPECT_EQ(*resolved, c.want);
  }
  // A zero byte inside the reference makes resolution fail; the explicit length 4 keeps that byte
  // in the view.
  EXPECT_FALSE(base::ResolveURLReference("http://h/", std::string_view("/a\0b", 4)));
}

}  // namespace
