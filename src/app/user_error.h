// The error that crosses to the user interface: a code from the catalogue
// and an optional finer reason.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace qorv::app {

struct UserError {
  std::string code;
  std::string reason;
  friend bool operator==(const UserError&, const UserError&) = default;
};

inline Error MakeUserError(std::string_view code, std::string reason = {}) {
  return Error::Typed(ErrorDomain::kUser, code, std::move(reason), 0, std::string(code));
}

// Maps any error to what the user sees: a user error as it is; a tunnel
// error by its code; a service-client error by its code and reason;
// anything else "unknown".
UserError userError(const Error& e);

// {"error": code, "reason": reason (only when not empty)}
json::Value ToJson(const UserError& e);

}  // namespace qorv::app
