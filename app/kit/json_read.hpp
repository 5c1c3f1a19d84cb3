// Strict reading of the control interface's JSON into the kit's value types: a required key must be
// present, not null and of its JSON type; an optional key absent or null gives no value; integers
// must be whole numbers in the signed 64-bit range; Booleans must be true or false; instants are
// ISO 8601 text. The first defect ends the read with a description naming the key.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/kit/iso8601.hpp"
#include "base/result.hpp"

namespace BrantelKit {

using Json = nlohmann::json;
// Keys are written in the order the wire types list them.
using OrderedJson = nlohmann::ordered_json;

// Why a document could not be read as the expected type.
struct DecodeError {
    std::string text;
};

template <class T>
using Decoded = brantel_engine::Result<T, DecodeError>;

namespace json_read {

// A value type that reads itself from a JSON value.
template <class T>
concept SelfDecoding = requires(const Json& j) {
    { T::fromJson(j) } -> std::same_as<Decoded<T>>;
};

const char* typeName(const Json& j);

// Each reader gives an error text, or nothing on success.
std::optional<std::string> read(const Json& j, std::string& out);
std::optional<std::string> read(const Json& j, int64_t& out);
std::optional<std::string> read(const Json& j, bool& out);
std::optional<std::string> read(const Json& j, Iso8601::Instant& out);

template <SelfDecoding T>
std::optional<std::string> read(const Json& j, T& out) {
    auto r = T::fromJson(j);
    if (!r.ok()) return std::move(r).error().text;
    out = std::move(r).value();
    return std::nullopt;
}

template <class T>
std::optional<std::string> read(const Json& j, std::vector<T>& out) {
    if (!j.is_array()) return std::string("expected a list, found ") + typeName(j);
    out.clear();
    out.reserve(j.size());
    for (size_t i = 0; i < j.size(); ++i) {
        T element{};
        if (auto e = read(j[i], element)) return "[" + std::to_string(i) + "]: " + *e;
        out.push_back(std::move(element));
    }
    return std::nullopt;
}

// Reads the keys of one JSON object; keys it is not asked for are ignored.
class ObjectReader {
  public:
    ObjectReader(const Json& j, std::string_view type) : j_(j), type_(type) {
        if (!j.is_object())
            error_ = std::string(type) + ": expected an object, found " + typeName(j);
    }

    template <class T>
    ObjectReader& required(const char* key, T& out) {
        if (error_) return *this;
        auto it = j_.find(key);
        if (it == j_.end() || it->is_null()) {
            fail(key, it == j_.end() ? "missing" : "null where a value is required");
        } else if (auto e = read(*it, out)) {
            fail(key, *e);
        }
        return *this;
    }

    template <class T>
    ObjectReader& optional(const char* key, std::optional<T>& out) {
        if (error_) return *this;
        out.reset();
        auto it = j_.find(key);
        if (it == j_.end() || it->is_null()) return *this;
        T value{};
        if (auto e = read(*it, value)) {
            fail(key, *e);
        } else {
            out = std::move(value);
        }
        return *this;
    }

    const Json& json() const { return j_; }

    // The value read, or the first defect.
    template <class T>
    Decoded<T> finish(T value) {
        if (error_) return brantel_engine::Err{DecodeError{*error_}};
        return value;
    }

  private:
    void fail(const char* key, const std::string& why) {
        error_ = std::string(type_) + "." + key + ": " + why;
    }

    const Json& j_;
    std::string_view type_;
    std::optional<std::string> error_;
};

// Parses `body` as one JSON document.
Decoded<Json> parse(std::string_view body);

}  // namespace json_read
}  // namespace BrantelKit
