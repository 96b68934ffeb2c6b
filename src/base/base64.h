// Base64 with the standard alphabet and padding.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qorv {

std::string Base64Encode(std::string_view bytes);
// Strict: the length must be a multiple of four, padding only at the end,
// nothing outside the alphabet. Errors have the code "invalid_base64".
Result<std::string> Base64Decode(std::string_view text);

}  // namespace qorv
