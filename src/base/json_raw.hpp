// Raw: one JSON value held as its text, as records keep what they pass on without reading it.
// Apart from the read tree (json_tree.hpp), so that a header of records needs no more than this.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "base/json_fwd.hpp"

namespace ztv::json {

namespace detail {
struct Tree;
}  // namespace detail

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
  bool wasRead() const;
  // Whether the text is known to be as compact() writes it.
  bool compacted() const;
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

}  // namespace ztv::json
