/*
 * Checks how findTrustStore picks the CA bundle. SSL_CERT_FILE and SSL_CERT_DIR from the
 * environment win, and an empty value counts as unset. With neither set, the first candidate path
 * that exists becomes the file. The environment is passed in as a lookup function, so each case
 * supplies its own map without touching the real process environment. The candidate files live in
 * a temporary directory named after the process ID, which is removed at the end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "net/http_client.hpp"

using namespace vx;

namespace fs = std::filesystem;

TEST(TrustStore, TheEnvironmentFirstThenTheFirstBundleThatExists) {
    const fs::path dir = fs::temp_directory_path() / ("vx-trust-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "rhel.crt") << "pem";
    std::ofstream(dir / "suse.pem") << "pem";
    // The first candidate is never created, so the second is the first that exists and must win
    // over the third.
    const std::vector<std::string> candidates = {
        (dir / "debian.crt").string(), (dir / "rhel.crt").string(), (dir / "suse.pem").string()};
    struct Case {
        const char* what;
        std::map<std::string, std::string> environment;
        std::vector<std::string> candidates;
        std::string file, directory;
    };
    const std::vector<Case> cases = {
        {"a RHEL-like system", {}, candidates, (dir / "rhel.crt").string(), ""},
        {"SSL_CERT_FILE", {{"SSL_CERT_FILE", "/opt/ca.pem"}}, candidates, "/opt/ca.pem", ""},
        {"SSL_CERT_DIR alone", {{"SSL_CERT_DIR", "/opt/certs"}}, candidates, "", "/opt/certs"},
        {"both", {{"SSL_CERT_FILE", "/a.pem"}, {"SSL_CERT_DIR", "/d"}}, candidates, "/a.pem", "/d"},
        {"an empty variable counts as unset",
         {{"SSL_CERT_FILE", ""}},
         candidates,
         (dir / "rhel.crt").string(),
         ""},
        {"nothing found", {}, {(dir / "none.crt").string()}, "", ""},
    };
    for (const Case& c : cases) {
        const TrustStore store = findTrustStore(
            [&c](const char* name) -> const char* {
                const auto found = c.environment.find(name);
                return found == c.environment.end() ? nullptr : found->second.c_str();
            },
            c.candidates);
        EXPECT_EQ(store.file, c.file) << c.what;
        EXPECT_EQ(store.directory, c.directory) << c.what;
    }
    fs::remove_all(dir);
}
