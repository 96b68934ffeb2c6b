/*
 * Reads the page's JSON text into a PageRequest and builds the texts that go back.
 * DecodePageRequest checks the id first, then that one request key is present, then that key's own
 * fields. The three message builders check nothing and leave the quoting to json::Value. No state
 * is kept between calls, so messages can be handled in any order.
 */
#include "shell/page_channel.h"

#include <algorithm>
#include <span>

#include "embedded/shims.h"

namespace qorv::shell {
namespace {

// Ids beyond 2^53 would not survive the page's numbers.
constexpr std::int64_t kMaxId = (std::int64_t{1} << 53) - 1;

// Takes 1 to 32 lower-case letters and hyphens, so a name cannot carry a space or a line break:
// "First View" fails at its F.
bool PlainName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxMarkLength &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
}

std::string_view Shim(std::string_view file) {
  for (const auto& f : embedded::shims()) {
    if (f.path == file) return f.data;
  }
  return {};
}

}  // namespace

PageRequest DecodePageRequest(std::string_view text) {
  // Starts as kInvalid, and kind is set only after a form's checks have passed, so every early
  // return is a refusal.
  PageRequest r;
  auto parsed = json::Parse(text);
  if (!parsed || !parsed->IsObject()) return r;
  const json::Value& msg = *parsed;
  if (const json::Value* id = msg.Find("id")) {
    const auto n = id->AsInt64();
    if (!n || *n < 0 || *n > kMaxId) return r;
    // Stored before the request itself is checked, so a kInvalid result can still carry an id.
    r.id = *n;
  }
  const json::Value* method = msg.Find("method");
  const json::Value* clip = msg.Find("clipboard");
  const json::Value* mark = msg.Find("mark");
  // Exactly one request per message: a message that could be read two ways
  // is read neither way.
  if ((method != nullptr) + (clip != nullptr) + (mark != nullptr) != 1) return r;
  if (method) {
    const json::Value* args = msg.Find("args");
    if (!method->IsString() || method->AsString().empty() || method->AsString().size() > kMaxMethodLength || !args ||
        !args->IsString()) {
      return r;
    }
    r.kind = PageRequest::Kind::kCall;
    r.method = method->AsString();
    r.args = args->AsString();
  } else if (clip) {
    if (!clip->IsString()) return r;
    r.kind = PageRequest::Kind::kClipboard;
    r.text = clip->AsString();
  } else {
    if (!mark->IsString() || !PlainName(mark->AsString())) return r;
    r.kind = PageRequest::Kind::kMark;
    r.text = mark->AsString();
  }
  return r;
}

std::string ReplyMessage(std::int64_t id, const json::Value& result) {
  json::Value m = json::Value::MakeObject();
  m.Set("id", id);
  m.Set("result", result);
  return m.Dump();
}

std::string RefusalMessage(std::int64_t id, std::string_view reason) {
  json::Value m = json::Value::MakeObject();
  m.Set("id", id);
  m.Set("refused", reason);
  return m.Dump();
}

std::string EventMessage(std::string_view name, const json::Value& value) {
  json::Value m = json::Value::MakeObject();
  m.Set("event", name);
  m.Set("value", value);
  return m.Dump();
}

std::string_view WebKitShim() { return Shim("webkit.js"); }
std::string_view WebView2Shim() { return Shim("webview2.js"); }

}  // namespace qorv::shell
