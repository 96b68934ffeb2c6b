// The embedded pages: where they are served from and how a path finds a file.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "shell/webview_host.h"

namespace qorv::embedded {
struct File;
}

namespace qorv::shell {

// Pages are served from their own scheme so no web origin can pose as them.
inline constexpr std::string_view kAssetScheme = "qorv";
inline constexpr std::string_view kAssetOrigin = "qorv://app";
inline constexpr std::string_view kStartURI = "qorv://app/index.html";
// WebView2 serves its own schemes only from newer runtimes; there the pages
// come from an https origin under a name that can never resolve, answered by
// the host before any request could leave the machine.
inline constexpr std::string_view kWebView2Origin = "https://app.qorv.invalid";
inline constexpr std::string_view kWebView2StartURI = "https://app.qorv.invalid/index.html";

// True for an address inside the asset origin (and only there): this guards
// navigation and the bound call.
bool IsAssetURI(std::string_view uri, std::string_view origin = kAssetOrigin);

// The file path an asset address asks for ("screens/home.js" for
// ".../screens/home.js?v=2#top"), or nothing when the address is not the
// origin's.
std::optional<std::string_view> AssetPathOf(std::string_view uri, std::string_view origin);

// The content type sent for a file, by its extension.
std::string_view MimeTypeFor(std::string_view path);

// A lookup over a table sorted by path, as cmake/embed_assets.cmake makes it.
// "" and "/" give index.html; "..", empty and "." segments never match.
AssetLookup EmbeddedLookup(std::span<const embedded::File> files);

// The pages compiled into this program.
AssetLookup EmbeddedPages();

}  // namespace qorv::shell
