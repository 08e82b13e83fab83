// Where detscore's statements stand in the reference source, for its
// traceback entries: the header's line, from which each stage's lines count.
#pragma once

namespace detscore {

constexpr int kDetscoreHeaderLine = 79;

}  // namespace detscore
