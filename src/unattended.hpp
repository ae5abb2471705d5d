#pragma once

#include <string>

#include "config.hpp"
#include "error.hpp"

// The installation from an answers file instead of the browser: the same form parsing and
// validation, run, handoff files and hand-over as the wizard, without serving HTTP.

struct UnattendedOptions {
    std::string answersPath;  // "-" reads standard input
    bool insecureOk = false;  // accept an answers file that group or others can read
    bool showPassword = false;
    std::string targetDir = ".";
};

// Reads the answers: a JSON object of the form's field names to strings. A file that group or
// others can read is refused unless `insecureOk`.
Result<FormValues> readAnswers(const std::string& path, bool insecureOk);

// The process in unattended mode: 0 after the hand-over, 1 when the run failed or was
// cancelled (SIGINT, SIGTERM), 2 when the answers were refused.
int runUnattended(const UnattendedOptions& options);
