// The JSON reader: one pass over the text, building the tree as it goes. Every node's exact
// bytes are a range of the one copy of the text the tree owns, so the cost is linear in the text
// whatever its nesting (re-reading each container's own text would be quadratic in the depth).
#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>

#include "base/json.hpp"
#include "base/utf8.hpp"

namespace ztv::json {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
// A literal or number ends at white space, a structural character or the end of the text.
bool isDelimiter(char c) { return isSpace(c) || c == ',' || c == ']' || c == '}' || c == ':'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendUTF8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

class Reader {
 public:
  explicit Reader(std::shared_ptr<const std::string> source) : source_(std::move(source)), text_(*source_) {}

  Result<Node> read(bool wholeText) {
    skipSpace();
    if (pos_ == text_.size()) return fail(Error("json: unexpected end of JSON input"));
    Node root;
    if (auto st = value(root, 0); !st) return fail(st.error());
    skipSpace();
    if (wholeText && pos_ != text_.size()) return fail(errorHere("after top-level value"));
    return root;
  }

 private:
  Error errorHere(std::string_view where) const {
    if (pos_ >= text_.size()) return Error("json: unexpected end of JSON input");
    std::string what = "json: invalid character ";
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c >= 0x20 && c < 0x7F) what += std::string("'") + static_cast<char>(c) + "'";
    else what += "0x" + std::string(1, "0123456789abcdef"[c >> 4]) + "0123456789abcdef"[c & 15];
    what += " " + std::string(where) + " at offset " + std::to_string(pos_);
    return Error(std::move(what));
  }

  void skipSpace() {
    while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
  }

  bool consume(char c) {
    skipSpace();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  Done value(Node& out, int depth) {
    skipSpace();
    if (pos_ == text_.size()) return fail(Error("json: unexpected end of JSON input"));
    size_t start = pos_;
    out.source = source_;
    Done st;
    switch (text_[pos_]) {
      case '{': st = object(out, depth); break;
      case '[': st = array(out, depth); break;
      case '"':
        out.kind = Kind::String;
        st = string(out.text);
        break;
      case 't': st = literal(out, "true", Kind::Bool, true); break;
      case 'f': st = literal(out, "false", Kind::Bool, false); break;
      case 'n': st = literal(out, "null", Kind::Null, false); break;
      default: st = number(out); break;
    }
    if (!st) return st;
    out.raw = text_.substr(start, pos_ - start);
    return {};
  }

  // Members and items are gathered in a scratch vector kept per depth, then moved once into a
  // vector of their exact size: growing each container in place would move every node several
  // times and leave up to half of each vector unused.
  // One per depth, made up front: a nested container must never move the vector an outer one is
  // filling.
  template <typename T>
  using Levels = std::array<std::vector<T>, kMaxDepth>;
  template <typename T>
  static void settle(std::vector<T>& from, std::vector<T>& into) {
    into.reserve(from.size());
    std::move(from.begin(), from.end(), std::back_inserter(into));
    from.clear();
  }

  Done object(Node& out, int depth) {
    if (depth >= kMaxDepth) return fail(Error("json: nesting too deep"));
    out.kind = Kind::Object;
    ++pos_;
    if (consume('}')) return {};
    auto& members = memberLevels_[static_cast<size_t>(depth)];
    members.clear();
    do {
      skipSpace();
      if (pos_ == text_.size() || text_[pos_] != '"') return fail(errorHere("looking for an object key"));
      auto& member = members.emplace_back();
      if (auto st = string(member.first); !st) return st;
      if (!consume(':')) return fail(errorHere("after an object key"));
      if (auto st = value(member.second, depth + 1); !st) return st;
    } while (consume(','));
    if (!consume('}')) return fail(errorHere("after an object member"));
    settle(members, out.members);
    return {};
  }

  Done array(Node& out, int depth) {
    if (depth >= kMaxDepth) return fail(Error("json: nesting too deep"));
    out.kind = Kind::Array;
    ++pos_;
    if (consume(']')) return {};
    auto& items = itemLevels_[static_cast<size_t>(depth)];
    items.clear();
    do {
      if (auto st = value(items.emplace_back(), depth + 1); !st) return st;
    } while (consume(','));
    if (!consume(']')) return fail(errorHere("after an array element"));
    settle(items, out.items);
    return {};
  }

  Done literal(Node& out, std::string_view word, Kind kind, bool boolean) {
    if (text_.substr(pos_, word.size()) != word) return fail(errorHere("in a literal"));
    pos_ += word.size();
    if (pos_ < text_.size() && !isDelimiter(text_[pos_])) return fail(errorHere("after a literal"));
    out.kind = kind;
    out.boolean = boolean;
    return {};
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, and finite as a double: a number too large
  // for any numeric field is refused here, one too small to tell from zero is kept (as zero).
  Done number(Node& out) {
    size_t start = pos_;
    auto digits = [&] {
      size_t from = pos_;
      while (pos_ < text_.size() && isDigit(text_[pos_])) ++pos_;
      return pos_ > from;
    };
    if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
    if (pos_ < text_.size() && text_[pos_] == '0') ++pos_;
    else if (!digits()) return fail(errorHere("looking for a value"));
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      if (!digits()) return fail(errorHere("after a decimal point"));
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (!digits()) return fail(errorHere("in an exponent"));
    }
    if (pos_ < text_.size() && !isDelimiter(text_[pos_])) return fail(errorHere("after a number"));
    std::string_view token = text_.substr(start, pos_ - start);
    if (auto value = numberValue(token); !value) return fail(value.error());
    out.kind = Kind::Number;
    out.text = token;
    return {};
  }

  // Reads a string literal at pos_ into out, decoded; the text must be UTF-8.
  Done string(std::string& out) {
    ++pos_;  // the opening quote
    size_t runStart = pos_;
    while (true) {
      if (pos_ >= text_.size()) return fail(Error("json: unexpected end of JSON input"));
      unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        out.append(text_.data() + runStart, pos_ - runStart);
        ++pos_;
        return {};
      }
      if (c == '\\') {
        out.append(text_.data() + runStart, pos_ - runStart);
        if (auto st = escape(out); !st) return st;
        runStart = pos_;
      } else if (c < 0x20) {
        return fail(errorHere("in a string"));
      } else if (c < 0x80) {
        ++pos_;
      } else {
        size_t n = utf8SequenceLength(text_.substr(pos_));
        if (n == 0) return fail(Error("json: invalid UTF-8 at offset " + std::to_string(pos_)));
        pos_ += n;
      }
    }
  }

  Done escape(std::string& out) {
    ++pos_;  // the backslash
    if (pos_ >= text_.size()) return fail(Error("json: unexpected end of JSON input"));
    char c = text_[pos_++];
    switch (c) {
      case '"': out += '"'; return {};
      case '\\': out += '\\'; return {};
      case '/': out += '/'; return {};
      case 'b': out += '\b'; return {};
      case 'f': out += '\f'; return {};
      case 'n': out += '\n'; return {};
      case 'r': out += '\r'; return {};
      case 't': out += '\t'; return {};
      case 'u': break;
      default: --pos_; return fail(errorHere("in a string escape"));
    }
    auto unit = hex4();
    if (!unit) return fail(unit.error());
    std::uint32_t cp = *unit;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(Error("json: unpaired surrogate in a string"));
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A high surrogate must be followed by an escaped low one.
      if (text_.substr(pos_, 2) != "\\u") return fail(Error("json: unpaired surrogate in a string"));
      pos_ += 2;
      auto low = hex4();
      if (!low) return fail(low.error());
      if (*low < 0xDC00 || *low > 0xDFFF) return fail(Error("json: unpaired surrogate in a string"));
      cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
    }
    appendUTF8(out, cp);
    return {};
  }

  Result<std::uint32_t> hex4() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i, ++pos_) {
      int h = pos_ < text_.size() ? hexValue(text_[pos_]) : -1;
      if (h < 0) return fail(errorHere("in a \\u escape"));
      v = v * 16 + static_cast<std::uint32_t>(h);
    }
    return v;
  }

  std::shared_ptr<const std::string> source_;
  std::string_view text_;
  size_t pos_ = 0;
  Levels<std::pair<std::string, Node>> memberLevels_;
  Levels<Node> itemLevels_;
};

Result<Node> readText(std::string_view text, bool wholeText) {
  return Reader(std::make_shared<const std::string>(text)).read(wholeText);
}

}  // namespace

Result<Node> parse(std::string_view text) { return readText(text, true); }
Result<Node> parseFirst(std::string_view text) { return readText(text, false); }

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

}  // namespace ztv::json
