// All of JSON: the read tree, Raw, decoding, the writer and the record tables. A file that uses
// only some of them includes those headers.
#pragma once

#include "base/json_decode.hpp"
#include "base/json_raw.hpp"
#include "base/json_table.hpp"
#include "base/json_tree.hpp"
#include "base/json_write.hpp"
