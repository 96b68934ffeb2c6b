#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/fs.h"

namespace qorv::fs::internal {

Result<void> WriteNewOwnerOnly(const Path& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(codes::kIoError, "create " + path.string() + ": " + std::strerror(errno));
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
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

Result<void> RestrictToOwner(const Path& path, bool isDir) {
  if (::chmod(path.c_str(), isDir ? 0700 : 0600) != 0) {
    return Fail(codes::kIoError, "chmod " + path.string() + ": " + std::strerror(errno));
  }
  return {};
}

Result<void> RenameReplace(const Path& from, const Path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Fail(codes::kIoError, "rename " + from.string() + ": " + std::strerror(errno));
  }
  return {};
}

}  // namespace qorv::fs::internal
