// The connection screen's commands: what each accepts, refuses and stores,
// and the start-at-logon switch against a real autostart entry.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "app/settings_rules.h"
#include "app/testing/service_fixture.h"
#ifndef _WIN32
#include "autostart/linux/xdg_autostart.h"
#endif
#include "base/fs.h"
#include "entry/entry.h"

namespace qorv::app {
namespace {

using testing::ServiceFixture;

// Drives the connection commands by name with JSON arguments, as the page would, and checks three
// places afterwards: the stored record, the bytes of the state file and the returned View or error
// code. A test calls Make before Call or service_, because those need a built service. The command
// tests are tables run in order against one service, so a row starts from what the rows before it
// stored. ConnectsAtStart is a plain function and is tested without a service. Outside Windows, a
// derived fixture adds a real autostart entry under the test's own directory and checks that the
// entry and the setting agree.
class SettingsTest : public ServiceFixture {
 protected:
  // Reads the file itself, not the store's copy in memory, so a stray write shows up. The result
  // is dereferenced unchecked: something must have been saved before this is called.
  std::string StateFile() { return *fs::ReadFile(root_ / "data" / "state.json"); }
  // Returns a copy, so a test can edit it into an expected record without touching the store.
  store::Connection Stored() { return service_->Store().Settings().connection; }
};

// Each refused command must leave the state file byte for byte as it was. Comparing the whole file
// also catches a command that stores one field before it checks the next.
TEST_F(SettingsTest, CommandsRefuseBadInputAndChangeNothing) {
  Make();
  // Something stored first, so "changed nothing" is not just "still empty".
  ASSERT_TRUE(Call("setRouting", R"({"serviceRules":false,"domains":["keep.example"]})"));
  // With a domain and an application in the record, a refused command that cleared or replaced
  // either list would alter the file.
  ASSERT_TRUE(Call("setSplit", R"({"enabled":true,"mode":"exclude","apps":["keep.exe"]})"));
  // The reason is filled only for a bad domain, where it names the entry at fault after trimming.
  // The other refusals carry a code alone.
  struct Case {
    const char* command;
    const char* args;
    const char* code;
    const char* reason;
  };
  // The first row has a good domain before the bad one: one bad entry refuses the whole list.
  // Lengths 0 and 1501 and intervals -1 and 1001 lie just outside the ranges 1 to 1500 and 0 to
  // 1000. With both wrong, the length is reported, as it is checked first. 4294967346 is 2^32 +
  // 50, which would become 50 if narrowed to 32 bits before the check. A null argument reads as
  // length 0, and a missing split mode as an empty text, which is neither "only" nor "exclude".
  const Case cases[] = {
      {"setRouting", R"({"serviceRules":true,"domains":["ok.example"," bad-.example ","x.example"]})",
       "invalid_routing_domain", "bad-.example"},
      {"setRouting", R"({"domains":["192.168.1.1"]})", "invalid_routing_domain", "192.168.1.1"},
      {"setDNS", R"({"mode":"System"})", "bad_request", ""},
      {"setDNS", R"({"mode":"dhcp","custom":"1.1.1.1"})", "bad_request", ""},
      {"setDNS", R"({"mode":"custom","custom":"dns.example"})", "invalid_custom_dns_server", ""},
      {"setDNS", R"({"mode":"custom"})", "invalid_custom_dns_server", ""},
      {"setAdvanced", R"({"fragmentLength":0,"fragmentInterval":10})", "invalid_fragment_length", ""},
      {"setAdvanced", R"({"fragmentLength":1501,"fragmentInterval":10})", "invalid_fragment_length", ""},
      {"setAdvanced", R"({"fragmentLength":50,"fragmentInterval":-1})", "invalid_fragment_interval", ""},
      {"setAdvanced", R"({"fragmentLength":50,"fragmentInterval":1001})", "invalid_fragment_interval", ""},
      {"setAdvanced", R"({"fragmentLength":0,"fragmentInterval":1001})", "invalid_fragment_length", ""},
      {"setAdvanced", R"({"fragmentLength":4294967346,"fragmentInterval":10})", "invalid_fragment_length", ""},
      {"setAdvanced", "null", "invalid_fragment_length", ""},
      {"setSplit", R"({"enabled":true,"mode":"Only","apps":["a.exe"]})", "bad_request", ""},
      {"setSplit", R"({"enabled":true,"apps":["a.exe"]})", "bad_request", ""},
      {"setSplit", R"({"enabled":true,"mode":"only","apps":[""," \t "]})", "app_split_empty", ""},
      {"setSplit", R"({"enabled":true,"mode":"only"})", "app_split_empty", ""},
      {"setConnectAtLogon", R"({"enabled":true})", "autostart_failed", ""},  // this program has no entry to change
  };
  // Taken once, after the two seeding calls, and compared after each row; a change made by one row
  // would therefore fail the later rows too.
  const std::string before = StateFile();
  for (const auto& c : cases) {
    auto r = Call(c.command, c.args);
    ASSERT_FALSE(r) << c.command << " " << c.args;
    EXPECT_EQ(userError(r.error()).code, c.code) << c.command << " " << c.args;
    EXPECT_EQ(userError(r.error()).reason, c.reason) << c.command << " " << c.args;
    EXPECT_EQ(StateFile(), before) << c.command << " " << c.args;
  }
  // An over-long application entry is noise: dropped without a word, so a
  // list of nothing else is empty.
  EXPECT_EQ(CodeOf("setSplit", R"({"enabled":true,"mode":"only","apps":[")" + std::string(1025, 'a') + R"("]})"),
            "app_split_empty");
}

// Each accepted command must store the cleaned value, leave the other connection fields alone and
// answer with a View that shows the new state.
TEST_F(SettingsTest, CommandsStoreNormalisedValuesAndAnswerTheView) {
  Make();
  struct Case {
    const char* command;
    std::string args;
    // Describes a change, not a whole record. Applied to a copy of the record from before the
    // call, it makes the equality check cover the fields the command should not touch.
    std::function<void(store::Connection&)> want;  // applied to what was stored before
  };
  // Exactly the limit of 1024 characters, which is still kept; the test above shows that 1025 is
  // dropped.
  const std::string longest(1024, 'b');
  const Case cases[] = {
      {"setRouting", R"({"serviceRules":false,"domains":[" *.Example.COM. ","","  ","example.com","bücher.example"]})",
       [](store::Connection& c) {
         // Of five entries two are blank and skipped. " *.Example.COM. " and "example.com" both
         // normalise to "example.com", so the second is a duplicate, and the name with an umlaut
         // is stored in its ASCII form.
         c.serviceRulesOff = true;
         c.domains = {"example.com", "xn--bcher-kva.example"};
       }},
      {"setRouting", R"({"serviceRules":true})",
       [](store::Connection& c) {
         // Domains left out of the arguments read as an empty list, which replaces the stored one;
         // they do not mean "keep what is there".
         c.serviceRulesOff = false;
         c.domains.clear();
       }},
      {"setDNS", R"({"mode":"custom","custom":" 9.9.9.9 "})",
       [](store::Connection& c) {
         c.dnsMode = "custom";
         c.customDns = "9.9.9.9";
       }},
      // The other modes keep the typed server for a later switch back.
      {"setDNS", R"({"mode":"system","custom":"typed, not checked"})",
       [](store::Connection& c) {
         c.dnsMode = "system";
         c.customDns = "typed, not checked";
       }},
      {"setDNS", R"({"mode":""})",
       [](store::Connection& c) {
         // The typed server is stored as sent in this mode too, so a call without one clears it.
         c.dnsMode = "";
         c.customDns = "";
       }},
      // The defaults are stored as values once set.
      {"setAdvanced", R"({"fragment":true,"fragmentLength":50,"fragmentInterval":10,"noise":true})",
       [](store::Connection& c) {
         c.fragment = true;
         c.fragmentLength = 50;
         c.fragmentInterval = 10;
         c.noise = true;
       }},
      {"setAdvanced", R"({"fragmentLength":1,"fragmentInterval":0})",
       [](store::Connection& c) {
         // Both numbers are at their lower bounds. The two switches are absent from the arguments,
         // read as false and so turn off what the row before turned on.
         c.fragment = false;
         c.fragmentLength = 1;
         c.fragmentInterval = 0;
         c.noise = false;
       }},
      {"setAdvanced", R"({"fragmentLength":1500,"fragmentInterval":1000})",
       [](store::Connection& c) {
         // The upper bounds are allowed values. The switches are absent here as well, but the row
         // before already stored them as false.
         c.fragmentLength = 1500;
         c.fragmentInterval = 1000;
       }},
      {"setSplit",
       R"({"enabled":true,"mode":"exclude","apps":[" Firefox.exe ","firefox.EXE","","C:\\Apps\\Tool.exe",")" +
           longest + R"("]})",
       [&](store::Connection& c) {
         // Duplicates are found by the lower-case form, while the first spelling is stored: "
         // Firefox.exe " is trimmed and kept, then "firefox.EXE" is dropped.
         c.splitEnabled = true;
         c.splitMode = "exclude";
         c.splitApps = {"Firefox.exe", "C:\\Apps\\Tool.exe", longest};
       }},
      {"setSplit", R"({"enabled":false,"mode":"only","apps":[]})",
       [](store::Connection& c) {
         // An empty list is refused only when splitting is being turned on, so it can be stored
         // here.
         c.splitEnabled = false;
         c.splitMode = "only";
         c.splitApps.clear();
       }},
      {"setAutoConnect", R"({"enabled":true})", [](store::Connection& c) { c.autoConnect = true; }},
      {"setRestore", R"({"enabled":false})", [](store::Connection& c) { c.noRestore = true; }},
      {"setRestore", R"({"enabled":true})", [](store::Connection& c) { c.noRestore = false; }},
      {"setAutoConnect", "null", [](store::Connection& c) { c.autoConnect = false; }},
  };
  for (const auto& c : cases) {
    // The copy must be taken before Call; afterwards it would already hold the change and the
    // comparison would prove nothing.
    store::Connection want = Stored();
    c.want(want);
    auto r = Call(c.command, c.args);
    ASSERT_TRUE(r) << c.command << " " << c.args << ": " << userError(r.error()).code;
    EXPECT_EQ(Stored(), want) << c.command << " " << c.args;
    // The answer is the View built after the change.
    ASSERT_TRUE(r->has_value());
    const json::Value* conn = (*r)->Find("connection");
    // Service rules and restore are stored as "off" flags, so that a default record has both on.
    // The View shows them the positive way round, hence the negation.
    EXPECT_EQ(conn->Find("serviceRules")->AsBool(), !want.serviceRulesOff) << c.command;
    EXPECT_EQ(conn->Find("customDns")->AsString(), want.customDns) << c.command;
    EXPECT_EQ(conn->Find("splitApps")->Size(), want.splitApps.size()) << c.command;
    EXPECT_EQ(conn->Find("restore")->AsBool(), !want.noRestore) << c.command;
    // The length is optional in the record. The rows before the first setAdvanced have none
    // stored, and the View then shows 50.
    EXPECT_EQ(*conn->Find("fragmentLength")->AsInt64(), want.fragmentLength.value_or(50)) << c.command;
  }
  // What the stored record says on disk: set lengths present, defaults
  // only once set.
  EXPECT_NE(StateFile().find("\"fragment_interval\": 1000"), std::string::npos) << StateFile();
}

// Sets the fields to values other than their defaults first, so a field that the reset forgets, or
// clears by mistake, stands out.
TEST_F(SettingsTest, ResetKeepsProtectionAndLogonAndClearsTheRest) {
  Make();
  // Written straight to the store, which fills the record in one update and needs no valid command
  // for each field.
  ASSERT_TRUE(service_->Store().UpdateSettings([](store::Settings& s) {
    store::Connection& c = s.connection;
    c.serviceRulesOff = true;
    c.domains = {"a.example"};
    c.dnsMode = "custom";
    c.customDns = "1.1.1.1";
    c.fragment = c.noise = c.splitEnabled = c.autoConnect = c.noRestore = true;
    c.fragmentLength = 7;
    c.fragmentInterval = 8;
    c.splitMode = "exclude";
    c.splitApps = {"x.exe"};
    c.connectAtLogon = c.killSwitch = c.dnsLeakOff = true;
    s.logLevel = "debug";
    s.logRetentionDays = 7;
    s.coreLog = true;
    s.language = "en";
    s.theme = "light";
  }));
  auto r = Call("resetConnection");
  ASSERT_TRUE(r && r->has_value());
  const store::Settings s = service_->Store().Settings();
  // A default record plus the three kept flags. Comparing whole records means a connection field
  // added later is covered by this test as well.
  store::Connection want;
  want.connectAtLogon = want.killSwitch = want.dnsLeakOff = true;
  EXPECT_EQ(s.connection, want);
  // Empty and 0 mean "not set": the level then reads as off and the retention as 3 days. The level
  // reads as off only because coreLog is cleared too; left on, it would give "warning".
  EXPECT_EQ(s.logLevel, "");
  EXPECT_EQ(s.logRetentionDays, 0);
  EXPECT_FALSE(s.coreLog);
  // Settings of other screens stay.
  EXPECT_EQ(s.language, "en");
  EXPECT_EQ(s.theme, "light");
  EXPECT_EQ((*r)->Find("logLevel")->AsString(), "");
  EXPECT_EQ((*r)->Find("connection")->Find("profile")->AsString(), "server_rules");
  EXPECT_TRUE((*r)->Find("connection")->Find("killSwitch")->AsBool());
}

// Row four, traced: autoConnect is false, and startedAtLogon && connectAtLogon is false && true,
// so nothing asked for a connection and the answer is false. The last two rows ask in both ways
// and are stopped by the disclosure and by the missing subscription.
TEST(ConnectsAtStartTest, Table) {
  struct Case {
    bool autoConnect, atLogon, startedAtLogon, disclosure;
    const char* subscription;
    bool want;
  };
  const Case cases[] = {
      {true, false, false, true, "s1", true},    // auto-connect at every start
      {true, false, true, true, "s1", true},     // also when the logon entry started it
      {false, true, true, true, "s1", true},     // connect-at-logon, started at logon
      {false, true, false, true, "s1", false},   // connect-at-logon, started by hand
      {false, false, true, true, "s1", false},   // nothing asked
      {true, true, true, false, "s1", false},    // the disclosure comes first
      {true, true, true, true, "", false},       // no subscription chosen
  };
  for (const auto& c : cases) {
    store::Settings s;
    s.connection.autoConnect = c.autoConnect;
    s.connection.connectAtLogon = c.atLogon;
    s.disclosureAccepted = c.disclosure;
    s.subscriptionId = c.subscription;
    // On failure the row is printed as digits followed by the subscription; row four appears as
    // "0101s1".
    EXPECT_EQ(ConnectsAtStart(s, c.startedAtLogon), c.want)
        << c.autoConnect << c.atLogon << c.startedAtLogon << c.disclosure << c.subscription;
  }
}

#ifndef _WIN32
// Start at logon through the entry points' setter against a real XDG entry
// in a temporary home.
class ConnectAtLogonTest : public SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    // Modes are set explicitly here and on the program, because the umask could otherwise leave
    // them writable by others and the setter would refuse the program.
    std::filesystem::create_directories(root_ / "bin");
    ::chmod((root_ / "bin").c_str(), 0755);
    exe_ = root_ / "bin" / "qorvsvpn";
    // The temporary stream closes at the end of this statement, so the program file is complete
    // before its mode changes.
    std::ofstream(exe_) << "#!/bin/sh\n";
    ::chmod(exe_.c_str(), 0755);
    // The configuration directory lies under root_, so the tests do not touch the autostart
    // entries of the user who runs them.
    entry_ = std::make_shared<autostart::XdgAutostart>(root_ / "home" / ".config");
  }
  // Takes the program's path as a parameter so that one test can build services for several
  // programs that share the same entry.
  Options WithEntry(const std::filesystem::path& exe) {
    Options o = BaseOptions();
    o.SetAutostart = entry::AutostartSetter(exe.string(), entry_);
    return o;
  }
  // An entry that cannot be read gives an empty text, so a search in it fails with a plain
  // message.
  std::string Entry() {
    auto text = fs::ReadFile(entry_->EntryPath());
    return text ? *text : std::string();
  }

  std::filesystem::path exe_;
  std::shared_ptr<autostart::XdgAutostart> entry_;
};

TEST_F(ConnectAtLogonTest, WritesAndRemovesTheEntry) {
  Make(WithEntry(exe_));
  auto on = Call("setConnectAtLogon", R"({"enabled":true})");
  ASSERT_TRUE(on) << userError(on.error()).code;
  EXPECT_TRUE((*on)->Find("connection")->Find("connectAtLogon")->AsBool());
  EXPECT_TRUE(Stored().connectAtLogon);
  // The path is quoted, and the --autostart argument is what lets the program know that the logon
  // entry started it.
  EXPECT_NE(Entry().find("Exec=\"" + exe_.string() + "\" --autostart\n"), std::string::npos) << Entry();

  auto off = Call("setConnectAtLogon", R"({"enabled":false})");
  ASSERT_TRUE(off);
  EXPECT_FALSE((*off)->Find("connection")->Find("connectAtLogon")->AsBool());
  EXPECT_FALSE(std::filesystem::exists(entry_->EntryPath()));
  // Off again with no entry left is no failure.
  EXPECT_EQ(CodeOf("setConnectAtLogon", R"({"enabled":false})"), "");
}

TEST_F(ConnectAtLogonTest, AFailedEntryLeavesTheSettingAndLogsWhy) {
  // A program any user could replace is never started at logon.
  std::filesystem::create_directories(root_ / "shared");
  ::chmod((root_ / "shared").c_str(), 0777);
  const auto exposed = root_ / "shared" / "qorvsvpn";
  // The copy sits in a directory with mode 0777, where any user could swap the file whatever the
  // file's own mode is.
  std::filesystem::copy_file(exe_, exposed);
  Make(WithEntry(exposed));
  // With the default level the log is off and the cause would not be written. The failure is
  // logged as an error, so "error" is enough.
  ASSERT_TRUE(Call("setLogLevel", R"({"level":"error"})"));
  // Read after setLogLevel, which changes the file itself.
  const std::string before = StateFile();
  auto r = Call("setConnectAtLogon", R"({"enabled":true})");
  ASSERT_FALSE(r);
  EXPECT_EQ(userError(r.error()).code, "autostart_failed");
  EXPECT_EQ(userError(r.error()).reason, "") << "the system's wording stays in the log";
  EXPECT_EQ(StateFile(), before);
  EXPECT_FALSE(std::filesystem::exists(entry_->EntryPath()));
  const auto log = fs::ReadFile(root_ / "data" / "logs" / "app.log");
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("autostart: "), std::string::npos) << *log;
  // The cause is in the log, while the error given to the page has the code and an empty reason.
  EXPECT_NE(log->find("writable by other users"), std::string::npos) << *log;
}

// The setting is stored by the first service and found by the second, whose start then registers
// its own path again.
TEST_F(ConnectAtLogonTest, ANormalStartPointsTheEntryAtTheRunningProgram) {
  Make(WithEntry(exe_));
  ASSERT_TRUE(Call("setConnectAtLogon", R"({"enabled":true})"));
  // The program moved: the next normal start writes the new path.
  const auto moved = root_ / "bin" / "qorvsvpn-2";
  std::filesystem::copy_file(exe_, moved);
  Make(WithEntry(moved));
  service_->Start();
  ASSERT_TRUE(service_->Shutdown(std::chrono::seconds(5)));  // waits for the start's tasks
  EXPECT_NE(Entry().find(moved.string()), std::string::npos) << Entry();

  // A start by the entry itself leaves it alone.
  Options o = WithEntry(exe_);
  // This service carries the old path. Had its start rewritten the entry, the "-2" ending of the
  // moved program would be gone and the search below would fail.
  o.Autostart = true;
  Make(o);
  service_->Start();
  ASSERT_TRUE(service_->Shutdown(std::chrono::seconds(5)));
  EXPECT_NE(Entry().find(moved.string()), std::string::npos) << Entry();
}

#endif  // _WIN32

}  // namespace
}  // namespace qorv::app
