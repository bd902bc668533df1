// The JSON writer: the wire rules for strings, numbers, times and raw members, and the sorted
// rewrite a generic map would make of a document.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <map>

#include "base/json_tree.hpp"
#include "base/json_write.hpp"
#include "base/utf8.hpp"

namespace ztv::json {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Appends the character that starts at s[i] (a byte from 0x80 on) and returns its length: a
// well-formed sequence as it is, except U+2028 and U+2029, which are escaped because JavaScript
// ends a line there; a byte that starts no well-formed sequence becomes U+FFFD, so that no text
// the agent sends or logs can make a peer refuse the whole message.
std::size_t appendNonASCII(std::string& out, std::string_view s, std::size_t i) {
  std::size_t n = utf8SequenceLength(s.substr(i));
  if (n == 0) {
    out += kReplacement;
    return 1;
  }
  if (n == 3 && s[i] == '\xE2' && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
    out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
  } else {
    out.append(s.data() + i, n);
  }
  return n;
}

// Room for n more bytes, made at once. A big raw value comes in runs, and growing as they come
// would copy it at every doubling; the slack takes the rest of a typical record (its closing
// members and brackets) without copying the big value once more.
void makeRoom(std::string& out, std::size_t n) {
  constexpr std::size_t kSlack = 4096;
  if (out.capacity() - out.size() >= n) return;
  out.reserve(std::max(out.capacity() * 2, out.size() + n + kSlack));
}

// An ASCII byte that a string literal holds as it is.
constexpr bool isPlainInString(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

}  // namespace

void appendQuoted(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    size_t run = i;  // bytes written as they are go in one append
    while (i < s.size() && isPlainInString(static_cast<unsigned char>(s[i]))) ++i;
    out.append(s.data() + run, i - run);
    if (i == s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      i += appendNonASCII(out, s, i);
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

namespace {

// The ASCII bytes that compact copies as they are, outside strings ([0]) and inside ([1]): runs
// of them are appended whole, so a text that is compact already costs about a copy.
constexpr auto kPlain = [] {
  std::array<std::array<bool, 128>, 2> t{};
  for (unsigned c = 0; c < 128; ++c) {
    t[0][c] = c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '"';
    t[1][c] = isPlainInString(static_cast<unsigned char>(c)) || c < 0x20;
  }
  return t;
}();

}  // namespace

void appendCompact(std::string& out, std::string_view json) {
  makeRoom(out, json.size());
  bool inString = false;
  const size_t n = json.size();
  for (size_t i = 0; i < n;) {
    const auto& plain = kPlain[inString];
    size_t run = i;
    while (i < n && static_cast<unsigned char>(json[i]) < 0x80 && plain[static_cast<unsigned char>(json[i])]) ++i;
    out.append(json.data() + run, i - run);
    if (i == n) break;
    char c = json[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      i += appendNonASCII(out, json, i);
      continue;
    }
    ++i;
    if (!inString) {  // white space is dropped
      if (c == '"') inString = true, out += c;
      continue;
    }
    switch (c) {
      case '"': inString = false, out += c; break;
      case '\\':
        out += c;
        if (i < n && static_cast<unsigned char>(json[i]) < 0x80) out += json[i++];
        break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      default: out += "\\u0026"; break;  // '&'
    }
  }
}

std::string compact(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  appendCompact(out, json);
  return out;
}

void Writer::newline() {
  if (indent_ <= 0) return;
  out_ += '\n';
  out_.append(static_cast<size_t>(indent_) * nonEmpty_.size(), ' ');
}

void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (nonEmpty_.empty()) return;
  if (nonEmpty_.back()) out_ += ',';
  nonEmpty_.back() = true;
  newline();
}

Writer& Writer::beginObject() {
  beforeValue();
  out_ += '{';
  nonEmpty_.push_back(false);
  return *this;
}

Writer& Writer::endObject() {
  bool had = nonEmpty_.back();
  nonEmpty_.pop_back();
  if (had) newline();
  out_ += '}';
  return *this;
}

Writer& Writer::beginArray() {
  beforeValue();
  out_ += '[';
  nonEmpty_.push_back(false);
  return *this;
}

Writer& Writer::endArray() {
  bool had = nonEmpty_.back();
  nonEmpty_.pop_back();
  if (had) newline();
  out_ += ']';
  return *this;
}

Writer& Writer::key(std::string_view k) {
  beforeValue();
  appendQuoted(out_, k);
  out_ += indent_ > 0 ? ": " : ":";
  afterKey_ = true;
  return *this;
}

Writer& Writer::str(std::string_view s) {
  beforeValue();
  appendQuoted(out_, s);
  return *this;
}

Writer& Writer::num(std::int64_t v) {
  beforeValue();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::unum(std::uint64_t v) {
  beforeValue();
  out_ += std::to_string(v);
  return *this;
}

namespace {

// The shortest decimal form that reads back to v: exponent form below 1e-6 and from 1e21 on,
// plain digits between. From 2^53 on a double names an integer with more digits than are needed
// to tell it from its neighbours, so the plain form is the shortest digits padded with zeros
// (12345678901234567891 is written 12345678901234567000, not 12345678901234567168).
void appendShortest(std::string& out, double v) {
  char buf[64];
  double a = std::fabs(v);
  bool exponentForm = a != 0 && (a < 1e-6 || a >= 1e21);
  if (!exponentForm && a < 9007199254740992.0) {
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out.append(buf, res.ptr);
    return;
  }
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = s.find('e');
  if (exponentForm) {
    out.append(s.substr(0, e + 2));
    std::string_view exponent = s.substr(e + 2);
    if (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);  // e-07 -> e-7
    out.append(exponent);
    return;
  }
  int exponent = 0;
  std::from_chars(s.data() + e + 2, s.data() + s.size(), exponent);  // "e+NN": never negative here
  int digits = 0;
  for (char c : s.substr(0, e)) {
    if (c == '.') continue;
    out += c;
    if (c != '-') ++digits;
  }
  out.append(static_cast<size_t>(exponent + 1 - digits), '0');
}

}  // namespace

Writer& Writer::flt(double v) {
  beforeValue();
  if (!std::isfinite(v)) {
    failed_ = true;
    out_ += "null";
    return *this;
  }
  appendShortest(out_, v);
  return *this;
}

Writer& Writer::boolean(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  beforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::time(const Time& t) { return str(formatRFC3339(t)); }

Writer& Writer::raw(std::string_view json) {
  if (json.empty()) return null();
  beforeValue();
  appendCompact(out_, json);
  return *this;
}

Writer Writer::referring() {
  Writer w;
  w.refer_ = true;
  return w;
}

std::vector<std::string_view> Writer::pieces() const {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  for (const auto& [at, text] : referred_) {
    out.push_back(std::string_view(out_).substr(from, at - from));
    out.push_back(text);
    from = at;
  }
  out.push_back(std::string_view(out_).substr(from));
  return out;
}

Writer& Writer::rawCompacted(std::string_view json) {
  // Below this a copy costs less than a piece of its own.
  constexpr std::size_t kReferFrom = 4096;
  if (json.empty()) return null();
  beforeValue();
  if (refer_ && json.size() >= kReferFrom) {
    referred_.emplace_back(out_.size(), json);
    return *this;
  }
  makeRoom(out_, json.size());
  out_ += json;
  return *this;
}

bool isEmpty(const Raw& v) { return v.empty(); }

void encode(Writer& w, const Raw& v) { v.compacted() ? w.rawCompacted(v.text()) : w.raw(v.text()); }

void writeSorted(Writer& w, const Node& n) {
  switch (n.kind) {
    case Kind::Null: w.null(); break;
    case Kind::Bool: w.boolean(n.boolean); break;
    case Kind::String: w.str(n.text); break;
    case Kind::Number: {
      w.flt(numberValue(n.text).value_or(0));
      break;
    }
    case Kind::Array:
      w.beginArray();
      for (const auto& item : n.items) writeSorted(w, item);
      w.endArray();
      break;
    case Kind::Object:
      writeSortedMembers(w, n, [&w](std::string_view key, const Node& value) {
        w.key(key);
        writeSorted(w, value);
      });
      break;
  }
}

void writeSortedMembers(Writer& w, const Node& object,
                        const std::function<void(std::string_view key, const Node& value)>& member) {
  std::map<std::string_view, Node> sorted;
  for (const auto& [k, v] : object.members) sorted[k] = v;
  w.beginObject();
  for (const auto& [k, v] : sorted) member(k, v);
  w.endObject();
}

}  // namespace ztv::json
