/*
 * Seals data with AES-256-GCM under a random key kept in a private file. Sealing creates the key
 * file on first use, while unsealing only reads it; either way the key is then cached in the
 * object under a mutex. The sealed form is one version byte, the nonce, the ciphertext and the
 * tag, in that order. The entropy text is authenticated but not stored, so opening needs the same
 * key and the same entropy.
 */
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "base/crypto.h"
#include "store/sealer.h"

namespace qorv::store {
namespace {

// First byte of all sealed data; Unprotect refuses any other value before it touches the key.
constexpr unsigned char kVersion = 1;
constexpr std::size_t kKeySize = 32, kNonceSize = 12, kTagSize = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

class KeyFileSealer : public Sealer {
 public:
  KeyFileSealer(fs::Path keyFile, std::string entropy) : keyFile_(std::move(keyFile)), entropy_(std::move(entropy)) {}

  Result<std::string> Protect(std::string_view plain) override {
    auto key = Key(true);
    if (!key) return Fail(key.error());
    // Fresh for each call: GCM loses its protection if a nonce is used twice with the same key.
    auto nonce = RandomBytes(kNonceSize);
    if (!nonce) return Fail(nonce.error());
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // Ciphertext is as long as the plain text, so 5 bytes seal to 1 + 12 + 5 + 16 = 34.
    std::string out(1 + kNonceSize + plain.size() + kTagSize, '\0');
    out[0] = static_cast<char>(kVersion);
    std::memcpy(out.data() + 1, nonce->data(), kNonceSize);
    auto* dst = reinterpret_cast<unsigned char*>(out.data() + 1 + kNonceSize);
    int len = 0, fin = 0;
    // The update with no output buffer feeds in the entropy as authenticated data; it must come
    // before the plain text.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, U(*key), U(*nonce)) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, U(entropy_), static_cast<int>(entropy_.size())) != 1 ||
        EVP_EncryptUpdate(ctx.get(), dst, &len, U(plain), static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), dst + len, &fin) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, dst + plain.size()) != 1) {
      return Fail(codes::kSealFailed, "encryption failed");
    }
    return out;
  }

  Result<std::string> Unprotect(std::string_view sealed) override {
    // The shortest valid input is 1 + 12 + 16 = 29 bytes, which is sealed empty text.
    if (sealed.size() < 1 + kNonceSize + kTagSize || static_cast<unsigned char>(sealed[0]) != kVersion) {
      return Fail(codes::kUnsealFailed, "not sealed data");
    }
    // Does not create a key, since a new one could not open older data.
    auto key = Key(false);
    if (!key) return Fail(codes::kUnsealFailed, "no sealing key");
    const std::string_view nonce = sealed.substr(1, kNonceSize);
    const std::string_view body = sealed.substr(1 + kNonceSize, sealed.size() - 1 - kNonceSize - kTagSize);
    std::string tag(sealed.substr(sealed.size() - kTagSize));
    std::string out(body.size(), '\0');
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int len = 0, fin = 0;
    // The tag must be set before the final step, which compares it. Until that step succeeds, out
    // holds unverified text and is not returned.
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, U(*key), U(nonce)) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, U(entropy_), static_cast<int>(entropy_.size())) != 1 ||
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, U(body),
                          static_cast<int>(body.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &fin) != 1) {
      return Fail(codes::kUnsealFailed, "sealed data does not open with this key");
    }
    return out;
  }

 private:
  static const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

  // Loads the key, creating it when asked. Two processes may race to create
  // it: the key is written completely to a private file first and then
  // linked into place, so the loser reads the winner's key.
  Result<std::string> Key(bool create) {
    std::lock_guard lock(mu_);
    if (!key_.empty()) return key_;
    // A key in a folder another user can change could be that user's key:
    // everything root seals with it would be theirs to read.
    const fs::Path dir = keyFile_.parent_path();
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as present and goes on to
    // the folder check.
    if (!create && !std::filesystem::exists(std::filesystem::symlink_status(dir, ec))) {
      return Fail(codes::kNotFound, "no sealing key yet");
    }
    if (auto r = create ? fs::MakePrivateDir(dir) : fs::CheckPrivateDir(dir); !r) return Fail(r.error());
    auto existing = fs::ReadFile(keyFile_, 4096);
    if (existing && existing->size() == kKeySize) return key_ = *existing;
    // A file of the wrong size is reported and left alone: replacing it would make everything
    // sealed before unreadable.
    if (existing) return Fail(codes::kSealKeyInvalid, "the sealing key file is damaged");
    if (existing.error().Code() != codes::kNotFound || !create) return Fail(existing.error());
    auto fresh = RandomBytes(kKeySize);
    if (!fresh) return Fail(fresh.error());
    auto suffix = RandomBytes(6);
    if (!suffix) return Fail(suffix.error());
    const fs::Path tmp = keyFile_.string() + "." + HexLower(*suffix) + ".tmp";
    // O_EXCL refuses a name that already exists, and mode 0600 keeps the key to its owner from the
    // start.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(codes::kIoError, "create sealing key: " + std::string(std::strerror(errno)));
    // Synced before the link, so the final name does not appear ahead of the key's bytes.
    const bool wrote = ::write(fd, fresh->data(), kKeySize) == static_cast<ssize_t>(kKeySize) && ::fsync(fd) == 0;
    ::close(fd);
    const bool linked = wrote && ::link(tmp.c_str(), keyFile_.c_str()) == 0;
    // Saved now, because close and unlink may change errno.
    const int linkErr = errno;
    ::unlink(tmp.c_str());
    if (!wrote) return Fail(codes::kIoError, "write sealing key");
    if (!linked && linkErr != EEXIST)
      return Fail(codes::kIoError, "install sealing key: " + std::string(std::strerror(linkErr)));
    // Read back instead of using fresh: after EEXIST the file holds the other process's key.
    auto installed = fs::ReadFile(keyFile_, 4096);
    if (!installed || installed->size() != kKeySize)
      return Fail(codes::kSealKeyInvalid, "the sealing key file is damaged");
    return key_ = *installed;
  }

  std::mutex mu_;
  fs::Path keyFile_;
  std::string entropy_;
  std::string key_;  // guarded by mu_
};

}  // namespace

std::unique_ptr<Sealer> NewKeyFileSealer(fs::Path keyFile, std::string entropy) {
  return std::make_unique<KeyFileSealer>(std::move(keyFile), std::move(entropy));
}

// Picks the key's folder for the effective user. Others than root try an absolute XDG_DATA_HOME,
// then HOME, then the account's home; relative paths are passed over, as they would depend on the
// current folder.
std::unique_ptr<Sealer> NewPlatformSealer() {
  fs::Path base;
  const passwd* pw = ::getpwuid(::geteuid());
  const bool haveHome = pw && pw->pw_dir && pw->pw_dir[0] == '/';
  if (::geteuid() == 0) {
    // As root the caller's XDG_DATA_HOME or HOME may still name the invoking
    // user's folders (sudo keeps them): root's key lives in root's home.
    base = haveHome ? fs::Path(pw->pw_dir) / ".local" / "share" : fs::Path("/var/lib");
  } else if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
    base = fs::Path(home) / ".local" / "share";
  } else if (haveHome) {
    // Never a shared temporary folder: anyone could have made it first.
    base = fs::Path(pw->pw_dir) / ".local" / "share";
  } else {
    base = "/var/lib";
  }
  return NewKeyFileSealer(base / "qorvsvpn" / "seal.key", std::string(SealingEntropy()));
}

}  // namespace qorv::store
