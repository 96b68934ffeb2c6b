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
  // Saves only while the stored refresh token is still expectedRefresh, so a
  // refresh that finishes after a sign-out or a new sign-in cannot bring the
  // old session back; otherwise fails with "session_expired". Stores that can
  // do this atomically override it.
  virtual Result<void> SaveSessionIfCurrent(const std::string& expectedRefresh, const Session& session) {
    if (RefreshToken() != expectedRefresh) return Fail(codes::kSessionExpired, "the session changed meanwhile");
    return SaveSession(session);
  }
  virtual Result<void> ClearSession() = 0;
};

}  // namespace qorv::store
