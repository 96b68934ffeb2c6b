/*
 * Holds one Persisted record in memory and writes it out whole whenever an operation changes it.
 * Tokens exist twice: as sealed text in data_, which goes to disk, and in the clear in access_ and
 * refresh_, which the getters return, so both forms must change together under mu_. Open loads the
 * record, sets an unusable file aside and reveals the tokens before anyone else can see the store.
 * Sealed records bypass data_: each name has its own file and its own mutex. Methods ending in
 * Locked expect the caller to hold mu_.
 */
#include "store/store.h"

#include <algorithm>
#include <filesystem>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/time_text.h"

namespace qorv::store {
namespace {

constexpr std::string_view kStateFile = "state.json";
// Used both to name a copy and to find older ones, so a change here leaves existing copies out of
// the cleanup.
constexpr std::string_view kCorruptPrefix = "state.json.corrupt-";
// 16 * 1,048,576 = 16,777,216 bytes; a larger state file is set aside like a corrupt one.
constexpr std::size_t kMaxStateBytes = 16u << 20;
constexpr std::size_t kMaxSealedBytes = 64u << 20;

// The name becomes part of a path. Without dots or slashes it cannot leave the data directory or
// match "state.json"; "a/b" and ".." are refused, and so is a name of 65 characters.
bool ValidSealedName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// Colons cannot stand in Windows file names, so they are dropped along with the dashes.
std::string CompactStamp(WallTime t) {
  std::string s = FormatUtc(t);  // 2026-12-15T06:09:21Z
  std::erase(s, '-');
  std::erase(s, ':');
  return s;  // 20261215T060921Z
}

}  // namespace

// path_ is built from the member dir_, since the parameter has been moved from by then. This
// relies on dir_ being declared before path_.
Store::Store(fs::Path dir, StoreOptions options)
    : dir_(std::move(dir)), path_(dir_ / kStateFile), opts_(std::move(options)) {
  // Filling the defaults here lets the other methods use the sealer and clock without a null
  // check.
  if (!opts_.sealer) opts_.sealer = NewPlatformSealer();
  if (!opts_.clock) opts_.clock = &SystemClock();
}

Result<std::unique_ptr<Store>> Store::Open(const fs::Path& dataDir, StoreOptions options) {
  // Root trusts what it reads here (session, sealed records), so a folder
  // another user could change is refused rather than used.
  if (auto r = fs::MakePrivateDir(dataDir); !r) return Fail(Error::Wrap("open data directory", r.error()));
  // The constructor is private, so std::make_unique cannot be used.
  std::unique_ptr<Store> s(new Store(dataDir, std::move(options)));

  // Four outcomes follow: a good file is loaded, an unusable one is set aside, a missing one
  // leaves the defaults, and any other read error fails Open.
  auto text = fs::ReadFile(s->path_, kMaxStateBytes);
  if (text) {
    auto tree = json::Parse(*text);
    // Parse and decode errors end up in one Result, so both take the same set-aside branch.
    auto rec = tree ? PersistedFromJson(*tree) : Result<Persisted>(std::unexpected(tree.error()));
    if (rec) {
      s->data_ = std::move(*rec);
    } else {
      s->setAsideCorrupt(rec.error().Text());
    }
  } else if (text.error().Code() == codes::kTooLarge) {
    s->setAsideCorrupt("the file is larger than any state file we write");
  } else if (text.error().Code() == codes::kNotRegularFile && std::filesystem::is_symlink(s->path_)) {
    // The link itself is renamed and its target left alone. A folder under this name gives the
    // same error code but is no link, so it fails Open below.
    s->setAsideCorrupt("a link (never followed)");
  } else if (text.error().Code() != codes::kNotFound) {
    return Fail(Error::Wrap("read state file", text.error()));
  }

  s->refresh_ = s->reveal(s->data_.refreshToken);
  // Without a usable refresh token the store counts as signed out, so the access token is not
  // revealed either.
  s->access_ = s->refresh_.empty() ? std::string() : s->reveal(s->data_.accessToken);
  // Sealed text that reveals nothing is told apart here from a user who never signed in, which
  // needs no note.
  if (s->refresh_.empty() && !s->data_.refreshToken.empty()) {
    s->notes_.push_back("stored session tokens cannot be opened here; starting signed out");
  }

  if (s->data_.installationId.empty()) {
    auto id = NewUuidV4();
    if (!id) return Fail(Error::Wrap("make installation id", id.error()));
    std::lock_guard lock(s->mu_);
    s->data_.installationId = *id;
    // Saved at once, or the next start would make a different ID.
    if (auto r = s->saveLocked(); !r) return Fail(Error::Wrap("save state file", r.error()));
  }
  return s;
}

// Called from Open before the store is shared, which is why notes_ is touched without mu_.
void Store::setAsideCorrupt(const std::string& why) {
  // The unreadable file may still hold the user's session and settings:
  // keep it beside the fresh one instead of overwriting it.
  const std::string name = std::string(kCorruptPrefix) + CompactStamp(opts_.clock->Now());
  auto moved = fs::Rename(path_, dir_ / name);
  notes_.push_back("state file unreadable (" + why + "); " +
                   (moved ? "kept as " + name : "could not keep a copy: " + moved.error().Text()) +
                   "; starting with fresh settings");
  std::vector<std::string> copies;
  // With an error code, a directory that cannot be opened gives an empty range instead of an
  // exception.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir_, ec)) {
    const std::string f = e.path().filename().string();
    if (f.starts_with(kCorruptPrefix)) copies.push_back(f);
  }
  std::sort(copies.begin(), copies.end());  // the stamp sorts by time
  // With a limit of 3 and four copies, the front one, which is the oldest, goes.
  while (copies.size() > opts_.keepCorruptCopies) {
    (void)fs::RemoveFile(dir_ / copies.front());
    // Dropped from the list even if the file could not be removed, so the loop always ends.
    copies.erase(copies.begin());
  }
}

Result<void> Store::saveLocked() {
  std::string text = ToJson(data_).DumpIndented(2);
  text.push_back('\n');
  return fs::WriteFileAtomic(path_, text);
}

// An empty token stays empty, so its key is left out of the file. Sealed data is raw bytes, hence
// Base64 to fit a JSON string.
Result<std::string> Store::seal(const std::string& token) const {
  if (token.empty()) return std::string();
  auto sealed = opts_.sealer->Protect(token);
  if (!sealed) return Fail(sealed.error());
  return Base64Encode(*sealed);
}

// Bad Base64 and a failed unseal both give an empty string, which callers take as "no token".
std::string Store::reveal(const std::string& sealed) const {
  if (sealed.empty()) return {};
  auto raw = Base64Decode(sealed);
  if (!raw) return {};
  auto plain = opts_.sealer->Unprotect(*raw);
  return plain ? *plain : std::string();
}

std::string Store::InstallationID() const {
  std::lock_guard lock(mu_);
  return data_.installationId;
}

std::string Store::AccessToken() const {
  std::lock_guard lock(mu_);
  return access_;
}

std::string Store::RefreshToken() const {
  std::lock_guard lock(mu_);
  return refresh_;
}

// RefreshToken takes mu_, so this must not be called with the lock held.
bool Store::SignedIn() const { return !RefreshToken().empty(); }

// access and refresh are the sealed forms of the tokens in session; the caller seals them first
// and holds mu_.
Result<void> Store::saveSessionLocked(const Session& session, const std::string& access, const std::string& refresh) {
  access_ = session.accessToken;
  data_.accessToken = access;
  // An answer without a refresh token keeps the one we have: erasing it
  // would sign the user out on the next expiry.
  if (!session.refreshToken.empty()) {
    refresh_ = session.refreshToken;
    data_.refreshToken = refresh;
  }
  // expiresIn counts seconds from now: 3600 puts the expiry one hour ahead.
  data_.accessExpiresAt = opts_.clock->Now() + std::chrono::seconds(session.expiresIn);
  // A session with neither user ID nor email keeps the stored user.
  if (!session.user.id.empty() || !session.user.email.empty()) data_.user = session.user;
  return saveLocked();
}

// Both tokens are sealed before the lock is taken, so a failed seal changes nothing and readers do
// not wait for the sealer.
Result<void> Store::SaveSession(const Session& session) {
  auto access = seal(session.accessToken);
  if (!access) return Fail(access.error());
  auto refresh = seal(session.refreshToken);
  if (!refresh) return Fail(refresh.error());
  std::lock_guard lock(mu_);
  return saveSessionLocked(session, *access, *refresh);
}

Result<void> Store::SaveSessionIfCurrent(const std::string& expectedRefresh, const Session& session) {
  auto access = seal(session.accessToken);
  if (!access) return Fail(access.error());
  auto refresh = seal(session.refreshToken);
  if (!refresh) return Fail(refresh.error());
  std::lock_guard lock(mu_);
  // The comparison and the save share one lock, so no sign-out can slip in between. The empty
  // check stops an empty expectedRefresh from matching a signed-out store.
  if (refresh_.empty() || refresh_ != expectedRefresh) {
    return Fail(codes::kSessionExpired, "the session changed while it was being renewed");
  }
  return saveSessionLocked(session, *access, *refresh);
}

// The chosen subscription and location go with the session; the other settings stay.
Result<void> Store::ClearSession() {
  std::lock_guard lock(mu_);
  access_.clear();
  refresh_.clear();
  data_.accessToken.clear();
  data_.refreshToken.clear();
  data_.accessExpiresAt = WallTime{};
  data_.user = store::User{};
  data_.settings.subscriptionId.clear();
  data_.settings.locationId.clear();
  return saveLocked();
}

store::User Store::User() const {
  std::lock_guard lock(mu_);
  return data_.user;
}

Result<void> Store::SetUser(const store::User& user) {
  std::lock_guard lock(mu_);
  data_.user = user;
  return saveLocked();
}

store::Settings Store::Settings() const {
  std::lock_guard lock(mu_);
  return data_.settings;
}

// change runs with mu_ held, and the mutex is not recursive, so calling back into the store would
// deadlock.
Result<void> Store::UpdateSettings(const std::function<void(store::Settings&)>& change) {
  std::lock_guard lock(mu_);
  change(data_.settings);
  return saveLocked();
}

Result<fs::Path> Store::sealedPath(std::string_view name) const {
  if (!ValidSealedName(name)) return Fail(codes::kInvalidSealedName, "invalid sealed file name");
  return dir_ / (std::string(name) + ".sealed");
}

// Entries are never erased and each mutex has its own heap allocation, so the returned reference
// stays valid after the map lock is released and while the map grows.
std::mutex& Store::sealedLock(std::string_view name) {
  std::lock_guard lock(sealedMapMu_);
  auto it = sealedLocks_.find(name);
  if (it == sealedLocks_.end()) it = sealedLocks_.emplace(std::string(name), std::make_unique<std::mutex>()).first;
  return *it->second;
}

Result<void> Store::SaveSealed(std::string_view name, const json::Value& value) {
  return SaveSealedWith(name, [&] { return value; });
}

// The name's lock is taken before snapshot runs, so snapshot must not save, load or remove the
// same name.
Result<void> Store::SaveSealedWith(std::string_view name, const std::function<json::Value()>& snapshot) {
  auto path = sealedPath(name);
  if (!path) return Fail(path.error());
  std::lock_guard lock(sealedLock(name));
  auto sealed = opts_.sealer->Protect(snapshot().Dump());
  if (!sealed) return Fail(sealed.error());
  return fs::WriteFileAtomic(*path, *sealed);
}

std::optional<json::Value> Store::LoadSealed(std::string_view name) {
  auto path = sealedPath(name);
  if (!path) return std::nullopt;
  std::lock_guard lock(sealedLock(name));
  auto raw = fs::ReadFile(*path, kMaxSealedBytes);
  if (!raw) return std::nullopt;
  auto plain = opts_.sealer->Unprotect(*raw);
  // Data that unseals but is not valid JSON is handled like data that does not unseal.
  auto tree = plain ? json::Parse(*plain) : Result<json::Value>(std::unexpected(plain.error()));
  if (tree) return std::move(*tree);
  // Keep the unreadable bytes once: the caller will rebuild and overwrite.
  fs::Path bad = *path;
  bad += ".bad";
  (void)fs::WriteFileAtomic(bad, *raw);
  // mu_ is taken while the name's lock is held; code holding mu_ must therefore not go on to take
  // a name's lock, or the two could deadlock.
  std::lock_guard notesLock(mu_);
  notes_.push_back("sealed record " + std::string(name) + " unreadable (" + tree.error().Code() + "); kept as " +
                   bad.filename().string());
  return std::nullopt;
}

Result<void> Store::RemoveSealed(std::string_view name) {
  auto path = sealedPath(name);
  if (!path) return Fail(path.error());
  std::lock_guard lock(sealedLock(name));
  return fs::RemoveFile(*path);
}

std::vector<std::string> Store::TakeNotes() {
  std::lock_guard lock(mu_);
  // Leaves the list empty, so a second call returns nothing.
  return std::exchange(notes_, {});
}

}  // namespace qorv::store
