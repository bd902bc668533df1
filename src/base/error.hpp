// Errors as values: a text, an optional wrapped cause, and identity for the few errors callers compare.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace ztv {

// Error is cheap to copy (one shared pointer). A default-constructed Error is "no error".
// Identity: two Errors are the same error when they share the same node, which is how sentinel
// values such as ErrCanceled are recognised through any number of wrapping layers.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text);

  // A new error "prefix: <cause text>" that keeps cause in its chain.
  static Error wrap(std::string_view prefix, const Error& cause);
  // A new error with a text of its own that keeps cause in its chain: for a text that says more
  // than the cause's (a helper's own words) while callers still recognise the cause by identity.
  Error(std::string text, const Error& cause);

  explicit operator bool() const { return node_ != nullptr; }
  const std::string& text() const;
  const Error* cause() const;  // the wrapped error, or null
  bool same(const Error& other) const { return node_ && node_ == other.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Error> cause;
  };
  std::shared_ptr<const Node> node_;
};

// is walks the wrapping chain of err and reports whether target is in it.
bool is(const Error& err, const Error& target);

template <typename T>
using Result = std::expected<T, Error>;
// Done is what an operation that gives nothing back returns: success, or the error that stopped it.
using Done = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }

// errOf gives the error of a Done or a Result, or "no error".
template <typename T>
Error errOf(const std::expected<T, Error>& r) {
  return r ? Error() : r.error();
}

}  // namespace ztv
