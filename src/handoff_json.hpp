#pragma once

#include <string>

#include "handoff.hpp"

namespace vx {

// How secrets appear in a readable rendering of a handoff record.
enum class SecretDisplay { Shown, Masked };

inline constexpr const char* kMaskedSecret = "********";

// RFC 3339 text with nine fraction digits and the zone offset the time carries: "Z" for a value
// kept in UTC, "+hh:mm", or "+hh:mm:ss" when the offset has seconds.
std::string formatHandoffTime(const HandoffTime& time);

// The record as indented JSON: every field in declaration order, Components null when absent,
// InstalledAt with its offset in seconds beside it. Masked, every password and secret key that is
// set reads as asterisks.
std::string handoffToJSON(const InstallHandoff& record, SecretDisplay secrets);

}  // namespace vx
