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

Result<std::string> ReadFile(const Path& path, std::size_t maxBytes) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return Fail(codes::kNotFound, path.string() + ": no such file");
    return Fail(codes::kIoError, path.string() + ": " + ec.message());
  }
  if (size > maxBytes) return Fail(codes::kTooLarge, path.string() + ": file too large");
  std::FILE* f =
#ifdef _WIN32
      _wfopen(path.c_str(), L"rb");
#else
      std::fopen(path.c_str(), "rb");
#endif
  if (!f) return Fail(codes::kIoError, path.string() + ": cannot open");
  std::string out;
  out.resize(static_cast<std::size_t>(size));
  std::size_t got = std::fread(out.data(), 1, out.size(), f);
  // The file may have changed size since; read what is there up to the cap.
  char extra[4096];
  while (got == out.size()) {
    std::size_t more = std::fread(extra, 1, sizeof extra, f);
    if (more == 0) break;
    if (out.size() + more > maxBytes) {
      std::fclose(f);
      return Fail(codes::kTooLarge, path.string() + ": file too large");
    }
    out.append(extra, more);
    got += more;
  }
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return Fail(codes::kIoError, path.string() + ": read failed");
  out.resize(got);
  return out;
}

Result<void> WriteFileAtomic(const Path& path, std::string_view data) {
  auto suffix = RandomBytes(6);
  if (!suffix) return Fail(suffix.error());
  Path tmp = path;
  tmp += "." + HexLower(*suffix) + ".tmp";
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
