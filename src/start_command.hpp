#pragma once

#include <string_view>

#include "error.hpp"

// Runs the installed system's start command through "sh -c" in the installation directory and
// waits for the shell. A blank command runs nothing and succeeds.
Status runStartCommand(std::string_view command, std::string_view directory);
