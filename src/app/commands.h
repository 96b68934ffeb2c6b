// Argument records of the commands and their decoding.
//
// Decoding follows the classic rules the page relies on: empty arguments or
// exactly "null" leave the record empty; otherwise the JSON must be an
// object; keys match without regard to case; unknown keys are ignored; a
// value of the wrong type is an error (the command then answers "bad_request"
// and its operation is not called).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_record.h"

namespace qorv::app::args {

struct None {
  void Read(json::Reader&) {}
};
struct Email {
  std::string email;
  void Read(json::Reader& r) { r.Field("email", email); }
};
struct Code {
  std::string code;
  void Read(json::Reader& r) { r.Field("code", code); }
};
struct Credentials {
  std::string email, password;
  void Read(json::Reader& r) { r.Field("email", email).Field("password", password); }
};
struct Value {
  std::string value;
  void Read(json::Reader& r) { r.Field("value", value); }
};
struct Flag {
  bool enabled = false;
  void Read(json::Reader& r) { r.Field("enabled", enabled); }
};
struct Id {
  std::string id;
  void Read(json::Reader& r) { r.Field("id", id); }
};
struct Plan {
  std::string planId;
  void Read(json::Reader& r) { r.Field("planId", planId); }
};
struct Checkout {
  std::string planId, method, referral, email;
  void Read(json::Reader& r) {
    r.Field("planId", planId).Field("method", method).Field("referral", referral).Field("email", email);
  }
};
struct Renewal {
  std::string id;
  bool enabled = false;
  void Read(json::Reader& r) { r.Field("id", id).Field("enabled", enabled); }
};
struct TvApproval {
  std::string code, subscriptionId;
  void Read(json::Reader& r) { r.Field("code", code).Field("subscriptionId", subscriptionId); }
};
struct Routing {
  bool serviceRules = false;
  std::vector<std::string> domains;
  void Read(json::Reader& r) { r.Field("serviceRules", serviceRules).Field("domains", domains); }
};
struct Dns {
  std::string mode, custom;
  void Read(json::Reader& r) { r.Field("mode", mode).Field("custom", custom); }
};
struct Advanced {
  bool fragment = false;
  std::int64_t fragmentLength = 0, fragmentInterval = 0;
  bool noise = false;
  void Read(json::Reader& r) {
    r.Field("fragment", fragment)
        .Field("fragmentLength", fragmentLength)
        .Field("fragmentInterval", fragmentInterval)
        .Field("noise", noise);
  }
};
struct Split {
  bool enabled = false;
  std::string mode;
  std::vector<std::string> apps;
  void Read(json::Reader& r) { r.Field("enabled", enabled).Field("mode", mode).Field("apps", apps); }
};
struct Minutes {
  std::int64_t minutes = 0;
  void Read(json::Reader& r) { r.Field("minutes", minutes); }
};
struct Language {
  std::string language;
  void Read(json::Reader& r) { r.Field("language", language); }
};
struct Key {
  std::string key;
  void Read(json::Reader& r) { r.Field("key", key); }
};
struct Theme {
  std::string theme;
  void Read(json::Reader& r) { r.Field("theme", theme); }
};
struct Accent {
  std::string accent;
  void Read(json::Reader& r) { r.Field("accent", accent); }
};
struct Logs {
  std::string source;
  bool important = false;
  std::string query;
  void Read(json::Reader& r) { r.Field("source", source).Field("important", important).Field("query", query); }
};
struct Level {
  std::string level;
  void Read(json::Reader& r) { r.Field("level", level); }
};
struct Days {
  std::int64_t days = 0;
  void Read(json::Reader& r) { r.Field("days", days); }
};
struct Url {
  std::string url;
  void Read(json::Reader& r) { r.Field("url", url); }
};

// Parses argument bytes: empty or "null" give a null value.
Result<json::Value> ParseArguments(std::string_view bytes);

template <class Rec>
Result<Rec> Decode(const json::Value& v) {
  Rec rec;
  json::Reader r(v);
  rec.Read(r);
  if (auto ok = r.Finish(); !ok) return std::unexpected(ok.error());
  return rec;
}

}  // namespace qorv::app::args
