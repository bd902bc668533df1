// JSON on simdjson's on-demand reader. Each composite value is taken as its raw text first and
// then read again from that text, so every node knows its exact bytes; the repeated reading is
// bounded by the nesting depth, which we cap.
#include "base/json.hpp"

#include <simdjson.h>

#include <charconv>
#include <cmath>
#include <map>

namespace ztv::json {

Node::Node() = default;
Node::Node(const Node&) = default;
Node::Node(Node&&) noexcept = default;
Node& Node::operator=(const Node&) = default;
Node& Node::operator=(Node&&) noexcept = default;
Node::~Node() = default;

namespace od = simdjson::ondemand;

namespace {

constexpr int kMaxDepth = 200;

std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

Error sjError(simdjson::error_code e) { return Error(std::string("json: ") + simdjson::error_message(e)); }

Result<Node> parseExact(std::string_view text, int depth);

Done buildValue(od::value v, Node& out, int depth) {
  od::json_type t;
  if (auto e = v.type().get(t)) return fail(sjError(e));
  switch (t) {
    case od::json_type::object:
    case od::json_type::array: {
      std::string_view raw;
      if (t == od::json_type::object) {
        od::object o;
        if (auto e = v.get_object().get(o)) return fail(sjError(e));
        if (auto e = o.raw_json().get(raw)) return fail(sjError(e));
      } else {
        od::array a;
        if (auto e = v.get_array().get(a)) return fail(sjError(e));
        if (auto e = a.raw_json().get(raw)) return fail(sjError(e));
      }
      auto sub = parseExact(trim(raw), depth + 1);
      if (!sub) return fail(sub.error());
      out = std::move(*sub);
      return {};
    }
    case od::json_type::number: {
      std::string_view tok = trim(v.raw_json_token());
      double d;
      if (auto e = v.get_double().get(d)) return fail(sjError(e));
      out.kind = Kind::Number;
      out.text = tok;
      out.raw = tok;
      return {};
    }
    case od::json_type::string: {
      std::string_view tok = trim(v.raw_json_token());
      std::string_view s;
      if (auto e = v.get_string().get(s)) return fail(sjError(e));
      out.kind = Kind::String;
      out.text = s;
      out.raw = tok;
      return {};
    }
    case od::json_type::boolean: {
      std::string_view tok = trim(v.raw_json_token());
      bool b;
      if (auto e = v.get_bool().get(b)) return fail(sjError(e));
      out.kind = Kind::Bool;
      out.boolean = b;
      out.raw = tok;
      return {};
    }
    case od::json_type::null: {
      bool isNull = false;
      if (auto e = v.is_null().get(isNull); e || !isNull) return fail(Error("json: invalid literal"));
      out.kind = Kind::Null;
      out.raw = "null";
      return {};
    }
  }
  return fail(Error("json: unknown value"));
}

template <typename Container>
Done buildChildren(Container c, Node& out, int depth) {
  for (auto item : c) {
    Node child;
    if constexpr (std::is_same_v<Container, od::object>) {
      od::field f;
      if (auto e = std::move(item).get(f)) return fail(sjError(e));
      std::string_view key;
      if (auto e = f.unescaped_key().get(key)) return fail(sjError(e));
      std::string k(key);
      if (auto st = buildValue(f.value(), child, depth); !st) return st;
      out.members.emplace_back(std::move(k), std::move(child));
    } else {
      od::value v;
      if (auto e = std::move(item).get(v)) return fail(sjError(e));
      if (auto st = buildValue(v, child, depth); !st) return st;
      out.items.push_back(std::move(child));
    }
  }
  return {};
}

// parseExact reads text that holds exactly one value, already trimmed.
Result<Node> parseExact(std::string_view text, int depth) {
  if (depth > kMaxDepth) return fail(Error("json: nesting too deep"));
  if (text.empty()) return fail(Error("json: unexpected end of JSON input"));
  simdjson::padded_string buf(text);
  od::parser parser;
  od::document doc;
  if (auto e = parser.iterate(buf).get(doc)) return fail(sjError(e));
  Node out;
  out.raw = text;
  od::json_type t;
  if (auto e = doc.type().get(t)) return fail(sjError(e));
  if (t == od::json_type::object) {
    od::object obj;
    if (auto e = doc.get_object().get(obj)) return fail(sjError(e));
    out.kind = Kind::Object;
    if (auto st = buildChildren(obj, out, depth); !st) return fail(st.error());
  } else if (t == od::json_type::array) {
    od::array arr;
    if (auto e = doc.get_array().get(arr)) return fail(sjError(e));
    out.kind = Kind::Array;
    if (auto st = buildChildren(arr, out, depth); !st) return fail(st.error());
  } else {
    // A scalar at the top: read it through a one-element array so the value API applies.
    std::string wrapped = "[" + std::string(text) + "]";
    auto arr = parseExact(wrapped, depth);
    if (!arr) return fail(arr.error());
    if (arr->items.size() != 1) return fail(Error("json: invalid value"));
    return std::move(arr->items[0]);
  }
  return out;
}

Result<Node> parseTop(std::string_view text, bool exact) {
  std::string_view t = trim(text);
  if (t.empty()) return fail(Error("json: unexpected end of JSON input"));
  simdjson::padded_string buf(t);
  od::parser parser;
  od::document doc;
  if (auto e = parser.iterate(buf).get(doc)) return fail(sjError(e));
  std::string_view first;
  if (auto e = doc.raw_json().get(first)) return fail(sjError(e));
  first = trim(first);
  if (first.empty()) return fail(Error("json: invalid value"));
  if (exact && first.size() != t.size()) return fail(Error("json: invalid character after top-level value"));
  return parseExact(t.substr(0, first.size()), 0);
}

const char* kindName(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "value";
}

}  // namespace

Result<Node> parse(std::string_view text) { return parseTop(text, true); }
Result<Node> parseFirst(std::string_view text) { return parseTop(text, false); }

bool keyMatches(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

const Node* Node::find(std::string_view key) const {
  const Node* loose = nullptr;
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->first == key) return &it->second;
    if (!loose && keyMatches(it->first, key)) loose = &it->second;
  }
  return loose;
}

Error typeError(const Node& n, std::string_view want) {
  return Error(std::string("json: cannot decode ") + kindName(n.kind) + " as " + std::string(want));
}

Done decode(const Node& n, std::string& out) {
  if (n.kind == Kind::Null) return {};
  if (n.kind != Kind::String) return fail(typeError(n, "string"));
  out = n.text;
  return {};
}

Done decode(const Node& n, std::int64_t& out) {
  if (n.kind == Kind::Null) return {};
  if (n.kind != Kind::Number) return fail(typeError(n, "integer"));
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(n.text.data(), n.text.data() + n.text.size(), v);
  if (ec != std::errc() || p != n.text.data() + n.text.size()) {
    return fail(Error("json: cannot decode number " + n.text + " as integer"));
  }
  out = v;
  return {};
}

Done decode(const Node& n, double& out) {
  if (n.kind == Kind::Null) return {};
  if (n.kind != Kind::Number) return fail(typeError(n, "number"));
  double v = 0;
  auto [p, ec] = std::from_chars(n.text.data(), n.text.data() + n.text.size(), v);
  if (ec != std::errc() || p != n.text.data() + n.text.size()) {
    return fail(Error("json: cannot decode number " + n.text + " as float"));
  }
  out = v;
  return {};
}

Done decode(const Node& n, bool& out) {
  if (n.kind == Kind::Null) return {};
  if (n.kind != Kind::Bool) return fail(typeError(n, "bool"));
  out = n.boolean;
  return {};
}

Done decode(const Node& n, Time& out) {
  if (n.kind == Kind::Null) return {};
  if (n.kind != Kind::String) return fail(typeError(n, "time"));
  auto t = parseRFC3339(n.text);
  if (!t) return fail(t.error());
  out = *t;
  return {};
}

Done decode(const Node& n, Raw& out) {
  out.text = n.raw;
  return {};
}

Done decode(const Node& n, Node& out) {
  out = n;
  return {};
}

Fields::Fields(const Node& n) {
  if (n.kind == Kind::Object) node_ = &n;
  else if (n.kind != Kind::Null) err_ = typeError(n, "object");
}

Done Fields::status() const {
  if (err_) return fail(err_);
  return {};
}

// ---- Writer

void appendQuoted(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '<': case '>': case '&':
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
        continue;
      default: break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

std::string compact(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  bool inString = false;
  for (size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (!inString) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') inString = true;
      out += c;
      continue;
    }
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '\\' && i + 1 < json.size()) {
      out += c;
      out += json[++i];
    } else if (c == '"') {
      inString = false;
      out += c;
    } else if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (u == 0xE2 && i + 2 < json.size() && static_cast<unsigned char>(json[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(json[i + 2]) == 0xA8 || static_cast<unsigned char>(json[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(json[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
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

Writer& Writer::flt(double v) {
  beforeValue();
  if (!std::isfinite(v)) {
    failed_ = true;
    out_ += "null";
    return *this;
  }
  char buf[64];
  double a = std::fabs(v);
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, v, sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (sci) {
    size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  out_ += s;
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
  out_ += compact(json);
  return *this;
}

void writeSorted(Writer& w, const Node& n) {
  switch (n.kind) {
    case Kind::Null: w.null(); break;
    case Kind::Bool: w.boolean(n.boolean); break;
    case Kind::String: w.str(n.text); break;
    case Kind::Number: {
      double d = 0;
      std::from_chars(n.text.data(), n.text.data() + n.text.size(), d);
      w.flt(d);
      break;
    }
    case Kind::Array:
      w.beginArray();
      for (const auto& item : n.items) writeSorted(w, item);
      w.endArray();
      break;
    case Kind::Object: {
      std::map<std::string, const Node*> sorted;
      for (const auto& [k, v] : n.members) sorted[k] = &v;
      w.beginObject();
      for (const auto& [k, v] : sorted) {
        w.key(k);
        writeSorted(w, *v);
      }
      w.endObject();
      break;
    }
  }
}

}  // namespace ztv::json
