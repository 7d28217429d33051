// SWMail: the work folder, where the mail layer keeps its few work files (the attachment work file, the
// files of read attachments) and from which it removes stale trace files.
#pragma once

#include <filesystem>

#include "swmail/export.hpp"

namespace swmail {

/// The per-user default: $SWMAIL_WORK_DIR when set, else $XDG_STATE_HOME/swmail, else
/// ~/.local/state/swmail.
SWMAIL_API std::filesystem::path DefaultWorkFolder();

/// Creates `folder` and its missing parents where they are missing, each new one owner-only (0700); existing
/// folders are left as they are. Throws `Error` 75 when one cannot be created.
SWMAIL_API void CreateOwnerOnlyFolders(const std::filesystem::path& folder);

/// Creates `folder` and its missing parents, each new one readable by its owner only (0700), and checks that
/// `folder` is a real folder (not a link) of this user that no other user can write to. Throws `Error` 75
/// (path/file access error) otherwise.
SWMAIL_API void EnsureOwnerOnlyFolder(const std::filesystem::path& folder);

}  // namespace swmail
