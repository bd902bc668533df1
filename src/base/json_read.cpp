// The JSON reader: one pass over the text, appending a slot per value to the tree as it goes.
// Every value's exact bytes are a range of the one copy of the text the tree owns, so the cost is
// linear in the text whatever its nesting (re-reading each container's own text would be
// quadratic in the depth).
#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>

#include "base/json_tree.hpp"
#include "base/strings.hpp"
#include "base/utf8.hpp"

namespace ztv::json {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
// A literal or number ends at white space, a structural character or the end of the text.
bool isDelimiter(char c) { return isSpace(c) || c == ',' || c == ']' || c == '}' || c == ':'; }

// What a byte inside a string literal asks of the reader: most ask nothing and are skipped in
// one tight loop.
enum StringByte : std::uint8_t { kPlainByte, kQuote, kBackslash, kControl, kWireEscaped, kNonASCII };
constexpr auto kStringBytes = [] {
  std::array<StringByte, 256> t{};
  for (unsigned c = 0; c < 256; ++c) {
    t[c] = c < 0x20 ? kControl : c >= 0x80 ? kNonASCII : kPlainByte;
  }
  t['"'] = kQuote;
  t['\\'] = kBackslash;
  t['<'] = t['>'] = t['&'] = kWireEscaped;  // taken as they are, but written escaped
  return t;
}();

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

// An upper bound of the slots of a text: a value (keys included) starts the text or follows one
// of [ { , : outside a string, and a container takes a second slot. Reserving that many slots up
// front keeps the tree in one allocation of about its final size, where growing it would hold up
// to three times as much.
std::size_t slotBound(std::string_view text) {
  std::size_t n = 1;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == ',' || c == ':') {
      ++n;
    } else if (c == '[' || c == '{') {
      n += 2;
    }
  }
  return n;
}

constexpr auto kindBits(Kind k) { return static_cast<std::uint32_t>(k); }

class Reader {
 public:
  explicit Reader(detail::Tree& tree) : tree_(tree), text_(tree.text) {}

  Done read(bool wholeText) {
    if (text_.size() >= kMaxText) return fail(Error("json: text too large"));
    tree_.slots.reserve(slotBound(text_));
    skipSpace();
    if (pos_ == text_.size()) return fail(Error("json: unexpected end of JSON input"));
    if (auto st = value(0); !st) return st;
    tree_.decodedAt.push_back(static_cast<std::uint32_t>(tree_.decoded.size()));
    skipSpace();
    if (wholeText && pos_ != text_.size()) return fail(errorHere("after top-level value"));
    return {};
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
    if (pos_ >= text_.size() || !isSpace(text_[pos_])) return;
    tree_.compact = false;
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

  // Opens the slot of a value starting at pos_ (and the slot of a container's byte count);
  // finish sets its length once the value is read.
  std::uint32_t open(Kind kind) {
    auto slot = static_cast<std::uint32_t>(tree_.slots.size());
    tree_.slots.push_back(detail::Slot{static_cast<std::uint32_t>(pos_), kindBits(kind), 0, 0});
    if (kind == Kind::Array || kind == Kind::Object) tree_.slots.push_back(detail::Slot{0, 0, 0, 0});
    return slot;
  }
  void finish(std::uint32_t slot) {
    auto& s = tree_.slots[slot];
    auto length = static_cast<std::uint32_t>(pos_) - s.start;
    if (detail::Tree::isContainer(s)) tree_.slots[slot + 1].start = length;
    else if (s.escaped) tree_.escapedLength.push_back(length);
    else s.aux = length;
  }

  Done value(int depth) {
    skipSpace();
    if (pos_ == text_.size()) return fail(Error("json: unexpected end of JSON input"));
    switch (text_[pos_]) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': return string();
      case 't': return literal("true", Kind::Bool);
      case 'f': return literal("false", Kind::Bool);
      case 'n': return literal("null", Kind::Null);
      default: return number();
    }
  }

  // A container's slot learns where its subtree ends once its last element is read.
  void close(std::uint32_t slot) {
    tree_.slots[slot].aux = static_cast<std::uint32_t>(tree_.slots.size());
    finish(slot);
  }

  Done object(int depth) {
    if (depth >= kMaxDepth) return fail(Error("json: nesting too deep"));
    std::uint32_t slot = open(Kind::Object);
    ++pos_;
    if (!consume('}')) {
      do {
        skipSpace();
        if (pos_ == text_.size() || text_[pos_] != '"') return fail(errorHere("looking for an object key"));
        if (auto st = string(); !st) return st;
        if (!consume(':')) return fail(errorHere("after an object key"));
        if (auto st = value(depth + 1); !st) return st;
      } while (consume(','));
      if (!consume('}')) return fail(errorHere("after an object member"));
    }
    close(slot);
    return {};
  }

  Done array(int depth) {
    if (depth >= kMaxDepth) return fail(Error("json: nesting too deep"));
    std::uint32_t slot = open(Kind::Array);
    ++pos_;
    if (!consume(']')) {
      do {
        if (auto st = value(depth + 1); !st) return st;
      } while (consume(','));
      if (!consume(']')) return fail(errorHere("after an array element"));
    }
    close(slot);
    return {};
  }

  Done literal(std::string_view word, Kind kind) {
    if (text_.substr(pos_, word.size()) != word) return fail(errorHere("in a literal"));
    std::uint32_t slot = open(kind);
    pos_ += word.size();
    if (pos_ < text_.size() && !isDelimiter(text_[pos_])) return fail(errorHere("after a literal"));
    finish(slot);
    return {};
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, and finite as a double: a number too large
  // for any numeric field is refused here, one too small to tell from zero is kept (as zero).
  Done number() {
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
    tree_.slots.push_back(detail::Slot{static_cast<std::uint32_t>(start), kindBits(Kind::Number), 0,
                                       static_cast<std::uint32_t>(token.size())});
    return {};
  }

  // Reads a string literal at pos_ (a value or a key); the text must be UTF-8. One without
  // escapes is its own text; the decoded text of one with escapes is kept apart.
  Done string() {
    std::uint32_t slot = open(Kind::String);
    ++pos_;  // the opening quote
    size_t runStart = pos_;
    bool escaped = false;
    while (true) {
      while (pos_ < text_.size() && kStringBytes[static_cast<unsigned char>(text_[pos_])] == kPlainByte) ++pos_;
      if (pos_ >= text_.size()) return fail(Error("json: unexpected end of JSON input"));
      unsigned char c = static_cast<unsigned char>(text_[pos_]);
      StringByte what = kStringBytes[c];
      if (what == kQuote) {
        if (escaped) tree_.decoded.append(text_.data() + runStart, pos_ - runStart);
        ++pos_;
        finish(slot);
        return {};
      }
      if (what == kBackslash) {
        if (!escaped) startDecoded(slot);
        escaped = true;
        tree_.decoded.append(text_.data() + runStart, pos_ - runStart);
        if (auto st = escape(tree_.decoded); !st) return st;
        runStart = pos_;
      } else if (what == kControl) {
        return fail(errorHere("in a string"));
      } else if (what == kWireEscaped) {
        tree_.compact = false;
        ++pos_;
      } else {
        size_t n = utf8SequenceLength(text_.substr(pos_));
        if (n == 0) return fail(Error("json: invalid UTF-8 at offset " + std::to_string(pos_)));
        if (n == 3 && c == 0xE2 && text_[pos_ + 1] == '\x80' && (text_[pos_ + 2] == '\xA8' || text_[pos_ + 2] == '\xA9')) {
          tree_.compact = false;  // U+2028 and U+2029 are written escaped
        }
        pos_ += n;
      }
    }
  }

  void startDecoded(std::uint32_t slot) {
    auto& s = tree_.slots[slot];
    s.escaped = 1;
    s.aux = static_cast<std::uint32_t>(tree_.decodedAt.size());
    tree_.decodedAt.push_back(static_cast<std::uint32_t>(tree_.decoded.size()));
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
      int h = pos_ < text_.size() ? hexDigit(text_[pos_]) : -1;
      if (h < 0) return fail(errorHere("in a \\u escape"));
      v = v * 16 + static_cast<std::uint32_t>(h);
    }
    return v;
  }

  detail::Tree& tree_;
  std::string_view text_;
  size_t pos_ = 0;
};

Result<Document> readTree(std::shared_ptr<detail::Tree> tree, bool wholeText) {
  if (auto st = Reader(*tree).read(wholeText); !st) return fail(st.error());
  return detail::adopt(std::move(tree));
}

Result<Document> readText(std::string text, bool wholeText) {
  auto tree = std::make_shared<detail::Tree>();
  tree->owned = std::move(text);
  tree->text = tree->owned;
  return readTree(std::move(tree), wholeText);
}

}  // namespace

Result<Document> parse(std::string_view text) {
  if (text.size() >= kMaxText) return fail(Error("json: text too large"));
  return readText(std::string(text), true);
}
Result<Document> parseOwned(std::string&& text) { return readText(std::move(text), true); }
Result<Document> parseBorrowed(std::string_view text) {
  auto tree = std::make_shared<detail::Tree>();
  tree->text = text;
  return readTree(std::move(tree), true);
}
Raw::Raw(std::string text, bool compact) {
  if (text.empty()) return;
  auto tree = std::make_shared<detail::Tree>();
  tree->owned = std::move(text);
  tree->text = tree->owned;
  tree->compact = compact;
  text_ = tree->text;
  tree_ = std::move(tree);
}

Raw::Raw(const Node& n) {
  if (n.raw.empty()) return;
  if (!n.tree_ || !n.tree_->holdsText()) {
    *this = Raw(std::string(n.raw));
    return;
  }
  tree_ = n.tree_->shared_from_this();
  index_ = n.index_;
  text_ = n.raw;
}

bool Raw::wasRead() const { return tree_ && !tree_->slots.empty(); }
bool Raw::compacted() const { return tree_ && tree_->compact; }

Result<Document> Raw::read() const {
  if (!tree_) return parseBorrowed(text_);  // fails: an empty text is no JSON
  if (!tree_->slots.empty()) {
    Document d;
    static_cast<Node&>(d) = Node::at(tree_.get(), index_);
    d.keep_ = tree_;
    return d;
  }
  // A text of our own, read each time asked; the tree keeps the raw's text rather than a copy.
  auto tree = std::make_shared<detail::Tree>();
  tree->text = text_;
  tree->keep = tree_;
  return readTree(std::move(tree), true);
}

Result<Document> parseFirst(std::string_view text) {
  if (text.size() >= kMaxText) return fail(Error("json: text too large"));
  return readText(std::string(text), false);
}

bool keyMatches(std::string_view a, std::string_view b) { return equalIgnoringCase(a, b); }

}  // namespace ztv::json
