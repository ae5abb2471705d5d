#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vx {

// Runs the installed system's start command through "sh -c" in the installation directory and
// waits for the shell. A blank command runs nothing and succeeds.
Status runStartCommand(std::string_view command, std::string_view directory);

// How an unattended installation hands over (-start).
enum class StartMode {
    Background,  // in a session of its own, output appended to start.log; the installer returns
    Wait,        // as the wizard does: wait for the start command
    None,        // start nothing; the operator's service manager starts the system
};

// The system started in the background: its shell's process id and where its output goes.
struct BackgroundStart {
    int pid = 0;
    std::string logPath;
};

// Runs the start command through "sh -c" in the installation directory in a session of its own
// (so closing the operator's terminal does not end it), standard input from /dev/null, standard
// output and error appended to "start.log" there. Waits up to `settle` for the shell: one that
// fails by then is an error that carries the end of the log; otherwise the system is left
// running.
Result<BackgroundStart> startInBackground(std::string_view command, std::string_view directory,
                                          std::chrono::milliseconds settle);

}  // namespace vx
