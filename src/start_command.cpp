#include "start_command.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "file_io.hpp"
#include "logger.hpp"
#include "path.hpp"
#include "text.hpp"

extern char** environ;

namespace {

// Owns the spawn attribute objects for the lifetime of one spawn.
class SpawnActions {
  public:
    SpawnActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_{};
};

class SpawnAttributes {
  public:
    SpawnAttributes() { posix_spawnattr_init(&attributes_); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &attributes_; }

  private:
    posix_spawnattr_t attributes_{};
};

std::string describeExit(int status) {
    if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        std::string name = strsignal(WTERMSIG(status));
        // Lower-case like the rest of the error texts ("signal: killed").
        if (!name.empty()) name[0] = static_cast<char>(std::tolower(name[0]));
        return fmt::format("signal: {}", name);
    }
    return fmt::format("wait status {}", status);
}

}  // namespace

Status runStartCommand(std::string_view command, std::string_view directory) {
    const std::string trimmed(trimSpace(command));
    if (trimmed.empty()) return {};

    const std::string workdir = TRY(absolutePath(directory));

    logInfo("正在启动系统", {"command=" + trimmed, "workdir=" + workdir});

    // posix_spawn reports a failed chdir only as a bare errno; check first for a clear message.
    struct stat info {};
    if (::stat(workdir.c_str(), &info) != 0) {
        return fail(fmt::format("chdir {}: {}", workdir, errnoText(errno)));
    }
    if (!S_ISDIR(info.st_mode)) {
        return fail(fmt::format("chdir {}: {}", workdir, errnoText(ENOTDIR)));
    }

    SpawnActions actions;
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The installed system gets standard input, output and error, and none of the installer's
    // own descriptors (sockets, files the libraries opened).
    posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
    posix_spawn_file_actions_addchdir_np(actions.get(), workdir.c_str());
    // It starts with the signal state of a fresh process: the installer ignores SIGPIPE, which
    // would otherwise reach every pipeline the system runs.
    SpawnAttributes attributes;
    // Every signal but the two that the C library keeps for itself (between 31 and SIGRTMIN):
    // setting those would leave them ignored in the new program.
    sigset_t all;
    sigemptyset(&all);
    for (int signal = 1; signal < 32; ++signal) sigaddset(&all, signal);
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) sigaddset(&all, signal);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(attributes.get(), &all);
    posix_spawnattr_setsigmask(attributes.get(), &none);
    posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::string shell = "sh";
    std::string dashC = "-c";
    char* argv[] = {shell.data(), dashC.data(), const_cast<char*>(trimmed.c_str()), nullptr};
    pid_t pid = 0;
    const int spawnError = posix_spawnp(&pid, "sh", actions.get(), attributes.get(), argv, environ);
    if (spawnError != 0) return fail(fmt::format("exec: \"sh\": {}", errnoText(spawnError)));

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return fail(fmt::format("wait: {}", errnoText(errno)));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    return fail(describeExit(status));
}
