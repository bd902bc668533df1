// The session's inbound envelope, as the reading loop takes it: parse, decode, and whatever decodes
// encodes to a form that decodes to the same desired state or command.
#include "base/json_tree.hpp"
#include "fuzz.hpp"
#include "wire/records.hpp"

using namespace ztv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto node = json::parse(fuzz::text(data, size));
  if (!node) return 0;
  wire::Inbound in;
  if (!wire::decode(*node, in)) return 0;
  auto text = wire::toJSON(in);
  if (!text) return 0;  // a value the writer cannot write is refused, not mangled
  auto again = json::parse(*text);
  fuzz::require(again.has_value(), "the encoded envelope parses");
  wire::Inbound back;
  fuzz::require(wire::decode(*again, back).has_value(), "the encoded envelope decodes");
  fuzz::require(back.Type == in.Type, "the type survives");
  fuzz::require(back.State.has_value() == in.State.has_value(), "the state survives");
  fuzz::require(back.Command.has_value() == in.Command.has_value(), "the command survives");
  if (in.Command) fuzz::require(*back.Command == *in.Command, "the command reads back the same");
  if (in.State) fuzz::require(back.State->Version == in.State->Version, "the state's version reads back the same");
  return 0;
}
