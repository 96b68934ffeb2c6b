// The filtering platform through fwpuclnt.dll, loaded from the system folder
// at run time so that a machine (or Wine) without it gets a clear
// "kill_switch_failed" instead of a program that does not start.
#include <windows.h>
// After windows.h: these need its types.
#include <accctrl.h>
#include <aclapi.h>
#include <fwpmu.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <objbase.h>
#include <sddl.h>

#include <cstdio>
#include <source_location>
#include <vector>

#include "base/error_codes.h"
#include "base/wide.h"
#include "killswitch/platform.h"
#include "killswitch/wfp_firewall.h"
#include "killswitch/windows/wfp_native.h"
#include "tunnel/child_process.h"

namespace qorv::killswitch {
namespace {

using wfp::Platform;

// A bare status from the platform becomes an error that says where it was
// seen, once; callers pass it on unchanged.
Error StatusError(const std::string& what, DWORD status, std::source_location at = std::source_location::current()) {
  const char* file = at.file_name();
  for (const char* p = file; *p; ++p) {
    if (*p == '/' || *p == '\\') file = p + 1;
  }
  char hex[16];
  // The cast matches %lX. A status of 5 comes out as 0x00000005: ten characters and the
  // terminator, which fit in hex.
  std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(status));
  return Error(codes::kKillSwitchFailed, "Firewall error at " + std::string(file) + ":" + std::to_string(at.line()) +
                                             ": " + what + ": system error " + hex);
}

// The entry points bound at run time. decltype takes each signature from the SDK headers without
// evaluating the name, so no import of fwpuclnt.dll is created and the program starts where the
// DLL is absent.
struct Fwpuclnt {
  decltype(&FwpmEngineOpen0) EngineOpen = nullptr;
  decltype(&FwpmEngineClose0) EngineClose = nullptr;
  decltype(&FwpmTransactionBegin0) TransactionBegin = nullptr;
  decltype(&FwpmTransactionCommit0) TransactionCommit = nullptr;
  decltype(&FwpmTransactionAbort0) TransactionAbort = nullptr;
  decltype(&FwpmProviderAdd0) ProviderAdd = nullptr;
  decltype(&FwpmSubLayerAdd0) SubLayerAdd = nullptr;
  decltype(&FwpmFilterAdd0) FilterAdd = nullptr;
  decltype(&FwpmGetAppIdFromFileName0) GetAppIdFromFileName = nullptr;
  decltype(&FwpmFreeMemory0) FreeMemory = nullptr;

  static Result<Fwpuclnt> Load() {
    // Only the system folder: a DLL planted beside the program is never taken.
    HMODULE m = LoadLibraryExW(L"fwpuclnt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!m) return Fail(StatusError("load fwpuclnt.dll", GetLastError()));
    Fwpuclnt f;
    bool missing = false;
    std::string which;
    // Takes the pointer type from the field it fills, so a field and its exported name must be
    // paired correctly by hand. A miss does not stop the binding; with several missing, `which`
    // ends up as the last one.
    auto bind = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(reinterpret_cast<void*>(GetProcAddress(m, name)));
      if (!fn) {
        missing = true;
        which = name;
      }
    };
    bind(f.EngineOpen, "FwpmEngineOpen0");
    bind(f.EngineClose, "FwpmEngineClose0");
    bind(f.TransactionBegin, "FwpmTransactionBegin0");
    bind(f.TransactionCommit, "FwpmTransactionCommit0");
    bind(f.TransactionAbort, "FwpmTransactionAbort0");
    bind(f.ProviderAdd, "FwpmProviderAdd0");
    bind(f.SubLayerAdd, "FwpmSubLayerAdd0");
    bind(f.FilterAdd, "FwpmFilterAdd0");
    bind(f.GetAppIdFromFileName, "FwpmGetAppIdFromFileName0");
    bind(f.FreeMemory, "FwpmFreeMemory0");
    if (missing) return Fail(codes::kKillSwitchFailed, "fwpuclnt.dll has no " + which);
    // The module is not freed, because the copied pointers are valid only while the DLL stays
    // loaded.
    return f;
  }
};

// Owns one kernel handle and closes it on every way out of a scope. Copying is deleted because two
// owners would close the same handle twice.
class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h_) CloseHandle(h_);
  }
  // For calls that write a handle through a pointer. It does not close a handle already held, so
  // use it only on an empty object.
  HANDLE* out() { return &h_; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

// A descriptor whose DACL grants FWP_ACTRL_MATCH_FILTER to the user of this
// process alone: the own-program permit then matches only our executables
// run by that user, not the same file started by someone else.
Result<std::vector<std::uint8_t>> UserDescriptor() {
  Handle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.out())) {
    return Fail(StatusError("OpenProcessToken", GetLastError()));
  }
  DWORD size = 0;
  // A size query: with no buffer it is expected to fail and only sets size. If it fails for
  // another reason size stays 0, the vector still has one byte to point at, and the second call
  // reports the error.
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<std::uint8_t> info(size ? size : 1);
  if (!GetTokenInformation(token.get(), TokenUser, info.data(), size, &size)) {
    return Fail(StatusError("GetTokenInformation", GetLastError()));
  }
  // The SID lies inside info, so that buffer must stay alive and unresized until the ACL has been
  // built.
  PSID sid = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
  if (!sid || !IsValidSid(sid)) return Fail(StatusError("token user", ERROR_NO_SUCH_USER));

  EXPLICIT_ACCESS_W access{};
  access.grfAccessPermissions = wfp::kAccessMatchFilter;
  access.grfAccessMode = GRANT_ACCESS;
  access.grfInheritance = NO_INHERITANCE;
  access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  access.Trustee.TrusteeType = TRUSTEE_IS_USER;
  // With TRUSTEE_IS_SID this field carries a SID pointer, not a string, hence the cast.
  access.Trustee.ptstrName = static_cast<LPWSTR>(sid);
  PACL acl = nullptr;
  if (DWORD rc = SetEntriesInAclW(1, &access, nullptr, &acl); rc != ERROR_SUCCESS) {
    return Fail(StatusError("SetEntriesInAclW", rc));
  }
  // SetEntriesInAclW allocates the ACL with LocalAlloc. This guard frees it on the error returns
  // below as well as on success.
  struct AclFree {
    PACL p;
    ~AclFree() { LocalFree(p); }
  } aclFree{acl};

  // The absolute form only points at acl, which is freed on return. It is therefore flattened
  // below into one self-relative block that the caller can keep and copy as plain bytes.
  SECURITY_DESCRIPTOR absolute;
  // TRUE says that a DACL is present and FALSE that it was not defaulted. Without a present DACL
  // the descriptor would grant access to everyone.
  if (!InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&absolute, TRUE, acl, FALSE)) {
    return Fail(StatusError("security descriptor", GetLastError()));
  }
  DWORD length = 0;
  // Another size query whose failure is expected; only length matters here.
  MakeSelfRelativeSD(&absolute, nullptr, &length);
  std::vector<std::uint8_t> out(length ? length : 1);
  if (!MakeSelfRelativeSD(&absolute, out.data(), &length)) {
    return Fail(StatusError("MakeSelfRelativeSD", GetLastError()));
  }
  out.resize(GetSecurityDescriptorLength(out.data()));
  return out;
}

// Carries out the steps of a rule swap on the filtering engine. A Session is the engine handle as
// an integer. AddBase must succeed before AddFilter is called, because filters are built from the
// identity and the two keys it stores, and those members hold only the latest AddBase's values.
class WindowsPlatform final : public Platform {
 public:
  explicit WindowsPlatform(Fwpuclnt api) : api_(api) {}

  // Asks by alias at each call, so an adapter that was recreated is found under its present LUID.
  // 0 means that no such interface was found.
  std::uint64_t TunnelLuid() override {
    NET_LUID luid{};
    const std::wstring alias = base::Widen(kTunnelInterface);
    if (ConvertInterfaceAliasToLuid(alias.c_str(), &luid) != NO_ERROR) return 0;
    return luid.Value;
  }

  Result<Session> Open() override {
    FWPM_SESSION0 session{};
    // The display fields are non-const pointers, so the texts live in writable strings that must
    // last until EngineOpen returns.
    std::wstring name = L"Qorv VPN", description = L"Qorv VPN dynamic session";
    session.displayData.name = name.data();
    session.displayData.description = description.data();
    // Objects added in a dynamic session vanish when it ends, including when the process dies, so
    // no rule outlives its session.
    session.flags = wfp::kSessionFlagDynamic;
    // Begin then waits for as long as another session holds the engine's transaction, instead of
    // failing with a timeout.
    session.txnWaitTimeoutInMSec = INFINITE;
    HANDLE engine = nullptr;
    if (DWORD rc = api_.EngineOpen(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &engine); rc != ERROR_SUCCESS) {
      return Fail(StatusError("FwpmEngineOpen0", rc));
    }
    // Success without a handle is turned into an error, so a Session that is returned never stands
    // for null.
    if (!engine) return Fail(codes::kKillSwitchFailed, "FwpmEngineOpen0 gave no session");
    return static_cast<Session>(reinterpret_cast<std::uintptr_t>(engine));
  }

  void Close(Session s) override { api_.EngineClose(handle(s)); }

  Result<void> Begin(Session s) override {
    // Flags of 0 ask for a read-write transaction; a read-only one would refuse the additions that
    // follow.
    if (DWORD rc = api_.TransactionBegin(handle(s), 0); rc != ERROR_SUCCESS) {
      return Fail(StatusError("FwpmTransactionBegin0", rc));
    }
    return {};
  }
  Result<void> Commit(Session s) override {
    if (DWORD rc = api_.TransactionCommit(handle(s)); rc != ERROR_SUCCESS) {
      return Fail(StatusError("FwpmTransactionCommit0", rc));
    }
    return {};
  }
  void Abort(Session s) override { api_.TransactionAbort(handle(s)); }

  // Adds the provider, then the sublayer, which refers to it by key. Both keys are new at each
  // call, so they cannot collide with objects of an earlier session that is still open. A failure
  // part way undoes nothing here; that is left to the transaction.
  Result<void> AddBase(Session s) override {
    // Who we are is read at every swap: the core executable beside us may
    // have come or gone with an update.
    auto id = identity();
    if (!id) return Fail(id.error());
    identity_ = std::move(*id);
    if (CoCreateGuid(&provider_) != S_OK || CoCreateGuid(&sublayer_) != S_OK) {
      return Fail(codes::kKillSwitchFailed, "CoCreateGuid failed");
    }
    std::wstring providerName = L"Qorv VPN", providerDescription = L"Qorv VPN provider";
    FWPM_PROVIDER0 provider{};
    provider.providerKey = provider_;
    provider.displayData.name = providerName.data();
    provider.displayData.description = providerDescription.data();
    if (DWORD rc = api_.ProviderAdd(handle(s), &provider, nullptr); rc != ERROR_SUCCESS) {
      return Fail(StatusError("FwpmProviderAdd0", rc));
    }
    std::wstring sublayerName = L"Qorv VPN filters", sublayerDescription = L"Permissive and blocking filters";
    FWPM_SUBLAYER0 sublayer{};
    sublayer.subLayerKey = sublayer_;
    sublayer.displayData.name = sublayerName.data();
    sublayer.displayData.description = sublayerDescription.data();
    sublayer.providerKey = &provider_;
    // The highest 16-bit weight, so this sublayer is evaluated ahead of those with lower weights.
    sublayer.weight = 0xFFFF;
    if (DWORD rc = api_.SubLayerAdd(handle(s), &sublayer, nullptr); rc != ERROR_SUCCESS) {
      return Fail(StatusError("FwpmSubLayerAdd0", rc));
    }
    return {};
  }

  Result<void> AddFilter(Session s, const wfp::Filter& f) override {
    // `native` has to stay in scope until FilterAdd returns, since the engine is handed a
    // reference into it. The filter's own ID is dropped: nothing here removes filters one by one.
    auto native = wfp::NativeFilter::Make(f, identity_, provider_, sublayer_);
    if (!native) return Fail(native.error());
    UINT64 id = 0;
    if (DWORD rc = api_.FilterAdd(handle(s), &(*native)->Get(), nullptr, &id); rc != ERROR_SUCCESS) {
      return Fail(StatusError("FwpmFilterAdd0 \"" + f.name + "\"", rc));
    }
    return {};
  }

 private:
  // Reverses the cast made in Open.
  static HANDLE handle(Session s) { return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(s)); }

  // Copies the engine's blob into a vector and frees the blob with the engine's own function
  // before checking the result, so the empty case does not leak. An empty ID is an error, so no
  // filter is made with a blank program to match.
  Result<std::vector<std::uint8_t>> appId(const std::string& path) {
    const std::wstring wide = base::Widen(path);
    FWP_BYTE_BLOB* blob = nullptr;
    if (DWORD rc = api_.GetAppIdFromFileName(wide.c_str(), &blob); rc != ERROR_SUCCESS) {
      return Fail(StatusError("FwpmGetAppIdFromFileName0 " + path, rc));
    }
    std::vector<std::uint8_t> out;
    if (blob && blob->data) out.assign(blob->data, blob->data + blob->size);
    if (blob) api_.FreeMemory(reinterpret_cast<void**>(&blob));
    if (out.empty()) return Fail(codes::kKillSwitchFailed, "empty application ID for " + path);
    return out;
  }

  // Our executables: this program, and the core program the engine starts
  // (the same file unless a lean core lies beside us).
  Result<wfp::Identity> identity() {
    wfp::Identity id;
    auto self = tunnel::SelfExecutable();
    if (!self) return Fail(self.error());
    std::vector<std::string> paths = {*self};
    // A core path that cannot be found, or that equals our own, adds nothing, so appIds gets one
    // or two entries. Once a path is listed, failing to get its ID fails the whole identity.
    if (auto core = tunnel::CoreExecutable(); core && *core != *self) paths.push_back(*core);
    for (const std::string& p : paths) {
      auto blob = appId(p);
      if (!blob) return Fail(blob.error());
      id.appIds.push_back(std::move(*blob));
    }
    auto sd = UserDescriptor();
    if (!sd) return Fail(sd.error());
    id.userDescriptor = std::move(*sd);
    return id;
  }

  Fwpuclnt api_;
  wfp::Identity identity_;
  // Members rather than locals because AddFilter needs them after AddBase has returned.
  GUID provider_{};
  GUID sublayer_{};
};

}  // namespace

// Binds the library at once, so a missing DLL or function is reported here. An engine that will
// not open shows up later, through Open.
Result<std::shared_ptr<Firewall>> NewPlatformFirewall() {
  auto api = Fwpuclnt::Load();
  if (!api) return Fail(api.error());
  return std::shared_ptr<Firewall>(
      std::make_shared<wfp::WfpFirewall>(std::make_unique<WindowsPlatform>(*api)));
}

}  // namespace qorv::killswitch
