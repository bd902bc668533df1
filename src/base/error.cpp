// Error values and their chains.
#include "base/error.hpp"

namespace ztv {

Error::Error(std::string text) : node_(std::make_shared<Node>(Node{std::move(text), nullptr})) {}

// An empty cause is stored as null, so cause() gives null rather than an Error without a node.
Error::Error(std::string text, const Error& cause)
    : node_(std::make_shared<Node>(Node{std::move(text), cause ? std::make_shared<const Error>(cause) : nullptr})) {}

Error Error::wrap(std::string_view prefix, const Error& cause) {
  Error e;
  std::string text(prefix);
  text += ": ";
  text += cause.text();
  e.node_ = std::make_shared<Node>(Node{std::move(text), std::make_shared<const Error>(cause)});
  return e;
}

const std::string& Error::text() const {
  // Static, because callers get a reference that must outlive this call.
  static const std::string none;
  return node_ ? node_->text : none;
}

const Error* Error::cause() const { return node_ ? node_->cause.get() : nullptr; }

bool is(const Error& err, const Error& target) {
  // The walk also ends at an empty Error, which wrap can store as a cause. An empty target matches
  // nothing, as same() needs a node.
  for (const Error* e = &err; e && *e; e = e->cause()) {
    if (e->same(target)) return true;
  }
  return false;
}

}  // namespace ztv
