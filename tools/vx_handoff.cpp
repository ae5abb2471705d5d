// vx-handoff: prepares and inspects handoff files for the people who set up and support
// installations.
//
//   vx-handoff seed -dir DIR -server-url URL -access-key KEY [-app-id ID]
//                   (-secret-stdin | -secret-file FILE)
//   vx-handoff show FILE
//
// `seed` writes the release-service settings into the progress handoff file of an installation
// directory, where the installer picks them up when it starts. The secret key is read from
// standard input or a file, never from the command line, where other users could see it.
// `show` prints a handoff file as JSON with every password and secret masked.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/digest.hpp"
#include "base/path.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "fs/file_io.hpp"
#include "handoff.hpp"
#include "handoff_json.hpp"

using namespace vx;

namespace {

constexpr const char* kUsage =
    "usage:\n"
    "  vx-handoff seed -dir DIR -server-url URL -access-key KEY [-app-id ID]\n"
    "                  (-secret-stdin | -secret-file FILE)\n"
    "  vx-handoff show FILE\n";

constexpr const char* kDefaultAppID = "com.velmora.qmz";

int failWith(const std::string& message) {
    std::cerr << "vx-handoff: " << message << "\n";
    return 1;
}

// "-name value", "-name=value" or a bare "-name" for the switches listed in `switches`.
std::optional<std::map<std::string, std::string>> parseOptions(
    const std::vector<std::string>& args, const std::vector<std::string>& withValue,
    const std::vector<std::string>& switches, std::string& error) {
    std::map<std::string, std::string> options;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        if (arg.rfind("--", 0) == 0) arg.erase(0, 1);
        if (arg.size() < 2 || arg[0] != '-') {
            error = "unexpected argument: " + args[i];
            return std::nullopt;
        }
        std::string name = arg.substr(1);
        std::optional<std::string> value;
        if (const size_t equals = name.find('='); equals != std::string::npos) {
            value = name.substr(equals + 1);
            name.resize(equals);
        }
        const bool takesValue =
            std::find(withValue.begin(), withValue.end(), name) != withValue.end();
        const bool isSwitch = std::find(switches.begin(), switches.end(), name) != switches.end();
        if (!takesValue && !isSwitch) {
            error = "unknown option: -" + name;
            return std::nullopt;
        }
        if (isSwitch) {
            options[name] = "true";
            continue;
        }
        if (!value) {
            if (i + 1 >= args.size()) {
                error = "option needs a value: -" + name;
                return std::nullopt;
            }
            value = args[++i];
        }
        options[name] = *value;
    }
    return options;
}

// The secret as stored: one trailing line break, as editors and `echo` add, is not part of it.
std::string withoutTrailingLineBreak(std::string text) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
    return text;
}

std::optional<std::string> readSecret(const std::map<std::string, std::string>& options,
                                      std::string& error) {
    const bool fromStdin = options.count("secret-stdin") != 0;
    const bool fromFile = options.count("secret-file") != 0;
    if (fromStdin == fromFile) {
        error = "give exactly one of -secret-stdin and -secret-file";
        return std::nullopt;
    }
    std::stringstream buffer;
    if (fromStdin) {
        buffer << std::cin.rdbuf();
    } else {
        std::ifstream in(options.at("secret-file"), std::ios::binary);
        if (!in) {
            error = "cannot read " + options.at("secret-file");
            return std::nullopt;
        }
        buffer << in.rdbuf();
    }
    std::string secret = withoutTrailingLineBreak(buffer.str());
    if (trimSpace(secret).empty()) {
        error = "the secret key is empty";
        return std::nullopt;
    }
    return secret;
}

int seed(const std::vector<std::string>& args) {
    std::string error;
    const auto options =
        parseOptions(args, {"dir", "server-url", "access-key", "app-id", "secret-file"},
                     {"secret-stdin"}, error);
    if (!options) return failWith(error + "\n" + kUsage);
    for (const char* required : {"dir", "server-url", "access-key"}) {
        if (options->count(required) == 0 || trimSpace(options->at(required)).empty()) {
            return failWith(std::string("missing -") + required + "\n" + kUsage);
        }
    }
    const auto secret = readSecret(*options, error);
    if (!secret) return failWith(error);

    std::error_code ignored;
    const std::string dir =
        std::filesystem::absolute(options->at("dir"), ignored).lexically_normal().string();
    const std::string path = installProgressHandoffPath(dir);
    auto existing = loadInstallHandoff(path);
    if (!existing) return failWith(path + ": " + existing.error().message);

    InstallHandoff record = existing->value_or(InstallHandoff{});
    if (record.Config.AppID.empty()) {
        record.Config = Config{};
        record.Config.TargetDir = dir;
    }
    const std::string appID = options->count("app-id") ? options->at("app-id") : kDefaultAppID;
    const std::string serverURL = std::string(trimSpace(options->at("server-url")));
    const std::string accessKey = std::string(trimSpace(options->at("access-key")));
    // The record is ours; the configuration inside it carries the settings the installer uses.
    record.AppID = kDefaultAppID;
    record.AccessKey = accessKey;
    record.SecretKey = *secret;
    record.ServerURL = serverURL;
    record.Config.AppID = appID;
    record.Config.AccessKey = accessKey;
    record.Config.SecretKey = *secret;
    record.Config.ServerURL = serverURL;

    if (auto saved = saveInstallHandoff(path, record); !saved)
        return failWith(saved.error().message);
    std::cout << "已写入 " << path << "\n";
    return 0;
}

int show(const std::vector<std::string>& args) {
    if (args.size() != 1) return failWith(std::string("show takes one file\n") + kUsage);
    auto loaded = loadInstallHandoff(args[0]);
    if (!loaded) return failWith(args[0] + ": " + loaded.error().message);
    if (!*loaded) return failWith(args[0] + ": no such file");
    std::cout << handoffToJSON(**loaded, SecretDisplay::Masked);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return failWith(std::string("missing command\n") + kUsage);
    const std::string command = args.front();
    args.erase(args.begin());
    if (command == "seed") return seed(args);
    if (command == "show") return show(args);
    if (command == "-h" || command == "-help" || command == "--help") {
        std::cout << kUsage;
        return 0;
    }
    return failWith("unknown command: " + command + "\n" + kUsage);
}
