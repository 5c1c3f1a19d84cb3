/*
 * Turns single JSON values into C++ values and words the error when one does not fit. Each read
 * overload checks the JSON type before extracting, since the library's get would throw or convert
 * on a mismatch, and writes its output only on success. The returned text carries no key name;
 * ObjectReader and the list reader put the key or index in front of it. parse supplies the
 * document that these readers then walk.
 */
#include "app/kit/json_read.hpp"

#include <cmath>
#include <limits>

namespace BrantelKit::json_read {

// The wording completes "expected ..., found ..." in the readers' messages, so each name carries
// its own article where it needs one.
const char* typeName(const Json& j) {
    switch (j.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::object:
            return "an object";
        case Json::value_t::array:
            return "a list";
        case Json::value_t::string:
            return "text";
        case Json::value_t::boolean:
            return "a Boolean";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            return "a number";
        default:
            return "an unreadable value";
    }
}

std::optional<std::string> read(const Json& j, std::string& out) {
    if (!j.is_string()) return std::string("expected text, found ") + typeName(j);
    out = j.get<std::string>();
    return std::nullopt;
}

std::optional<std::string> read(const Json& j, int64_t& out) {
    switch (j.type()) {
        case Json::value_t::number_integer:
            out = j.get<int64_t>();
            return std::nullopt;
        // The parser stores non-negative integers as unsigned, so an ordinary 5 arrives here and
        // not in the signed case. The range test must precede the cast, or a value above the
        // signed maximum would turn negative.
        case Json::value_t::number_unsigned: {
            const uint64_t u = j.get<uint64_t>();
            if (u > uint64_t(std::numeric_limits<int64_t>::max()))
                return "integer " + std::to_string(u) + " is out of the signed 64-bit range";
            out = int64_t(u);
            return std::nullopt;
        }
        case Json::value_t::number_float: {
            // A whole number written with a fraction or an exponent (3.0, 1e3) is still an
            // integer; anything fractional or beyond the 64-bit range is not.
            const double d = j.get<double>();
            if (!std::isfinite(d) || std::trunc(d) != d)
                return "expected an integer, found the number " + j.dump();
            // The bounds are -2^63, which is allowed, and 2^63, which is not. The largest int64_t
            // has no exact double, so the upper test uses >= on 2^63; casting a double outside
            // this range is undefined.
            if (d < -9223372036854775808.0 || d >= 9223372036854775808.0)
                return "number " + j.dump() + " is out of the signed 64-bit range";
            out = int64_t(d);
            return std::nullopt;
        }
        default:
            return std::string("expected an integer, found ") + typeName(j);
    }
}

std::optional<std::string> read(const Json& j, bool& out) {
    if (!j.is_boolean()) return std::string("expected true or false, found ") + typeName(j);
    out = j.get<bool>();
    return std::nullopt;
}

std::optional<std::string> read(const Json& j, Iso8601::Instant& out) {
    if (!j.is_string()) return std::string("expected an ISO 8601 date, found ") + typeName(j);
    auto instant = Iso8601::parse(j.get_ref<const std::string&>());
    if (!instant) return "\"" + j.get<std::string>() + "\" is not an ISO 8601 date and time";
    out = *instant;
    return std::nullopt;
}

Decoded<Json> parse(std::string_view body) {
    // With exceptions off, a syntax error yields a discarded value, which must be tested before
    // the result is used as JSON.
    Json j = Json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) return brantel_engine::Err{DecodeError{"the answer is not JSON"}};
    return j;
}

}  // namespace BrantelKit::json_read
