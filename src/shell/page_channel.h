// The messages between the page and the window host, as data. Both hosts
// speak them: the page posts one JSON object per request, the host answers
// each request that carries an id with a reply of the same id, and pushes
// events. Keeping the format here (and not inside a host) lets it be tested
// on every platform, and keeps the two hosts from drifting apart.
//
// Page to host, one of:
//   {"id": N, "method": "connect", "args": "null"}   a command (args: JSON text)
//   {"id": N, "clipboard": "text"}                   write the clipboard
//   {"id": N, "mark": "first-view"}                  a milestone of the page
// N is a non-negative integer the page chose; it may be left out where the
// host's transport answers on its own (WebKit's message reply).
//
// Host to page, one of:
//   {"id": N, "result": <value>}     the answer (a call's envelope as text)
//   {"id": N, "refused": "reason"}   the request was not taken
//   {"event": "state", "value": <value>}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace qorv::shell {

struct PageRequest {
  enum class Kind { kInvalid, kCall, kClipboard, kMark };
  Kind kind = Kind::kInvalid;
  std::optional<std::int64_t> id;
  std::string method;  // kCall
  std::string args;    // kCall: the argument record's JSON text
  std::string text;    // kClipboard: the text; kMark: the milestone's name
};

// Longest method name and milestone name the host accepts; anything longer
// is not ours.
inline constexpr std::size_t kMaxMethodLength = 64;
inline constexpr std::size_t kMaxMarkLength = 32;

// Reads one message of the page. Anything that is not exactly one of the
// forms above (wrong types, a negative or fractional id, an empty or
// oversized method, a milestone with other characters than a-z and "-")
// gives kInvalid.
PageRequest DecodePageRequest(std::string_view text);

std::string ReplyMessage(std::int64_t id, const json::Value& result);
std::string RefusalMessage(std::int64_t id, std::string_view reason);
std::string EventMessage(std::string_view name, const json::Value& value);

// The page's side of the channel, run before any page script: it defines
// window.qorv (Call, On, ClipboardSetText, Mark) over the host's transport.
std::string_view WebKitShim();    // window.webkit.messageHandlers.qorv, replies by promise
std::string_view WebView2Shim();  // window.chrome.webview, replies by id

}  // namespace qorv::shell
