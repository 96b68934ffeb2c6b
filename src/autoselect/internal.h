// Helpers shared by the files of automatic selection.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qorv::autoselect {

// An error that reaches the user interface with this code.
inline Error UserErr(std::string_view code, std::string reason = {}) {
  return Error::Typed(ErrorDomain::kUser, code, std::move(reason), 0, std::string(code));
}

}  // namespace qorv::autoselect
