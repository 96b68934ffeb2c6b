/*
 * Checks the shared helpers with tables of inputs, then a whole backend. On Linux the backend
 * first runs against a temporary tree that imitates /proc, /sys and the resolver files, so exact
 * answers can be expected. The live tests ask the real machine, where just the shape of the
 * answers and the presence of the test process itself can be checked.
 */
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>

#include "base/crypto.h"
#include "sysinfo/sysinfo.h"
#ifndef _WIN32
#include "sysinfo/linux/linux_sysinfo.h"
#endif

namespace qorv::sysinfo {
namespace {

namespace stdfs = std::filesystem;

TEST(SharedTest, DeviceModelFromFirmwareStrings) {
  struct Case {
    std::string maker, product, want;
  };
  // The last row has a usable maker, yet a placeholder in either half discards both.
  const Case cases[] = {
      {" LENOVO ", "20XW0055GE ", "Windows \u00b7 LENOVO 20XW0055GE"},
      {"Dell Inc.", "", "Windows \u00b7 Dell Inc."},
      {"", "", "Windows PC"},
      {"To Be Filled By O.E.M.", "To Be Filled By O.E.M.", "Windows PC"},
      {"System manufacturer", "TO BE FILLED by oem", "Windows PC"},
  };
  for (const Case& c : cases) EXPECT_EQ(DeviceModelFrom("Windows", c.maker, c.product), c.want) << c.maker;
}

TEST(SharedTest, LanguageMapping) {
  // The last three ids are absent from the mapping and must fall back to English.
  const std::pair<unsigned, std::string> ids[] = {{0x04, "zh"}, {0x18, "ro"}, {0x19, "ru"}, {0x22, "uk"},
                                                  {0x23, "be"}, {0x28, "tg"}, {0x2B, "hy"}, {0x2C, "az"},
                                                  {0x37, "ka"}, {0x3F, "kk"}, {0x40, "ky"}, {0x42, "tk"},
                                                  {0x43, "uz"}, {0x09, "en"}, {0x0C, "en"}, {0x07, "en"}};
  for (auto& [id, want] : ids) EXPECT_EQ(LanguageFromPrimaryId(id), want) << id;
  // Traditional Chinese (0x0404) and Simplified (0x0804) share the primary id.
  EXPECT_EQ(LanguageFromPrimaryId(0x0404 & 0x3FF), "zh");
  // The mask drops the sublanguage bits: 0x0804 & 0x3FF is 0x04.
  EXPECT_EQ(LanguageFromPrimaryId(0x0804 & 0x3FF), "zh");
  // "C" and "POSIX" are not languages and fall back to "en"; "KK" shows that case is ignored.
  const std::pair<std::string, std::string> locales[] = {
      {"ru_RU.UTF-8", "ru"}, {"uk_UA", "uk"}, {"zh_TW.UTF-8", "zh"}, {"uz_UZ@cyrillic", "uz"},
      {"C", "en"},           {"POSIX", "en"}, {"fr_FR.UTF-8", "en"}, {"KK", "kk"}};
  for (auto& [loc, want] : locales) EXPECT_EQ(LanguageFromLocale(loc), want) << loc;
}

TEST(SharedTest, SystemFolderNeedsTheSeparator) {
  EXPECT_TRUE(InFolder("C:\\WINDOWS\\System32\\svchost.exe", "C:\\Windows", '\\', true));
  EXPECT_TRUE(InFolder("c:\\windows\\explorer.exe", "C:\\Windows\\", '\\', true));
  EXPECT_FALSE(InFolder("C:\\Windowsfoo\\x.exe", "C:\\Windows", '\\', true));
  EXPECT_FALSE(InFolder("C:\\Program Files\\x.exe", "", '\\', true));
  // The folder is compared as "/usr/sbin/", which "/usr/sbinx/tool" does not start with.
  EXPECT_FALSE(InFolder("/usr/sbinx/tool", "/usr/sbin", '/', false));
}

TEST(SharedTest, ProcessesAreDedupedAndSorted) {
  // The third entry repeats the first apart from the case of its name and is dropped. The two
  // app.exe entries have different paths and both stay, so five become four.
  std::vector<Process> list = {{"svchost.exe", "C:\\Windows\\System32\\svchost.exe", true},
                               {"Zoom.exe", "C:\\Zoom\\Zoom.exe", false},
                               {"SVCHOST.EXE", "C:\\Windows\\System32\\svchost.exe", true},
                               {"app.exe", "C:\\A\\app.exe", false},
                               {"app.exe", "C:\\B\\app.exe", false}};
  SortProcesses(list);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].name, "app.exe");
  EXPECT_EQ(list[1].name, "app.exe");
  EXPECT_NE(list[0].path, list[1].path);
  EXPECT_EQ(list[2].name, "svchost.exe");
  // By plain byte order "Zoom.exe" would come first, since capitals precede small letters.
  EXPECT_EQ(list[3].name, "Zoom.exe");
  EXPECT_EQ(ToJson(Process{"x", "", true}).Dump(), R"({"name":"x","system":true})");
}

TEST(SharedTest, DefaultRouteChoice) {
  // With the tunnel up the physical network still has a default route of its own.
  const std::vector<Route> routes = {{"Qorv", 0x5, 0, "10.0.0.1"},
                                     {"Wi-Fi", 0x6008001000000, 35, "192.168.1.1"},
                                     {"Ethernet", 0x7, 35, "192.168.2.1"},
                                     {"Ethernet 2", 0x8, 40, "10.1.1.1"}};
  auto best = PickDefaultRoute(routes);
  ASSERT_TRUE(best);
  // Qorv has metric 0 but is our own adapter. Wi-Fi and Ethernet tie at 35 and the earlier one
  // wins. Its id needs more than 32 bits, so a narrower format would cut the key short.
  EXPECT_EQ(NetworkKey(*best), "6008001000000|192.168.1.1");
  EXPECT_FALSE(PickDefaultRoute({{"Qorv", 1, 0, "10.0.0.1"}}));
  EXPECT_FALSE(PickDefaultRoute({}));
}

TEST(SharedTest, DnsServersListedOnceWithoutLinkLocal) {
  std::vector<std::string> s;
  // FEBF::2 is still inside fe80::/10 while fec0::1 is just past it. With the repeat, the empty
  // string and the other link-local addresses gone, three of the eight remain, in the order they
  // were added.
  for (auto a : {"192.168.1.1", "169.254.10.1", "fe80::1", "FEBF::2", "fec0::1", "192.168.1.1", "2001:db8::53", ""}) {
    AddServer(s, a);
  }
  EXPECT_EQ(s, (std::vector<std::string>{"192.168.1.1", "fec0::1", "2001:db8::53"}));
}

#ifndef _WIN32
// Owns a temporary directory tree for one test and removes it on destruction. Put fills the tree,
// and Paths points a LinuxSystem at it.
class Fixture {
 public:
  // The random suffix keeps test runs going on at the same time out of each other's tree.
  Fixture() : root_(stdfs::temp_directory_path() / ("sysinfo-" + HexLower(*RandomBytes(8)))) {
    stdfs::create_directories(root_);
  }
  ~Fixture() {
    // With an error code remove_all reports failure instead of throwing, which in a destructor
    // would end the program.
    std::error_code ec;
    stdfs::remove_all(root_, ec);
  }
  void Put(const std::string& rel, const std::string& text) {
    stdfs::create_directories((root_ / rel).parent_path());
    // Opening truncates, so a second Put to the same name replaces the text. The temporary stream
    // closes at the end of the statement, and the file is complete before anything reads it.
    std::ofstream(root_ / rel) << text;
  }
  LinuxPaths Paths(std::map<std::string, std::string> env = {}) const {
    LinuxPaths p;
    p.proc = root_ / "proc";
    p.sys = root_ / "sys";
    p.resolvConf = root_ / "etc/resolv.conf";
    p.resolvedConf = root_ / "run/resolv.conf";
    // The map is captured by value because the function outlives the argument. Setting env also
    // stops LinuxSystem from installing its getenv default, so the real environment has no
    // influence.
    p.env = [env](const char* n) { return env.contains(n) ? env.at(n) : std::string(); };
    return p;
  }
  const stdfs::path& root() const { return root_; }

 private:
  stdfs::path root_;
};

TEST(LinuxFixtureTest, ReadsEveryAnswerFromTheFiles) {
  Fixture f;
  f.Put("proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
  f.Put("sys/class/dmi/id/sys_vendor", "LENOVO\n");
  f.Put("sys/class/dmi/id/product_name", "  20XW0055GE\n");
  // The fe80 address loses its zone and is then dropped as link-local. The last two servers are
  // one address written two ways, which becomes a single "2001:db8::53".
  f.Put("etc/resolv.conf",
        "# generated\nsearch lan\nnameserver 192.168.1.1\nnameserver fe80::1%wlan0\n"
        "nameserver 2001:0db8:0000:0000:0000:0000:0000:0053\nnameserver 2001:db8::53\noptions edns0\n");
  // The largest 64-bit value, which a signed counter could not hold.
  f.Put("sys/class/net/wlan0/statistics/rx_bytes", "18446744073709551615\n");
  f.Put("sys/class/net/wlan0/statistics/tx_bytes", "42\n");
  f.Put("sys/class/net/wlan0/ifindex", "3\n");
  f.Put("sys/class/net/wlan0/uevent", "DEVTYPE=wlan\nINTERFACE=wlan0\n");
  f.Put("sys/class/net/Qorv/ifindex", "9\n");
  f.Put("sys/class/net/eth0/ifindex", "2\n");
  // Gateways are little-endian: 0102A8C0 reads backwards as C0.A8.02.01, or 192.168.2.1. Qorv is
  // skipped as our own adapter, gone0 because it has no ifindex file, and the last line because
  // its destination is a subnet. That leaves eth0 at 100 ahead of wlan0 at 600.
  f.Put("proc/net/route",
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "Qorv\t00000000\t0100000A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
        "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
        "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
        "gone0\t00000000\t0103A8C0\t0003\t0\t0\t1\t00000000\t0\t0\t0\n"
        "wlan0\t0001A8C0\t00000000\t0001\t0\t0\t600\t00FFFFFF\t0\t0\t0\n");
  // Processes: a user program, a system service, a kernel thread and a
  // process whose executable cannot be read (another user's).
  f.Put("proc/100/stat", "100 (firefox-esr) S 1 100");
  // The length is given because the text would otherwise end at the NUL.
  f.Put("proc/100/cmdline", std::string("firefox\0", 8));
  // The link is read and not followed, so its target need not exist.
  stdfs::create_symlink("/usr/lib/firefox-esr/firefox-esr", f.root() / "proc/100/exe");
  // The same executable under a second pid; the list must show it once.
  f.Put("proc/101/stat", "101 (firefox-esr) S 1 101");
  f.Put("proc/101/cmdline", "x");
  stdfs::create_symlink("/usr/lib/firefox-esr/firefox-esr", f.root() / "proc/101/exe");
  f.Put("proc/200/stat", "200 (systemd-journal) S 1 200");
  f.Put("proc/200/cmdline", "x");
  stdfs::create_symlink("/usr/lib/systemd/systemd-journald", f.root() / "proc/200/exe");
  // The parent is pid 2 and there is no cmdline, which marks a kernel thread.
  f.Put("proc/300/stat", "300 (kworker/0:1) I 2 0");
  f.Put("proc/400/stat", "400 (Xorg) S 1 400");
  f.Put("proc/400/cmdline", "x");
  // Without an exe link the name comes from comm and the path stays empty, which counts as a
  // system process.
  f.Put("proc/400/comm", "Xorg\n");
  f.Put("proc/self/stat", "not a pid folder");

  // An empty LC_ALL counts as unset, so LC_MESSAGES decides before LANG.
  LinuxSystem sys(f.Paths({{"LC_ALL", ""}, {"LC_MESSAGES", "kk_KZ.UTF-8"}, {"LANG", "ru_RU.UTF-8"}}));
  EXPECT_EQ(sys.OSVersion(), "6.1.0");
  EXPECT_EQ(sys.DeviceModel(), "Linux \u00b7 LENOVO 20XW0055GE");
  EXPECT_EQ(sys.Language(), "kk");
  EXPECT_EQ(sys.DNSServers(), (std::vector<std::string>{"192.168.1.1", "2001:db8::53"}));
  EXPECT_EQ(sys.InterfaceCounters("wlan0"), (Counters{18446744073709551615ull, 42}));
  EXPECT_FALSE(sys.InterfaceCounters("eth1"));
  // A name with a slash is refused before a path is built from it.
  EXPECT_FALSE(sys.InterfaceCounters("../../etc"));
  EXPECT_EQ(sys.ActiveNetwork(), (Network{"2|192.168.2.1", "other"}));
  EXPECT_EQ(sys.Processes(), (std::vector<Process>{{"firefox-esr", "/usr/lib/firefox-esr/firefox-esr", false},
                                                   {"systemd-journald", "/usr/lib/systemd/systemd-journald", true},
                                                   {"Xorg", "", true}}));

  // Without eth0 the Wi-Fi route wins and is typed as such.
  f.Put("proc/net/route",
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n"
        "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\n");
  // The same object sees the new file because LinuxSystem reads it afresh on every call.
  EXPECT_EQ(sys.ActiveNetwork(), (Network{"3|192.168.1.1", "wifi"}));
  f.Put("proc/net/route", "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n");
  EXPECT_FALSE(sys.ActiveNetwork());
}

// Missing files must give defaults, not errors. There is no proc folder at all, so the version is
// empty and the process and route lists have nothing to read.
TEST(LinuxFixtureTest, FallbacksWhenFilesSayNothing) {
  Fixture f;
  f.Put("sys/class/dmi/id/sys_vendor", "To Be Filled By O.E.M.\n");
  f.Put("etc/resolv.conf", "nameserver 127.0.0.53\n");
  f.Put("run/resolv.conf", "nameserver 9.9.9.9\nnameserver 192.168.1.1\n");
  LinuxSystem sys(f.Paths());
  EXPECT_EQ(sys.OSVersion(), "");
  EXPECT_EQ(sys.DeviceModel(), "Linux PC");
  EXPECT_EQ(sys.Language(), "en");
  // Behind the resolver's local stub, the upstream servers are the answer.
  EXPECT_EQ(sys.DNSServers(), (std::vector<std::string>{"9.9.9.9", "192.168.1.1"}));
  EXPECT_TRUE(sys.Processes().empty());
  EXPECT_FALSE(sys.ActiveNetwork());
}
#endif

// "digits.digits.digits" and the like: pattern holds 'd' for a run of
// digits, 'h' for a run of lower-case hexadecimal digits; other characters stand for themselves.
bool Shaped(std::string_view s, std::string_view pattern) {
  std::size_t i = 0;
  for (char p : pattern) {
    if (p == 'd' || p == 'h') {
      // A run takes as many digits as it can and must hold at least one, so "6..0" fails against
      // "d.d.d".
      const std::size_t start = i;
      while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || (p == 'h' && s[i] >= 'a' && s[i] <= 'f'))) ++i;
      if (i == start) return false;
    } else if (i >= s.size() || s[i++] != p) {
      return false;
    }
  }
  // Text left over is a mismatch: "6.1.0-18" matches "d.d.d" up to the dash and still fails.
  return i == s.size();
}

#ifdef _WIN32
// What Wine answers of the system calls; the network interfaces and the
// firmware strings are Wine's own inventions, so only their shape is checked.
TEST(WindowsLiveTest, AnswersAboutThisMachine) {
  auto sys = NewSystem();
  EXPECT_TRUE(Shaped(sys->OSVersion(), "d.d.d")) << sys->OSVersion();
  EXPECT_TRUE(sys->DeviceModel().starts_with("Windows")) << sys->DeviceModel();
  // This test process is listed with its own path and is no system process.
  wchar_t buf[MAX_PATH];
  // Returns the length without the closing NUL, or 0 on failure.
  const DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  ASSERT_GT(n, 0u);
  const std::string self = stdfs::path(std::wstring(buf, n)).string();
  bool found = false;
  for (const auto& p : sys->Processes()) {
    if (stdfs::path(p.path) == stdfs::path(self)) {
      found = true;
      EXPECT_FALSE(p.system);
    }
  }
  EXPECT_TRUE(found) << self;
  // Link-local servers must be filtered out of live answers as well.
  for (const auto& s : sys->DNSServers()) EXPECT_FALSE(IsLinkLocal(s)) << s;
}
#else
TEST(LinuxLiveTest, AnswersAboutThisMachine) {
  auto sys = NewSystem();
  EXPECT_TRUE(Shaped(sys->OSVersion(), "d.d.d")) << sys->OSVersion();
  EXPECT_TRUE(sys->DeviceModel().starts_with("Linux")) << sys->DeviceModel();
  // The loopback interface is the one name a Linux machine can be expected to have.
  const auto lo = sys->InterfaceCounters("lo");
  ASSERT_TRUE(lo);
  // This test process is listed with its own path and is no system process.
  const std::string self = stdfs::read_symlink("/proc/self/exe").string();
  bool found = false;
  for (const auto& p : sys->Processes()) {
    // Both sides come from reading an exe link, so the texts can be compared directly.
    if (p.path == self) {
      found = true;
      EXPECT_EQ(p.name, stdfs::path(self).filename().string());
      EXPECT_FALSE(p.system);
    }
  }
  EXPECT_TRUE(found) << self;
  for (const auto& s : sys->DNSServers()) EXPECT_FALSE(IsLinkLocal(s)) << s;
  // A machine without a default route is no failure. The key starts with the interface index in
  // hexadecimal, hence 'h' before the bar and 'd' for the IPv4 parts.
  if (auto net = sys->ActiveNetwork()) {
    EXPECT_TRUE(Shaped(net->key, "h|d.d.d.d")) << net->key;
  }
}
#endif

}  // namespace
}  // namespace qorv::sysinfo
