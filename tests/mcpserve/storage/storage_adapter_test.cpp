// The storage adapter against the fake backend's WebDAV and tus services: paths, scoped
// tokens, listings, folder changes, both upload protocols and downloads.
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcpserve/backend_tool_harness.h"
#include "mcpserve/catalog/local_adapters.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Tests drive the storage adapter through the harness's served("storage", ...) against the fake
// backend's WebDAV and tus services. Each operation first asks /storage/token for a scoped token
// and sends it as a bearer token. tokenScopes() lists the scopes asked for, and storageRequests()
// lists every other request. Refused input never reaches the backend. kChunk is 8388608 bytes (8
// MiB): a file of this size is still sent as a single PUT, and one byte more switches to a tus
// upload sent in PATCHes of this size.
constexpr std::uintmax_t kChunk = 8388608;

class StorageAdapterTest : public mcpservetest::BackendToolTest {
 protected:
  // The fake backend's WebDAV methods are turned on, since list, create_directory and delete send
  // PROPFIND, MKCOL and DELETE.
  StorageAdapterTest() { backendOptions_.WebDAVMethods = true; }

  json storage(std::string_view endpoint, const json& inputs) {
    return served("storage", endpoint, inputs);
  }
  fakebackend::StorageState& stored() { return backend_->State().Storage(); }
  // The scopes of each token request, in order.
  std::vector<json> tokenScopes() {
    std::vector<json> scopes;
    for (const auto& request : sent("/storage/token"))
      scopes.push_back(json::parse(request.Body)["scopes"]);
    return scopes;
  }
  // Method and path of each request to the storage services, in order.
  std::vector<std::string> storageRequests() {
    std::vector<std::string> lines;
    for (const auto& request : backend_->Log().All())
      if (request.Path != "/storage/token") lines.push_back(request.Method + " " + request.Path);
    return lines;
  }
  static json failure(const std::string& message) {
    return json{{"ok", false}, {"error", message}};
  }
};

TEST_F(StorageAdapterTest, ListWithDepth) {
  stored().PutFile("/docs/a b.txt", "hello", "text/plain");
  stored().PutFile("/docs/sub/c", "");
  // With no depth given, the PROPFIND asks for Depth 1, so the folder itself, its file and its
  // subfolder come back as three entries.
  json listed = storage("list", {{"path", "docs"}});
  EXPECT_EQ(listed["ok"], true);
  EXPECT_EQ(listed["path"], "docs");
  ASSERT_EQ(listed["files"].size(), 3u) << listed;
  EXPECT_EQ(listed["files"][0]["kind"], "collection");
  EXPECT_EQ(listed["files"][1], (json{{"path", "/storage/dav/docs/a%20b.txt"},
                                      {"name", "a b.txt"},
                                      {"kind", "file"},
                                      {"size", 5},
                                      {"mime", "text/plain"},
                                      {"etag", "\"e-1\""},
                                      {"updated_at", "Mon, 01 Jan 2024 00:00:00 GMT"}}));
  EXPECT_EQ(listed["files"][2]["path"], "/storage/dav/docs/sub/");

  EXPECT_EQ(storage("list", {{"path", "/docs"}, {"depth", 0}})["files"].size(), 1u);
  // A depth of 1.9 is accepted and sent as Depth 1, not refused as above 1, and an absent path
  // lists "/". All three lists ask for a read token.
  EXPECT_EQ(storage("list", {{"depth", 1.9}})["path"], "/");
  auto requests = sent("/storage/dav/docs");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Method, "PROPFIND");
  EXPECT_EQ(requests[0].Header("Depth"), "1");
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer st-1");
  EXPECT_EQ(requests[1].Header("Depth"), "0");
  EXPECT_EQ(sent("/storage/dav/").at(0).Header("Depth"), "1");
  EXPECT_EQ(tokenScopes(), (std::vector<json>(3, json{"read"})));
}

TEST_F(StorageAdapterTest, InputsRefusedBeforeAnyRequest) {
  EXPECT_EQ(storage("list", {{"depth", 2}}), failure("depth must be 0 or 1"));
  EXPECT_EQ(storage("list", {{"depth", "1"}}), failure("depth must be a number"));
  for (const char* endpoint : {"list", "create_directory", "delete"})
    EXPECT_EQ(storage(endpoint, {{"path", "/a/../b"}}),
              failure("storage path cannot contain . or .. segments"))
        << endpoint;
  EXPECT_EQ(storage("download", {{"storage_path", "./x"}}),
            failure("storage path cannot contain . or .. segments"));
  putWorkFile("f.txt", "x");
  EXPECT_EQ(storage("upload", {{"file", "f.txt"}, {"storage_path", "a/.."}}),
            failure("storage path cannot contain . or .. segments"));
  EXPECT_EQ(storage("upload", {{"file", "nope"}}),
            failure("file_path not found or not a file: " + work("nope").string()));
  EXPECT_EQ(storage("download", {}), failure("storage path names no file to download"));
  // No token request was sent either: every check above runs before the first request.
  EXPECT_EQ(backend_->Log().Size(), 0u);
}

TEST_F(StorageAdapterTest, CreateAndDeleteFolders) {
  // A leading backslash is sent as "/", so "\\new dir" creates "/new dir", while the result echoes
  // the input. Creating the folder again gets a 405.
  EXPECT_EQ(storage("create_directory", {{"path", "\\new dir"}}),
            (json{{"ok", true}, {"path", "\\new dir"}, {"status", 201}}));
  ASSERT_TRUE(stored().Find("/new dir"));
  EXPECT_TRUE(stored().Find("/new dir")->Folder);
  EXPECT_EQ(storage("create_directory", {{"path", "/new dir"}}),
            failure("MKCOL /storage/dav/new%20dir -> 405"));
  // The trailing slash is dropped in the DELETE path, and delete asks for its own delete scope.
  EXPECT_EQ(storage("delete", {{"path", "/new dir/"}}),
            (json{{"ok", true}, {"path", "/new dir/"}, {"status", 204}}));
  EXPECT_FALSE(stored().Find("/new dir"));
  EXPECT_EQ(tokenScopes(), (std::vector<json>{{"write"}, {"write"}, {"delete"}}));
  EXPECT_EQ(storageRequests(), (std::vector<std::string>{"MKCOL /storage/dav/new%20dir",
                                                         "MKCOL /storage/dav/new%20dir",
                                                         "DELETE /storage/dav/new%20dir"}));
}

TEST_F(StorageAdapterTest, TokenWithoutAccessTokenRefused) {
  // A token reply without access_token fails before any storage request is sent.
  script("POST", "/storage/token", 200, {{"token_type", "bearer"}});
  EXPECT_EQ(storage("list", json::object()),
            failure("storage capability response did not include access_token"));
  EXPECT_TRUE(storageRequests().empty());
}

TEST_F(StorageAdapterTest, UploadOfEightMiBIsOnePut) {
  putWorkFile("report.pdf", std::string(kChunk, 'r'));
  // A blank storage_path puts the file at "/" plus its own name, and the content type follows the
  // .pdf extension.
  EXPECT_EQ(storage("upload", {{"file", "report.pdf"}, {"storage_path", " "}}),
            (json{{"ok", true},
                  {"path", "/report.pdf"},
                  {"size", kChunk},
                  {"protocol", "webdav"},
                  {"etag", "\"e-1\""}}));
  auto puts = sent("/storage/dav/report.pdf");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].Method, "PUT");
  // "If-None-Match: *" asks the server not to replace an existing file, so the second upload of
  // the same name gets 412.
  EXPECT_EQ(puts[0].Header("If-None-Match"), "*");
  EXPECT_EQ(puts[0].Header("Content-Type"), "application/pdf");
  EXPECT_EQ(stored().Find("/report.pdf")->Bytes.size(), kChunk);
  EXPECT_EQ(tokenScopes(), (std::vector<json>{{"write", "read"}}));

  // The server refuses to replace the file.
  EXPECT_EQ(storage("upload", {{"file", "report.pdf"}}),
            failure("PUT /storage/dav/report.pdf -> 412"));
}

TEST_F(StorageAdapterTest, UploadOfOneByteMoreIsResumable) {
  std::string data(kChunk + 1, 'a');
  // The last byte differs so the test can check that the second PATCH carries exactly that one
  // byte. Upload-Length is kChunk + 1 = 8388609, and the PATCH offsets are 0 and 8388608.
  data.back() = 'z';
  putWorkFile("big file.bin", data);
  json result = storage("upload", {{"file", "big file.bin"}, {"storage_path", "in/x y.bin"}});
  EXPECT_EQ(result, (json{{"ok", true},
                          {"path", "in/x y.bin"},
                          {"size", kChunk + 1},
                          {"protocol", "tus"},
                          {"upload_url", "/storage/uploads/u-1"}}));
  std::vector<std::string> methods;
  auto creation = sent("/storage/uploads");
  ASSERT_EQ(creation.size(), 1u);
  EXPECT_EQ(creation[0].Header("Tus-Resumable"), "1.0.0");
  EXPECT_EQ(creation[0].Header("Upload-Length"), "8388609");
  // "/in/x y.bin" and "application/octet-stream", base64.
  EXPECT_EQ(creation[0].Header("Upload-Metadata"),
            "path L2luL3ggeS5iaW4=,contentType YXBwbGljYXRpb24vb2N0ZXQtc3RyZWFt");
  auto patches = sent("/storage/uploads/u-1");
  ASSERT_EQ(patches.size(), 2u);
  EXPECT_EQ(patches[0].Method, "PATCH");
  EXPECT_EQ(patches[0].Body.size(), kChunk);
  EXPECT_EQ(patches[0].Header("Upload-Offset"), "0");
  EXPECT_EQ(patches[0].Header("Content-Type"), "application/offset+octet-stream");
  EXPECT_EQ(patches[1].Body, "z");
  EXPECT_EQ(patches[1].Header("Upload-Offset"), "8388608");
  EXPECT_EQ(stored().Find("/in/x y.bin")->Bytes, data);
}

TEST_F(StorageAdapterTest, ShortUploadOffsetRefused) {
  putWorkFile("big.bin", std::string(kChunk + 1, 'b'));
  // The fake reports an offset one byte short after the first PATCH; the adapter stops there, so
  // only one PATCH is sent.
  stored().SetOffsetShortfall(1);
  EXPECT_EQ(storage("upload", {{"file", "big.bin"}}),
            failure("tus server returned an unexpected upload offset"));
  EXPECT_EQ(sent("/storage/uploads/u-1").size(), 1u);
}

TEST_F(StorageAdapterTest, UploadLocationOffTheBackendRefusedBeforeAnyData) {
  putWorkFile("big.bin", std::string(kChunk + 1, 'b'));
  std::string sameHost = backend_->URL("/storage/uploads/u-1");
  // Refused locations: another host, an absolute URL on the backend's own host, that same URL less
  // its first five characters, and a path with no leading slash. No PATCH is sent for any of them.
  for (const std::string& location : {std::string("https://elsewhere.example/up"), sameHost,
                                      sameHost.substr(5), std::string("storage/uploads/u-1")}) {
    SCOPED_TRACE(location);
    stored().SetNextUploadLocation(location);
    EXPECT_EQ(storage("upload", {{"file", "big.bin"}}),
              failure("storage upload location must be a relative backend path"));
  }
  EXPECT_EQ(backend_->Log().Matching("PATCH", "").size(), 0u);
}

TEST_F(StorageAdapterTest, Download) {
  stored().PutFile("/docs/a b.txt", "content");
  json result = storage("download", {{"storage_path", "/docs/a b.txt"}});
  // With no destination, the file goes to .quorbel/storage-files/ under the work directory with
  // its base name and mode 0600.
  fs::path expected = work(".quorbel/storage-files/a b.txt");
  EXPECT_EQ(result, (json{{"ok", true}, {"path", expected.string()}, {"size", 7}}));
  EXPECT_EQ(testsupport::ReadFileText(expected), "content");
  EXPECT_EQ(testsupport::ModeOf(expected), 0600u);
  EXPECT_EQ(sent("/storage/dav/docs/a%20b.txt").at(0).Method, "GET");

  // A relative destination is resolved under the work directory, and the missing "out" folder is
  // created.
  EXPECT_EQ(
      storage("download", {{"storage_path", "docs/a b.txt"}, {"destination", "out/c.txt"}})["path"],
      work("out/c.txt").string());
  EXPECT_EQ(testsupport::ReadFileText(work("out/c.txt")), "content");

  // A folder named as the destination is a file path still: the write refuses it.
  EXPECT_EQ(storage("download", {{"storage_path", "docs/a b.txt"}, {"destination", "out"}}),
            failure("write destination is not a regular file: " + work("out").string()));
  // A 404 fails with the reply body and leaves no file behind. Each of the four downloads asked
  // for a read token.
  EXPECT_EQ(
      storage("download", {{"storage_path", "/docs/none"}}),
      failure(
          R"(GET /storage/dav/docs/none -> 404: {"code":"not_found","detail":"no such file"})"));
  EXPECT_FALSE(fs::exists(work(".quorbel/storage-files/none")));
  EXPECT_EQ(tokenScopes(), (std::vector<json>(4, json{"read"})));
}

TEST_F(StorageAdapterTest, FailedDownloadsLeaveTheDestinationAsItWas) {
  expectFailedDownloadsLeaveTheDestination("/storage/dav/big.bin", "out/big.bin", [&] {
    return storage("download", {{"storage_path", "/big.bin"}, {"destination", "out/big.bin"}});
  });
}

TEST_F(StorageAdapterTest, ListingPastItsLimitRefused) {
  // The fake replies to the root PROPFIND with one byte over 4194304, and the adapter refuses it
  // with the same message the parser gives.
  fakebackend::Fault longer;
  longer.Kind = fakebackend::FaultKind::Oversized;
  longer.Size = (4 << 20) + 1;
  backend_->AddFault({"PROPFIND", "/storage/dav/"}, longer);
  EXPECT_EQ(storage("list", json::object()),
            failure("WebDAV listing exceeds the 4194304-byte limit"));
}

// A redirect is no success of the storage service: nothing is written on either side.
TEST_F(StorageAdapterTest, RedirectedTransfersFailAndWriteNothing) {
  stored().PutFile("/docs/a.txt", "content");
  // Both a 302 on download and a 307 on upload count as failures, so no local file is written and
  // nothing is stored.
  script("GET", "/storage/dav/docs/a.txt", 302, json::object());
  EXPECT_EQ(storage("download", {{"storage_path", "/docs/a.txt"}}),
            failure("GET /storage/dav/docs/a.txt -> unexpected redirect (status 302)"));
  EXPECT_FALSE(fs::exists(work(".quorbel/storage-files/a.txt")));

  putWorkFile("f.txt", "x");
  script("PUT", "/storage/dav/f.txt", 307, json::object());
  EXPECT_EQ(storage("upload", {{"file", "f.txt"}}),
            failure("PUT /storage/dav/f.txt -> unexpected redirect (status 307)"));
  EXPECT_FALSE(stored().Find("/f.txt"));
}

}  // namespace
