// Reading records out of JSON objects and writing them back.
//
// Reading follows the classic rules that stored files and command arguments
// rely on: keys match without regard to case (an exact match wins), unknown
// keys are ignored, a null value leaves the field as it is, and a value of the
// wrong type is an error that names the key. Integers accept only integer
// literals that fit the field.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace qorv::json {

class Reader {
 public:
  // value must be an object or null (null reads as an empty object).
  explicit Reader(const Value& value);

  Reader& Field(std::string_view key, std::string& out);
  Reader& Field(std::string_view key, bool& out);
  Reader& Field(std::string_view key, std::int64_t& out);
  Reader& Field(std::string_view key, int& out);
  Reader& Field(std::string_view key, std::optional<int>& out);
  Reader& Field(std::string_view key, std::vector<std::string>& out);
  Reader& Field(std::string_view key, std::map<std::string, std::int64_t>& out);
  // The raw member (or nullptr), for nested records the caller reads itself.
  const Value* Raw(std::string_view key);
  // Records a failure found by the caller (for nested records).
  void Failed(Error e);

  bool Ok() const { return !error_; }
  Result<void> Finish() const;

 private:
  const Value* Lookup(std::string_view key);
  void TypeError(std::string_view key, const char* want);

  const Value& v_;
  std::optional<Error> error_;
};

// Object building with the "omitted when empty" rule.
class Writer {
 public:
  Writer& Put(std::string key, Value v) {
    obj_.Append(std::move(key), std::move(v));
    return *this;
  }
  Writer& PutOmitEmpty(std::string key, const std::string& s) { return s.empty() ? *this : Put(std::move(key), s); }
  Writer& PutOmitEmpty(std::string key, bool b) { return b ? Put(std::move(key), b) : *this; }
  Writer& PutOmitEmpty(std::string key, std::int64_t i) { return i ? Put(std::move(key), i) : *this; }
  Writer& PutOmitEmpty(std::string key, const std::vector<std::string>& list);
  Value Take() { return std::move(obj_); }

 private:
  Value obj_ = Value::MakeObject();
};

Value StringList(const std::vector<std::string>& list);

}  // namespace qorv::json
