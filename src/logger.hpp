#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace vx {

enum class LogStream { Stdout, Stderr };

// Builds one log line "[time] installer level: message fields\n" without writing it.
std::string formatLogLine(std::string_view timestamp, std::string_view level,
                          std::string_view message, const std::vector<std::string>& fields);

// Writes one log line to the stream in a single write() call, so concurrent lines never tear.
void logLine(LogStream stream, std::string_view level, std::string_view message,
             const std::vector<std::string>& fields = {});

// An error-level line on standard error; the error's text, when present, is its only field.
void logError(std::string_view message, const std::optional<Error>& error = std::nullopt);

inline void logInfo(std::string_view message, const std::vector<std::string>& fields = {}) {
    logLine(LogStream::Stdout, "info", message, fields);
}

inline void logWarn(std::string_view message, const std::vector<std::string>& fields = {}) {
    logLine(LogStream::Stderr, "warn", message, fields);
}

// Writes the whole text to the stream with as few write() calls as the kernel allows.
void writeAll(LogStream stream, std::string_view text);

}  // namespace vx
