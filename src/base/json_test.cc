/*
 * Checks the JSON tree from text to tree and back, then the record Reader on top of it. Most tests
 * parse a literal and compare the exact bytes of Dump, or look for a refusal and its message; a
 * few build the tree in memory, for output that parsed input could not produce or does not need.
 * Tables of cases print the failing input, so a new rule usually needs just a new row.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include "base/json_record.h"

namespace qorv::json {
namespace {

TEST(JsonTest, RoundTripKeepsNumbersOrderAndEscapes) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {R"({"b":1,"a":2})", R"({"b":1,"a":2})"},
      {"[12345678901234567890123, 1e400, -0.0, 0.1000, -0, 1E-7]", "[12345678901234567890123,1e400,-0.0,0.1000,-0,1E-7]"},
      {R"("tab\t nl\n q\" bs\\ \u0001 \u00e9 \ud83d\ude00")", "\"tab\\t nl\\n q\\\" bs\\\\ \\u0001 \xc3\xa9 \xf0\x9f\x98\x80\""},
      {" { } ", "{}"},
      {"[[],{},null,true,false]", "[[],{},null,true,false]"},
      {R"({"k":1,"k":2})", R"({"k":1,"k":2})"},
      {"[1e99999999999999999999,-1e-99999999999999999999,123.456e+400]",
       "[1e99999999999999999999,-1e-99999999999999999999,123.456e+400]"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    ASSERT_TRUE(v.has_value()) << c.in << ": " << v.error().Text();
    EXPECT_EQ(v->Dump(), c.out) << c.in;
  }
  // With 400 digits before the point this is far beyond the largest double (about 1.8e308), so it
  // passes only if the text never goes through one.
  const std::string huge = "-" + std::string(400, '9') + ".5";
  auto v = Parse(huge);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Dump(), huge);
}

TEST(JsonTest, RejectsBadInputWithOffset) {
  const char* cases[] = {
      "",          "{",         "[1,]",        "{\"a\" 1}", "01",       "1 2",  "tru", "\"\xff\"",
      "\"\xc0\xaf\"" /* overlong */, "NaN", "[1e]", "{\"a\":1}x",
  };
  std::vector<std::string> all(std::begin(cases), std::end(cases));
  // The lengths are given because a string built from a bare literal would end at the first NUL
  // and the case would lose its point.
  all.push_back(std::string("{}\0", 3));      // a NUL byte after the value
  all.push_back(std::string("\"a\0b\"", 5));  // a raw NUL inside a string
  for (const std::string& c : all) {
    auto v = Parse(c);
    ASSERT_FALSE(v.has_value()) << c;
    EXPECT_EQ(v.error().Code(), "invalid_json");
    EXPECT_NE(v.error().Text().find("offset"), std::string::npos);
  }
}

TEST(JsonTest, DepthIsCapped) {
  // The brackets are never closed, so the message also shows that the depth cap stops the parse
  // before the missing end is noticed.
  std::string deep(100000, '[');
  auto v = Parse(deep);
  ASSERT_FALSE(v.has_value());
  EXPECT_NE(v.error().Text().find("nesting too deep"), std::string::npos);
  // Fifty levels fit the default cap of 200 but not a cap of 10.
  std::string ok = std::string(50, '[') + std::string(50, ']');
  EXPECT_TRUE(Parse(ok).has_value());
  EXPECT_FALSE(Parse(ok, {.maxDepth = 10}).has_value());
}

TEST(JsonTest, LoneSurrogateEscapesReadAsReplacement) {
  auto v = Parse(R"(["\udc00x", "\ud83d\ude00"])");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Dump(), "[\"\xef\xbf\xbdx\",\"\xf0\x9f\x98\x80\"]");
  EXPECT_FALSE(Parse(R"("\ud800")"));  // a high surrogate without its pair is refused
}

TEST(JsonTest, InvalidUtf8BecomesReplacementOnOutput) {
  // Built in memory (parsing refuses it): each bad byte becomes U+FFFD.
  Value v(std::string("a\xff" "b\xed\xa0\x80" "c\xe2\x82"));
  // Six replacements in all: one for ff, three for the encoded surrogate ed a0 80, and two for the
  // cut-off sequence e2 82.
  EXPECT_EQ(v.Dump(), "\"a\xef\xbf\xbd" "b\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd" "c\xef\xbf\xbd\xef\xbf\xbd\"");
}

TEST(JsonTest, IntegerViewsAndLookups) {
  auto v = Parse(R"({"i":-12,"big":18446744073709551615,"f":1.5,"e":1e2,"Name":"x","name":"y"})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Find("i")->AsInt64(), -12);
  // 18446744073709551615 is 2^64 - 1, which fits the unsigned view only.
  EXPECT_FALSE(v->Find("big")->AsInt64());
  EXPECT_EQ(v->Find("big")->AsUint64(), 18446744073709551615ull);
  EXPECT_FALSE(v->Find("f")->AsInt64());
  // 1e2 is a whole number, but its exponent keeps it out of the integer views; AsDouble still
  // gives 100.
  EXPECT_FALSE(v->Find("e")->AsInt64());
  EXPECT_EQ(v->Find("e")->AsDouble(), 100.0);
  EXPECT_EQ(v->FindCaseless("name")->AsString(), "y");  // exact match wins
  EXPECT_EQ(v->FindCaseless("NAME")->AsString(), "y");  // last caseless match
  EXPECT_EQ(Value(0.1).Dump(), "0.1");
  // 2^63 is one past the signed maximum, so a trip through int64 would show up as a minus sign.
  EXPECT_EQ(Value(static_cast<std::uint64_t>(1) << 63).Dump(), "9223372036854775808");
}

TEST(JsonTest, IndentedOutput) {
  Value v = Value::MakeObject();
  v.Set("a", Value::MakeArray());
  v.Set("b", Array{Value(1), Value("x")});
  v.Set("c", Value::MakeObject());
  EXPECT_EQ(v.DumpIndented(2), "{\n  \"a\": [],\n  \"b\": [\n    1,\n    \"x\"\n  ],\n  \"c\": {}\n}");
}

TEST(JsonRecordTest, ReaderRules) {
  struct Rec {
    std::string s;
    bool b = false;
    // Starts at 7 rather than 0, so a field left alone can be told from one that was overwritten.
    int i = 7;
    std::optional<int> oi;
    std::vector<std::string> list;
  };
  struct Case {
    const char* in;
    bool ok;
    const char* s;
    int i;
  };
  const Case cases[] = {
      {R"({"S":"x","I":3})", true, "x", 3},
      {R"({"s":null,"i":null})", true, "", 7},
      {R"({"unknown":[1,2,{}],"s":"y"})", true, "y", 7},
      {R"({"s":1})", false, "", 7},
      {R"({"i":1.0})", false, "", 7},
      {R"({"i":99999999999})", false, "", 7},
      {R"({"b":"true"})", false, "", 7},
      {R"({"list":["a",2]})", false, "", 7},
      {"[]", false, "", 7},
      {"null", true, "", 7},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    // Each input is valid JSON, even the rows marked false; those must fail in the Reader, not
    // here.
    ASSERT_TRUE(v) << c.in;
    Rec r;
    Reader rd(*v);
    rd.Field("s", r.s).Field("b", r.b).Field("i", r.i).Field("oi", r.oi).Field("list", r.list);
    EXPECT_EQ(rd.Finish().has_value(), c.ok) << c.in;
    // After a failure the fields are not compared, since those read before the error may already
    // be filled.
    if (c.ok) {
      EXPECT_EQ(r.s, c.s) << c.in;
      EXPECT_EQ(r.i, c.i) << c.in;
    }
  }
}

}  // namespace
}  // namespace qorv::json
