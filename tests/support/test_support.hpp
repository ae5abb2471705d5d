#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "basics.hpp"
#include "config.hpp"

namespace vx {

class HttpServer;
class webApp;

namespace testing_support {

// A configuration that passes validation, with the release-service settings already set.
Config acceptedConfig(const std::string& targetDir = "");

// The wizard's routes served on a free loopback port for the life of the object. A configuration
// without TargetDir gets a fresh temp directory as its installation directory.
class WizardServer {
  public:
    explicit WizardServer(Config config);
    ~WizardServer();
    int port() const { return port_; }
    webApp& app() { return *app_; }
    const std::filesystem::path& targetDir() const { return targetDir_; }

  private:
    TempDir scratch_;
    std::filesystem::path targetDir_;
    std::unique_ptr<webApp> app_;
    std::unique_ptr<HttpServer> server_;
    std::thread thread_;
    int port_ = 0;
};

// Output and exit status of a child process.
struct ProcessResult {
    int exitStatus = -1;
    std::string out;
    std::string err;
};

// Runs a program with arguments in a working directory, waits up to `timeoutSeconds`
// (killing it after that), and collects its output.
ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& workdir,
                         int timeoutSeconds = 30, const std::string& stdinText = "");

// A child process running in the background, its output collected in files.
class BackgroundProcess {
  public:
    BackgroundProcess(const std::vector<std::string>& argv, const std::string& workdir,
                      const std::string& stdinText = "");
    ~BackgroundProcess();
    // Waits for the exit; returns the exit status, or -1 after the timeout.
    int wait(int timeoutSeconds);
    std::string out() const;
    std::string err() const;
    bool waitForOutput(const std::string& needle, int timeoutSeconds) const;
    int pid() const { return pid_; }

  private:
    int pid_ = -1;
    int status_ = -1;
    bool exited_ = false;
    TempDir logs_;
};

}  // namespace testing_support

}  // namespace vx
