// UTF-8 validation: well-formed sequences only (no overlong forms, no surrogates, nothing past
// U+10FFFF).
#pragma once

#include <string_view>

namespace platform {

bool isValidUtf8(std::string_view text);

// Length of the well-formed sequence at the start of `bytes` (not empty). When it is malformed:
// the length of its longest valid prefix, at least 1, negated; those bytes count as one invalid
// character.
int utf8SequenceLength(std::string_view bytes);

}  // namespace platform
