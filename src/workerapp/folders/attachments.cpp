/*
 * Downloads a command's attachments into a private folder for its session and command, and appends
 * a list of the saved paths to the prompt. The folder lies under the configured attachment root,
 * or under the temporary directory's quorbel/attachments. File names come from attachmentFileName
 * with one `used` set per command. The first failure to set up the folder or download a file ends
 * the call with an error.
 */
#include "workerapp/folders/attachments.h"

#include <set>

#include "base/sprintf.h"
#include "base/system/folders.h"
#include "base/system/path.h"
#include "base/text/strings.h"
#include "workerapp/folders/attachment_names.h"
#include "workerapp/folders/private_folders.h"
#include "workerapp/folders/working_directory.h"
#include "workercore/backend_capabilities.h"

namespace workerapp {
namespace {

// Owner-only access, used when creating a configured root.
constexpr unsigned kAttachmentMode = 0700;

// The texts a person reads in the "attachment_download_failed" report.
base::Error attachmentFolderFailure(const base::Error& err) {
  // Folder errors are reworded here into the texts the report shows.
  if (const auto* notDirectory = base::As<notADirectory>(err))
    return base::Errorf("attachment directory %s is not a directory", notDirectory->Path);
  if (base::Is(err, ErrFolderNotSecured))
    return base::Errorf("secure attachment directory: %w", err);
  return base::Errorf("create attachment directory: %w", err);
}

}  // namespace

std::string attachmentRoot(const attachmentPlaces& places) {
  if (!places.AttachmentRoot.empty()) return places.AttachmentRoot;
  return base::JoinPath({places.TemporaryDirectory, "quorbel", "attachments"});
}

base::Result<std::string> prepareAttachmentFolder(const attachmentPlaces& places,
                                                  const workercore::Command& command) {
  std::string parent = places.AttachmentRoot;
  // The ids become single segments: "/" and "." turn into "_", so ".." becomes "__".
  std::vector<std::string> names = {attachmentPathSegment(command.SessionID),
                                    attachmentPathSegment(command.ID)};
  if (parent.empty()) {
    // Under a shared temporary directory the worker's own folders are checked too.
    parent = places.TemporaryDirectory;
    names.insert(names.begin(), {"quorbel", "attachments"});
  } else if (base::Error err = base::MakeFolders(parent, kAttachmentMode)) {
    return base::Fail(base::Errorf("create attachment directory: %w", err));
  }
  auto folder = ensurePrivateFolders(parent, names);
  if (!folder) return base::Fail(attachmentFolderFailure(folder.error()));
  return *folder;
}

std::string attachmentBlock(const workercore::Command& command,
                            const std::vector<std::string>& paths) {
  std::string block =
      "[Attached files] The user attached these files; they are saved on this machine:\n";
  // This stops at the shorter list; promptWithAttachments passes one path per attachment.
  for (std::size_t i = 0; i < command.Attachments.size() && i < paths.size(); ++i) {
    const workercore::Attachment& attachment = command.Attachments[i];
    std::string mime = attachment.Mime.empty() ? "application/octet-stream" : attachment.Mime;
    // For example: "- /tmp/quorbel/attachments/s1/c1/a.pdf (application/pdf, 1024 bytes)".
    block += base::Sprintf("- %s (%s, %d bytes)\n", paths[i], mime, attachment.Size);
  }
  // The header line ends in a line feed, so the block is never empty here.
  block.pop_back();  // The block's final line feed.
  return block;
}

base::Result<std::string> promptWithAttachments(const base::Context& ctx,
                                                const workercore::Command& command,
                                                workercore::attachmentDownloader* downloader,
                                                const attachmentPlaces& places) {
  // With no attachments, the prompt is returned unchanged and no downloader is needed.
  if (command.Attachments.empty()) return command.Prompt;
  if (downloader == nullptr)
    return base::Fail(base::New("worker backend cannot download attachments"));
  std::string folder = TRY(prepareAttachmentFolder(places, command));
  std::set<std::string> used;
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < command.Attachments.size(); ++i) {
    const workercore::Attachment& attachment = command.Attachments[i];
    // The shared `used` set keeps names unique within this command.
    std::string path = base::JoinPath({folder, attachmentFileName(attachment, i, used)});
    // Files downloaded before a failure are left in the folder.
    if (base::Error err = downloader->DownloadAttachment(ctx, attachment.FileID, path))
      return base::Fail(base::Errorf("download attachment %s: %w", attachment.Name, err));
    paths.push_back(path);
  }
  std::string block = attachmentBlock(command, paths);
  // A blank prompt gives the block alone; otherwise a blank line separates the prompt from the
  // block.
  if (base::TrimSpace(command.Prompt).empty()) return block;
  return command.Prompt + "\n\n" + block;
}

}  // namespace workerapp
