/*
 * Seals and unseals byte strings with the Windows Data Protection API. Both directions share one
 * helper, which picks the system call, copies the result out and releases the system's buffer; a
 * failure becomes an error carrying the Windows code. Data unseals only with the entropy it was
 * sealed with, so changing that string makes earlier data unreadable.
 */
#include <windows.h>
#include <dpapi.h>

#include "store/sealer.h"

namespace qorv::store {
namespace {

constexpr DWORD kUiForbidden = 0x1;  // CRYPTPROTECT_UI_FORBIDDEN

class DpapiSealer : public Sealer {
 public:
  explicit DpapiSealer(std::string entropy) : entropy_(std::move(entropy)) {}

  Result<std::string> Protect(std::string_view plain) override {
    std::string out;
    if (!Run(plain, true, out))
      return Fail(codes::kSealFailed, "CryptProtectData failed: " + std::to_string(GetLastError()));
    return out;
  }

  Result<std::string> Unprotect(std::string_view sealed) override {
    std::string out;
    if (!Run(sealed, false, out))
      return Fail(codes::kUnsealFailed, "CryptUnprotectData failed: " + std::to_string(GetLastError()));
    return out;
  }

 private:
  bool Run(std::string_view in, bool protect, std::string& out) {
    // The blobs want non-const pointers although the calls just read the input, hence the
    // const_cast.
    DATA_BLOB input{static_cast<DWORD>(in.size()), reinterpret_cast<BYTE*>(const_cast<char*>(in.data()))};
    DATA_BLOB entropy{static_cast<DWORD>(entropy_.size()), reinterpret_cast<BYTE*>(entropy_.data())};
    DATA_BLOB output{0, nullptr};
    const BOOL ok = protect ? CryptProtectData(&input, nullptr, &entropy, nullptr, nullptr, kUiForbidden, &output)
                            : CryptUnprotectData(&input, nullptr, &entropy, nullptr, nullptr, kUiForbidden, &output);
    // Nothing runs between the failed call and this return, so the caller's GetLastError still
    // reports its code.
    if (!ok) return false;
    // Copy into our own memory and give the system's buffer back on every path.
    out.assign(reinterpret_cast<const char*>(output.pbData), output.cbData);
    // After unsealing this buffer holds the plain text, so it is wiped before it is freed.
    SecureZeroMemory(output.pbData, output.cbData);
    LocalFree(output.pbData);
    return true;
  }

  std::string entropy_;
};

}  // namespace

std::unique_ptr<Sealer> NewDpapiSealer(std::string entropy) { return std::make_unique<DpapiSealer>(std::move(entropy)); }

std::unique_ptr<Sealer> NewPlatformSealer() { return NewDpapiSealer(std::string(SealingEntropy())); }

}  // namespace qorv::store
