// serve-ui against a real Service over real loopback sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/testing/service_fixture.h"
#include "base/json.h"
#include "qorvsctl/serve_ui.h"

namespace qorv::tools {
namespace {

using namespace std::chrono_literals;

// Kept sorted by path, as UiServerOptions asks. The tests pick entries by index (1 is the index
// page, 2 the home script), so a new file that shifts them must be followed there.
const UiFile kFiles[] = {
    {"core.js", "window.App = {};\n"},
    {"index.html", "<!doctype html><title>Qorv VPN</title>"},
    {"screens/home.js", "// home\n"},
};

// A raw connection, so the test controls every header byte.
class Conn {
 public:
  // A failed connect is only recorded here; it shows when Send returns false.
  explicit Conn(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Five seconds for each recv. Without it a server that neither answers nor closes would hang
    // the test.
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Conn() { ::close(fd_); }
  // A short write counts as failure. MSG_NOSIGNAL turns a write to a closed connection into an
  // error instead of a SIGPIPE that would end the test program.
  bool Send(std::string_view s) {
    return connected_ && ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  // Reads until the server closes (or 5 s pass without data).
  std::string ReadAll() {
    std::string out;
    char buf[4096];
    // The bound, about 40 MB at 4096 bytes a read, ends the loop even if the server never stops
    // sending. A close, a timeout and an error all end it alike, so the caller judges by the text
    // received.
    for (int i = 0; i < 10000; ++i) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // True when the server closes the connection (before the 5-s receive
  // limit, which fails the read instead).
  bool ServerCloses() {
    char buf[4096];
    for (int i = 0; i < 1000; ++i) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return true;
      // A timeout and a reset both land here, so only an orderly close counts as closed. Bytes
      // that arrive before it are thrown away.
      if (n < 0) return false;
    }
    return false;
  }
  // Reads until `needle` has arrived, for at most `limit`.
  std::string ReadUntil(std::string_view needle, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    // The limit is checked between reads, so one blocked recv can overrun it by up to 5 s. Text
    // from earlier calls is searched too: a needle that has already arrived returns at once,
    // without waiting for a new event.
    while (got_.find(needle) == std::string::npos && std::chrono::steady_clock::now() < end) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got_.append(buf, static_cast<std::size_t>(n));
    }
    return got_;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  // Everything ReadUntil has received on this connection. ReadAll and ServerCloses neither use it
  // nor add to it.
  std::string got_;
};

int StatusOf(const std::string& response) {
  // "HTTP/1.1 " takes 9 characters and the code the next 3, hence at least 12. An empty or foreign
  // answer gives 0, which equals no status the tests expect.
  if (response.size() < 12 || !response.starts_with("HTTP/1.1 ")) return 0;
  return std::stoi(response.substr(9, 3));
}

// Splits at the first blank line; an answer without one gives an empty body.
std::string BodyOf(const std::string& response) {
  const auto p = response.find("\r\n\r\n");
  return p == std::string::npos ? std::string() : response.substr(p + 4);
}

class ServeUiTest : public app::testing::ServiceFixture {
 protected:
  void StartServer(bool hooks = false) {
    Make();
    auto s = UiServer::Start(*service_, {.port = 0, .files = kFiles, .testHooks = hooks, .token = ""});
    // ASSERT_TRUE returns from the function it stands in, so it needs a void one; helpers that
    // return a value use EXPECT instead.
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    server_ = std::move(*s);
    // Port 0 lets the system choose, so the Host value can only be built once the server runs.
    host_ = "127.0.0.1:" + std::to_string(server_->Port());
  }
  void TearDown() override {
    // Stop waits for the connection threads, so it comes before the fixture's own teardown of what
    // they use. A test may have stopped the server already, so Stop must bear a second call.
    if (server_) server_->Stop();
    ServiceFixture::TearDown();
  }

  // One connection for each request. ReadAll returns when the server closes it; a connection left
  // open would cost the full 5 s of the receive limit.
  std::string Raw(const std::string& request) {
    Conn c(server_->Port());
    EXPECT_TRUE(c.Send(request));
    return c.ReadAll();
  }
  // extra holds whole header lines, each with its own "\r\n"; the last "\r\n" here is the blank
  // line that ends the head. No token is sent, since the pages are public.
  std::string Get(const std::string& path, const std::string& extra = "") {
    return Raw("GET " + path + " HTTP/1.1\r\nHost: " + host_ + "\r\n" + extra + "\r\n");
  }
  std::string TokenHeader() { return "X-Qorv-Token: " + server_->Token() + "\r\n"; }
  std::string Post(const std::string& path, const std::string& body, const std::string& extra = "") {
    return Raw("POST " + path + " HTTP/1.1\r\nHost: " + host_ + "\r\n" + TokenHeader() + extra +
               "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  // Expects status 200 even for commands that fail, because the Service's errors travel inside the
  // envelope. After a failed parse it returns a default value, so the test can go on and report.
  json::Value CallEnvelope(const std::string& body) {
    const std::string r = Post("/api/call", body);
    EXPECT_EQ(StatusOf(r), 200) << r;
    auto v = json::Parse(BodyOf(r));
    EXPECT_TRUE(v.has_value()) << r;
    return v ? *v : json::Value();
  }

  std::unique_ptr<UiServer> server_;
  std::string host_;
};

TEST_F(ServeUiTest, RefusesRequestsWithoutTokenOrLoopbackHost) {
  StartServer();
  const std::string port = std::to_string(server_->Port());
  const std::string good = "Host: " + host_ + "\r\n";
  const std::string call = "Content-Length: 17\r\n\r\n{\"method\":\"state\"}";
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  // The expected codes tell the refusals apart: 403 for a missing or misplaced token or a foreign
  // origin, 421 for the wrong Host, 400 for a head that cannot be parsed, 413 for sizes. 2000000
  // is above the body limit of 1048576, and 20000 padding bytes are above the header limit of
  // 16384. The foreign Host cases ask for "/", a public page, to show that the Host rule covers
  // the pages too.
  const std::vector<Case> cases = {
      {"call without a token", "POST /api/call HTTP/1.1\r\n" + good + call, 403},
      {"call with a wrong token", "POST /api/call HTTP/1.1\r\n" + good + "X-Qorv-Token: 00" + server_->Token().substr(2) + "\r\n" + call, 403},
      // The credential is no longer a cookie: a browser would send one to
      // every port of 127.0.0.1.
      {"call with the token as a cookie", "POST /api/call HTTP/1.1\r\n" + good + "Cookie: qorv_ui=" + server_->Token() + "\r\n" + call, 403},
      {"call with the token in the address", "POST /api/call?token=" + server_->Token() + " HTTP/1.1\r\n" + good + call, 403},
      {"events without a token", "GET /api/events HTTP/1.1\r\n" + good + "\r\n", 403},
      {"two token headers", "POST /api/call HTTP/1.1\r\n" + good + TokenHeader() + "X-Qorv-Token: 00\r\n" + call, 400},
      {"token but foreign host", "GET / HTTP/1.1\r\nHost: evil.example:" + port + "\r\n" + TokenHeader() + "\r\n", 421},
      {"token but host without the port", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + TokenHeader() + "\r\n", 421},
      {"token but no host", "GET / HTTP/1.1\r\n" + TokenHeader() + "\r\n", 421},
      {"two host headers", "GET / HTTP/1.1\r\n" + good + "Host: evil.example\r\n" + TokenHeader() + "\r\n", 400},
      {"chunked body", "POST /api/call HTTP/1.1\r\n" + good + TokenHeader() + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"body over the limit", "POST /api/call HTTP/1.1\r\n" + good + TokenHeader() + "Content-Length: 2000000\r\n\r\n", 413},
      {"header over the limit", "GET / HTTP/1.1\r\n" + good + TokenHeader() + "X-Pad: " + std::string(20000, 'a') + "\r\n\r\n", 413},
      {"call from another origin", "POST /api/call HTTP/1.1\r\n" + good + TokenHeader() +
                                       "Origin: http://evil.example\r\n" + call, 403},
      {"test hooks while off", "POST /api/test/push HTTP/1.1\r\n" + good + TokenHeader() + "Content-Length: 2\r\n\r\n{}", 404},
      {"unknown file", "GET /secret.txt HTTP/1.1\r\n" + good + "\r\n", 404},
      {"path outside the pages", "GET /../CMakeLists.txt HTTP/1.1\r\n" + good + "\r\n", 404},
      {"space in the path", "GET /a b HTTP/1.1\r\n" + good + "\r\n", 400},
      {"not HTTP", "HELLO\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    const std::string r = Raw(c.request);
    EXPECT_EQ(StatusOf(r), c.status) << c.name << "\n" << r.substr(0, 200);
    // The right status is not enough: a refusal must carry neither the index page, known by its
    // title, nor a View, known by its "signedIn" key.
    EXPECT_EQ(BodyOf(r).find("Qorv VPN"), std::string::npos) << c.name;
    EXPECT_EQ(BodyOf(r).find("\"signedIn\""), std::string::npos) << c.name;
  }
}

TEST_F(ServeUiTest, PagesArePublicAndTheTokenTravelsOnlyInTheFragment) {
  StartServer();
  // The start address hands the token to the page in its fragment, which a
  // browser never sends to any server.
  EXPECT_EQ(server_->StartURL(), "http://127.0.0.1:" + std::to_string(server_->Port()) + "/#token=" + server_->Token());

  const std::string page = Get("/");
  EXPECT_EQ(StatusOf(page), 200);
  EXPECT_EQ(BodyOf(page), kFiles[1].data);
  EXPECT_NE(page.find("Content-Type: text/html"), std::string::npos);
  EXPECT_NE(page.find("Cache-Control: no-store"), std::string::npos);
  // The semicolon belongs to the check: it makes 'self' the only script source, so adding another
  // one after it fails here.
  EXPECT_NE(page.find("script-src 'self';"), std::string::npos) << page;
  EXPECT_EQ(page.find("Set-Cookie"), std::string::npos) << page;
  // page still includes the response headers, so this covers them as well as the body.
  EXPECT_EQ(page.find(server_->Token()), std::string::npos);

  // An old start address with the token in the query gets no cookie and no
  // token back either.
  const std::string old = Get("/?token=" + server_->Token());
  EXPECT_EQ(old.find("Set-Cookie"), std::string::npos) << old;
  // The path ends at the '?', so this address still finds the index page.
  EXPECT_EQ(BodyOf(old), kFiles[1].data);

  const std::string script = Get("/screens/home.js");
  EXPECT_EQ(StatusOf(script), 200);
  EXPECT_EQ(BodyOf(script), kFiles[2].data);
  EXPECT_NE(script.find("Content-Type: text/javascript"), std::string::npos);

  // "localhost" names loopback too.
  const std::string local = Raw("GET /core.js HTTP/1.1\r\nHost: localhost:" + std::to_string(server_->Port()) + "\r\n\r\n");
  EXPECT_EQ(StatusOf(local), 200);
}

// Idle local sockets must not lock the page out: a connection that does not
// finish its head soon is closed, and open event streams hold no request
// slots.
TEST_F(ServeUiTest, IdleSocketsAndStreamsCannotLockThePageOut) {
  StartServer();
  std::vector<std::unique_ptr<Conn>> idle;
  for (int i = 0; i < 32; ++i) {
    idle.push_back(std::make_unique<Conn>(server_->Port()));
    // The request line is complete but the blank line never comes, so the server keeps waiting for
    // the rest of the head.
    ASSERT_TRUE(idle.back()->Send("GET / HTTP/1.1\r\n"));  // and never the rest
  }
  // The server ends each of them by itself.
  for (auto& c : idle) EXPECT_TRUE(c->ServerCloses());
  idle.clear();

  std::vector<std::unique_ptr<Conn>> streams;
  // Eight streams fill the pool; the request at the end of this test is the ninth and gets 503.
  // They stay open until then because the vector holds them.
  for (int i = 0; i < 8; ++i) {
    streams.push_back(std::make_unique<Conn>(server_->Port()));
    ASSERT_TRUE(streams.back()->Send("GET /api/events HTTP/1.1\r\nHost: " + host_ + "\r\n" + TokenHeader() + "\r\n"));
    // Waiting for the first event proves that this stream has its place before the next one asks.
    ASSERT_NE(streams.back()->ReadUntil("event: state", 5s).find("event: state"), std::string::npos) << i;
  }
  // Calls still go through while every stream is open...
  for (int i = 0; i < 40; ++i) {
    // Each call opens its own connection, so 40 of them would run dry if the streams used up the
    // places for requests.
    EXPECT_NE(CallEnvelope(R"({"method":"state"})").Find("result"), nullptr) << i;
  }
  // ...and a stream beyond the pool is refused rather than queued.
  const std::string extra = Raw("GET /api/events HTTP/1.1\r\nHost: " + host_ + "\r\n" + TokenHeader() + "\r\n");
  EXPECT_EQ(StatusOf(extra), 503) << extra.substr(0, 200);
}

TEST_F(ServeUiTest, CallAnswersTheEnvelopeOfTheService) {
  StartServer();
  json::Value state = CallEnvelope(R"({"method":"state","payload":null})");
  const json::Value* view = state.Find("result");
  ASSERT_NE(view, nullptr) << state.Dump();
  EXPECT_NE(view->Find("signedIn"), nullptr);

  // The spaces and capitals are deliberate: " EN " must come back as "en".
  json::Value lang = CallEnvelope(R"({"method":"setLanguage","payload":{"language":" EN "}})");
  ASSERT_NE(lang.Find("result"), nullptr) << lang.Dump();
  EXPECT_EQ(lang.Find("result")->Find("language")->AsString(), "en");
  // What the page sees is what the Service stored.
  EXPECT_EQ(service_->View().Find("language")->AsString(), "en");

  struct Case {
    const char* body;
    const char* envelope;
  };
  // Compared as the exact dumped text, so an extra key in an error envelope fails too. The bodies
  // range from an unknown command and bad payloads to text that is not a JSON object.
  const Case cases[] = {
      {R"({"method":"noSuchCommand"})", R"({"error":{"error":"bad_request"}})"},
      {R"({"method":"setLanguage","payload":{"language":"de"}})", R"({"error":{"error":"bad_request"}})"},
      {R"({"method":"pause","payload":{"minutes":"five"}})", R"({"error":{"error":"bad_request"}})"},
      {R"({"payload":null})", R"({"error":{"error":"bad_request"}})"},
      {R"(not json)", R"({"error":{"error":"bad_request"}})"},
      {R"([1,2])", R"({"error":{"error":"bad_request"}})"},
      // A command that gives nothing answers the empty envelope.
      {R"({"method":"openURL","args":{"url":"https://example.com/"}})", R"({})"},
  };
  for (const auto& c : cases) EXPECT_EQ(CallEnvelope(c.body).Dump(), c.envelope) << c.body;
}

TEST_F(ServeUiTest, EventStreamCarriesEveryChange) {
  StartServer();
  Conn events(server_->Port());
  ASSERT_TRUE(events.Send("GET /api/events HTTP/1.1\r\nHost: " + host_ + "\r\n" + TokenHeader() + "\r\n"));
  // The blank line after the headers is "\r\n\r\n", which does not contain "\n\n", so this waits
  // for the end of the first event and not just for the headers.
  std::string got = events.ReadUntil("\n\n", 5s);
  ASSERT_NE(got.find("Content-Type: text/event-stream"), std::string::npos) << got;
  // The current View arrives at once.
  ASSERT_NE(got.find("event: state\ndata: {\"revision\":"), std::string::npos) << got;

  // Sent over a connection of its own; the change must then show up on the stream opened earlier.
  CallEnvelope(R"({"method":"setLanguage","payload":{"language":"kk"}})");
  got = events.ReadUntil("\"language\":\"kk\"", 5s);
  EXPECT_NE(got.find("\"language\":\"kk\""), std::string::npos) << got;

  // Stop ends the open stream instead of waiting for the browser.
  const auto t0 = std::chrono::steady_clock::now();
  // The stream is still open on the client's side here, so a Stop that waited for the client to
  // leave would never return.
  server_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST_F(ServeUiTest, TestHooksOverlayEveryViewAndPushRawOnes) {
  StartServer(/*hooks=*/true);
  Conn events(server_->Port());
  ASSERT_TRUE(events.Send("GET /api/events HTTP/1.1\r\nHost: " + host_ + "\r\n" + TokenHeader() + "\r\n"));
  // Takes in the first View, so that the overlay is set while the stream is known to be running.
  events.ReadUntil("\n\n", 5s);

  const std::string overlay = Post("/api/test/overlay", R"({"signedIn":true,"tunnel":{"status":"connected"}})");
  EXPECT_EQ(StatusOf(overlay), 200) << overlay;
  std::string got = events.ReadUntil("\"status\":\"connected\"", 5s);
  EXPECT_NE(got.find("\"signedIn\":true"), std::string::npos) << got;

  // Command answers carry the overlay too, with the Service's own revision.
  json::Value state = CallEnvelope(R"({"method":"state"})");
  EXPECT_EQ(state.Find("result")->Find("tunnel")->Find("status")->AsString(), "connected");
  // The overlay has no "revision" key, so the Service's value must come through unchanged.
  EXPECT_EQ(state.Find("result")->Find("revision")->Dump(), service_->View().Find("revision")->Dump());

  EXPECT_EQ(StatusOf(Post("/api/test/push", R"({"revision":0,"signedIn":false,"marker":"raw"})")), 200);
  got = events.ReadUntil("\"marker\":\"raw\"", 5s);
  // The overlay set above still says "signedIn" is true, yet the pushed View must keep false, its
  // revision 0 and its order of keys: a push is not merged with anything.
  EXPECT_NE(got.find("{\"revision\":0,\"signedIn\":false,\"marker\":\"raw\"}"), std::string::npos) << got;
}

}  // namespace
}  // namespace qorv::tools
