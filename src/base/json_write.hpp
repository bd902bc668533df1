// The JSON writer, which keeps the wire rules: keys in the order written, escapes of < > &
// U+2028 U+2029, RFC 3339 times, shortest floats, raw members written compacted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_fwd.hpp"
#include "base/time.hpp"

namespace ztv::json {

// isEmpty decides which keys fieldOmit leaves out.
inline bool isEmpty(std::string_view v) { return v.empty(); }
inline bool isEmpty(const std::string& v) { return v.empty(); }
inline bool isEmpty(std::int64_t v) { return v == 0; }
inline bool isEmpty(double v) { return v == 0; }
inline bool isEmpty(bool v) { return !v; }
bool isEmpty(const Raw& v);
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
void encode(Writer& w, const Raw& v);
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

}  // namespace ztv::json
