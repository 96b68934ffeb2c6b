/*
 * Does the file work on raw descriptors, so that a check and the access after it concern the same
 * opened object even if the path changes in between. Reads, appends and truncation open through
 * OpenRegular and leave closing to Fd. WriteNewOwnerOnly and RenameReplace are the two halves of
 * WriteFileAtomic, while WriteUserFile does both halves itself relative to one opened folder.
 * NewFile holds its descriptor in handle_, where a negative value means closed.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/new_file.h"

namespace qorv::fs::internal {

// On failure after the create, the partial file stays on disk; WriteFileAtomic removes it.
Result<void> WriteNewOwnerOnly(const Path& path, std::string_view data) {
  // O_EXCL fails if the name exists already, so the data cannot end up in a file someone else put
  // there. The mode applies from creation on, leaving no moment with wider access.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(codes::kIoError, "create " + path.string() + ": " + std::strerror(errno));
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return Fail(codes::kIoError, "write " + path.string() + ": " + std::strerror(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // Flush before the rename so a crash cannot leave an empty file in place.
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(codes::kIoError, "flush " + path.string() + ": " + std::strerror(err));
  }
  if (::close(fd) != 0) return Fail(codes::kIoError, "close " + path.string() + ": " + std::strerror(errno));
  return {};
}

// A folder needs the execute bit to be entered, hence 0700 against 0600 for a file. Unlike the
// mode given to open, chmod ignores the umask.
Result<void> RestrictToOwner(const Path& path, bool isDir) {
  if (::chmod(path.c_str(), isDir ? 0700 : 0600) != 0) {
    return Fail(codes::kIoError, "chmod " + path.string() + ": " + std::strerror(errno));
  }
  return {};
}

// rename swaps the name in one step, but only within one file system; across two it fails.
Result<void> RenameReplace(const Path& from, const Path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Fail(codes::kIoError, "rename " + from.string() + ": " + std::strerror(errno));
  }
  return {};
}

}  // namespace qorv::fs::internal

namespace qorv::fs {
namespace {

std::string Errno(const char* what, const Path& path, int err) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(err);
}

// An open descriptor that closes itself.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  // A copy would close the same number twice, and the second close could hit a descriptor opened
  // elsewhere in the meantime.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Opens path without following a link at its last step; a missing file is
// "not_found", anything but a regular file "not_regular_file".
Result<int> OpenRegular(const Path& path, int flags, mode_t mode = 0) {
  // mode counts only when flags contain O_CREAT. O_NOCTTY keeps a terminal at this path from
  // becoming the process's controlling terminal. On success the caller owns the descriptor and
  // must close it.
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return Fail(codes::kNotFound, path.string() + ": no such file");
    // ELOOP is how O_NOFOLLOW reports a link at the last step.
    if (err == ELOOP) return Fail(codes::kNotRegularFile, path.string() + ": is a link, not followed");
    return Fail(codes::kIoError, Errno("open", path, err));
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(codes::kNotRegularFile, path.string() + ": not a regular file");
  }
  // O_NONBLOCK only kept a planted FIFO from hanging the open.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// write may accept only part of the data, so the loop continues from done; a signal before any
// byte was written just repeats the call. After an error the bytes already written stay in the
// file.
Result<void> WriteAll(int fd, std::string_view data, const Path& path) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(codes::kIoError, Errno("write", path, errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Whether a folder on the way to ours is one no other user can change.
bool SafeAncestor(const struct stat& st) {
  // With the write bits 022, mode 0755 passes and 0775 fails. Mode 1777 passes through its sticky
  // bit, provided root or this user owns the folder.
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

}  // namespace

Result<void> CheckPrivateDir(const Path& dir) {
  std::error_code ec;
  // An absolute path lets the walk below reach the root; a relative one would end at its first
  // component and leave the folders above unchecked.
  const Path full = std::filesystem::absolute(dir, ec).lexically_normal();
  if (ec) return Fail(codes::kUnsafeFolder, dir.string() + ": " + ec.message());
  struct stat st{};
  if (::lstat(full.c_str(), &st) != 0) return Fail(codes::kUnsafeFolder, Errno("stat", full, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(codes::kUnsafeFolder, full.string() + " is not a folder (a link is not followed)");
  if (st.st_uid != ::geteuid()) {
    return Fail(codes::kUnsafeFolder, full.string() + " belongs to uid " + std::to_string(st.st_uid) +
                                          ", not to uid " + std::to_string(::geteuid()));
  }
  // Stricter than SafeAncestor: the sticky bit is no excuse here, since others could still create
  // entries among ours.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Fail(codes::kUnsafeFolder, full.string() + " can be written by other users");
  }
  for (Path p = full.parent_path(); !p.empty(); p = p.parent_path()) {
    if (::lstat(p.c_str(), &st) != 0) return Fail(codes::kUnsafeFolder, Errno("stat", p, errno));
    // A link on the way is judged by where it leads, and by who could change it.
    if (S_ISLNK(st.st_mode)) {
      // st describes the link itself and target the folder it leads to; both owners must be root
      // or this user.
      struct stat target{};
      if (::stat(p.c_str(), &target) != 0 || !S_ISDIR(target.st_mode) || !SafeAncestor(target) ||
          (st.st_uid != 0 && st.st_uid != ::geteuid())) {
        return Fail(codes::kUnsafeFolder, p.string() + " is a link that another user could change");
      }
    } else if (!SafeAncestor(st)) {
      return Fail(codes::kUnsafeFolder, p.string() + " on the way to " + full.string() + " can be changed by another user");
    }
    if (p == p.parent_path()) break;
  }
  return {};
}

Result<std::string> ReadFile(const Path& path, std::size_t maxBytes) {
  auto opened = OpenRegular(path, O_RDONLY);
  if (!opened) return Fail(opened.error());
  Fd fd(*opened);
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(codes::kIoError, Errno("read", path, errno));
    }
    if (n == 0) break;
    // Counting the bytes actually read also bounds a file that grows meanwhile. With maxBytes
    // 100000 and a file of 100001 bytes, the first read brings 65536 and the next 34465, and the
    // sum is refused before it is appended. A file of exactly maxBytes passes.
    if (out.size() + static_cast<std::size_t>(n) > maxBytes) {
      return Fail(codes::kTooLarge, path.string() + ": file too large");
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<std::string> ReadRange(const Path& path, std::uint64_t offset, std::size_t limit) {
  auto opened = OpenRegular(path, O_RDONLY);
  if (!opened) return Fail(opened.error());
  Fd fd(*opened);
  // The whole limit is allocated up front, whatever the file's size.
  std::string out(limit, '\0');
  std::size_t got = 0;
  while (got < limit) {
    const ssize_t n = ::pread(fd.get(), out.data() + got, limit - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(codes::kIoError, Errno("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Reaching the end early is no error. Offset 100 and limit 50 in a 120-byte file give 20 bytes,
  // and an offset past the end gives an empty string.
  out.resize(got);
  return out;
}

Result<std::uint64_t> FileSize(const Path& path) {
  struct stat st{};
  // lstat describes a link instead of its target, so a link fails the regular file check.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Fail(codes::kNotFound, path.string() + ": no such file");
    return Fail(codes::kIoError, Errno("stat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) return Fail(codes::kNotRegularFile, path.string() + ": not a regular file");
  return static_cast<std::uint64_t>(st.st_size);
}

Result<void> AppendFile(const Path& path, std::string_view data) {
  // O_APPEND moves each write to the current end of the file. The mode affects only a new file; an
  // existing one keeps its own. A missing parent folder gives "not_found".
  auto opened = OpenRegular(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (!opened) return Fail(opened.error());
  Fd fd(*opened);
  return WriteAll(fd.get(), data, path);
}

Result<void> TruncateFile(const Path& path) {
  // O_TRUNC is left out so that nothing is emptied before OpenRegular has confirmed a regular
  // file. Without O_CREAT, a missing file stays missing.
  auto opened = OpenRegular(path, O_WRONLY);
  if (!opened) {
    if (opened.error().Code() == codes::kNotFound) return {};
    return Fail(opened.error());
  }
  Fd fd(*opened);
  if (::ftruncate(fd.get(), 0) != 0) return Fail(codes::kIoError, Errno("truncate", path, errno));
  return {};
}

}  // namespace qorv::fs

namespace qorv::fs {

Result<void> WriteUserFile(const Path& path, std::string_view data, const Owner* owner) {
  const Path name = path.filename();
  // A path ending in a slash has an empty filename.
  if (name.empty() || name == "." || name == "..") return Fail(codes::kIoError, path.string() + ": not a file name");
  const Path parent = path.has_parent_path() ? path.parent_path() : Path(".");
  // Later steps name entries relative to this descriptor, so swapping the folder's path cannot
  // redirect them.
  const int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return Fail(codes::kIoError, "open folder " + parent.string() + ": " + std::strerror(errno));
  struct DirCloser {
    int fd;
    ~DirCloser() { ::close(fd); }
  } closer{dir};
  if (owner != nullptr) {
    struct stat st{};
    if (::fstat(dir, &st) != 0 || st.st_uid != owner->uid) {
      return Fail(codes::kUnsafeFolder, parent.string() + " does not belong to uid " + std::to_string(owner->uid));
    }
  }
  auto suffix = RandomBytes(6);
  if (!suffix) return Fail(suffix.error());
  // For report.txt this gives .report.txt. followed by 12 hex digits and .tmp.
  const std::string tmp = "." + name.string() + "." + HexLower(*suffix) + ".tmp";
  const int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(codes::kIoError, "create in " + parent.string() + ": " + std::strerror(errno));
  // Reads errno, so it must be called directly after the call that failed.
  auto fail = [&](std::string what) -> Result<void> {
    const int err = errno;
    ::close(fd);
    ::unlinkat(dir, tmp.c_str(), 0);
    return Fail(codes::kIoError, what + " " + path.string() + ": " + std::strerror(err));
  };
  // Access was settled at open, so this descriptor can still write once the file belongs to
  // someone else.
  if (owner != nullptr && ::fchown(fd, owner->uid, owner->gid) != 0) return fail("hand over");
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("flush");
  // The descriptor is not closed again after a failure, as its number may already be in use
  // elsewhere.
  if (::close(fd) != 0) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return Fail(codes::kIoError, "close " + path.string());
  }
  if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dir, tmp.c_str(), 0);
    return Fail(codes::kIoError, "rename " + path.string() + ": " + std::strerror(err));
  }
  return {};
}

// The file appears under its final name at once, and an existing name is an error.
Result<NewFile> NewFile::Create(const Path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return Fail(codes::kIoError, Errno("create", path, errno));
  return NewFile(fd, path);
}

// The source is left closed, so its destructor does nothing and its Write fails.
NewFile::NewFile(NewFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

NewFile::~NewFile() { Close(); }

// Repeated calls are harmless. Closing neither flushes nor deletes, so a file dropped without
// Finish keeps what was written.
void NewFile::Close() {
  if (handle_ >= 0) ::close(static_cast<int>(std::exchange(handle_, -1)));
}

Result<void> NewFile::Write(std::string_view data) {
  if (handle_ < 0) return Fail(codes::kIoError, "write " + path_.string() + ": closed");
  return WriteAll(static_cast<int>(handle_), data, path_);
}

Result<void> NewFile::Finish() {
  if (handle_ < 0) return Fail(codes::kIoError, "close " + path_.string() + ": closed");
  // Given up before the flush, so whatever the outcome the destructor has nothing to close and a
  // second Finish fails.
  const int fd = static_cast<int>(std::exchange(handle_, -1));
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(codes::kIoError, Errno("flush", path_, err));
  }
  if (::close(fd) != 0) return Fail(codes::kIoError, Errno("close", path_, errno));
  return {};
}

}  // namespace qorv::fs
