// A JSON tree that keeps every number's exact text and every object's key
// order.
//
// The core configuration travels through the program untouched except where
// the program edits it, so numbers must come out exactly as they came in
// (a 20-digit integer, 1e400, -0.0, 0.1000) and members must keep their order.
// The same tree serves records, the View and command arguments, so there is
// one JSON type in the program.
//
// Parsing goes through RapidJSON's event interface (numbers as text, UTF-8
// validated, iterative so deep input cannot exhaust the stack); nesting is
// capped. Serialisation is compact on one line (Dump) or indented (DumpIndented);
// text that is not valid UTF-8 is written with U+FFFD in place of each bad byte.
//
// Objects may hold duplicate keys as parsed; Find returns the last one, which
// is the value a reader honours.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace qorv::json {

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;

enum class Type : unsigned char { kNull, kBool, kNumber, kString, kArray, kObject };

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
  Value(bool b) : v_(b) {}  // NOLINT
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Value(I i) : v_(NumberTextBox{std::to_string(i)}) {}  // NOLINT
  Value(double d);                                   // NOLINT
  Value(const char* s) : v_(std::string(s)) {}       // NOLINT
  Value(std::string s) : v_(std::move(s)) {}         // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Value(Array a) : v_(std::move(a)) {}               // NOLINT
  Value(Object o) : v_(std::move(o)) {}              // NOLINT

  // A number from its JSON text. The text must be a valid JSON number; the
  // parser and the integer/double constructors guarantee that.
  static Value Number(std::string text);
  static Value MakeArray() { return Value(Array{}); }
  static Value MakeObject() { return Value(Object{}); }

  Type GetType() const { return static_cast<Type>(v_.index()); }
  bool IsNull() const { return GetType() == Type::kNull; }
  bool IsBool() const { return GetType() == Type::kBool; }
  bool IsNumber() const { return GetType() == Type::kNumber; }
  bool IsString() const { return GetType() == Type::kString; }
  bool IsArray() const { return GetType() == Type::kArray; }
  bool IsObject() const { return GetType() == Type::kObject; }

  // Accessors give an empty value when the type differs.
  bool AsBool() const;
  const std::string& AsString() const;
  const std::string& NumberText() const;
  const Array& AsArray() const;
  const Object& AsObject() const;
  // Mutable access converts a null into an empty container first; any other
  // type is replaced by an empty container.
  Array& MutableArray();
  Object& MutableObject();

  // Integer views accept only an integer literal (no fraction, no exponent)
  // that fits the type.
  std::optional<std::int64_t> AsInt64() const;
  std::optional<std::uint64_t> AsUint64() const;
  // Any number that converts to a finite double.
  std::optional<double> AsDouble() const;

  // Object members. Find gives the last member with exactly this key.
  // FindCaseless prefers an exact match and otherwise takes the last key that
  // matches without regard to ASCII case.
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  const Value* FindCaseless(std::string_view key) const;
  // Sets a member, replacing the value of an existing key in place (keeping
  // its position) or appending a new one. Converts null to an object.
  Value& Set(std::string_view key, Value v);
  // Appends a member without looking for an existing key (builders that know
  // their keys are distinct use this to stay linear).
  Value& Append(std::string key, Value v);
  bool Erase(std::string_view key);
  // Arrays.
  void Push(Value v);
  std::size_t Size() const;  // members or elements; 0 for scalars

  std::string Dump() const;
  void DumpTo(std::string& out) const;
  std::string DumpIndented(int indent = 2) const;

  friend bool operator==(const Value& a, const Value& b) = default;

 private:
  struct NumberTextBox {
    std::string text;
    friend bool operator==(const NumberTextBox&, const NumberTextBox&) = default;
  };
  std::variant<std::monostate, bool, NumberTextBox, std::string, Array, Object> v_;
};

struct ParseOptions {
  std::size_t maxDepth = 200;
};

// Parses exactly one JSON value (surrounding white space allowed). Errors have
// the code "invalid_json" and a message with the byte offset and the reason.
Result<Value> Parse(std::string_view text, const ParseOptions& options = {});

// Appends s to out as a JSON string literal (with quotes), replacing each byte
// of an invalid UTF-8 sequence with U+FFFD.
void AppendQuoted(std::string& out, std::string_view s);

// True when text is one valid JSON number.
bool IsNumberText(std::string_view text);

}  // namespace qorv::json
