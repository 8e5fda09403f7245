/*
 * Stores views and task attachments under one mutex. Views are appended and numbered by their
 * position. Attachments keep their listing JSON per task and their bytes keyed by task id and file
 * id, and reads return copies.
 */
#include "support/fake_backend/user_file_state.h"

#include "support/fake_backend/json_members.h"

namespace fakebackend {

std::string UserFileState::AddView(std::vector<ReceivedPart> parts) {
  std::lock_guard lock(mu_);
  views_.push_back(std::move(parts));
  // The id counts the views held after this one is added, so the first view is "view-1".
  return "view-" + std::to_string(views_.size());
}

std::vector<std::vector<ReceivedPart>> UserFileState::Views() const {
  std::lock_guard lock(mu_);
  return views_;
}

nlohmann::json UserFileState::Attach(const std::string& taskID, nlohmann::json attachment,
                                     std::string bytes) {
  std::lock_guard lock(mu_);
  // A file_id given by the caller is kept; reusing one for the same task overwrites the bytes
  // while the listing gains a second entry.
  if (TextMember(attachment, "file_id").empty())
    attachment["file_id"] = "f-" + std::to_string(nextFile_++);
  contents_[{taskID, TextMember(attachment, "file_id")}] = std::move(bytes);
  nlohmann::json& list = attachments_[taskID];
  // The first attachment of a task turns the new null slot into an array.
  if (!list.is_array()) list = nlohmann::json::array();
  list.push_back(attachment);
  return attachment;
}

nlohmann::json UserFileState::Attachments(const std::string& taskID) const {
  std::lock_guard lock(mu_);
  auto found = attachments_.find(taskID);
  return found == attachments_.end() ? nlohmann::json::array() : found->second;
}

std::optional<std::string> UserFileState::Content(const std::string& taskID,
                                                  const std::string& fileID) const {
  std::lock_guard lock(mu_);
  auto found = contents_.find({taskID, fileID});
  if (found == contents_.end()) return std::nullopt;
  return found->second;
}

}  // namespace fakebackend
