// The source of time, randomness and identifiers of one connection. Tests substitute their own.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace brantel_engine::env {

class Environment {
public:
    virtual ~Environment() = default;
    // Wall-clock time as a Windows FILETIME (100 ns units since 1601).
    virtual std::uint64_t now() = 0;
    virtual std::array<std::uint8_t, 8> server_challenge() = 0;
    virtual std::array<std::uint8_t, 32> preauth_salt() = 0;
    virtual std::uint64_t session_id() = 0;  // never 0
    virtual std::uint32_t tree_id() = 0;     // never 0
    virtual std::string name() const = 0;    // for diagnostics
};

class SystemEnvironment final : public Environment {
public:
    std::uint64_t now() override;
    std::array<std::uint8_t, 8> server_challenge() override;
    std::array<std::uint8_t, 32> preauth_salt() override;
    std::uint64_t session_id() override;
    std::uint32_t tree_id() override;
    std::string name() const override { return "SystemEnvironment"; }
};

// FILETIME of a Unix time; before 1970 gives the FILETIME of 1970-01-01; saturates on overflow.
std::uint64_t filetime_from_unix(std::int64_t seconds, std::uint32_t nanoseconds);

}  // namespace brantel_engine::env
