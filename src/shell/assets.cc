/*
 * Turns a page address into an embedded file. An address is first matched against the asset
 * origin, then stripped of query, fragment and leading slashes; the lookup checks the remaining
 * path and searches a sorted table for it. Percent escapes are not decoded at any step, so a path
 * must match the table's spelling exactly.
 */
#include "shell/assets.h"

#include <algorithm>
#include <array>
#include <utility>

#include "embedded/pages.h"

namespace qorv::shell {

bool IsAssetURI(std::string_view uri, std::string_view origin) {
  if (!uri.starts_with(origin)) return false;
  const std::string_view rest = uri.substr(origin.size());
  // "qorv://app.other/" or "qorv://app:80@x/" must not pass as ours.
  return rest.empty() || rest.front() == '/';
}

std::optional<std::string_view> AssetPathOf(std::string_view uri, std::string_view origin) {
  if (!IsAssetURI(uri, origin)) return std::nullopt;
  std::string_view path = uri.substr(origin.size());
  // A missing mark gives npos, the largest value, so min picks whichever mark comes first or keeps
  // everything. "/i18n/ru.json#x?y" is cut at "#".
  path = path.substr(0, std::min(path.find('?'), path.find('#')));
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // The result is a view into uri and must not outlive its text.
  return path;
}

std::string_view MimeTypeFor(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  for (const auto& [ext, type] : kTypes) {
    // The comparison is case-sensitive, so ".PNG" falls through to the generic type.
    if (path.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

namespace {

bool SafePath(std::string_view path) {
  if (path.empty()) return false;
  std::size_t start = 0;
  // The "<=" gives a trailing slash its own empty last segment: for "a/", start reaches 2, the
  // size, and the path is refused.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view seg = path.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == ".." || seg.find('\\') != std::string_view::npos) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

// The lookup keeps only the span, so the table must outlive it.
AssetLookup EmbeddedLookup(std::span<const embedded::File> files) {
  return [files](std::string_view path) -> std::optional<Asset> {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    if (path.empty()) path = "index.html";
    if (!SafePath(path)) return std::nullopt;
    auto it = std::lower_bound(files.begin(), files.end(), path,
                               [](const embedded::File& f, std::string_view p) { return f.path < p; });
    // The search gives the first path not less than the wanted one, which may be a different file.
    if (it == files.end() || it->path != path) return std::nullopt;
    return Asset{it->data, MimeTypeFor(path)};
  };
}

AssetLookup EmbeddedPages() { return EmbeddedLookup(embedded::pages()); }

}  // namespace qorv::shell
