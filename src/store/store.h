// The local store: "state.json" (installation ID, signed-in user, sealed
// session tokens, all settings) and the sealed record files of the data
// directory.
//
// Threading: every operation may be called from any thread. State-file
// operations take the store's lock and save while holding it, so writes of
// "state.json" never overlap. Sealed records are locked per name, and a
// snapshot function passed to SaveSealedWith runs inside that lock, so a later
// snapshot is never overwritten by an earlier one.
//
// Failure: a state file that cannot be parsed is renamed aside (the newest
// few copies are kept) and the store starts fresh; TakeNotes tells what
// happened so the caller can log it once its log exists.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "store/records.h"
#include "store/sealer.h"
#include "store/token_store.h"

namespace qorv::store {

struct StoreOptions {
  std::shared_ptr<Sealer> sealer;  // NewPlatformSealer() when empty
  const Clock* clock = nullptr;    // SystemClock() when empty
  std::size_t keepCorruptCopies = 3;
};

class Store final : public TokenStore {
 public:
  // Creates the directory (owner-only), reads "state.json", reveals the
  // tokens, and makes the installation ID on first use (a failed save of it
  // fails Open). A state file that exists but cannot be read fails Open.
  static Result<std::unique_ptr<Store>> Open(const fs::Path& dataDir, StoreOptions options = {});

  const fs::Path& Dir() const { return dir_; }

  std::string InstallationID() const override;
  std::string AccessToken() const override;
  std::string RefreshToken() const override;
  bool SignedIn() const;
  Result<void> SaveSession(const Session& session) override;
  // Saves the session only while the stored refresh token is still
  // `expectedRefresh`; otherwise changes nothing and fails with
  // "session_expired" (a sign-out or a new sign-in happened meanwhile).
  Result<void> SaveSessionIfCurrent(const std::string& expectedRefresh, const Session& session) override;
  Result<void> ClearSession() override;

  store::User User() const;
  Result<void> SetUser(const store::User& user);

  store::Settings Settings() const;
  // Runs change on the live settings under the lock, then saves. change must
  // only edit the settings it is given and must not call the store.
  Result<void> UpdateSettings(const std::function<void(store::Settings&)>& change);

  // Sealed records: "<name>.sealed" with name matching ^[a-z0-9-]{1,64}$.
  Result<void> SaveSealed(std::string_view name, const json::Value& value);
  Result<void> SaveSealedWith(std::string_view name, const std::function<json::Value()>& snapshot);
  // Nothing when missing, damaged or sealed for someone else. A file that
  // exists but cannot be opened is copied to "<name>.sealed.bad" first, so a
  // caller that rebuilds the record does not destroy the only copy.
  std::optional<json::Value> LoadSealed(std::string_view name);
  Result<void> RemoveSealed(std::string_view name);

  // Messages about what Open found (a corrupt file set aside, unreadable
  // tokens); each is handed out once.
  std::vector<std::string> TakeNotes();

 private:
  Store(fs::Path dir, StoreOptions options);
  Result<void> saveLocked();
  Result<std::string> seal(const std::string& token) const;
  std::string reveal(const std::string& sealed) const;
  Result<fs::Path> sealedPath(std::string_view name) const;
  std::mutex& sealedLock(std::string_view name);
  void setAsideCorrupt(const std::string& why);
  Result<void> saveSessionLocked(const Session& session, const std::string& access, const std::string& refresh);

  const fs::Path dir_;
  const fs::Path path_;
  StoreOptions opts_;

  mutable std::mutex mu_;
  Persisted data_;       // guarded by mu_
  std::string access_;   // guarded by mu_
  std::string refresh_;  // guarded by mu_
  std::vector<std::string> notes_;  // guarded by mu_

  std::mutex sealedMapMu_;
  std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> sealedLocks_;  // guarded by sealedMapMu_
};

}  // namespace qorv::store
