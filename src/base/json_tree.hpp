// The read tree of a JSON text (every value's exact bytes kept) and the reader that makes it.
// Raw, one value held as text, is in json_raw.hpp. Decoding into records is in json_decode.hpp, the writer in
// json_write.hpp, the record tables that drive both in json_table.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json_raw.hpp"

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

}  // namespace ztv::json
