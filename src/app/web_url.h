// Web addresses the program hands to the user's browser.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qorv::app {

// Accepts an absolute http or https address with a host (the scheme in any
// case) and gives it back in one canonical form: scheme in lower case, and
// every byte outside printable ASCII or among the characters that a command
// line or a shell could read specially percent-encoded. White space, control
// characters, quotes and backslashes are refused outright, so the result is
// always one safe argument. Errors: "not a web address".
Result<std::string> NormalizeWebURL(std::string_view text);

}  // namespace qorv::app
