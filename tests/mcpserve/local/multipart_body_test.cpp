// The multipart/form-data bodies the file viewer and the task upload send.
#include "mcpserve/local/multipart_body.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// Returns whatever follows the fixed prefix. On a mismatch the EXPECT records a failure but the
// test goes on with the substring.
std::string boundaryOf(const mcpserve::MultipartBody& body) {
  const std::string prefix = "multipart/form-data; boundary=";
  EXPECT_TRUE(body.ContentType.starts_with(prefix)) << body.ContentType;
  return body.ContentType.substr(prefix.size());
}

TEST(MultipartBodyTest, FieldsThenTheFile) {
  // The content holds CR, LF and an embedded NUL, built with an explicit length of 6 so the NUL
  // survives; the expected body shows these bytes copied verbatim.
  auto body = mcpserve::multipartBody({{"session_id", "s1"}, {"mime", "text/plain"}}, "file",
                                      "a.txt", std::string("x\r\ny\0z", 6));
  ASSERT_TRUE(body) << body.error().message();
  std::string boundary = boundaryOf(*body);
  // The boundary is 60 characters long, and the fields come first, in the order given, before the
  // file part.
  EXPECT_EQ(boundary.size(), 60u);
  EXPECT_EQ(body->Body,
            "--" + boundary +
                "\r\nContent-Disposition: form-data; name=\"session_id\"\r\n\r\ns1\r\n"
                "--" +
                boundary +
                "\r\nContent-Disposition: form-data; name=\"mime\"\r\n\r\ntext/plain\r\n"
                "--" +
                boundary +
                "\r\nContent-Disposition: form-data; name=\"file\"; "
                "filename=\"a.txt\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
                std::string("x\r\ny\0z", 6) + "\r\n--" + boundary + "--\r\n");
}

// Quotes and backslashes in names are escaped and CR LF is dropped, so text meant to start a new
// header stays inside the quoted filename.
TEST(MultipartBodyTest, NamesCannotAddHeaders) {
  auto body = mcpserve::multipartBody({{"a\"b\\c", "v"}}, "file",
                                      "x.txt\"\r\nContent-Type: text/html\r\n\r\nevil", "data");
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_NE(body->Body.find("name=\"a\\\"b\\\\c\"\r\n"), std::string::npos) << body->Body;
  EXPECT_NE(body->Body.find("filename=\"x.txt\\\"Content-Type: text/htmlevil\"\r\n"),
            std::string::npos)
      << body->Body;
  EXPECT_EQ(body->Body.find("\r\nContent-Type: text/html"), std::string::npos) << body->Body;
}

// Identical inputs give different boundaries, so the boundary is chosen per body rather than
// fixed.
TEST(MultipartBodyTest, EachBodyHasItsOwnBoundary) {
  auto first = mcpserve::multipartBody({}, "file", "a", "");
  auto second = mcpserve::multipartBody({}, "file", "a", "");
  ASSERT_TRUE(first && second);
  EXPECT_NE(boundaryOf(*first), boundaryOf(*second));
}

}  // namespace
