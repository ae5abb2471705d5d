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
#include <thread>

#include <fmt/format.h>

#include "base/path.hpp"
#include "base/text.hpp"
#include "fs/file_io.hpp"
#include "logger.hpp"

extern char** environ;

namespace vx {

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

namespace {

// The shell's spawn settings: the installation directory, the signal state of a fresh process,
// and none of the installer's own descriptors (sockets, files the libraries opened). Standard
// input is /dev/null; `output`, when set, becomes standard output and error.
struct ShellSpawn {
    SpawnActions actions;
    SpawnAttributes attributes;

    ShellSpawn(const std::string& workdir, int output, bool newSession) {
        posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        if (output >= 0) {
            posix_spawn_file_actions_adddup2(actions.get(), output, STDOUT_FILENO);
            posix_spawn_file_actions_adddup2(actions.get(), output, STDERR_FILENO);
        }
        posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
        posix_spawn_file_actions_addchdir_np(actions.get(), workdir.c_str());
        // The installer ignores SIGPIPE and may block SIGINT and SIGTERM; the system starts
        // without either. Every signal but the two that the C library keeps for itself (between
        // 31 and SIGRTMIN): setting those would leave them ignored in the new program.
        sigset_t all;
        sigemptyset(&all);
        for (int signal = 1; signal < 32; ++signal) sigaddset(&all, signal);
        for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) sigaddset(&all, signal);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(attributes.get(), &all);
        posix_spawnattr_setsigmask(attributes.get(), &none);
        short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
        if (newSession) flags |= POSIX_SPAWN_SETSID;
        posix_spawnattr_setflags(attributes.get(), flags);
    }

    Result<pid_t> spawn(const std::string& command) {
        std::string shell = "sh";
        std::string dashC = "-c";
        char* argv[] = {shell.data(), dashC.data(), const_cast<char*>(command.c_str()), nullptr};
        pid_t pid = 0;
        const int spawnError =
            posix_spawnp(&pid, "sh", actions.get(), attributes.get(), argv, environ);
        if (spawnError != 0) return fail(fmt::format("exec: \"sh\": {}", errnoText(spawnError)));
        return pid;
    }
};

// posix_spawn reports a failed chdir only as a bare errno: the directory is checked first for a
// clear message.
Status checkDirectory(const std::string& workdir) {
    struct stat info {};
    if (::stat(workdir.c_str(), &info) != 0) {
        return fail(fmt::format("chdir {}: {}", workdir, errnoText(errno)));
    }
    if (!S_ISDIR(info.st_mode)) {
        return fail(fmt::format("chdir {}: {}", workdir, errnoText(ENOTDIR)));
    }
    return {};
}

// The last lines of a log, for a message.
std::string tailOf(const std::string& path, size_t lines) {
    const auto text = readWholeFile(path);
    if (!text) return "";
    std::string_view rest = *text;
    while (rest.ends_with('\n')) rest.remove_suffix(1);
    size_t at = rest.size();
    for (size_t seen = 0; at > 0 && seen < lines; --at) {
        if (rest[at - 1] == '\n' && ++seen == lines) break;
    }
    return std::string(rest.substr(at));
}

}  // namespace

Status runStartCommand(std::string_view command, std::string_view directory) {
    const std::string trimmed(trimSpace(command));
    if (trimmed.empty()) return {};
    const std::string workdir = TRY(absolutePath(directory));
    logInfo("正在启动系统", {"command=" + trimmed, "workdir=" + workdir});
    TRY(checkDirectory(workdir));

    ShellSpawn spawn(workdir, -1, false);
    const pid_t pid = TRY(spawn.spawn(trimmed));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return fail(fmt::format("wait: {}", errnoText(errno)));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    return fail(describeExit(status));
}

Result<BackgroundStart> startInBackground(std::string_view command, std::string_view directory,
                                          std::chrono::milliseconds settle) {
    const std::string trimmed(trimSpace(command));
    const std::string workdir = TRY(absolutePath(directory));
    TRY(checkDirectory(workdir));
    BackgroundStart started;
    started.logPath = joinPath({workdir, "start.log"});
    if (trimmed.empty()) return started;
    logInfo("正在启动系统", {"command=" + trimmed, "workdir=" + workdir, "log=" + started.logPath});

    const UniqueFd log(::open(started.logPath.c_str(),
                              O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0640));
    if (!log) return fail(errnoError("open", started.logPath, errno));
    ShellSpawn spawn(workdir, log.get(), true);
    const pid_t pid = TRY(spawn.spawn(trimmed));
    started.pid = pid;

    const auto deadline = std::chrono::steady_clock::now() + settle;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return started;
            std::string message = describeExit(status);
            if (const std::string tail = tailOf(started.logPath, 20); !tail.empty()) {
                message += "\n" + tail;
            }
            return fail(message);
        }
        if (done < 0 && errno != EINTR) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return started;
}

}  // namespace vx
