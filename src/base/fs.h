// Files the program owns: owner-only folders and files, atomic replacement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qorv::fs {

using Path = std::filesystem::path;

// Creates the folder and its parents; folders it creates are owner-only.
Result<void> MakeDirs(const Path& dir);
// The program runs as root on Linux, so a folder that holds its state must be
// one no other user can change: a real folder (not a link) owned by this
// process's user, writable by nobody else, reached only through folders owned
// by root or by us that others cannot write (a sticky folder like /tmp is
// allowed on the way: nobody else can move our entry in it). Otherwise
// "unsafe_folder", naming the folder at fault. Windows: always fit (the data
// folder lies in the user's profile).
Result<void> CheckPrivateDir(const Path& dir);
// MakeDirs, then CheckPrivateDir.
Result<void> MakePrivateDir(const Path& dir);

// Every function below opens the file itself without following a link: a
// link planted where a file should be, or anything else that is not a
// regular file, gives "not_regular_file". Together with a checked folder this means no other
// user can redirect a read or a write of ours.

// Reads a whole file of at most maxBytes. A missing file gives the code
// "not_found"; a larger file "too_large"; other failures "io_error".
Result<std::string> ReadFile(const Path& path, std::size_t maxBytes = 64u << 20);
// Reads at most limit bytes from offset on. A missing file gives "not_found".
Result<std::string> ReadRange(const Path& path, std::uint64_t offset, std::size_t limit);
// The size of a regular file; "not_found" when there is none.
Result<std::uint64_t> FileSize(const Path& path);
// Appends data at the end of the file, creating it owner-only when missing.
Result<void> AppendFile(const Path& path, std::string_view data);
// Who a file written for the person at the desktop belongs to.
struct Owner {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};
// Writes a file at a place the person at the desktop chose (a saved report)
// while we may run as root. With an owner: the folder must belong to that
// owner ("unsafe_folder" otherwise, so root never writes where the person
// could not), and the file is made new beside the target (never through a
// link or into another file's data), handed to the owner, and renamed over
// the target, all relative to the folder as first opened. Owner-only mode.
Result<void> WriteUserFile(const Path& path, std::string_view data, const Owner* owner);
// Empties an existing file in place (a writer holding it open keeps writing
// at its own offset); a missing file is no error.
Result<void> TruncateFile(const Path& path);
// Writes data to a fresh, uniquely named temporary file beside path (ending in
// ".tmp"), owner-only, flushes it to disk, and renames it over path. Readers
// see either the old or the new content, never a mix. Concurrent writers of
// one path each use their own temporary file.
Result<void> WriteFileAtomic(const Path& path, std::string_view data);
// Removes a file; a missing file is no error.
Result<void> RemoveFile(const Path& path);
// Renames, replacing the target.
Result<void> Rename(const Path& from, const Path& to);

}  // namespace qorv::fs
