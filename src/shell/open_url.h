// Opening a web address in the user's browser.
#pragma once

#include <string>

#include "base/error.h"

namespace qorv::shell {

// Accepts only an absolute http(s) address (see app::NormalizeWebURL) and
// hands its canonical text to the desktop's opener as one argument, with no
// shell in between. Does not wait for the browser. Running as root, the
// opener runs as the user who started the program (through sudo or pkexec),
// and is refused when that user is unknown. Errors: "not a web address",
// "open_url_refused", or the opener could not be started.
Result<void> OpenURL(const std::string& address);

}  // namespace qorv::shell
