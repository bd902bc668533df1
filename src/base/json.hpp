// JSON reading (a tree that keeps every value's exact bytes), record tables that drive decoding
// and encoding, and the JSON writer that keeps the wire rules: keys in the order written, escapes
// of < > & U+2028 U+2029, RFC 3339 times, shortest floats, raw members written compacted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"

namespace ztv::json {

enum class Kind { Null, Bool, Number, String, Array, Object };

namespace detail {

// One value of a read text, 8 bytes: where its bytes start, and its length or where its subtree
// ends. The values of a text lie in one vector in document order (an object's members as key,
// value, key, value ...), so a tree costs one allocation besides its text and is walked without
// pointers. A text of small values has about one value per 8 bytes, so the slots cost about as
// much as the text itself.
struct Slot {
  std::uint32_t start;  // offset of the value's first byte in the text
  std::uint32_t kind : 3;
  std::uint32_t escaped : 1;  // a string with escapes: its decoded text is kept apart
  // A scalar: its byte count. An escaped string: the index of its decoded text (its byte count
  // is kept beside it). A container: the index just past its last descendant; the slot after a
  // container holds the container's byte count in its start, and its first element follows.
  std::uint32_t aux : 28;
};
static_assert(sizeof(Slot) == 8);

struct Tree : std::enable_shared_from_this<Tree> {
  std::string owned;      // the text, when the tree holds it
  std::string_view text;  // the text read: owned, kept alive by keep, or the caller's
  std::shared_ptr<const void> keep;
  // Whether the text is as compact() writes it (no white space between tokens, nothing that the
  // wire rules escape), so that any value of it is written by copying its bytes: found by the
  // reader, or known of a text that our own writer made.
  bool compact = true;
  std::vector<Slot> slots;
  // The decoded text of every string with escapes, one after the other; decodedAt[k] is where
  // the k-th starts, with one more entry for the end of the last. escapedLength[k] is the k-th's
  // byte count in the text.
  std::string decoded;
  std::vector<std::uint32_t> decodedAt;
  std::vector<std::uint32_t> escapedLength;

  Tree() = default;
  Tree(const Tree&) = delete;  // text may view owned
  Tree& operator=(const Tree&) = delete;

  // Whether the tree's text lives as long as the tree: a tree read in the caller's text does not.
  bool holdsText() const { return !owned.empty() || keep; }

  static bool isContainer(const Slot& s) {
    return s.kind == static_cast<std::uint32_t>(Kind::Array) || s.kind == static_cast<std::uint32_t>(Kind::Object);
  }
  std::uint32_t next(std::uint32_t i) const { return isContainer(slots[i]) ? slots[i].aux : i + 1; }
  std::uint32_t firstChild(std::uint32_t i) const { return i + 2; }
  std::uint32_t length(std::uint32_t i) const {
    const Slot& s = slots[i];
    if (isContainer(s)) return slots[i + 1].start;
    return s.escaped ? escapedLength[s.aux] : s.aux;
  }
  std::string_view stringText(std::uint32_t i) const {
    const Slot& s = slots[i];
    if (s.escaped) {
      return std::string_view(decoded).substr(decodedAt[s.aux], decodedAt[s.aux + 1] - decodedAt[s.aux]);
    }
    return text.substr(s.start + 1, s.aux - 2);
  }
};

}  // namespace detail

struct Node;
struct Member;
class Document;

// The elements of an array (Items) or the members of an object (Members, duplicates kept), in
// document order. A view: valid while the tree it was read from lives.
template <bool Pairs>
class Children {
 public:
  using Element = std::conditional_t<Pairs, Member, Node>;

  class iterator {
   public:
    using value_type = Element;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::input_iterator_tag;
    using reference = Element;
    using pointer = void;
    iterator() = default;
    iterator(const detail::Tree* t, std::uint32_t i) : tree_(t), i_(i) {}
    Element operator*() const;
    // Of a member: its key, and its value (made only when asked).
    std::string_view key() const { return tree_->stringText(i_); }
    Node value() const;
    iterator& operator++() {
      i_ = tree_->next(Pairs ? i_ + 1 : i_);
      return *this;
    }
    iterator operator++(int) {
      iterator was = *this;
      ++*this;
      return was;
    }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    const detail::Tree* tree_ = nullptr;
    std::uint32_t i_ = 0;
  };

  Children() = default;
  Children(const detail::Tree* t, std::uint32_t first, std::uint32_t end) : tree_(t), first_(first), end_(end) {}
  iterator begin() const { return {tree_, first_}; }
  iterator end() const { return {tree_, end_}; }
  bool empty() const { return first_ == end_; }
  // Counting and indexing walk: linear in the number of elements.
  std::size_t size() const {
    std::size_t n = 0;
    for (auto it = begin(); it != end(); ++it) ++n;
    return n;
  }
  Element operator[](std::size_t i) const {
    auto it = begin();
    while (i-- > 0) ++it;
    return *it;
  }
  Element at(std::size_t i) const {
    if (i >= size()) throw std::out_of_range("json: no element " + std::to_string(i));
    return (*this)[i];
  }

 private:
  const detail::Tree* tree_ = nullptr;
  std::uint32_t first_ = 0, end_ = 0;
};
using Items = Children<false>;
using Members = Children<true>;

// One value of a read text: a view made on demand from the tree's slot, valid while the tree
// lives (a Document, or the Document a caller was handed the node from). Copying one is cheap.
struct Node {
  Node() = default;
  Node(const Node&) = default;
  Node& operator=(const Node&) = default;
  // A node taken from a document about to go would view freed memory: hold the document instead.
  Node(Document&&) = delete;
  Node& operator=(Document&&) = delete;

  Kind kind = Kind::Null;
  bool boolean = false;
  std::string_view text;  // String: the decoded text; Number: the number as written
  std::string_view raw;   // the value's exact bytes
  Items items;            // Array: its elements; otherwise empty
  Members members;        // Object: its members; otherwise empty

  // The LAST member whose key matches ignoring ASCII case: the member record decoding takes,
  // so that every reader of one object agrees on which of duplicate keys counts.
  std::optional<Node> find(std::string_view key) const;

  static Node at(const detail::Tree* tree, std::uint32_t i);

 private:
  friend class Raw;
  const detail::Tree* tree_ = nullptr;  // where the node was read, if anywhere
  std::uint32_t index_ = 0;
};

struct Member {
  std::string_view first;  // the decoded key
  Node second;
};

template <bool Pairs>
Node Children<Pairs>::iterator::value() const {
  return Node::at(tree_, i_ + 1);
}
template <bool Pairs>
auto Children<Pairs>::iterator::operator*() const -> Element {
  if constexpr (Pairs) return Member{key(), value()};
  else return Node::at(tree_, i_);
}

namespace detail {
// The document of a finished tree (the reader's last step).
Document adopt(std::shared_ptr<const Tree> tree);
}  // namespace detail

// A read text with its tree: the root node, owning what every node of it views. Copies share
// the one immutable tree.
class Document : public Node {
 public:
  Document() = default;
  // n (a node of this document) as a document of its own, sharing the tree and its text.
  Document hold(const Node& n) const;

 private:
  friend Document detail::adopt(std::shared_ptr<const detail::Tree> tree);
  friend class Raw;
  std::shared_ptr<const detail::Tree> keep_;
};

// Raw holds one JSON value exactly as received (or as encoded by us). Empty means "absent".
// Copies share the bytes. A raw decoded from a document that holds its text shares that
// document rather than copying the value, and reads back as its node without reading the text
// again: a big desired state goes from the socket to the view read once and never copied.
class Raw {
 public:
  Raw() = default;
  // A value of our own, or one received as text; it is read when asked.
  Raw(std::string text) : Raw(std::move(text), false) {}  // NOLINT(google-explicit-constructor)
  Raw(const char* text) : Raw(std::string(text)) {}  // NOLINT(google-explicit-constructor)
  // The value n of a read document: shared when the document holds its text, else copied.
  explicit Raw(const Node& n);
  // A value that a Writer without indent made: compact by the wire rules already.
  static Raw written(std::string text) { return Raw(std::move(text), true); }

  std::string_view text() const { return text_; }
  bool empty() const { return text_.empty(); }
  // Whether the value came from a read document, and so is JSON.
  bool wasRead() const { return tree_ && !tree_->slots.empty(); }
  // Whether the text is known to be as compact() writes it.
  bool compacted() const { return tree_ && tree_->compact; }
  bool operator==(const Raw& o) const { return text_ == o.text_; }
  // The value as a document: its node, or its text read now (which may fail: a raw of our
  // own or from a file need not be JSON).
  Result<Document> read() const;

 private:
  Raw(std::string text, bool compact);
  std::shared_ptr<const detail::Tree> tree_;  // holds text_; read when it has slots
  std::uint32_t index_ = 0;
  std::string_view text_;
};

// parse reads exactly one JSON value (RFC 8259, UTF-8 checked, at most kMaxDepth containers
// deep); only white space may surround it. The text is read once, in time and memory linear in
// its length whatever its nesting. A text of kMaxText bytes or more is refused.
constexpr int kMaxDepth = 201;
constexpr std::size_t kMaxText = std::size_t{1} << 28;
Result<Document> parse(std::string_view text);
// As parse, taking over the text rather than copying it.
Result<Document> parseOwned(std::string&& text);
// As parse, reading the caller's text in place: the document and every node of it view that
// text, which must outlive them. For a document that does not leave the caller's scope.
Result<Document> parseBorrowed(std::string_view text);
// parseFirst reads the first JSON value of the text and ignores whatever follows it.
Result<Document> parseFirst(std::string_view text);

// The value of a number as the reader keeps it: one too small to tell from zero is zero (of its
// sign); one beyond the largest double, or text that is no number, is an error.
Result<double> numberValue(std::string_view token);

// ASCII letter-case-insensitive comparison, the key matching of record decoding.
bool keyMatches(std::string_view jsonKey, std::string_view fieldKey);

// ---- Decoding into typed fields. A value of the wrong JSON type is an error; null leaves the
// field as it is (raw fields keep the text "null").
Done decode(const Node& n, std::string& out);
Done decode(const Node& n, std::int64_t& out);
Done decode(const Node& n, double& out);
Done decode(const Node& n, bool& out);
Done decode(const Node& n, Time& out);
Done decode(const Node& n, Raw& out);
Done decode(const Node& n, Node& out);

template <typename T>
Done decode(const Node& n, std::vector<T>& out);
template <typename T>
Done decode(const Node& n, std::optional<T>& out);

Error typeError(const Node& n, std::string_view want);

// Fields decodes the members of one object into record fields:
//   return json::Fields(node)("id", c.ID)("type", c.Type).status();
// Every member whose key matches a field (ignoring case) is decoded in document order, so a later
// duplicate wins. A null node decodes nothing; any other non-object is an error.
// A member of the wrong type leaves its field as it was and decoding goes on with the others;
// status() reports the first such error. Strict callers drop the record on any error, lenient
// ones (the stored desired state) keep what decoded.
class Fields {
 public:
  explicit Fields(const Node& n);
  template <typename T>
  Fields& operator()(std::string_view key, T& field) {
    if (!node_) return *this;
    for (auto it = node_->members.begin(); it != node_->members.end(); ++it) {
      if (!keyMatches(it.key(), key)) continue;
      if (auto st = decode(it.value(), field); !st && !err_) {
        err_ = Error::wrap("json: field \"" + std::string(key) + "\"", st.error());
      }
    }
    return *this;
  }
  Done status() const;

 private:
  const Node* node_ = nullptr;
  Error err_;
};

template <typename T>
Done decode(const Node& n, std::vector<T>& out) {
  if (n.kind == Kind::Null) {
    out.clear();
    return {};
  }
  if (n.kind != Kind::Array) return fail(typeError(n, "array"));
  std::vector<T> v;
  v.reserve(n.items.size());
  Done first;
  for (const auto& item : n.items) {
    T t{};
    if (auto st = decode(item, t); !st && first) first = st;
    v.push_back(std::move(t));
  }
  out = std::move(v);
  return first;
}

template <typename T>
Done decode(const Node& n, std::optional<T>& out) {
  if (n.kind == Kind::Null) {
    out.reset();
    return {};
  }
  T t{};
  auto st = decode(n, t);
  // A value of the wrong kind leaves the field absent; an object with a bad member is kept.
  if (st || n.kind == Kind::Object) out = std::move(t);
  return st;
}

// decodeRaw decodes a raw value into a record, reading its text only when it was not read yet.
template <typename T>
Done decodeRaw(const Raw& raw, T& out) {
  auto n = raw.read();
  if (!n) return fail(n.error());
  return decode(*n, out);
}

// decodeText parses text and decodes it into a record in one step.
template <typename T>
Done decodeText(std::string_view text, T& out) {
  auto n = parseBorrowed(text);
  if (!n) return fail(n.error());
  return decode(*n, out);
}

// ---- Writing.
// isEmpty decides which keys fieldOmit leaves out.
inline bool isEmpty(std::string_view v) { return v.empty(); }
inline bool isEmpty(const std::string& v) { return v.empty(); }
inline bool isEmpty(std::int64_t v) { return v == 0; }
inline bool isEmpty(double v) { return v == 0; }
inline bool isEmpty(bool v) { return !v; }
inline bool isEmpty(const Raw& v) { return v.empty(); }
template <typename T>
bool isEmpty(const std::vector<T>& v) { return v.empty(); }
template <typename T>
bool isEmpty(const std::optional<T>& v) { return !v.has_value(); }

class Writer {
 public:
  // indent > 0 writes each member on its own line, indented by that many blanks per level.
  explicit Writer(int indent = 0) : indent_(indent) {}
  // A writer that refers to big raw values known to be compact rather than copying them: out()
  // then lacks them, and pieces() is the whole text, valid while the values written live. For a
  // big record on its way to a file.
  static Writer referring();

  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  Writer& key(std::string_view k);
  Writer& str(std::string_view s);
  Writer& num(std::int64_t v);
  Writer& unum(std::uint64_t v);
  Writer& flt(double v);  // shortest form; a non-finite value writes null and marks the writer failed
  Writer& boolean(bool v);
  Writer& null();
  Writer& time(const Time& t);
  Writer& raw(std::string_view json);  // compacted; empty writes null
  Writer& rawCompacted(std::string_view json);  // known to be compact already: copied as it is

  // Record helpers: field writes key and value; fieldOmit leaves both out when the value is empty.
  template <typename T>
  Writer& field(std::string_view k, const T& v) {
    key(k);
    encode(*this, v);
    return *this;
  }
  template <typename T>
  Writer& fieldOmit(std::string_view k, const T& v) {
    if (!isEmpty(v)) field(k, v);
    return *this;
  }

  bool failed() const { return failed_; }
  const std::string& out() const { return out_; }
  std::string take() { return std::move(out_); }
  // Room for a text of about n bytes, made once rather than by doubling: a big value written
  // whole would otherwise hold its last two buffers at once.
  void reserve(std::size_t n) { out_.reserve(n); }
  std::vector<std::string_view> pieces() const;

 private:
  void beforeValue();
  void newline();
  std::string out_;
  int indent_;
  std::vector<bool> nonEmpty_;  // per open container: has it an element yet
  bool afterKey_ = false;
  bool failed_ = false;
  bool refer_ = false;
  std::vector<std::pair<std::size_t, std::string_view>> referred_;  // where in out_, and what
};

// Appends s as a JSON string literal with the wire escapes.
void appendQuoted(std::string& out, std::string_view s);
// Compacts a JSON text: white space between tokens dropped, strings re-escaped by the wire rules.
std::string compact(std::string_view json);
void appendCompact(std::string& out, std::string_view json);
// Writes a node with the members of every object in ascending key order (duplicates: last wins)
// and every number in shortest float form, the way a generic map re-encodes a document.
void writeSorted(Writer& w, const Node& n);
// Writes an object as writeSorted does, but hands each member it keeps (ascending keys, the last
// of duplicates) to member, which writes the key and a value of its choice, or nothing to leave
// the member out: an edited copy of a read document without a tree to change.
void writeSortedMembers(Writer& w, const Node& object,
                        const std::function<void(std::string_view key, const Node& value)>& member);

inline void encode(Writer& w, std::string_view v) { w.str(v); }
inline void encode(Writer& w, const std::string& v) { w.str(v); }
inline void encode(Writer& w, const char* v) { w.str(v); }
inline void encode(Writer& w, std::int64_t v) { w.num(v); }
inline void encode(Writer& w, int v) { w.num(v); }
inline void encode(Writer& w, double v) { w.flt(v); }
inline void encode(Writer& w, bool v) { w.boolean(v); }
inline void encode(Writer& w, const Time& v) { w.time(v); }
inline void encode(Writer& w, const Raw& v) { v.compacted() ? w.rawCompacted(v.text()) : w.raw(v.text()); }
template <typename T>
void encode(Writer& w, const std::vector<T>& v) {
  w.beginArray();
  for (const auto& x : v) encode(w, x);
  w.endArray();
}
template <typename T>
void encode(Writer& w, const std::optional<T>& v) {
  if (v) encode(w, *v);
  else w.null();
}

// ---- Record tables. Each record lists its fields once, in wire order, and that one list drives
// both directions, so a key cannot be spelled one way when read and another when written:
//   constexpr auto kPlayer = json::table(json::field("state", &Player::State),
//                                        json::fieldOmit("url", &Player::URL), ...);
//   Done decode(const json::Node& n, Player& v) { return json::decodeRecord(n, v, kPlayer); }
//   void encode(json::Writer& w, const Player& v) { json::encodeRecord(w, v, kPlayer); }
template <typename Record, typename T, bool OmitWhenEmpty>
struct Field {
  static constexpr bool omitWhenEmpty = OmitWhenEmpty;
  std::string_view key;
  T Record::*member;
};

template <typename Record, typename T>
constexpr Field<Record, T, false> field(std::string_view key, T Record::*member) {
  return {key, member};
}
template <typename Record, typename T>
constexpr Field<Record, T, true> fieldOmit(std::string_view key, T Record::*member) {
  return {key, member};
}

template <typename... Fs>
struct Table {
  std::tuple<Fs...> fields;
};
template <typename... Fs>
constexpr Table<Fs...> table(Fs... fields) {
  return {std::tuple<Fs...>(fields...)};
}

// Decodes by the rules of Fields: keys matched ignoring case, unknown keys ignored.
template <typename Record, typename... Fs>
Done decodeRecord(const Node& n, Record& record, const Table<Fs...>& t) {
  Fields fields(n);
  std::apply([&](const auto&... f) { (fields(f.key, record.*f.member), ...); }, t.fields);
  return fields.status();
}

// Writes one object with the keys in table order, leaving out the empty omit-when-empty ones.
template <typename Record, typename... Fs>
void encodeRecord(Writer& w, const Record& record, const Table<Fs...>& t) {
  auto write = [&](const auto& f) {
    if constexpr (std::decay_t<decltype(f)>::omitWhenEmpty) w.fieldOmit(f.key, record.*f.member);
    else w.field(f.key, record.*f.member);
  };
  w.beginObject();
  std::apply([&](const auto&... f) { (write(f), ...); }, t.fields);
  w.endObject();
}

}  // namespace ztv::json
