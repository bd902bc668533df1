// Declarations of the JSON types, for a header that only names them (a record's decode and encode
// functions): json_tree.hpp defines the read values, json_raw.hpp Raw, json_write.hpp the writer.
#pragma once

namespace ztv::json {

struct Node;
class Document;
class Raw;
class Writer;

}  // namespace ztv::json
