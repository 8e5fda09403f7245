// Downloading a command's attachments into its own private folder and listing them in
// the prompt the agent receives.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "workercore/command.h"

namespace base {
class Context;
}
namespace workercore {
class attachmentDownloader;
}

namespace workerapp {

// Where attachments go: the configured root, else "quorbel/attachments" under the
// temporary directory.
struct attachmentPlaces {
  std::string AttachmentRoot;
  std::string TemporaryDirectory;
};

// The attachment root in use.
std::string attachmentRoot(const attachmentPlaces& places);

// Creates (or checks) the command's folder, root/<session segment>/<command segment>:
// every folder from the worker's own ones down is the user's, private and not a link.
base::Result<std::string> prepareAttachmentFolder(const attachmentPlaces& places,
                                                  const workercore::Command& command);

// The prompt for the agent: the command's prompt unchanged without attachments;
// otherwise each attachment is downloaded (a null downloader fails) and listed in the
// attachment block, which follows the prompt after a blank line, or stands alone
// when the prompt is blank. Files fetched before a failure stay where they are.
base::Result<std::string> promptWithAttachments(const base::Context& ctx,
                                                const workercore::Command& command,
                                                workercore::attachmentDownloader* downloader,
                                                const attachmentPlaces& places);

// The block's text for already-known local paths (one per attachment, same order).
std::string attachmentBlock(const workercore::Command& command,
                            const std::vector<std::string>& paths);

}  // namespace workerapp
