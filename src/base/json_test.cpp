#include "base/json.hpp"

#include <gtest/gtest.h>

#include <cmath>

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

TEST(JsonParse, StrictTextAndNumbers) {
  struct Case {
    std::string_view text;
    bool ok;
  } cases[] = {
      {"\"\\ud83d\\ude00\"", true},   {"\"\\ud83d\"", false},  {"\"\\ude00\"", false},
      {"\"\\ud83d\\u0041\"", false},  {"\"a\\u0000b\"", true}, {"\"a\x01b\"", false},
      {"\"a\x7f\"", true},              {"\"\xc3\xa9\"", true},   {"\"\xc3\"", false},
      {"\"\xc0\x80\"", false},          {"\"\xed\xa0\x80\"", false}, {"\"\xf4\x90\x80\x80\"", false},
      {"\"\\x\"", false},              {"\xef\xbb\xbf{}", false}, {"\f{}", false},
      {"1e400", false},                 {"-1e400", false},          {"1e-400", true},
      {"1e99999999999999999999", false}, {"1e-99999999999999999999", true}, {"0.0000e99999", true},
      {"123456789012345678901234567890", true}, {"-", false},     {"1.", false},
      {".5", false},                    {"-01", false},             {"1e", false},
      {"nulll", false},                 {"[true\"x\"]", false},     {"[-0.0e-0]", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.text).has_value(), c.ok) << c.text;
  }
}

TEST(JsonParse, DepthIsCappedAtTheLimit) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse(nested(kMaxDepth)).has_value());
  EXPECT_FALSE(parse(nested(kMaxDepth + 1)).has_value());
}

// Every value's bytes are a range of one text: nothing below the top is copied again, which is
// what keeps deeply nested documents linear to read.
TEST(JsonParse, RawValuesAreViewsIntoOneText) {
  std::string text = R"({"pad":")" + std::string(1000, 'x') + R"(","next":)";
  const int depth = 100;  // two containers a level: the deepest that may be read
  for (int i = 0; i < depth; ++i) text += R"({"n":[1,"s",)";
  text += "null";
  for (int i = 0; i < depth; ++i) text += "]}";
  text += "}";
  auto root = parse(text);
  ASSERT_TRUE(root) << root.error().text();
  std::string_view all = root->raw;
  ASSERT_EQ(all, text);
  int seen = 0;
  auto check = [&](auto& self, const Node& n) -> void {
    std::string_view r = n.raw;
    ASSERT_GE(r.data(), all.data());
    ASSERT_LE(r.data() + r.size(), all.data() + all.size());
    ++seen;
    for (const auto& item : n.items) self(self, item);
    for (const auto& [key, value] : n.members) self(self, value);
  };
  check(check, *root);
  EXPECT_EQ(seen, 3 + 4 * depth);
  // An inner node held as a document keeps the text alive on its own.
  Document inner = root->hold(root->find("next")->find("n")->items[2]);
  root = Document{};
  EXPECT_EQ(inner.find("n")->items[1].text, "s");
  EXPECT_EQ(inner.raw.substr(0, 12), R"({"n":[1,"s",)");
}

// Each value's exact bytes and text whatever its kind and whatever surrounds it: strings with
// escapes (decoded apart from the text), empty containers, white space inside and after them,
// keys with escapes.
TEST(JsonParse, EachValueKeepsItsExactBytes) {
  const std::string text =
      R"( { "e" : [ ] , "o":{ } ,"s" : "a\"b\u00e9" , "a":[ "x\n" , {"k" : [1 , -2.5e3 ,true ] } , null ] ,)"
      R"( "\u0074":"plain" } )";
  auto root = parse(text);
  ASSERT_TRUE(root) << root.error().text();
  EXPECT_EQ(root->raw, text.substr(1, text.size() - 2));
  auto e = root->find("e"), o = root->find("o"), s = root->find("s"), a = root->find("a"), t = root->find("t");
  ASSERT_TRUE(e && o && s && a && t);
  EXPECT_EQ(e->raw, "[ ]");
  EXPECT_TRUE(e->items.empty());
  EXPECT_EQ(o->raw, "{ }");
  EXPECT_TRUE(o->members.empty());
  EXPECT_EQ(s->raw, R"("a\"b\u00e9")");
  EXPECT_EQ(s->text, "a\"b\xC3\xA9");
  EXPECT_EQ(a->raw, R"([ "x\n" , {"k" : [1 , -2.5e3 ,true ] } , null ])");
  ASSERT_EQ(a->items.size(), 3u);
  EXPECT_EQ(a->items[0].raw, R"("x\n")");
  EXPECT_EQ(a->items[0].text, "x\n");
  EXPECT_EQ(a->items[1].raw, R"({"k" : [1 , -2.5e3 ,true ] })");
  auto k = a->items[1].find("k");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->raw, "[1 , -2.5e3 ,true ]");
  ASSERT_EQ(k->items.size(), 3u);
  EXPECT_EQ(k->items[1].raw, "-2.5e3");
  EXPECT_EQ(k->items[2].raw, "true");
  EXPECT_TRUE(k->items[2].boolean);
  EXPECT_EQ(a->items[2].raw, "null");
  EXPECT_EQ(t->raw, R"("plain")");
  EXPECT_EQ(root->members.size(), 5u);
}

// A raw member decoded from a document that holds its text shares that text and reads back as
// its node; one decoded from a borrowed text is copied, as the text may go first.
TEST(JsonRaw, SharesAnOwnedDocumentAndCopiesABorrowedOne) {
  struct Rec {
    Raw inner;
  };
  auto decodeRec = [](const Node& n, Rec& r) { return Fields(n)("inner", r.inner).status(); };
  std::string text = R"({"inner":{"a":[1,2,{"b":"c"}]}})";
  Rec owned;
  {
    auto doc = parseOwned(std::string(text));
    ASSERT_TRUE(doc);
    ASSERT_TRUE(decodeRec(*doc, owned));
    EXPECT_EQ(owned.inner.text().data(), doc->find("inner")->raw.data());
  }
  auto node = owned.inner.read();
  ASSERT_TRUE(node);
  EXPECT_EQ(node->raw.data(), owned.inner.text().data());  // the same tree, not read again
  EXPECT_EQ(node->find("a")->items[2].find("b")->text, "c");

  Rec borrowed;
  {
    std::string gone = text;
    auto doc = parseBorrowed(gone);
    ASSERT_TRUE(doc);
    ASSERT_TRUE(decodeRec(*doc, borrowed));
    EXPECT_NE(borrowed.inner.text().data(), doc->find("inner")->raw.data());
  }
  EXPECT_EQ(borrowed.inner.text(), R"({"a":[1,2,{"b":"c"}]})");
  ASSERT_TRUE(borrowed.inner.read());

  // A raw of our own is read when asked, and need not be JSON at all.
  EXPECT_FALSE(Raw("{not json").read());
  EXPECT_FALSE(Raw().read());
  EXPECT_EQ(Raw(R"( [ 1 ] )").read()->items[0].text, "1");
}

// A referring writer gives the same text in pieces, the big compact raw values not copied.
TEST(JsonWrite, ReferringWriterGivesTheSameTextInPieces) {
  auto big = parseOwned("[\"" + std::string(5000, 'a') + "\"]");
  auto spaced = parseOwned("[ \"" + std::string(5000, 'b') + "\" ]");
  ASSERT_TRUE(big && spaced);
  const Raw raws[] = {Raw(*big), Raw(*spaced), Raw("[3]"), Raw(*big)};
  auto write = [&](Writer& w) {
    w.beginObject();
    for (const auto& r : raws) w.field("r", r);
    w.endObject();
  };
  Writer plain;
  write(plain);
  auto referring = Writer::referring();
  write(referring);
  std::string joined;
  for (auto piece : referring.pieces()) joined += piece;
  EXPECT_EQ(joined, plain.out());
  EXPECT_EQ(referring.out().size(), plain.out().size() - 2 * 5004);  // both compact big ones referred to
  auto onlyCopies = Writer::referring();
  onlyCopies.beginArray();
  encode(onlyCopies, Raw(*spaced));
  onlyCopies.endArray();
  EXPECT_EQ(onlyCopies.pieces(), std::vector<std::string_view>{onlyCopies.out()});
}

// A raw value is written compacted by the wire rules whether it is copied as read (a compact
// text) or rewritten: both give what compact() gives.
TEST(JsonRaw, WritesAsCompactWhateverItsText) {
  const std::string cases[] = {
      R"({"a":[1,2.5,true,null],"s":"x y"})",
      R"({ "a" : [ 1 ] })",
      "{\"a\":1}\n",
      R"({"h":"<b>&amp;"})",
      "{\"ls\":\"a\xE2\x80\xA8" "b\"}",
      R"({"e":"\u003c\n\"q\""})",
      "{\"u\":\"caf\xC3\xA9\"}",
  };
  for (const auto& text : cases) {
    auto doc = parseOwned(std::string(text));
    ASSERT_TRUE(doc) << text;
    Raw fromDoc(*doc);
    for (const Raw& raw : {fromDoc, Raw(text)}) {
      Writer w;
      w.beginArray();
      encode(w, raw);
      w.endArray();
      EXPECT_EQ(w.out(), "[" + compact(text) + "]") << text;
    }
    // What our writer makes is compact already, and is copied as it is.
    Writer ours;
    writeSorted(ours, *doc);
    EXPECT_EQ(compact(ours.out()), ours.out()) << text;
    EXPECT_TRUE(Raw::written(ours.out()).compacted());
  }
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

// Navigation (find) and record decoding (Fields) take the same member of an object with
// duplicate keys: the last whose key matches ignoring ASCII case, whatever the exact spelling.
TEST(JsonDecode, FindAndFieldsAgreeOnDuplicateKeys) {
  const struct {
    std::string_view text, want;
  } cases[] = {
      {R"({"url":"a","URL":"b"})", "b"},
      {R"({"URL":"a","url":"b"})", "b"},
      {R"({"url":"a","Url":"b","other":"c"})", "b"},
      {R"({"u\u0072l":"a","uRl":"b","x":1})", "b"},
      {R"({"uRl":"a","u\u0072l":"b"})", "b"},
      {R"({"url":"only"})", "only"},
  };
  for (const auto& c : cases) {
    auto n = parse(c.text);
    ASSERT_TRUE(n) << c.text;
    std::string field;
    ASSERT_TRUE(Fields(*n)("url", field).status()) << c.text;
    auto found = n->find("url");
    ASSERT_TRUE(found) << c.text;
    EXPECT_EQ(found->text, c.want) << c.text;
    EXPECT_EQ(field, c.want) << c.text;
    EXPECT_EQ(n->find("URL")->text, c.want) << c.text;
  }
  EXPECT_FALSE(parse(R"({"urls":"a"})")->find("url"));
}

// A number the reader keeps is usable: one too small to tell from zero reads as zero of its sign,
// in a record field and in the sorted rewrite alike.
TEST(JsonDecode, NumbersTooSmallForADoubleReadAsZero) {
  struct Case {
    std::string_view text;
    double value;
  } cases[] = {{"1e-400", 0.0}, {"-1e-400", -0.0}, {"0.000001e-330", 0.0}, {"-2e-324", -0.0}, {"5e-324", 5e-324}};
  for (const auto& c : cases) {
    auto n = parse(c.text);
    ASSERT_TRUE(n) << c.text;
    double d = 1;
    ASSERT_TRUE(decode(*n, d)) << c.text;
    EXPECT_EQ(d, c.value) << c.text;
    EXPECT_EQ(std::signbit(d), std::signbit(c.value)) << c.text;
  }
  auto n = parse("[1e-400,-1e-400]");
  ASSERT_TRUE(n);
  Writer w;
  writeSorted(w, *n);
  EXPECT_EQ(w.out(), "[0,-0]");
  for (std::string_view bad : {"1e400", "inf", "nan", "1x", ""}) EXPECT_FALSE(numberValue(bad)) << bad;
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

// Whatever bytes a caller hands over (a tool's output, a file name, a Latin-1 network name), the
// text written is UTF-8 that a strict reader takes: each byte that starts no well-formed sequence
// becomes U+FFFD, and well-formed characters stay as they are.
TEST(JsonWrite, InvalidUTF8BecomesReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    std::string in, want;
  } cases[] = {
      {"tool\xff output", "tool" + fffd + " output"},
      {"\xff\xfe", fffd + fffd},
      {"Caf\xe9", "Caf" + fffd},                          // Latin-1
      {"a\xe2\x82", "a" + fffd + fffd},                   // a character cut at the end
      {"\x82\xac rest", fffd + fffd + " rest"},           // and its other half at the start
      {"\xc0\xaf", fffd + fffd},                          // overlong "/"
      {"\xed\xa0\x80", fffd + fffd + fffd},              // a surrogate
      {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xba", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xba"},
  };
  for (const auto& c : cases) {
    Writer w;
    w.beginObject().key(c.in).str(c.in).key("r").raw("[\"" + c.in + "\"]").endObject();
    auto back = parse(w.out());
    ASSERT_TRUE(back) << w.out() << ": " << back.error().text();
    EXPECT_EQ(back->members.at(0).first, c.want) << w.out();
    EXPECT_EQ(back->members.at(0).second.text, c.want) << w.out();
    EXPECT_EQ(back->find("r")->items.at(0).text, c.want) << w.out();
  }
  // Every log line goes through the same writer.
  Writer log;
  log.beginObject().key("msg").str(std::string("\x80\xff", 2)).endObject();
  EXPECT_EQ(log.out(), "{\"msg\":\"" + fffd + fffd + "\"}");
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

// Beyond 2^53 a double's exact value has more digits than it takes to name it; the shortest
// digits that read back to the same double are written, padded with zeros (as a generic map
// that holds numbers as doubles writes them).
TEST(JsonWrite, LargeIntegersGetTheShortestFormThatReadsBack) {
  auto n = parse("[12345678901234567891, 9007199254740993, -9223372036854775808, 9007199254740991, 1e20, "
                 "123456789012345678901, 1e21]");
  ASSERT_TRUE(n);
  Writer w;
  writeSorted(w, *n);
  EXPECT_EQ(w.out(), "[12345678901234567000,9007199254740992,-9223372036854776000,9007199254740991,"
                     "100000000000000000000,123456789012345680000,1e+21]");
  auto back = parse(w.out());
  ASSERT_TRUE(back);
  for (size_t i = 0; i < n->items.size(); ++i) {
    double want = 0, got = 0;
    ASSERT_TRUE(decode(n->items[i], want));
    ASSERT_TRUE(decode(back->items[i], got));
    EXPECT_EQ(want, got) << back->items[i].text;
  }
}

struct Sample {
  std::string Name;
  std::int64_t Count = 0;
  std::vector<std::string> Tags;
  Raw Extra;
  bool Flag = false;
  bool operator==(const Sample&) const = default;
};
constexpr auto kSample = table(field("name", &Sample::Name), fieldOmit("count", &Sample::Count),
                               field("tags", &Sample::Tags), fieldOmit("extra", &Sample::Extra),
                               field("flag", &Sample::Flag));
Done decode(const Node& n, Sample& v) { return decodeRecord(n, v, kSample); }
void encode(Writer& w, const Sample& v) { encodeRecord(w, v, kSample); }

TEST(JsonRecordTable, OneTableDrivesBothDirections) {
  Writer empty;
  encode(empty, Sample{});
  EXPECT_EQ(empty.out(), R"({"name":"","tags":[],"flag":false})");

  Sample s{.Name = "a<b", .Count = 3, .Tags = {"x"}, .Extra = Raw{R"( { "k" : 1 } )"}, .Flag = true};
  Writer w;
  encode(w, s);
  EXPECT_EQ(w.out(), R"({"name":"a\u003cb","count":3,"tags":["x"],"extra":{"k":1},"flag":true})");
  Sample back;
  ASSERT_TRUE(decodeText(w.out(), back));
  s.Extra = Raw{R"({"k":1})"};
  EXPECT_EQ(back, s);

  // Keys match ignoring case, a wrong type fails the record, unknown keys are ignored.
  Sample loose;
  ASSERT_TRUE(decodeText(R"({"NAME":"n","Count":2,"other":1})", loose));
  EXPECT_EQ(loose.Name, "n");
  EXPECT_EQ(loose.Count, 2);
  Sample bad;
  EXPECT_FALSE(decodeText(R"({"count":"2"})", bad).has_value());
}

}  // namespace
}  // namespace ztv::json
