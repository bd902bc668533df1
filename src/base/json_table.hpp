// Record tables: one list of a record's fields drives both its decoding and its encoding.
#pragma once

#include <string_view>
#include <tuple>
#include <type_traits>

#include "base/error.hpp"
#include "base/json_decode.hpp"
#include "base/json_write.hpp"

namespace ztv::json {

// Each record lists its fields once, in wire order, and that one list drives both directions, so a
// key cannot be spelled one way when read and another when written:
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
