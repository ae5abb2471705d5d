#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "config.hpp"
#include "version.hpp"

namespace vx {

class webApp;

// Values of the installer's command-line flags.
struct Flags {
    std::string accessTokenFile;
    bool accessTokenStdin = false;
    std::string addr = kDefaultListenAddress;
    std::string targetDir = ".";
    std::string answers;  // unattended mode: the answers file, "-" for standard input
    bool answersInsecureOk = false;
    bool showPassword = false;
    std::string start = "background";  // unattended mode: background, wait or none
    std::string exportRelease;         // write a release file here and stop
    std::string releaseFile;           // install from this release file, not the network
};

// Hand-written rather than getopt_long or CLI11: the installer keeps Go's flag rules (one or two
// dashes, "-name=value", stop at the first non-flag), which neither of them follows.
// Parses the arguments after the program name with the flag rules of the installer: one or two
// dashes, "-name value" or "-name=value", parsing stops at the first non-flag or after "--".
// On a bad command line the complaint and the usage listing go to `complaints`.
Result<Flags> parseFlags(const std::vector<std::string>& args, std::string& complaints);

// The usage listing of the "vx-installer" flag set.
std::string usageText();

// Observes the running installer; tests use it to reach the wizard state.
struct RunObserver {
    std::function<void(webApp& app, int port)> onServing;
};

// The whole life of the installer; returns success after an orderly stop or a hand-over.
Status run(const std::vector<std::string>& args, const RunObserver& observer = {});

// Process entry: version line, run, exit status.
int installerMain(int argc, char** argv);

}  // namespace vx
