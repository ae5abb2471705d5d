/*
 * Test helpers that run the wizard's HTTP routes in-process on a loopback port, and run child
 * programs with their standard streams redirected to files. WizardServer owns the app and the
 * server and serves on its own thread until it is destroyed. BackgroundProcess spawns a child with
 * posix_spawn, polls it with waitpid and rereads its output files on demand. runProcess is the
 * blocking form with a timeout. Exit statuses follow the shell convention, and -1 means the child
 * had not exited.
 */
#include "test_support.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <httplib.h>
#include <openssl/evp.h>

#include "web.hpp"

extern char** environ;

namespace vx {

namespace testing_support {

namespace fs = std::filesystem;

Config acceptedConfig(const std::string& targetDir) {
    Config config;
    config.AccessKey = "ak-test";
    config.SecretKey = "sk-test";
    config.ServerURL = "http://127.0.0.1:1";
    config.Admin.Password = "secret123";
    config.DB.Name = "iot";
    config.DB.Username = "postgres";
    config.TargetDir = targetDir;
    return config;
}

namespace {

Config withTargetDir(Config config, const fs::path& fallback) {
    if (config.TargetDir.empty()) config.TargetDir = fallback.string();
    return config;
}

}  // namespace

// Members initialise in declaration order, so scratch_ exists before its path is used, and
// targetDir_ copies the config before app_ moves it.
WizardServer::WizardServer(Config config)
    : targetDir_(withTargetDir(config, scratch_.path()).TargetDir),
      app_(newWebApp(withTargetDir(std::move(config), scratch_.path()))),
      server_(std::make_unique<HttpServer>(app_->routes(), HttpServerOptions{.workers = 16})) {
    // Port 0 lets the kernel choose; listen returns the port actually bound.
    auto bound = server_->listen("127.0.0.1", 0);
    if (!bound) throw std::runtime_error("bind failed: " + bound.error().message);
    port_ = *bound;
    thread_ = std::thread([this] { (void)server_->serve(); });
}

WizardServer::~WizardServer() {
    server_->stop();
    thread_.join();
    // Requests in progress refer to the app, which goes right after.
    server_.reset();
}

namespace {

int spawnWithOutput(const std::vector<std::string>& argv, const std::string& workdir,
                    const fs::path& inPath, const fs::path& outPath, const fs::path& errPath) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, inPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // A glibc extension: the child changes directory before exec.
    posix_spawn_file_actions_addchdir_np(&actions, workdir.c_str());
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn runs argv[0] as a path with no PATH search and returns an error code rather than
    // setting errno; argv must not be empty.
    const int error = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error("spawn failed: " + argv[0]);
    return pid;
}

int decodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A signal maps to 128 plus its number, as shells report it: SIGKILL gives 137.
    return 128 + WTERMSIG(status);
}

}  // namespace

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const std::string& workdir, const std::string& stdinText) {
    const fs::path input = logs_.path() / "in";
    // The temporary stream is flushed and closed at the end of this statement, before the child
    // opens the file.
    std::ofstream(input, std::ios::binary) << stdinText;
    pid_ = spawnWithOutput(argv, workdir, input, logs_.path() / "out", logs_.path() / "err");
}

BackgroundProcess::~BackgroundProcess() {
    // Killed and reaped, so a timed-out child neither keeps running nor stays a zombie.
    if (!exited_) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
}

int BackgroundProcess::wait(int timeoutSeconds) {
    // A reaped child cannot be waited for again, so the saved status is returned.
    if (exited_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            exited_ = true;
            status_ = decodeStatus(status);
            return status_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // After a timeout the child keeps running; the destructor kills it.
    return -1;
}

std::string BackgroundProcess::out() const {
    return readText(logs_.path() / "out");
}
std::string BackgroundProcess::err() const {
    return readText(logs_.path() / "err");
}

bool BackgroundProcess::waitForOutput(const std::string& needle, int timeoutSeconds) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
        // Both files are reread whole every 20 ms, so text that is written in pieces is still
        // found once complete.
        if (out().find(needle) != std::string::npos || err().find(needle) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& workdir,
                         int timeoutSeconds, const std::string& stdinText) {
    BackgroundProcess process(argv, workdir, stdinText);
    ProcessResult result;
    // Output is read before the process object is destroyed, so a child killed for timing out
    // still reports what it wrote.
    result.exitStatus = process.wait(timeoutSeconds);
    result.out = process.out();
    result.err = process.err();
    return result;
}

}  // namespace testing_support

}  // namespace vx
