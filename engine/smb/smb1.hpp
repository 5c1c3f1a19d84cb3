// The one SMB1 message we understand: a NEGOTIATE that may offer SMB2 ("SMB 2.???").
#pragma once

#include "base/result.hpp"
#include "base/wire.hpp"

namespace brantel_engine::smb1 {

struct ParseError {
    enum class Kind { Truncated, Format, WordCount };
    Kind kind;
    wire::Truncated truncated{};
};

// Whether the dialect list offers "SMB 2.???".
Result<bool, ParseError> parse_negotiate(wire::ByteView bytes);

}  // namespace brantel_engine::smb1
