// Files `mcp-serve` sends the user's side: the file viewer's views (POST /me/views) and
// the attachments of tasks.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fakebackend {

// One part of a multipart/form-data body as the server read it.
struct ReceivedPart {
  std::string Name;
  std::string FileName;     // Empty for a text field.
  std::string ContentType;  // As the part declared it.
  std::string Data;
  bool operator==(const ReceivedPart&) const = default;
};

// Safe for the server's threads and the test's thread at once.
class UserFileState {
 public:
  // Keeps a view's parts; gives its id, "view-<n>".
  std::string AddView(std::vector<ReceivedPart> parts);
  // Every view's parts, in arrival order.
  std::vector<std::vector<ReceivedPart>> Views() const;

  // Attaches a file to the task: `attachment` is what the listing shows (its "file_id"
  // set to "f-<n>" when it has none); gives it as stored.
  nlohmann::json Attach(const std::string& taskID, nlohmann::json attachment, std::string bytes);
  // The task's attachments in order; [] for a task without any.
  nlohmann::json Attachments(const std::string& taskID) const;
  std::optional<std::string> Content(const std::string& taskID, const std::string& fileID) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<ReceivedPart>> views_;
  std::map<std::string, nlohmann::json> attachments_;  // Task id to a list.
  std::map<std::pair<std::string, std::string>, std::string> contents_;
  int nextFile_ = 1;
};

}  // namespace fakebackend
