// Files the program owns: owner-only folders and files, atomic replacement.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qorv::fs {

using Path = std::filesystem::path;

// Creates the folder and its parents; folders it creates are owner-only.
Result<void> MakeDirs(const Path& dir);
// Reads a whole file of at most maxBytes. A missing file gives the code
// "not_found"; a larger file "too_large"; other failures "io_error".
Result<std::string> ReadFile(const Path& path, std::size_t maxBytes = 64u << 20);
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
