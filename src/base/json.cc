/*
 * Parses JSON text into a tree of Value, lets callers search and edit it, and writes it out again.
 * Parse runs RapidJSON's reader, whose events TreeBuilder turns into the tree; the dump functions
 * walk that tree recursively. Numbers stay text from input to output and are converted only when a
 * caller asks for a C++ number, so no digits are lost on the way. Objects are lists of members in
 * order and may hold a key twice; lookups start from the back, so the last one wins.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstring>

// Numbers reach us as text and are never converted, so a magnitude that a
// double cannot hold (1e400, a 400-digit integer) is valid input for us.
// RapidJSON reports those as "number too big" even when it hands numbers over
// as text; this override lets them through. Once an exponent grows past any
// sensible size, its remaining digits are consumed at once, so the parser's
// exponent counter cannot overflow. `s` and `exp` are the number stream and
// the exponent of RapidJSON's number parser, the only place that raises this
// code; elsewhere the stand-ins below let the branch compile, and it never
// runs there.
namespace rapidjson {
namespace {
struct NotANumberStream {
  char Peek() const { return 0; }
  char Take() { return 0; }
} s [[maybe_unused]];
// Found before the exp function of <cmath>, which could not be compared with an integer in the
// macro.
constexpr int exp [[maybe_unused]] = 0;
}  // namespace
}  // namespace rapidjson

// Must be defined before the RapidJSON headers, which bring their own version only if none exists.
// For 1e400 the exponent 400 is under the bound, so nothing happens and parsing goes on. An
// exponent of at most 100000000 takes one more digit and reaches at most 1000000009, which still
// fits an int; the rest is then skipped.
#define RAPIDJSON_PARSE_ERROR(parseErrorCode, offset)                 \
  RAPIDJSON_MULTILINEMACRO_BEGIN                                      \
  if ((parseErrorCode) == ::rapidjson::kParseErrorNumberTooBig) {     \
    if (exp > 100000000) {                                            \
      while (s.Peek() >= '0' && s.Peek() <= '9') s.Take();            \
    }                                                                 \
  } else {                                                            \
    RAPIDJSON_PARSE_ERROR_NORETURN(parseErrorCode, offset);           \
    RAPIDJSON_PARSE_ERROR_EARLY_RETURN_VOID;                          \
  }                                                                   \
  RAPIDJSON_MULTILINEMACRO_END

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

namespace qorv::json {
namespace {

// The getters return references, so a value of another type needs something lasting to refer to.
// These three are shared and stay empty.
const std::string kEmptyString;
const Array kEmptyArray;
const Object kEmptyObject;

// Changes A to Z only, whatever the locale; bytes of multi-byte characters stay as they are, so
// accented letters match only in the same case.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualCaseless(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// RapidJSON validates raw UTF-8 but turns a lone surrogate escape ("\udc00")
// into the three bytes of that surrogate, which is not UTF-8. Like other
// decoders, we read each such escape as U+FFFD.
std::string MendSurrogates(const char* s, std::size_t n) {
  std::string out(s, n);
  // Every encoded surrogate starts with the byte 0xED, so text without it needs no second pass.
  if (std::memchr(s, 0xED, n) == nullptr) return out;
  std::string mended;
  mended.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // U+DC00 arrives as ED B0 80 and is replaced. Ordinary characters that begin with ED have a
    // second byte below 0xA0 and are copied unchanged.
    if (c == 0xED && i + 2 < n && static_cast<unsigned char>(s[i + 1]) >= 0xA0) {
      mended += "\xEF\xBF\xBD";
      // Together with the loop's own step this passes all three bytes. Three go in and three come
      // out, so the reserved size is enough.
      i += 2;
    } else {
      mended.push_back(s[i]);
    }
  }
  return mended;
}

// Builds the tree from RapidJSON's events. Containers under construction sit
// on an explicit stack; only the innermost one is ever appended to, so the
// pointers to the outer ones stay valid.
class TreeBuilder {
 public:
  // The limit counts open containers, not values: with 0, a bare number still parses but [] does
  // not.
  explicit TreeBuilder(std::size_t maxDepth) : maxDepth_(maxDepth) {}

  bool Null() { return Add(Value()); }
  bool Bool(bool b) { return Add(Value(b)); }
  // Returning false from a handler ends the parse, so a number that came converted would be an
  // error and not a silent loss of digits.
  bool Int(int) { return false; }  // numbers arrive as text
  bool Uint(unsigned) { return false; }
  bool Int64(std::int64_t) { return false; }
  bool Uint64(std::uint64_t) { return false; }
  bool Double(double) { return false; }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) { return Add(Value::Number(std::string(s, n))); }
  bool String(const char* s, rapidjson::SizeType n, bool) { return Add(Value(MendSurrogates(s, n))); }
  // The key's event comes before that of its value, so it waits in key_ until Place uses it.
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    key_ = MendSurrogates(s, n);
    return true;
  }
  bool StartObject() { return Open(Value::MakeObject()); }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool StartArray() { return Open(Value::MakeArray()); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

  // RapidJSON reports a handler's stop merely as a termination; this tells Parse that depth was
  // the cause.
  bool tooDeep() const { return tooDeep_; }
  // Moves the tree out, so call it once, after the parse has succeeded.
  Value take() { return std::move(root_); }

 private:
  // Stores the value as root, array element or member, and returns its final address, which Open
  // puts on the stack. Growing the innermost container may move its earlier children, but those
  // are closed and no longer on the stack.
  Value* Place(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value* top = stack_.back();
    if (top->IsArray()) {
      Array& a = top->MutableArray();
      a.push_back(std::move(v));
      return &a.back();
    }
    Object& o = top->MutableObject();
    o.emplace_back(std::move(key_), std::move(v));
    // A moved-from string has an unspecified content; clearing it gives a known state.
    key_.clear();
    return &o.back().second;
  }
  bool Add(Value v) {
    Place(std::move(v));
    return true;
  }
  bool Open(Value container) {
    // Checked before anything is placed. With a limit of 2, [[1]] opens at sizes 0 and 1 and
    // passes, while a third bracket finds size 2 and stops the parse.
    if (stack_.size() >= maxDepth_) {
      tooDeep_ = true;
      return false;
    }
    stack_.push_back(Place(std::move(container)));
    return true;
  }
  bool Close() {
    stack_.pop_back();
    return true;
  }

  std::size_t maxDepth_;
  bool tooDeep_ = false;
  Value root_;
  std::string key_;
  std::vector<Value*> stack_;
};

// Decodes one UTF-8 sequence at s[i]; gives its length, or 0 when invalid
// (overlong forms, surrogates and code points past U+10FFFF are invalid).
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i) {
  // E2 82 AC needs two more bytes and gives 3. ED A0 80 gives 0, because after ED the second byte
  // may not exceed 9F.
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t need;
  // Only the second byte ever has a narrower range. The lower bounds for E0 and F0 shut out
  // overlong forms, the upper ones for ED and F4 surrogates and code points past U+10FFFF.
  unsigned lo = 0x80, hi = 0xBF;
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // The sequence would run past the end of the text, so it is invalid and no byte beyond is read.
  if (i + need >= s.size()) return 0;
  for (std::size_t k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned l = (k == 1) ? lo : 0x80;
    const unsigned h = (k == 1) ? hi : 0xBF;
    if (b < l || b > h) return 0;
  }
  return need + 1;
}

void DumpValue(const Value& v, std::string& out, int indent, int level);

void Newline(std::string& out, int indent, int level) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(indent * level), ' ');
}

// An indent of 0 means compact output with no line breaks. Recursion goes as deep as the tree: one
// from Parse is bounded by maxDepth, one built by hand is not.
void DumpValue(const Value& v, std::string& out, int indent, int level) {
  switch (v.GetType()) {
    case Type::kNull:
      out += "null";
      return;
    case Type::kBool:
      out += v.AsBool() ? "true" : "false";
      return;
    case Type::kNumber:
      // Written exactly as stored, so 1.50 stays 1.50.
      out += v.NumberText();
      return;
    case Type::kString:
      AppendQuoted(out, v.AsString());
      return;
    case Type::kArray: {
      const Array& a = v.AsArray();
      out.push_back('[');
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (i) out.push_back(',');
        if (indent) Newline(out, indent, level + 1);
        DumpValue(a[i], out, indent, level + 1);
      }
      // An empty container gets no line break and prints as [] even when indenting.
      if (indent && !a.empty()) Newline(out, indent, level);
      out.push_back(']');
      return;
    }
    case Type::kObject: {
      const Object& o = v.AsObject();
      out.push_back('{');
      for (std::size_t i = 0; i < o.size(); ++i) {
        if (i) out.push_back(',');
        if (indent) Newline(out, indent, level + 1);
        AppendQuoted(out, o[i].first);
        out += indent ? ": " : ":";
        DumpValue(o[i].second, out, indent, level + 1);
      }
      if (indent && !o.empty()) Newline(out, indent, level);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

Value::Value(double d) {
  if (!std::isfinite(d)) {
    v_ = std::monostate{};  // JSON has no infinities; null is what readers expect
    return;
  }
  // to_chars writes the shortest text that reads back as the same double, at most 24 characters,
  // as in -2.2250738585072014e-308. 1.0 becomes "1", which AsInt64 then accepts.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string text(buf, r.ptr);
  v_ = NumberTextBox{std::move(text)};
}

// The text is not checked here, yet it is dumped as it stands, so the caller must pass valid JSON
// number text; IsNumberText tests for that.
Value Value::Number(std::string text) {
  Value v;
  v.v_ = NumberTextBox{std::move(text)};
  return v;
}

// The getters do not throw on a wrong type: they give false or a shared empty value. Callers who
// must tell an empty string from a number have to check the type.
bool Value::AsBool() const { return IsBool() && std::get<bool>(v_); }
const std::string& Value::AsString() const { return IsString() ? std::get<std::string>(v_) : kEmptyString; }
const std::string& Value::NumberText() const { return IsNumber() ? std::get<NumberTextBox>(v_).text : kEmptyString; }
const Array& Value::AsArray() const { return IsArray() ? std::get<Array>(v_) : kEmptyArray; }
const Object& Value::AsObject() const { return IsObject() ? std::get<Object>(v_) : kEmptyObject; }

// A value of any other type is thrown away and becomes an empty array. MutableObject does the same
// for objects.
Array& Value::MutableArray() {
  if (!IsArray()) v_ = Array{};
  return std::get<Array>(v_);
}

Object& Value::MutableObject() {
  if (!IsObject()) v_ = Object{};
  return std::get<Object>(v_);
}

// The whole text must be consumed, so 1.0 and 1e3 give nullopt although they are whole numbers, as
// does 9223372036854775808, one past the largest value.
std::optional<std::int64_t> Value::AsInt64() const {
  if (!IsNumber()) return std::nullopt;
  const std::string& t = NumberText();
  std::int64_t out = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), out);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return out;
}

std::optional<std::uint64_t> Value::AsUint64() const {
  if (!IsNumber()) return std::nullopt;
  const std::string& t = NumberText();
  // Turns away -0 as well, which AsInt64 reads as 0.
  if (!t.empty() && t[0] == '-') return std::nullopt;
  std::uint64_t out = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), out);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return out;
}

std::optional<double> Value::AsDouble() const {
  if (!IsNumber()) return std::nullopt;
  const std::string& t = NumberText();
  double out = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), out);
  // A magnitude beyond double, such as 1e400, parses as JSON but gives nullopt here; NumberText
  // still has its digits.
  if (r.ec != std::errc() || r.ptr != t.data() + t.size() || !std::isfinite(out)) return std::nullopt;
  return out;
}

// For {"a":1,"a":2} this finds 2. The pointer leads into the member list, so adding or erasing
// members can invalidate it.
const Value* Value::Find(std::string_view key) const {
  if (!IsObject()) return nullptr;
  const Object& o = std::get<Object>(v_);
  for (auto it = o.rbegin(); it != o.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

Value* Value::Find(std::string_view key) { return const_cast<Value*>(std::as_const(*this).Find(key)); }

// An exact match wins over a later one that differs in case: with {"Name":1,"name":2}, "Name"
// gives 1, while "NAME" has no exact match and gives 2, the last.
const Value* Value::FindCaseless(std::string_view key) const {
  if (const Value* exact = Find(key)) return exact;
  if (!IsObject()) return nullptr;
  const Object& o = std::get<Object>(v_);
  for (auto it = o.rbegin(); it != o.rend(); ++it) {
    if (EqualCaseless(it->first, key)) return &it->second;
  }
  return nullptr;
}

// Replaces the member that Find would return, keeping its place; earlier duplicates stay. A new
// key goes to the end, and a value that is not an object becomes one.
Value& Value::Set(std::string_view key, Value v) {
  if (Value* existing = Find(key)) {
    *existing = std::move(v);
    return *existing;
  }
  return Append(std::string(key), std::move(v));
}

// Does not look for the key, so it can create duplicates. The reference holds only until the
// object's member list changes.
Value& Value::Append(std::string key, Value v) {
  Object& o = MutableObject();
  o.emplace_back(std::move(key), std::move(v));
  return o.back().second;
}

bool Value::Erase(std::string_view key) {
  if (!IsObject()) return false;
  Object& o = std::get<Object>(v_);
  const auto before = o.size();
  // Removes all duplicates, since taking only the last would let Find bring up an older one.
  std::erase_if(o, [&](const Member& m) { return m.first == key; });
  return o.size() != before;
}

void Value::Push(Value v) { MutableArray().push_back(std::move(v)); }

// Duplicate members are counted one by one; scalars give 0, and so do strings.
std::size_t Value::Size() const {
  if (IsArray()) return std::get<Array>(v_).size();
  if (IsObject()) return std::get<Object>(v_).size();
  return 0;
}

std::string Value::Dump() const {
  std::string out;
  DumpTo(out);
  return out;
}

// Appends to `out` without clearing what is already there.
void Value::DumpTo(std::string& out) const { DumpValue(*this, out, 0, 0); }

std::string Value::DumpIndented(int indent) const {
  std::string out;
  DumpValue(*this, out, indent, 0);
  return out;
}

// The text needs no closing NUL, as the stream carries its length. Anything but whitespace after
// the first value is an error.
Result<Value> Parse(std::string_view text, const ParseOptions& options) {
  TreeBuilder builder(options.maxDepth);
  rapidjson::MemoryStream stream(text.data(), text.size());
  rapidjson::Reader reader;
  // The iterative parser keeps its state on the heap, so deep input does not use up the call stack
  // before maxDepth stops it.
  constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag |
                              rapidjson::kParseValidateEncodingFlag;
  rapidjson::ParseResult r = reader.Parse<kFlags>(stream, builder);
  if (!r) {
    std::string why = builder.tooDeep() ? "nesting too deep" : rapidjson::GetParseError_En(r.Code());
    return Fail(codes::kInvalidJson, "offset " + std::to_string(r.Offset()) + ": " + why);
  }
  // RapidJSON takes a NUL byte for the end of input; anything left is not ours to ignore.
  if (stream.Tell() != text.size()) {
    return Fail(codes::kInvalidJson, "offset " + std::to_string(stream.Tell()) + ": unexpected NUL byte");
  }
  return builder.take();
}

// Appends the string with its quotes. Invalid UTF-8 is replaced and not reported, so the output is
// valid whatever bytes come in.
void AppendQuoted(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      // Copy a run of plain ASCII at once.
      std::size_t j = i + 1;
      while (j < s.size()) {
        const auto d = static_cast<unsigned char>(s[j]);
        if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\') break;
        ++j;
      }
      out.append(s.data() + i, j - i);
      i = j;
      continue;
    }
    // Each `continue` goes on with the outer loop; only bytes without a short escape leave the
    // switch.
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      default: break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      ++i;
      continue;
    }
    const std::size_t n = Utf8SequenceLength(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Steps over one byte only, so a valid character right after a bad byte is kept. ED A0 80
      // thus becomes three replacement characters.
      ++i;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
  out.push_back('"');
}

// Follows the JSON grammar for numbers, with no space around it and no limit on size. Empty text,
// a lone minus and a leading plus all fail.
bool IsNumberText(std::string_view t) {
  std::size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  if (i >= t.size()) return false;
  // A leading zero must stand alone: for 01 the scan stops at the 1, and the final length test
  // refuses it.
  if (t[i] == '0') {
    ++i;
  } else if (t[i] >= '1' && t[i] <= '9') {
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  } else {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    const std::size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    // At least one digit must follow the point, so "1." fails; the exponent below has the same
    // rule.
    if (i == start) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    const std::size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == start) return false;
  }
  return i == t.size();
}

}  // namespace qorv::json
