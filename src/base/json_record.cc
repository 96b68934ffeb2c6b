/*
 * Reads typed fields out of a parsed object and turns string lists back into JSON. The Field
 * overloads ask Lookup first, which gives nullptr for an absent or null member and also once an
 * error is held, so the rest of a chain does nothing after the first failure. That first error
 * stays in error_ until Finish returns it. The reader keeps only a reference to the value, which
 * must outlive it.
 */
#include "base/json_record.h"

#include <limits>

namespace qorv::json {

Reader::Reader(const Value& value) : v_(value) {
  if (!value.IsObject() && !value.IsNull()) error_ = Error(codes::kBadJsonType, "expected an object");
}

const Value* Reader::Lookup(std::string_view key) {
  if (error_) return nullptr;
  const Value* m = v_.FindCaseless(key);
  if (m == nullptr || m->IsNull()) return nullptr;
  return m;
}

void Reader::TypeError(std::string_view key, const char* want) {
  if (!error_) error_ = Error(codes::kBadJsonType, "\"" + std::string(key) + "\": expected " + want);
}

void Reader::Failed(Error e) {
  if (!error_) error_ = std::move(e);
}

Reader& Reader::Field(std::string_view key, std::string& out) {
  if (const Value* m = Lookup(key)) {
    if (m->IsString()) out = m->AsString();
    else TypeError(key, "a string");
  }
  return *this;
}

Reader& Reader::Field(std::string_view key, bool& out) {
  if (const Value* m = Lookup(key)) {
    if (m->IsBool()) out = m->AsBool();
    else TypeError(key, "a boolean");
  }
  return *this;
}

Reader& Reader::Field(std::string_view key, std::int64_t& out) {
  if (const Value* m = Lookup(key)) {
    if (auto i = m->AsInt64()) out = *i;
    else TypeError(key, "an integer");
  }
  return *this;
}

// Goes through 64 bits so a value too wide for int is refused instead of narrowed: 99999999999
// passes AsInt64 but fails the range test.
Reader& Reader::Field(std::string_view key, int& out) {
  if (const Value* m = Lookup(key)) {
    auto i = m->AsInt64();
    if (i && *i >= std::numeric_limits<int>::min() && *i <= std::numeric_limits<int>::max()) {
      out = static_cast<int>(*i);
    } else {
      TypeError(key, "an integer");
    }
  }
  return *this;
}

Reader& Reader::Field(std::string_view key, std::optional<int>& out) {
  if (const Value* m = Lookup(key)) {
    int v = 0;
    // The int overload checks the type and range and records the error; out is set only when none
    // is held, so the placeholder 0 never reaches the caller.
    Field(key, v);
    if (!error_) out = v;
    (void)m;
  }
  return *this;
}

Reader& Reader::Field(std::string_view key, std::vector<std::string>& out) {
  if (const Value* m = Lookup(key)) {
    if (!m->IsArray()) {
      TypeError(key, "a list of strings");
      return *this;
    }
    // Built aside, so a bad element leaves out as it was; on success the old contents are
    // replaced, not added to.
    std::vector<std::string> list;
    for (const Value& e : m->AsArray()) {
      if (e.IsString()) {
        list.push_back(e.AsString());
      } else if (e.IsNull()) {
        // A null element keeps its place: ["a",null] reads as "a" and "".
        list.emplace_back();
      } else {
        TypeError(key, "a list of strings");
        return *this;
      }
    }
    out = std::move(list);
  }
  return *this;
}

Reader& Reader::Field(std::string_view key, std::map<std::string, std::int64_t>& out) {
  if (const Value* m = Lookup(key)) {
    if (!m->IsObject()) {
      TypeError(key, "an object of integers");
      return *this;
    }
    std::map<std::string, std::int64_t> table;
    for (const auto& [k, e] : m->AsObject()) {
      // Skipped before the assignment below, so {"k":1,"k":null} keeps 1, while of two integers
      // under one key the last stays.
      if (e.IsNull()) continue;
      auto i = e.AsInt64();
      if (!i) {
        TypeError(key, "an object of integers");
        return *this;
      }
      table[k] = *i;
    }
    out = std::move(table);
  }
  return *this;
}

const Value* Reader::Raw(std::string_view key) { return Lookup(key); }

Result<void> Reader::Finish() const {
  if (error_) return std::unexpected(*error_);
  return {};
}

Writer& Writer::PutOmitEmpty(std::string key, const std::vector<std::string>& list) {
  return list.empty() ? *this : Put(std::move(key), StringList(list));
}

Value StringList(const std::vector<std::string>& list) {
  Array a;
  a.reserve(list.size());
  for (const auto& s : list) a.emplace_back(s);
  return Value(std::move(a));
}

}  // namespace qorv::json
