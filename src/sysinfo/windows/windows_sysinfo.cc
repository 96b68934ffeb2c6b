// System information from the Windows API: RtlGetVersion, the firmware's
// registry key, the UI language, IP Helper and the Toolhelp process snapshot.
// Functions the import libraries lack are looked up at run time.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <tlhelp32.h>

#include <cwchar>
#include <string>
#include <vector>

#include "base/wide.h"
#include "sysinfo/sysinfo.h"

namespace qorv::sysinfo {
namespace {

// GetIfEntry2Ex is documented in netioapi.h but missing from mingw-w64's.
enum IfEntryLevel { kMibIfEntryNormal = 0 };
using GetIfEntry2ExFn = DWORD(WINAPI*)(int level, MIB_IF_ROW2* row);
using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW* info);
using GetUserDefaultUILanguageFn = LANGID(WINAPI*)();

// Prefers a module that is already loaded and otherwise loads it from the System32 folder only, so
// a DLL of the same name beside the program is not picked up. The module is not released again,
// which keeps the function pointers that callers store in statics valid. A missing module or
// export gives null, so callers must test the result before calling it.
template <class Fn>
Fn Lookup(const wchar_t* module, const char* name) {
  HMODULE h = GetModuleHandleW(module);
  if (!h) h = LoadLibraryExW(module, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  return h ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(h, name))) : nullptr;
}

std::string Utf8(const wchar_t* w) { return w ? base::Narrow(w) : std::string(); }

std::string RegString(HKEY key, const wchar_t* name) {
  DWORD type = 0, size = 0;
  // With a null buffer the call only reports the type and the size in bytes. A value of another
  // type than REG_SZ counts as absent.
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ) return {};
  // The size is in bytes: "AB" stored with its terminator takes 6, which gives 3 + 1 = 4 wide
  // characters. The spare one stays zero because the registry may hold a string without a
  // terminator.
  std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size) != ERROR_SUCCESS) {
    return {};
  }
  buf.resize(wcsnlen(buf.c_str(), buf.size()));
  return Utf8(buf.c_str());
}

std::string AddressText(const SOCKET_ADDRESS& sa) {
  if (!sa.lpSockaddr) return {};
  char out[INET6_ADDRSTRLEN] = {};
  // The length is checked before the cast, so a record shorter than its family's structure (16
  // bytes for IPv4, 28 for IPv6) is not read past its end.
  if (sa.lpSockaddr->sa_family == AF_INET && sa.iSockaddrLength >= 16) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa.lpSockaddr);
    if (!inet_ntop(AF_INET, &in->sin_addr, out, sizeof out)) return {};
  } else if (sa.lpSockaddr->sa_family == AF_INET6 && sa.iSockaddrLength >= 28) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa.lpSockaddr);
    if (!inet_ntop(AF_INET6, &in6->sin6_addr, out, sizeof out)) return {};
  } else {
    return {};
  }
  return out;
}

std::string ProcessPath(DWORD pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!h) return {};
  // 32768 wide characters hold the longest path Windows supports, with its terminator. The size
  // goes in as the capacity and comes back as the length without the terminator.
  std::wstring buf(32768, L'\0');
  DWORD size = static_cast<DWORD>(buf.size());
  std::string out;
  if (QueryFullProcessImageNameW(h, 0, buf.data(), &size)) out = base::Narrow(std::wstring_view(buf.c_str(), size));
  CloseHandle(h);
  return out;
}

std::optional<MIB_IF_ROW2> IfRow(NET_LUID luid) {
  static const auto getIfEntry2Ex = Lookup<GetIfEntry2ExFn>(L"iphlpapi.dll", "GetIfEntry2Ex");
  if (!getIfEntry2Ex) return std::nullopt;
  MIB_IF_ROW2 row{};
  // The LUID selects the interface and the call fills in the rest of the row, so it must be set
  // first.
  row.InterfaceLuid = luid;
  if (getIfEntry2Ex(kMibIfEntryNormal, &row) != NO_ERROR) return std::nullopt;
  return row;
}

// Keeps no fields: each call asks Windows again, and only the looked-up function pointers persist,
// in statics. Failures show as empty or neutral values, not as errors.
class WindowsSystem : public System {
 public:
  std::string OSVersion() const override {
    static const auto rtlGetVersion = Lookup<RtlGetVersionFn>(L"ntdll.dll", "RtlGetVersion");
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;  // 284 bytes
    // RtlGetVersion returns an NTSTATUS, where 0 is success.
    if (!rtlGetVersion || rtlGetVersion(&info) != 0) return {};
    return std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) + "." +
           std::to_string(info.dwBuildNumber);
  }

  std::string DeviceModel() const override {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DESCRIPTION\\System\\BIOS", 0, KEY_QUERY_VALUE, &key) !=
        ERROR_SUCCESS) {
      // Used only when the key cannot be opened; a missing value reaches DeviceModelFrom as an
      // empty string instead.
      return "Windows PC";
    }
    const std::string maker = RegString(key, L"SystemManufacturer");
    const std::string product = RegString(key, L"SystemProductName");
    RegCloseKey(key);
    return DeviceModelFrom("Windows", maker, product);
  }

  std::string Language() const override {
    static const auto getLang = Lookup<GetUserDefaultUILanguageFn>(L"kernel32.dll", "GetUserDefaultUILanguage");
    if (!getLang) return "en";
    // The low 10 bits of a LANGID are the primary language and the rest the regional variant:
    // 0x0409 and 0x0809 both give 0x09, English.
    return LanguageFromPrimaryId(getLang() & 0x3FF);
  }

  std::vector<std::string> DNSServers() const override {
    std::vector<std::string> servers;
    ULONG size = 15360;
    std::vector<unsigned char> buf;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    // On overflow the call stores the needed size, which the next round allocates. Adapters can
    // appear in between, so one retry may not be enough; after three overflows the list stays
    // empty.
    for (int call = 0; call < 3 && rc == ERROR_BUFFER_OVERFLOW; ++call) {
      buf.assign(size, 0);
      rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST, nullptr,
                                reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    }
    if (rc != NO_ERROR) return servers;
    // The list's nodes, names and addresses lie inside buf, so it must stay untouched during the
    // walk.
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
      if (a->OperStatus != IfOperStatusUp || a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
      // Leaves out the tunnel's own adapter, so its DNS servers are not listed as those of the
      // underlying network.
      if (a->FriendlyName && Utf8(a->FriendlyName) == kOwnAdapter) continue;
      for (auto* d = a->FirstDnsServerAddress; d; d = d->Next) AddServer(servers, AddressText(d->Address));
    }
    return servers;
  }

  std::vector<Process> Processes() const override {
    std::vector<Process> list;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return list;
    const DWORD rootLen = GetEnvironmentVariableW(L"SystemRoot", nullptr, 0);
    std::wstring root(rootLen, L'\0');
    // The first call counts the terminator and the second does not: "C:\Windows" gives 11, then
    // 10, so the resize drops the trailing null. When the variable is unset, root stays empty.
    if (rootLen > 0) root.resize(GetEnvironmentVariableW(L"SystemRoot", root.data(), rootLen));
    const std::string systemRoot = Utf8(root.c_str());
    PROCESSENTRY32W e{};
    // Process32FirstW fails unless the structure size is set beforehand.
    e.dwSize = sizeof e;
    for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
      if (e.szExeFile[0] == L'\0' || e.th32ProcessID == 0 || e.th32ProcessID == 4) continue;
      Process p;
      p.name = Utf8(e.szExeFile);
      // The process may have ended since the snapshot or may refuse to be opened. Its path is then
      // empty, and it is classed as a system process.
      p.path = ProcessPath(e.th32ProcessID);
      // With a separator after the folder, "C:\Windowsfoo" is not inside "C:\Windows".
      p.system = p.path.empty() || (!systemRoot.empty() && InFolder(p.path, systemRoot, '\\', true));
      list.push_back(std::move(p));
    }
    CloseHandle(snap);
    SortProcesses(list);
    return list;
  }

  std::optional<Counters> InterfaceCounters(std::string_view name) const override {
    NET_LUID luid{};
    // An unknown alias gives no counters, which ProcessEngine::Counters reads as a missing
    // adapter.
    if (ConvertInterfaceAliasToLuid(base::Widen(name).c_str(), &luid) != NO_ERROR) return std::nullopt;
    auto row = IfRow(luid);
    if (!row) return std::nullopt;
    return Counters{row->InOctets, row->OutOctets};
  }

  std::optional<Network> ActiveNetwork() const override {
    MIB_IPFORWARD_TABLE2* table = nullptr;
    if (GetIpForwardTable2(AF_INET, &table) != NO_ERROR || !table) return std::nullopt;
    std::vector<Route> defaults;
    for (ULONG i = 0; i < table->NumEntries; ++i) {
      const MIB_IPFORWARD_ROW2& r = table->Table[i];
      // A prefix length of 0 matches every address, so only default routes pass.
      if (r.DestinationPrefix.PrefixLength != 0) continue;
      wchar_t alias[IF_MAX_STRING_SIZE + 1] = {};
      if (ConvertInterfaceLuidToAlias(&r.InterfaceLuid, alias, IF_MAX_STRING_SIZE + 1) != NO_ERROR) continue;
      char hop[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &r.NextHop.Ipv4.sin_addr, hop, sizeof hop);
      defaults.push_back(Route{Utf8(alias), r.InterfaceLuid.Value, r.Metric, hop});
    }
    // The collected routes hold their own strings and numbers, so the table can go before one is
    // picked.
    FreeMibTable(table);
    auto best = PickDefaultRoute(defaults);
    if (!best) return std::nullopt;
    NET_LUID luid{};
    luid.Value = best->interfaceId;
    // Stays "other" when the row cannot be read or has a type not tested below; the network itself
    // is still returned.
    std::string type = "other";
    if (auto row = IfRow(luid)) {
      if (row->Type == 71) {
        type = "wifi";
      } else if (row->Type == 243 || row->Type == 244) {
        type = "cellular";
      }
    }
    return Network{NetworkKey(*best), type};
  }
};

}  // namespace

std::unique_ptr<System> NewSystem() { return std::make_unique<WindowsSystem>(); }

}  // namespace qorv::sysinfo
