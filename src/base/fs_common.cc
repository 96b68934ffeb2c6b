/*
 * Combines std::filesystem with three primitives that each platform supplies in internal. MakeDirs
 * creates folders and then narrows the new ones through RestrictToOwner. WriteFileAtomic puts the
 * complete content into a temporary file first and renames it last, so a failed write leaves the
 * target as it was.
 */
#include <system_error>
#include <vector>

#include "base/crypto.h"
#include "base/fs.h"

namespace qorv::fs {
namespace internal {
Result<void> WriteNewOwnerOnly(const Path& path, std::string_view data);  // per platform
Result<void> RestrictToOwner(const Path& path, bool isDir);               // per platform
Result<void> RenameReplace(const Path& from, const Path& to);             // per platform
}  // namespace internal

Result<void> MakeDirs(const Path& dir) {
  std::error_code ec;
  Path missingFrom;
  // Find the first missing ancestor so that exactly the folders we create
  // are narrowed to the owner; existing ones are not ours to change.
  std::vector<Path> created;
  // For a/b/c with only a present, this collects a/b/c and a/b. The root is its own parent, so the
  // check inside the loop ends the walk there.
  for (Path p = dir; !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
    created.push_back(p);
    if (p == p.parent_path()) break;
  }
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail(codes::kIoError, "create folder " + dir.string() + ": " + ec.message());
  for (const Path& p : created) {
    if (auto r = internal::RestrictToOwner(p, true); !r) return r;
  }
  return {};
}

Result<void> WriteFileAtomic(const Path& path, std::string_view data) {
  auto suffix = RandomBytes(6);
  if (!suffix) return Fail(suffix.error());
  // The temporary file stays in the target's folder because a rename cannot cross file systems.
  Path tmp = path;
  tmp += "." + HexLower(*suffix) + ".tmp";
  // The writer can fail with part of the data on disk, so the leftover is removed here.
  if (auto r = internal::WriteNewOwnerOnly(tmp, data); !r) {
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
    return r;
  }
  if (auto r = Rename(tmp, path); !r) {
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
    return r;
  }
  return {};
}

Result<void> MakePrivateDir(const Path& dir) {
  if (auto r = MakeDirs(dir); !r) return r;
  return CheckPrivateDir(dir);
}

Result<void> RemoveFile(const Path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Fail(codes::kIoError, "remove " + path.string() + ": " + ec.message());
  }
  return {};
}

Result<void> Rename(const Path& from, const Path& to) { return internal::RenameReplace(from, to); }

}  // namespace qorv::fs
