/*
 * Formats and writes the installer's log lines: a local timestamp, the level, the message and its
 * fields, with control characters escaped so that no value can break the one-line-per-entry
 * layout. logLine builds the text with formatLogLine and hands it to a single writeAll on standard
 * output or standard error. logError adds the error's message as the only field.
 */
#include "logger.hpp"

#include <unistd.h>

#include <ctime>

#include <fmt/format.h>

#include "base/text.hpp"
#include "fs/file_io.hpp"

namespace vx {

namespace {

std::string localTimestamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buffer[32];
    // "YYYY-mm-dd HH:MM:SS" takes 19 characters, well within 32. strftime's returned count is used
    // as the length, so output that did not fit would give an empty string.
    const size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(buffer, length);
}

}  // namespace

namespace {

// Control characters of logged text written as escapes, so that no value (a form field, a
// driver's message) can start a line of its own or rewrite the terminal.
std::string escapeControls(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            escaped += "\\n";
        } else if (c == '\r') {
            escaped += "\\r";
        } else if (c == '\t') {
            escaped += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            // Example: the escape byte 0x1b becomes the four characters \x1b, and DEL becomes
            // \x7f. Bytes from 0x80 up pass through unchanged, so UTF-8 text stays readable.
            escaped += fmt::format("\\x{:02x}", byte);
        } else {
            escaped += c;
        }
    }
    return escaped;
}

}  // namespace

std::string formatLogLine(std::string_view timestamp, std::string_view level,
                          std::string_view message, const std::vector<std::string>& fields) {
    // The message and the joined fields are trimmed separately, and a single space joins them only
    // when some field text is left.
    std::string text = escapeControls(trimSpace(message));
    std::string joined;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) joined += ' ';
        joined += fields[i];
    }
    const std::string_view trimmedFields = trimSpace(joined);
    if (!trimmedFields.empty()) {
        text += ' ';
        text += escapeControls(trimmedFields);
    }
    // The level and its colon are left-aligned in five columns, so "info:" and "warn:" fill them
    // exactly and "error:" takes six. Example: level "info", message "ready" and fields {"a=1"}
    // give "[<timestamp>] installer info: ready a=1\n".
    return fmt::format("[{}] installer {:<5} {}\n", timestamp, fmt::format("{}:", level), text);
}

// Forwards to the descriptor overload of writeAll, choosing descriptor 1 or 2 and the matching
// device path for it.
void writeAll(LogStream stream, std::string_view text) {
    const bool toStdout = stream == LogStream::Stdout;
    // A failed write of a log line has nowhere left to be reported.
    (void)vx::writeAll(toStdout ? STDOUT_FILENO : STDERR_FILENO, text,
                       toStdout ? "/dev/stdout" : "/dev/stderr");
}

void logLine(LogStream stream, std::string_view level, std::string_view message,
             const std::vector<std::string>& fields) {
    writeAll(stream, formatLogLine(localTimestamp(), level, message, fields));
}

void logError(std::string_view message, const std::optional<Error>& error) {
    std::vector<std::string> fields;
    // With no error there are no fields, so the line ends with the message.
    if (error) fields.push_back(error->message);
    logLine(LogStream::Stderr, "error", message, fields);
}

}  // namespace vx
