// What the Windows side of fs.h decides, open to tests: whether a folder's
// security descriptor lets anyone but us change it.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

namespace qorv::fs::internal {

// Nothing when only SYSTEM, the Administrators and this process's user own
// the folder or may change it (write, add, delete inside, change its access
// list or owner); otherwise why not, naming the account at fault. Entries
// that apply only to what is made inside, and denials, grant nothing here.
std::optional<std::string> OthersMayChange(PSECURITY_DESCRIPTOR sd);

}  // namespace qorv::fs::internal
