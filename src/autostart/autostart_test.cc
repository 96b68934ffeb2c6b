/*
 * Checks the generated texts against exact expected values, and the Linux entry against a real
 * folder tree. ExecArgs reverses the escaping of DesktopEntry, so the tests can compare the
 * arguments a session would see with the original path. XdgTest gives each of its tests a private
 * temporary root holding an acceptable executable; the tests then loosen permissions step by step
 * to see Enable or Disable refuse.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "autostart/linux/xdg_autostart.h"
#include "base/crypto.h"

namespace qorv::autostart {
namespace {

namespace stdfs = std::filesystem;

TEST(TaskTest, DocumentLayoutAndEscaping) {
  // Both inputs hold "&", so the comparison also shows that the user name is escaped in both
  // UserId elements and the path in both Command and WorkingDirectory.
  const std::string xml = TaskXml("DESKTOP-1\\Ann & Bob", "C:\\Apps & Tools\\Qorv\\qorvsvpn.exe");
  const std::string want =
      "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
      "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
      "  <RegistrationInfo><Description>Qorv VPN</Description></RegistrationInfo>\n"
      "  <Triggers>\n"
      "    <LogonTrigger><Enabled>true</Enabled><UserId>DESKTOP-1\\Ann &amp; Bob</UserId><Delay>PT5S</Delay></LogonTrigger>\n"
      "  </Triggers>\n"
      "  <Principals>\n"
      "    <Principal id=\"Author\">\n"
      "      <UserId>DESKTOP-1\\Ann &amp; Bob</UserId>\n"
      "      <LogonType>InteractiveToken</LogonType>\n"
      "      <RunLevel>HighestAvailable</RunLevel>\n"
      "    </Principal>\n"
      "  </Principals>\n"
      "  <Settings>\n"
      "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
      "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n"
      "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n"
      "    <AllowHardTerminate>true</AllowHardTerminate>\n"
      "    <StartWhenAvailable>false</StartWhenAvailable>\n"
      "    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>\n"
      "    <IdleSettings><StopOnIdleEnd>false</StopOnIdleEnd><RestartOnIdle>false</RestartOnIdle></IdleSettings>\n"
      "    <AllowStartOnDemand>true</AllowStartOnDemand>\n"
      "    <Enabled>true</Enabled>\n"
      "    <Hidden>false</Hidden>\n"
      "    <RunOnlyIfIdle>false</RunOnlyIfIdle>\n"
      "    <WakeToRun>false</WakeToRun>\n"
      "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\n"
      "    <Priority>6</Priority>\n"
      "  </Settings>\n"
      "  <Actions Context=\"Author\">\n"
      "    <Exec><Command>C:\\Apps &amp; Tools\\Qorv\\qorvsvpn.exe</Command><Arguments>--autostart</Arguments>"
      "<WorkingDirectory>C:\\Apps &amp; Tools\\Qorv</WorkingDirectory></Exec>\n"
      "  </Actions>\n"
      "</Task>\n";
  EXPECT_EQ(xml, want);
  // For a program directly under the drive the folder must stay "C:\"; a bare "C:" would mean the
  // current folder of that drive.
  EXPECT_NE(TaskXml("u", "C:\\q.exe").find("<WorkingDirectory>C:\\</WorkingDirectory>"), std::string::npos);
  EXPECT_EQ(TaskName("S-1-5-21-1-2-3-1001"), "\\QorvsVPN\\S-1-5-21-1-2-3-1001");
}

TEST(TaskTest, Utf16LittleEndianWithByteOrderMark) {
  // The input covers UTF-8 lengths of one to four bytes; the emoji needs a surrogate pair.
  const std::string bytes = Utf16LeWithBom("<?x é€😀");
  // The length is given because the text holds NUL bytes, at which a plain literal would be cut: 2
  // bytes of mark, 8 for four ASCII characters, 2 each for the accented letter and the euro sign,
  // and 4 for the emoji make 18.
  const std::string want("\xFF\xFE<\0?\0x\0 \0\xE9\0\xAC\x20=\xD8\x00\xDE", 18);
  EXPECT_EQ(bytes, want);
  // A broken sequence becomes U+FFFD instead of shifting what follows.
  EXPECT_EQ(Utf16LeWithBom("\xC3<"), std::string("\xFF\xFE\xFD\xFF<\0", 6));
}

TEST(TaskTest, ArgumentsSurviveTheCommandLineParser) {
  // The hard cases are backslashes next to a quote: two before an inner quote become five, four
  // for themselves and one for the quote, while a single one at the end becomes two. The share
  // path has no blanks or quotes and stays as it is.
  const std::pair<std::string, std::string> cases[] = {
      {"/Create", "/Create"},
      {"", "\"\""},
      {"C:\\Program Files\\Qorv\\task.xml", "\"C:\\Program Files\\Qorv\\task.xml\""},
      {"a\"b", "\"a\\\"b\""},
      {"C:\\dir with space\\", "\"C:\\dir with space\\\\\""},
      {"x\\\\\"y z", "\"x\\\\\\\\\\\"y z\""},
      {"\\\\server\\share", "\\\\server\\share"},
  };
  for (auto& [in, want] : cases) EXPECT_EQ(QuoteWindowsArg(in), want) << in;
}

// Undoes the desktop-entry string escaping and the Exec quoting the way a
// desktop session does, giving the argument list.
std::vector<std::string> ExecArgs(const std::string& entry) {
  std::istringstream in(entry);
  std::string line, value;
  while (std::getline(in, line)) {
    if (line.starts_with("Exec=")) value = line.substr(5);
  }
  std::string unescaped;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Drops one backslash and keeps the character after it, so four backslashes become two here
    // and one in the loop below.
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    unescaped += value[i];
  }
  std::vector<std::string> args;
  std::string cur;
  // Tells an argument that is empty but quoted from a mere gap: a quote sets any even when no
  // character follows, so "" still counts, while repeated spaces add nothing.
  bool quoted = false, any = false;
  for (std::size_t i = 0; i < unescaped.size(); ++i) {
    const char c = unescaped[i];
    // A backslash escapes only inside quotes, and the next character is taken literally, so an
    // escaped quote does not end the argument.
    if (quoted && c == '\\' && i + 1 < unescaped.size()) {
      cur += unescaped[++i];
    } else if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (c == '%' && i + 1 < unescaped.size() && unescaped[i + 1] == '%') {
      cur += '%';
      ++i;
    } else if (c == ' ' && !quoted) {
      if (any) args.push_back(cur);
      cur.clear();
      any = false;
    } else {
      cur += c;
      any = true;
    }
  }
  if (any) args.push_back(cur);
  return args;
}

TEST(DesktopEntryTest, ExecLineGivesBackThePath) {
  // The last path mixes the characters that need Exec quoting with a percent sign, a semicolon and
  // an apostrophe; each must come back as one argument with the flag as the second.
  for (std::string path : {"/opt/qorv/qorvsvpn", "/home/ann/My Apps/qorv & co/qorv", "/x/100%/a\"b`c$HOME\\d;e'f"}) {
    auto entry = DesktopEntry(path);
    ASSERT_TRUE(entry) << path;
    EXPECT_EQ(ExecArgs(*entry), (std::vector<std::string>{path, "--autostart"})) << *entry;
  }
  EXPECT_EQ(DesktopEntry("/opt/qorv/qorvsvpn").value(),
            "[Desktop Entry]\nType=Application\nName=Qorv VPN\nExec=\"/opt/qorv/qorvsvpn\" --autostart\n"
            "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
  // One sample for each refusal: a relative path, an empty one, a newline that would smuggle in a
  // second Exec line, and a tab as another control character.
  for (std::string bad : {"qorvsvpn", "", "/opt/q\nExec=/bin/evil", "/opt/q\t"}) {
    auto entry = DesktopEntry(bad);
    ASSERT_FALSE(entry) << bad;
    EXPECT_EQ(entry.error().Code(), "autostart_failed");
  }
}

// Builds a root with "app dir/qorv&vpn" in it; the space and the ampersand make the written entry
// depend on proper quoting.
class XdgTest : public ::testing::Test {
 protected:
  // The random suffix keeps test runs that share the temporary folder apart.
  XdgTest() : root_(stdfs::temp_directory_path() / ("autostart-" + HexLower(*RandomBytes(8)))) {
    stdfs::create_directories(root_ / "app dir");
    // Sets the mode outright, because a loose umask could leave the folder writable by the group,
    // which Enable refuses.
    stdfs::permissions(root_ / "app dir", stdfs::perms::owner_all | stdfs::perms::group_read |
                                              stdfs::perms::group_exec | stdfs::perms::others_read |
                                              stdfs::perms::others_exec);
    exe_ = root_ / "app dir" / "qorv&vpn";
    std::ofstream(exe_) << "#!/bin/sh\n";
    stdfs::permissions(exe_, stdfs::perms::owner_all);
  }
  ~XdgTest() override {
    std::error_code ec;
    // The error_code overload reports failure without throwing, which matters in a destructor.
    stdfs::remove_all(root_, ec);
  }
  stdfs::path root_, exe_;
};

TEST_F(XdgTest, EnableWritesAnOwnerOnlyEntryAndDisableRemovesIt) {
  XdgAutostart a(root_ / "config");
  // Neither the configuration folder nor the entry exists yet, so this also covers Enabled and
  // Disable on missing paths.
  EXPECT_FALSE(a.Enabled());
  ASSERT_TRUE(a.Disable());  // nothing to remove is success
  ASSERT_TRUE(a.Enable(exe_));
  ASSERT_TRUE(a.Enable(exe_));  // replaces, still one entry
  EXPECT_TRUE(a.Enabled());
  EXPECT_EQ(a.EntryPath(), root_ / "config/autostart/qorv-vpn.desktop");
  // Counting the folder's items shows that the second Enable replaced the entry and that no
  // temporary file stayed behind.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(a.EntryPath().parent_path()), stdfs::directory_iterator()), 1);
  EXPECT_EQ(stdfs::status(a.EntryPath()).permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write);
  // The fixture does not create "config"; Enable does, so this checks the mode it gives new
  // folders.
  EXPECT_EQ(stdfs::status(root_ / "config").permissions() & stdfs::perms::all, stdfs::perms::owner_all);
  std::ifstream in(a.EntryPath());
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(ExecArgs(text.str()), (std::vector<std::string>{exe_.string(), "--autostart"}));
  ASSERT_TRUE(a.Disable());
  EXPECT_FALSE(a.Enabled());
  EXPECT_FALSE(stdfs::exists(a.EntryPath()));
}

TEST_F(XdgTest, RefusesAnExecutableOthersCouldReplace) {
  XdgAutostart a(root_ / "config");
  stdfs::permissions(root_ / "app dir", stdfs::perms::group_write, stdfs::perm_options::add);
  auto r = a.Enable(exe_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), "autostart_failed");
  // Undoes the folder's change first, so that the next refusal can come only from the file's own
  // mode.
  stdfs::permissions(root_ / "app dir", stdfs::perms::group_write, stdfs::perm_options::remove);
  stdfs::permissions(exe_, stdfs::perms::others_write, stdfs::perm_options::add);
  EXPECT_FALSE(a.Enable(exe_));
  EXPECT_FALSE(a.Enable(root_ / "app dir" / "missing"));
  EXPECT_FALSE(a.Enable("relative/qorv"));
  // All the refusals come before anything is written, so no entry may exist.
  EXPECT_FALSE(a.Enabled());
}

TEST_F(XdgTest, DisableReportsAnEntryThatStays) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions; run as a normal user to check this";
  XdgAutostart a(root_ / "config");
  ASSERT_TRUE(a.Enable(exe_));
  // Removing a file needs write permission on its folder, so the entry stays even though this user
  // owns it.
  stdfs::permissions(a.EntryPath().parent_path(), stdfs::perms::owner_read | stdfs::perms::owner_exec);
  auto r = a.Disable();
  // Rights are restored before the assertions, since a failing ASSERT returns at once and the
  // destructor could then not empty the folder.
  stdfs::permissions(a.EntryPath().parent_path(), stdfs::perms::owner_all);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), "autostart_failed");
}

}  // namespace
}  // namespace qorv::autostart
