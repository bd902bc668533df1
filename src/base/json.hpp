// All of JSON: the read tree, decoding, the writer and the record tables. A file that uses only
// one of them includes that one header.
#pragma once

#include "base/json_decode.hpp"
#include "base/json_table.hpp"
#include "base/json_tree.hpp"
#include "base/json_write.hpp"
