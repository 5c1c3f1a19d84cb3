// The connection screens' text formatters: a shortened key or token id, and the one line shown
// for an error.
#pragma once

#include <QString>
#include <optional>
#include <string>

#include "app/connect/provider_client.hpp"
#include "app/connect/s3_probe.hpp"

namespace BrantelConnect::ConnectFormat {

// The text unchanged below 13 characters, else its first 6, "…" and its last 4; characters are
// grapheme clusters.
QString shortKey(const QString& key);

// The error's own description when it has one (and it is not empty), else "That didn't work —
// try again.".
QString errorLine(const std::optional<std::string>& ownDescription);
QString errorLine(const ConnectKit::S3Probe::Failure& failure);
// Provider errors carry no sentence of their own.
QString errorLine(const ConnectKit::ProviderError& error);

}  // namespace BrantelConnect::ConnectFormat
