// Runs the real qorvsctl as a child process against a temporary data
// directory (with its own HOME, so the sealing key is private too).
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/crypto.h"
#include "base/json.h"

namespace {

namespace sfs = std::filesystem;

// Each test gets its own root_, which holds HOME, the data directory and the redirected stdin and
// stderr. Every Run is a new process, so what one command leaves for the next passes through the
// disk alone.
class QorvsctlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* build = std::getenv("QORV_BUILD_DIR");
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with an empty
    // exe_.
    ASSERT_NE(build, nullptr);
    exe_ = sfs::path(build) / "tools" / "qorvsctl";
    root_ = sfs::temp_directory_path() / ("qorvsctl-" + *qorv::NewUuidV4());
    // Creates root_ as well. The data directory is not made here, so a test's first command names
    // one that does not exist yet.
    sfs::create_directories(root_ / "home");
  }
  void TearDown() override { sfs::remove_all(root_); }

  // Runs qorvsctl with the given arguments (and standard input); gives its
  // output lines and sets status to its exit code.
  std::vector<std::string> Run(const std::string& args, const std::string& input = "", int* status = nullptr) {
    const auto in = root_ / "stdin.txt";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the shell opens it.
    std::ofstream(in) << input;
    // The unset variables would otherwise let the caller's environment leak into the child. args
    // reaches the shell as it stands, so callers put their JSON in single quotes.
    const std::string cmd = "env -u QORVS_DATA_DIR -u XDG_DATA_HOME -u XDG_CONFIG_HOME HOME='" +
                            (root_ / "home").string() + "' '" + exe_.string() + "' " + args + " < '" + in.string() +
                            "' 2>'" + (root_ / "stderr.txt").string() + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string text;
    std::array<char, 4096> buf{};
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) text.append(buf.data(), n);
    // Called only after reading to end of file: a child with much output could otherwise block on
    // a full pipe. The result is a wait status, not the exit code; exit code 2 arrives as 512 and
    // WEXITSTATUS turns it back into 2.
    const int rc = ::pclose(p);
    if (status) *status = WEXITSTATUS(rc);
    std::vector<std::string> lines;
    std::istringstream is(text);
    // Blank lines are kept as empty strings, so a test that expects one line also proves that
    // nothing else went to standard output.
    for (std::string l; std::getline(is, l);) lines.push_back(l);
    return lines;
  }
  std::string DataArg() { return "--data-dir '" + (root_ / "data").string() + "'"; }

  sfs::path exe_, root_;
};

// A line that does not parse fails the test but does not stop it; the caller gets a default Value.
qorv::json::Value ParseLine(const std::string& line) {
  auto v = qorv::json::Parse(line);
  EXPECT_TRUE(v) << line;
  return v ? *v : qorv::json::Value();
}

TEST_F(QorvsctlTest, CallStateOnAnEmptyDirectoryGivesTheFreshView) {
  int status = -1;
  auto lines = Run(DataArg() + " call state", "", &status);
  EXPECT_EQ(status, 0);
  ASSERT_EQ(lines.size(), 1u);
  auto env = ParseLine(lines[0]);
  const qorv::json::Value* view = env.Find("result");
  ASSERT_NE(view, nullptr) << lines[0];
  EXPECT_EQ(view->Find("locationId")->AsString(), "auto");
  // Comparing the whole dump also fails on an extra key, which a lookup of status alone would
  // miss.
  EXPECT_EQ(view->Find("tunnel")->Dump(), R"({"status":"disconnected"})");
  // Even a command that only asks for the state leaves state.json behind.
  EXPECT_TRUE(sfs::exists(root_ / "data" / "state.json"));
}

TEST_F(QorvsctlTest, SettingsPersistAcrossProcessesAndErrorsAreEnvelopes) {
  auto a = Run(DataArg() + R"( call setLanguage '{"language":"EN"}')");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(ParseLine(a[0]).Find("result")->Find("language")->AsString(), "en");
  // A second process sees "en", so the normalised value was stored, not just echoed.
  auto b = Run(DataArg() + " call state");
  EXPECT_EQ(ParseLine(b[0]).Find("result")->Find("language")->AsString(), "en");
  int status = -1;
  auto c = Run(DataArg() + R"( call setLanguage '{"language":5}')", "", &status);
  // A refused call still exits with 0; the refusal shows only in the envelope.
  EXPECT_EQ(status, 0);
  EXPECT_EQ(c[0], R"({"error":{"error":"bad_request"}})");
  // An operation's own refusal comes back as the same envelope.
  auto d = Run(DataArg() + " call geoRemove");
  EXPECT_EQ(d[0], R"({"error":{"error":"bad_request"}})");
}

TEST_F(QorvsctlTest, SessionAnswersInOrderAndPushesViews) {
  // Five input lines give four answers, because the blank one is skipped. The last line checks
  // that spaces around the name and the payload are ignored.
  const std::string input =
      "state\n\n"
      "setLanguage {\"language\": \"kk\"}\n"
      "nosuch\n"
      "  dismissNotice   null  \n";
  auto lines = Run(DataArg() + " session --watch", input);
  // Pushed Views and answers share standard output. Splitting them checks the order within each
  // kind but not how the two interleave.
  std::vector<std::string> envelopes, states;
  for (const auto& l : lines) {
    auto v = ParseLine(l);
    (v.Find("state") ? states : envelopes).push_back(l);
  }
  ASSERT_EQ(envelopes.size(), 4u);
  EXPECT_TRUE(ParseLine(envelopes[0]).Find("result"));
  EXPECT_EQ(ParseLine(envelopes[1]).Find("result")->Find("language")->AsString(), "kk");
  EXPECT_EQ(envelopes[2], R"({"error":{"error":"bad_request"}})");
  EXPECT_TRUE(ParseLine(envelopes[3]).Find("result"));
  // setLanguage and dismissNotice each push a View, with growing revisions.
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(ParseLine(states[0]).Find("state")->Find("revision")->Dump(), "1");
  EXPECT_EQ(ParseLine(states[1]).Find("state")->Find("revision")->Dump(), "2");
}

TEST_F(QorvsctlTest, PrepareBuildsOneLineOrAnError) {
  const std::string config = R"({"outbounds":[{"protocol":"socks","tag":"proxy","settings":{"servers":[)"
                             R"({"address":"127.0.0.1","port":1080}]}}]})";
  int status = -1;
  // prepare takes its config from standard input and runs here without a data directory.
  auto ok = Run("prepare --probe 20000:u:p", config, &status);
  EXPECT_EQ(status, 0);
  ASSERT_EQ(ok.size(), 1u);
  auto v = ParseLine(ok[0]);
  ASSERT_TRUE(v.Find("json")) << ok[0];
  EXPECT_EQ(v.Find("nodeEndpoint")->AsString(), "127.0.0.1:1080");
  auto bad = Run("prepare", "not json", &status);
  // Unlike call, prepare reports a failure in its exit code too, with the error still as one JSON
  // line on standard output.
  EXPECT_EQ(status, 1);
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_TRUE(ParseLine(bad[0]).Find("error"));
}

TEST_F(QorvsctlTest, UsageErrorsAndUnopenableData) {
  int status = -1;
  Run("", "", &status);
  EXPECT_EQ(status, 2);
  Run(DataArg() + " call", "", &status);
  EXPECT_EQ(status, 2);
  Run("--bogus x call state", "", &status);
  EXPECT_EQ(status, 2);
  // A plain file stands where the directory should be. The command line itself is valid, so the
  // exit code is 1 and not the 2 of a usage error.
  std::ofstream(root_ / "file") << "x";
  Run("--data-dir '" + (root_ / "file").string() + "' call state", "", &status);
  EXPECT_EQ(status, 1);
}

}  // namespace

namespace {

// The service double as a child of the shell, read back through ready.json;
// its control calls go through python's own HTTPS client with the double's CA.
class QorvsctlServiceTest : public QorvsctlTest {
 protected:
  void SetUp() override {
    QorvsctlTest::SetUp();
    const char* source = std::getenv("QORV_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    script_ = (sfs::path(source) / "tools" / "service_double" / "service_double.py").string();
    dir_ = root_ / "double";
    sfs::create_directories(dir_);
    const std::string cmd = "python3 '" + script_ + "' --dir '" + dir_.string() +
                            "' --account 'cli@example.com:pw' >/dev/null 2>'" + (root_ / "double.err").string() + "' &";
    // The trailing & makes the shell return at once, so 0 does not show that the double is
    // running; ready.json does.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // Waits at most 300 × 50 ms, or 15 seconds. The loop sees only that the file exists, so the
    // pause after it leaves time for the content to be written.
    for (int i = 0; i < 300 && !sfs::exists(dir_ / "ready.json"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream in(dir_ / "ready.json");
    std::stringstream ss;
    ss << in.rdbuf();
    auto ready = qorv::json::Parse(ss.str());
    // A timeout ends up here too: a missing file leaves the text empty, which is not JSON.
    ASSERT_TRUE(ready) << "the double did not start";
    pid_ = static_cast<int>(*ready->Find("pid")->AsInt64());
    port_ = static_cast<int>(*ready->Find("port")->AsInt64());
    ca_ = ready->Find("ca_file")->AsString();
    control_ = ready->Find("control_token")->AsString();
  }
  void TearDown() override {
    // The guard matters: pid_ is -1 until ready.json has been read, and kill with -1 signals every
    // process the user may signal. The double goes first because its directory lies inside root_.
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    QorvsctlTest::TearDown();
  }

  // The last e-mail code the double sent to email.
  std::string MailCode(const std::string& email) {
    // The URL, control token and CA path travel as arguments, so they need no quoting inside the
    // Python text. email goes into the query unescaped.
    const std::string cmd =
        "python3 -c 'import json,ssl,sys,urllib.request as u; "
        "r=u.Request(sys.argv[1], headers={\"X-Test-Control\": sys.argv[2]}); "
        "print(json.load(u.urlopen(r, context=ssl.create_default_context(cafile=sys.argv[3])))[\"code\"])' "
        "'https://127.0.0.1:" + std::to_string(port_) + "/__test/mail?email=" + email + "' '" + control_ + "' '" + ca_ + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::array<char, 64> buf{};
    // If the script prints nothing the code stays empty, and the caller's length check fails.
    std::string code = std::fgets(buf.data(), buf.size(), p) ? std::string(buf.data()) : std::string();
    ::pclose(p);
    while (!code.empty() && (code.back() == '\n' || code.back() == '\r')) code.pop_back();
    return code;
  }

  std::string script_;
  sfs::path dir_;
  int pid_ = -1, port_ = 0;
  std::string ca_, control_;
};

TEST_F(QorvsctlServiceTest, SessionSignsInByEmailCodeAndListsTheAccount) {
  const auto fifo = root_ / "in.fifo";
  // Run needs its whole input in advance, but the code exists only after requestCode was answered.
  // A FIFO lets the test write while the session runs.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string cmd = "env -u QORVS_DATA_DIR -u XDG_DATA_HOME -u XDG_CONFIG_HOME HOME='" + (root_ / "home").string() +
                          "' '" + exe_.string() + "' " + DataArg() + " --api-base 'https://127.0.0.1:" +
                          std::to_string(port_) + "/v1/mobile/' --ca-file '" + ca_ + "' session < '" + fifo.string() +
                          "' 2>'" + (root_ / "stderr.txt").string() + "'";
  FILE* out = ::popen(cmd.c_str(), "r");
  ASSERT_NE(out, nullptr);
  // Opening a FIFO for writing blocks until a reader opens it, so the popen must come first.
  // Closing this descriptor later gives the session its end of input, which lets pclose return.
  const int in = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(in, 0);
  auto send = [&](const std::string& line) {
    const std::string text = line + "\n";
    return ::write(in, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  };
  // fgets takes at most 4095 characters at a time, so a longer answer is joined from pieces.
  // Without --watch no Views are pushed, so each send must be paired with one answer.
  auto answer = [&] {
    std::string line;
    std::array<char, 4096> buf{};
    while (std::fgets(buf.data(), buf.size(), out)) {
      line += buf.data();
      if (line.ends_with("\n")) break;
    }
    return ParseLine(line);
  };

  ASSERT_TRUE(send(R"(requestCode {"email":"cli@example.com"})"));
  auto requested = answer();
  ASSERT_TRUE(requested.Find("result")) << requested.Dump();
  EXPECT_EQ(requested.Find("result")->Find("email")->AsString(), "cli@example.com");
  const std::string code = MailCode("cli@example.com");
  ASSERT_EQ(code.size(), 6u);
  ASSERT_TRUE(send(R"(verifyCode {"code":")" + code + R"("})"));
  auto verified = answer();
  ASSERT_TRUE(verified.Find("result")) << verified.Dump();
  EXPECT_TRUE(verified.Find("result")->Find("signedIn")->AsBool()) << "verifyCode answers the signed-in View";

  // The account loads in the background; ask until it shows (bounded).
  qorv::json::Value view;
  // At most 100 rounds with 50 ms pauses, about 5 seconds plus the calls. If the account never
  // shows, view keeps the last state and the checks at the end fail.
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(send("state"));
    auto got = answer();
    ASSERT_TRUE(got.Find("result")) << got.Dump();
    view = *got.Find("result");
    if (view.Find("locations")->Size() > 0 && !view.Find("loading")->AsBool()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::close(in);
  ::pclose(out);
  EXPECT_TRUE(view.Find("signedIn")->AsBool());
  EXPECT_EQ(view.Find("email")->AsString(), "cli@example.com");
  EXPECT_EQ(view.Find("subscriptions")->Size(), 1u);
  EXPECT_GE(view.Find("locations")->Size(), 1u);
}

}  // namespace
