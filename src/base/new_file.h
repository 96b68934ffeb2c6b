// A file written in pieces (a download hashed as it arrives), made new:
// owner-only, never through a link and never over a file that exists.
// Backends in fs_posix.cc and fs_win.cc.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/fs.h"

namespace qorv::fs {

class NewFile {
 public:
  // "io_error" when the name is taken or the file cannot be made.
  static Result<NewFile> Create(const Path& path);
  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&&) = delete;
  NewFile(const NewFile&) = delete;
  // Dropped without Finish, the file is closed as it stands; the caller
  // removes it.
  ~NewFile();
  Result<void> Write(std::string_view data);
  // Flushes to disk and closes, so a rename after it never exposes a file
  // whose data a crash could still lose.
  Result<void> Finish();

 private:
  NewFile(std::intptr_t handle, Path path) : handle_(handle), path_(std::move(path)) {}
  void Close();
  std::intptr_t handle_ = -1;
  Path path_;
};

}  // namespace qorv::fs
