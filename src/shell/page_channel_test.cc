/*
 * Checks the message format from both ends: a table of page messages goes through
 * DecodePageRequest, and the host's messages are parsed again and read field by field. The last
 * test searches the embedded scripts for the transport each one uses. No window or browser takes
 * part, and the tests share no state.
 */
#include "shell/page_channel.h"

#include <gtest/gtest.h>

#include <string>

namespace qorv::shell {
namespace {

using Kind = PageRequest::Kind;

// Some rows sit right at a limit: 9007199254740991 is taken as an id and the next integer is
// refused. An empty clipboard text is a valid request, while an empty method or mark is not.
TEST(PageChannelTest, DecodesEachRequestAndRefusesEverythingElse) {
  struct Case {
    std::string text;
    Kind kind;
    std::optional<std::int64_t> id = std::nullopt;
    std::string method = {}, args = {}, value = {};
  };
  // One character more than the decoder takes, so the length alone spoils an otherwise good
  // message.
  const std::string longMethod(kMaxMethodLength + 1, 'a');
  const Case cases[] = {
      {R"({"id":7,"method":"connect","args":"null"})", Kind::kCall, 7, "connect", "null"},
      {R"({"method":"pause","args":"{\"minutes\":5}"})", Kind::kCall, std::nullopt, "pause", R"({"minutes":5})"},
      {R"({"id":9007199254740991,"method":"state","args":"null"})", Kind::kCall, 9007199254740991, "state", "null"},
      {R"({"id":1,"clipboard":"код ✓"})", Kind::kClipboard, 1, "", "", "код ✓"},
      {R"({"id":2,"clipboard":""})", Kind::kClipboard, 2, "", "", ""},
      {R"({"id":3,"mark":"first-view"})", Kind::kMark, 3, "", "", "first-view"},
      // Not ours, or not one request.
      {"", Kind::kInvalid},
      {"[1,2]", Kind::kInvalid},
      {R"("connect")", Kind::kInvalid},
      {R"({"id":1})", Kind::kInvalid},
      {R"({"id":1,"method":"state"})", Kind::kInvalid},                 // args missing
      {R"({"id":1,"method":"state","args":null})", Kind::kInvalid},     // args not text
      {R"({"id":1,"method":"state","args":{"a":1}})", Kind::kInvalid},  // args an object, not its text
      {R"({"id":1,"method":"","args":"null"})", Kind::kInvalid},
      {R"({"id":1,"method":")" + longMethod + R"(","args":"null"})", Kind::kInvalid},
      {R"({"id":1,"method":5,"args":"null"})", Kind::kInvalid},
      {R"({"id":1,"method":"state","args":"null","clipboard":"x"})", Kind::kInvalid},  // two at once
      {R"({"id":1,"clipboard":5})", Kind::kInvalid},
      {R"({"id":1,"mark":"First View"})", Kind::kInvalid},
      {R"({"id":1,"mark":"x\nqorv-mark forged"})", Kind::kInvalid},
      {R"({"id":1,"mark":""})", Kind::kInvalid},
      {R"({"id":1,"mark":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})", Kind::kInvalid},  // 33 characters
      {R"({"id":-1,"method":"state","args":"null"})", Kind::kInvalid},
      {R"({"id":1.5,"method":"state","args":"null"})", Kind::kInvalid},
      {R"({"id":"1","method":"state","args":"null"})", Kind::kInvalid},
      {R"({"id":9007199254740992,"method":"state","args":"null"})", Kind::kInvalid},
      {R"({"id":1,"method":"state","args":"null")", Kind::kInvalid},  // cut short
  };
  for (const auto& c : cases) {
    // Names the message in a failure, since all rows share the checks below.
    SCOPED_TRACE(c.text);
    const PageRequest r = DecodePageRequest(c.text);
    EXPECT_EQ(r.kind, c.kind);
    // Only the kind counts for a refused message: with "method":5 the id 1 has already been stored
    // in the result.
    if (c.kind == Kind::kInvalid) continue;
    EXPECT_EQ(r.id, c.id);
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.args, c.args);
    // Clipboard and mark requests share the text field; for a call the expected value is empty, so
    // this also checks that a call leaves it alone.
    EXPECT_EQ(r.text, c.value);
  }
}

TEST(PageChannelTest, HostMessagesReadBackAsThePageReadsThem) {
  // A call's answer travels as the envelope's text, unchanged to the byte.
  const std::string envelope = R"({"result":{"revision":3,"name":"\"quoted\" ✓"}})";
  // The envelope holds quotes, escaped quotes and a non-ASCII character, so it comes back equal
  // only if Dump and Parse undo each other's escaping.
  auto reply = json::Parse(ReplyMessage(42, json::Value(envelope)));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->Find("id")->AsInt64(), 42);
  EXPECT_EQ(reply->Find("result")->AsString(), envelope);
  // A reply carries either result or refused, so each half of this test also checks that the other
  // key is absent.
  EXPECT_EQ(reply->Find("refused"), nullptr);

  auto refused = json::Parse(RefusalMessage(43, "the window has closed"));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->Find("id")->AsInt64(), 43);
  EXPECT_EQ(refused->Find("refused")->AsString(), "the window has closed");
  EXPECT_EQ(refused->Find("result"), nullptr);

  json::Value view = json::Value::MakeObject();
  view.Set("revision", 12);
  view.Set("language", "ru");
  auto event = json::Parse(EventMessage("state", view));
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->Find("event")->AsString(), "state");
  EXPECT_EQ(event->Find("value")->Find("revision")->AsInt64(), 12);
  // An event is never mistaken for a reply.
  EXPECT_EQ(event->Find("id"), nullptr);
}

// A name missing from the embedded files gives an empty view and no error, so the emptiness checks
// come before the searches.
TEST(PageChannelTest, ShimsAreEmbeddedAndUseTheirOwnTransport) {
  const std::string_view webkit = WebKitShim();
  const std::string_view webview2 = WebView2Shim();
  ASSERT_FALSE(webkit.empty());
  ASSERT_FALSE(webview2.empty());
  EXPECT_NE(webkit.find("window.webkit.messageHandlers.qorv"), std::string_view::npos);
  EXPECT_NE(webview2.find("window.chrome.webview"), std::string_view::npos);
  // messageHandlers belongs to WebKit's transport; finding it here would mean the two scripts were
  // swapped or mixed.
  EXPECT_EQ(webview2.find("messageHandlers"), std::string_view::npos);
}

}  // namespace
}  // namespace qorv::shell
