// Answers to the create contexts this server understands: maximal access ("MxAc"), Apple's
// server query ("AAPL") and lease requests ("RqLs"). Every other context is ignored.
//
// Entry points:
//   fruit::response_contexts(request, granted)   the contexts to answer a CREATE with
//   fruit::aapl_response(model)                  the "AAPL" server-query answer
//   fruit::lease_response(key, v2, state)        the "RqLs" lease answer (version 1 or 2)
//   fruit::is_lease(context)                     whether an answer is a lease (OplockLevel 0xFF)
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "engine/smb2/codec.hpp"
#include "engine/smb2/create.hpp"

namespace brantel_engine::smb2::fruit {

// The model name the server reports to Apple clients.
inline constexpr std::string_view model_name = "Brantel";

// OplockLevel of a CREATE response that carries a lease answer.
inline constexpr std::uint8_t oplock_level_lease = 0xFF;

using LeaseKey = std::array<std::uint8_t, 16>;

std::vector<create::CreateContext> response_contexts(const create::CreateRequest& request,
                                                     std::uint32_t granted_access);

// Error "server name" when the encoded model name does not fit 32 bits.
Result<create::CreateContext, EncodeError> aapl_response(std::string_view model);

create::CreateContext lease_response(const LeaseKey& key, bool version2, std::uint32_t lease_state);

bool is_lease(const create::CreateContext& context);

}  // namespace brantel_engine::smb2::fruit
