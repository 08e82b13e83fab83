// The shape that a genuine annotation cache has, checked on its bytes
// before any unpickler sees them. No host types here.
//
// A genuine table is a protocol-0 pickle of a dict of lists of record
// dicts, whose values are strings, numbers, None and the box list: at most
// four container levels. A planted file can nest far deeper (a key tuple
// 200,000 levels deep crashes the host's unpickler while hashing it), or
// use opcodes that no table needs; such a file is not a table.
#pragma once
#include <cstddef>

namespace detscore {
namespace cache {

// Container levels of the deepest genuine table: dict, list, dict, list.
constexpr int kTableDepthLimit = 4;

// True when `data` uses only the opcodes that the host's protocol-0 dump
// writes for such a table (marks, dict, list, str, unicode, int, long,
// float, None, memo put and get, setitem, append, stop), and its values,
// followed through memo references as well, nest at most
// kTableDepthLimit containers deep with no cycle. Values are not decoded.
// `put_may_follow_mark`: whether the host's unpickler takes a memo put
// right after a mark, which stores the value below the mark (2.7's does;
// 3.x's raises "unexpected MARK found", so such bytes are no table there).
bool has_table_shape(const char* data, std::size_t size, bool put_may_follow_mark);

}  // namespace cache
}  // namespace detscore
