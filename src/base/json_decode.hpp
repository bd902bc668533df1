// Decoding the values of a read tree into typed record fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json_tree.hpp"
#include "base/time.hpp"

namespace ztv::json {

// A value of the wrong JSON type is an error; null leaves the field as it is (raw fields keep the
// text "null").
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

}  // namespace ztv::json
