#include "base/json.hpp"

#include <gtest/gtest.h>

namespace ztv::json {
namespace {

TEST(JsonParse, KeepsEveryValuesExactBytes) {
  auto n = parse(R"( {"b" : { "z": 1,  "a": [1, 2.50] }, "s":"x\u003cy", "n": null} )");
  ASSERT_TRUE(n) << n.error().text();
  ASSERT_EQ(n->kind, Kind::Object);
  EXPECT_EQ(n->find("b")->raw, R"({ "z": 1,  "a": [1, 2.50] })");
  EXPECT_EQ(n->find("b")->find("a")->items[1].text, "2.50");
  EXPECT_EQ(n->find("s")->text, "x<y");
  EXPECT_EQ(n->find("s")->raw, R"("x\u003cy")");
  EXPECT_EQ(n->find("n")->kind, Kind::Null);
}

TEST(JsonParse, MalformedInputIsAnErrorValue) {
  for (const char* bad : {"", "   ", "{", "{\"a\":}", "[1,]", "{\"a\":tru}", "nul", "{} x", "\"abc", "{'a':1}",
                          "[1 2]", "01"}) {
    EXPECT_FALSE(parse(bad).has_value()) << bad;
  }
  std::string deep(100000, '[');
  EXPECT_FALSE(parse(deep).has_value());
}

TEST(JsonParse, FirstValueIgnoresWhatFollows) {
  auto n = parseFirst(R"({"a":1} trailing junk)");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->raw, R"({"a":1})");
  EXPECT_FALSE(parse(R"({"a":1} trailing junk)").has_value());
}

TEST(JsonDecode, TypesAreStrictAndKeysMatchIgnoringCase) {
  struct Rec {
    std::string s;
    std::int64_t i = 0;
    double f = 0;
    bool b = false;
  };
  auto decodeRec = [](std::string_view text, Rec& r) -> Done {
    auto n = parse(text);
    if (!n) return fail(n.error());
    return Fields(*n)("s", r.s)("i", r.i)("f", r.f)("b", r.b).status();
  };
  Rec r;
  ASSERT_TRUE(decodeRec(R"({"S":"x","I":7,"f":2,"b":true,"other":[1]})", r));
  EXPECT_EQ(r.s, "x");
  EXPECT_EQ(r.i, 7);
  EXPECT_EQ(r.f, 2);
  EXPECT_TRUE(r.b);
  for (const char* bad : {R"({"i":1.5})", R"({"i":"7"})", R"({"i":1e2})", R"({"s":5})", R"({"b":"true"})",
                          R"({"i":9223372036854775808})", R"([1])", R"("x")"}) {
    Rec x;
    EXPECT_FALSE(decodeRec(bad, x).has_value()) << bad;
  }
  Rec nul;
  EXPECT_TRUE(decodeRec("null", nul));
}

TEST(JsonWrite, EscapesAndShortestFloats) {
  Writer w;
  w.beginObject()
      .key("s").str("<a href=\"x\">&\xE2\x80\xA8\xE2\x80\xA9\n\x01")
      .key("f").beginArray().flt(0.1).flt(1e21).flt(1e-7).flt(123456789.0).flt(-0.5).flt(100).endArray()
      .key("r").raw(" { \"a\" : \"<b>\" , \"c\" : [ 1 , 2 ] } ")
      .key("e").raw("")
      .endObject();
  EXPECT_EQ(w.out(),
            R"({"s":"\u003ca href=\"x\"\u003e\u0026\u2028\u2029\n\u0001","f":[0.1,1e+21,1e-7,123456789,-0.5,100],)"
            R"("r":{"a":"\u003cb\u003e","c":[1,2]},"e":null})");
  EXPECT_FALSE(w.failed());
}

TEST(JsonWrite, IndentedOutput) {
  Writer w(2);
  w.beginObject().key("a").str("x").key("b").beginArray().endArray().key("c").beginObject().endObject().endObject();
  EXPECT_EQ(w.out(), "{\n  \"a\": \"x\",\n  \"b\": [],\n  \"c\": {}\n}");
}

TEST(JsonWrite, SortedRewriteOrdersKeysAndNormalisesNumbers) {
  auto n = parse(R"({"b":1.50,"a":{"y":1,"x":2},"b":2.0})");
  ASSERT_TRUE(n);
  Writer w;
  writeSorted(w, *n);
  EXPECT_EQ(w.out(), R"({"a":{"x":2,"y":1},"b":2})");
}

}  // namespace
}  // namespace ztv::json
