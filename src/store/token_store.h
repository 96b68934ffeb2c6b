// What the account service client needs from the store: the installation
// identity and the session tokens.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "store/records.h"

namespace qorv::store {

// A session as the service hands it out.
struct Session {
  std::string accessToken;
  std::string refreshToken;
  std::int64_t expiresIn = 0;  // seconds
  User user;
};

class TokenStore {
 public:
  virtual ~TokenStore() = default;
  virtual std::string InstallationID() const = 0;
  virtual std::string AccessToken() const = 0;
  virtual std::string RefreshToken() const = 0;
  virtual Result<void> SaveSession(const Session& session) = 0;
  virtual Result<void> ClearSession() = 0;
};

}  // namespace qorv::store
