// Decoding of JSON values into typed record fields.
#include <charconv>

#include "base/json_decode.hpp"

namespace ztv::json {

namespace {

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
  // The whole token must be used up: for 1.5 from_chars reads 1 and stops at the point, so the
  // number is refused, and so is 1e3, although its value is whole.
  if (ec != std::errc() || p != n.text.data() + n.text.size()) {
    return fail(Error("json: cannot decode number " + std::string(n.text) + " as integer"));
  }
  out = v;
  return {};
}

Done decode(const Node& n, double& out) {
  if (n.kind == Kind::Null) return {};
  if (n.kind != Kind::Number) return fail(typeError(n, "number"));
  // A tiny number such as 1e-400 comes back as zero, while 1e400 is an error and leaves out
  // unchanged.
  auto v = numberValue(n.text);
  if (!v) return fail(v.error());
  out = *v;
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
  out = Raw(n);
  return {};
}

// The copy refers to the same tree without keeping it alive, so the tree must outlive out.
Done decode(const Node& n, Node& out) {
  out = n;
  return {};
}

// Only the address of n is kept, so n must outlive this object. For null neither node_ nor err_ is
// set and status() reports success; for an array, say, err_ is set and node_ stays null, so the
// field calls decode nothing.
Fields::Fields(const Node& n) {
  if (n.kind == Kind::Object) node_ = &n;
  else if (n.kind != Kind::Null) err_ = typeError(n, "object");
}

Done Fields::status() const {
  if (err_) return fail(err_);
  return {};
}

}  // namespace ztv::json
