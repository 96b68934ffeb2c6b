// Protection of secrets at rest, bound to the current user.
//
// Windows: DPAPI for the current user. Linux: AES-256-GCM under a random key
// in a file only the owner can read, kept apart from the data directory (so a
// copied data directory alone reveals nothing). Both bind the program's
// sealing entropy into the result: data sealed with another entropy cannot be
// opened.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs.h"

namespace qorv::store {

class Sealer {
 public:
  virtual ~Sealer() = default;
  virtual Result<std::string> Protect(std::string_view plain) = 0;
  // Fails with "unseal_failed" for data from another user, key or entropy, or
  // damaged data.
  virtual Result<std::string> Unprotect(std::string_view sealed) = 0;
};

// The entropy this build was configured with.
std::string_view SealingEntropy();

// AES-256-GCM under the key in keyFile (created, owner-only, on first use).
std::unique_ptr<Sealer> NewKeyFileSealer(fs::Path keyFile, std::string entropy);
// The platform's sealer with the build's entropy: DPAPI on Windows; on Linux
// the key file "seal.key" in $XDG_DATA_HOME/qorvsvpn (or ~/.local/share/qorvsvpn).
std::unique_ptr<Sealer> NewPlatformSealer();
#ifdef _WIN32
// DPAPI for the current user with the given entropy.
std::unique_ptr<Sealer> NewDpapiSealer(std::string entropy);
#endif

}  // namespace qorv::store
