#pragma once

#include <memory>
#include <string>

#include "base/error.hpp"
#include "config.hpp"
#include "start_command.hpp"

namespace vx {

// The installation from an answers file instead of the browser: the same form parsing and
// validation, run, handoff files and hand-over as the wizard, without serving HTTP.

class ReleaseFile;

struct UnattendedOptions {
    std::string answersPath;  // "-" reads standard input
    bool insecureOk = false;  // accept an answers file that group or others can read
    bool showPassword = false;
    std::string targetDir = ".";
    StartMode start = StartMode::Background;
    std::shared_ptr<const ReleaseFile> releaseFile;  // install from it, not the network
};

// The exit status of an unattended run refused before it started (a bad answers file, a bad
// release file).
inline constexpr int kUnattendedRefused = 2;

// The largest answers file taken: a few hundred bytes are expected, so anything near this is
// refused before it is read whole.
inline constexpr size_t kMaxAnswersBytes = size_t{1} << 20;

// Reads the answers: a JSON object of the form's field names to strings. A file that group or
// others can read is refused unless `insecureOk`. A refusal never quotes the text (it holds
// passwords): a malformed file is named by line, column and the key the error is in. While
// standard input is awaited, a readable `stopFd` (the signal descriptor) ends the wait with
// ErrorKind::Cancelled.
Result<FormValues> readAnswers(const std::string& path, bool insecureOk, int stopFd = -1);

// The process in unattended mode: 0 after the hand-over, 1 when the run failed or was
// cancelled (SIGINT, SIGTERM) or the system failed at once in the background, 2 when the
// answers were refused.
int runUnattended(const UnattendedOptions& options);

}  // namespace vx
