// The nodes of a read tree, and the value of a number as the reader keeps it.
#include <charconv>
#include <cmath>

#include "base/json_tree.hpp"

namespace ztv::json {

namespace {

// Whether a number that does not fit a double is nearer zero than any double rather than
// beyond the largest: the power of ten of its leading digit is negative.
bool underflows(std::string_view token) {
  if (token.front() == '-') token.remove_prefix(1);
  size_t e = token.find_first_of("eE");
  std::string_view mantissa = token.substr(0, e);
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = token.substr(e + 1);
    bool negative = digits.front() == '-';
    if (digits.front() == '+' || negative) digits.remove_prefix(1);
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), exponent);
    // An exponent beyond any count of digits decides alone.
    if (ec != std::errc() || exponent > (1LL << 40)) return negative;
    if (negative) exponent = -exponent;
  }
  size_t dot = mantissa.find('.');
  std::string_view whole = mantissa.substr(0, dot);
  long long power;
  if (whole != "0") {
    power = static_cast<long long>(whole.size()) - 1;
  } else {
    std::string_view fraction = dot == std::string_view::npos ? std::string_view() : mantissa.substr(dot + 1);
    size_t first = fraction.find_first_not_of('0');
    if (first == std::string_view::npos) return true;  // zero
    power = -static_cast<long long>(first) - 1;
  }
  return power + exponent < 0;
}

}  // namespace

Node Node::at(const detail::Tree* tree, std::uint32_t i) {
  const detail::Slot& s = tree->slots[i];
  Node n;
  n.tree_ = tree;
  n.index_ = i;
  n.kind = static_cast<Kind>(s.kind);
  n.raw = tree->text.substr(s.start, tree->length(i));
  switch (n.kind) {
    case Kind::Bool: n.boolean = n.raw.front() == 't'; break;
    case Kind::Number: n.text = n.raw; break;
    case Kind::String: n.text = tree->stringText(i); break;
    case Kind::Array: n.items = Items(tree, tree->firstChild(i), s.aux); break;
    case Kind::Object: n.members = Members(tree, tree->firstChild(i), s.aux); break;
    case Kind::Null: break;
  }
  return n;
}

std::optional<Node> Node::find(std::string_view key) const {
  std::optional<Node> last;
  for (auto it = members.begin(); it != members.end(); ++it) {
    if (keyMatches(it.key(), key)) last = it.value();
  }
  return last;
}

Document Document::hold(const Node& n) const {
  Document d;
  static_cast<Node&>(d) = n;
  d.keep_ = keep_;
  return d;
}

Document detail::adopt(std::shared_ptr<const Tree> tree) {
  Document d;
  if (!tree->slots.empty()) static_cast<Node&>(d) = Node::at(tree.get(), 0);
  d.keep_ = std::move(tree);
  return d;
}

Result<double> numberValue(std::string_view token) {
  double v = 0;
  auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
  if (p != token.data() + token.size() || (ec != std::errc() && ec != std::errc::result_out_of_range) ||
      !std::isfinite(v)) {
    return fail(Error("json: cannot decode number " + std::string(token) + " as float"));
  }
  if (ec == std::errc::result_out_of_range) {
    if (!underflows(token)) return fail(Error("json: number " + std::string(token) + " out of range"));
    v = token.front() == '-' ? -0.0 : 0.0;
  }
  return v;
}

}  // namespace ztv::json
