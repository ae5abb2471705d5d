/*
 * Runs an installation without a browser. It reads a JSON answers file or standard input, checks
 * every key against the configuration form's fields, and passes the values through the web app's
 * config acceptance. The install then runs with its events printed to the terminal, and SIGINT or
 * SIGTERM can stop it through StopSignals, which runUnattended creates first. After a successful
 * run, the start command is handed over in the chosen StartMode. Refused input and a failed or
 * stopped run return different exit codes.
 */
#include "unattended.hpp"

#include <poll.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <map>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "fs/file_io.hpp"
#include "logger.hpp"
#include "net/interfaces.hpp"
#include "start_command.hpp"
#include "stop_signals.hpp"
#include "terminal_progress.hpp"
#include "web.hpp"

namespace vx {

namespace {

// Refused answers or config get their own exit code, apart from a run that failed, was stopped, or
// whose background start failed.
constexpr int kRefused = kUnattendedRefused;
constexpr int kRunFailed = 1;
constexpr const char* kStoppedMessage = "安装已取消";

Error answersTooLarge(std::string_view name) {
    return Error(fmt::format("应答文件 {} 超过 1 MiB，不是一个应答文件", name));
}

// The text of `fd` up to the limit; standard input is awaited with poll so that a stop signal
// ends the wait.
Result<std::string> readLimited(int fd, const std::string& name, int stopFd) {
    std::string text;
    char buffer[16384];
    for (;;) {
        if (stopFd >= 0) {
            pollfd watched[] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
            // No timeout: the wait ends only on input, end of file, or a pending stop signal
            // making the stop descriptor readable.
            if (::poll(watched, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return fail(errnoError("poll", name, errno));
            }
            // A stop wins even when input is ready too; the signal is not read here.
            if (watched[1].revents != 0) return fail(kStoppedMessage, ErrorKind::Cancelled);
        }
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return fail(errnoError("read", name, errno));
        // End of file returns what was read; empty input returns an empty string, which the JSON
        // pass then reports as an empty answers file.
        if (count == 0) return text;
        text.append(buffer, static_cast<size_t>(count));
        // Checked after each append, so the refusal comes as soon as the text passes the limit.
        if (text.size() > kMaxAnswersBytes) return fail(answersTooLarge(name));
    }
}

Result<std::string> readAnswersText(const std::string& path, bool insecureOk, int stopFd) {
    // "-" means standard input: the only source that is polled for a stop, and it skips the
    // permission and size checks.
    if (path == "-") return readLimited(STDIN_FILENO, "/dev/stdin", stopFd);
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return fail(errnoError("stat", path, errno));
    // Any group or other permission bit refuses the file unless insecureOk; e.g. mode 0644 has 044
    // set and is reported as 0644.
    if ((info.st_mode & 077) != 0 && !insecureOk) {
        return fail(fmt::format(
            "应答文件 {} 的权限为 {:04o}：它含有密码，同组或其他用户不应能读取。请执行 chmod 600 "
            "{}，或加上 -answers-insecure-ok",
            path, info.st_mode & 07777, path));
    }
    // Only regular files have a meaningful size up front; pipes and devices are limited while
    // reading.
    if (S_ISREG(info.st_mode) && static_cast<uint64_t>(info.st_size) > kMaxAnswersBytes) {
        return fail(answersTooLarge(path));
    }
    const UniqueFd file = TRY(openForReading(path));
    // No stop descriptor here, so this read is not polled; readLimited still enforces the limit if
    // the file grew after stat.
    return readLimited(file.get(), path, -1);
}

// Where a malformed answers file goes wrong, found by a SAX pass that remembers the last key,
// and the library's complaint in plain words. Nothing of the text itself is kept: it holds
// passwords.
class AnswersSyntax {
  public:
    using json = nlohmann::json;
    // Value callbacks only return true so the pass continues; no value is stored.
    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(json::number_integer_t) { return true; }
    bool number_unsigned(json::number_unsigned_t) { return true; }
    bool number_float(json::number_float_t, const std::string&) { return true; }
    bool string(std::string&) { return true; }
    bool binary(json::binary_t&) { return true; }
    bool start_object(size_t) { return true; }
    bool end_object() { return true; }
    bool start_array(size_t) { return true; }
    bool end_array() { return true; }
    // The last key read before an error, so an error inside an array or after a value still names
    // the nearest preceding key.
    bool key(std::string& name) {
        key_ = name;
        return true;
    }
    // Returning false ends the pass; sax_parse then returns false and describe() uses the stored
    // position.
    bool parse_error(size_t position, const std::string&, const nlohmann::detail::exception& ex) {
        position_ = position;
        problem_ = plainProblem(ex.what());
        return false;
    }

    // "第 L 行第 C 列（字段 "K"）：problem", from the byte where the parser stopped.
    std::string describe(std::string_view text) const {
        size_t line = 1;
        size_t column = 1;
        const size_t end = std::min(position_ > 0 ? position_ - 1 : 0, text.size());
        for (size_t i = 0; i < end; ++i) {
            if (text[i] == '\n') {
                ++line;
                column = 1;
            } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
                ++column;  // columns count characters, not the bytes of one
            }
        }
        std::string where = fmt::format("第 {} 行第 {} 列", line, column);
        if (!key_.empty()) where += fmt::format("（字段 \"{}\" 处）", key_);
        return where + "：" + problem_;
    }

  private:
    // The library's messages, matched by their fixed words; the text it quotes is never used.
    static std::string plainProblem(std::string_view message) {
        // Checked in order and the first match wins.
        const std::pair<std::string_view, const char*> known[] = {
            {"missing closing quote", "字符串缺少结尾的引号"},
            {"control character", "字符串中有未转义的控制字符（如制表符或换行）"},
            {"ill-formed UTF-8", "含有无效的 UTF-8 字节"},
            {"surrogate", "无效的 Unicode 转义"},
            {"must be followed by 4 hex digits", "\\u 后必须跟 4 个十六进制数字"},
            {"forbidden character after backslash", "反斜杠后的字符不合法"},
            {"invalid number", "数字格式不正确"},
            {"invalid literal", "无法识别的值（字符串须用双引号）"},
            {"unexpected end of input", "内容不完整，意外结束"},
            {"attempting to parse an empty input", "应答文件是空的"},
        };
        for (const auto& [words, plain] : known) {
            if (message.find(words) != std::string_view::npos) return plain;
        }
        return "语法错误（缺少逗号、冒号或括号？）";
    }

    std::string key_;
    size_t position_ = 0;
    std::string problem_ = "语法错误";
};

// The completion summary: the front ends and the account; the password only when asked for.
std::string summaryText(std::string_view data, bool showPassword) {
    const auto payload = nlohmann::json::parse(data, nullptr, false);
    // A payload that is not an object still yields a one-line summary.
    if (!payload.is_object()) return "安装完成\n";
    std::string text = payload.value("message", "初始化完成") + "\n";
    for (const auto& release : payload.value("releases", nlohmann::json::array())) {
        // Entries that are not objects or have no label are skipped; a missing url prints as
        // empty.
        if (!release.is_object() || release.value("label", "").empty()) continue;
        text += fmt::format("  {}：{}\n", release.value("label", ""), release.value("url", ""));
    }
    text += fmt::format("  帐号：{}\n", payload.value("adminUsername", ""));
    text += showPassword ? fmt::format("  密码：{}\n", payload.value("adminPassword", ""))
                         : "  密码：（已隐藏；加上 -show-password 显示）\n";
    return text;
}

// How long a system started in the background may take to fail at once before the installer
// returns and leaves it running.
constexpr auto kStartSettle = std::chrono::seconds(3);

int handOverUnattended(const std::string& startCommand, const UnattendedOptions& options) {
    const std::string command(trimSpace(startCommand));
    switch (options.start) {
        case StartMode::Wait:
            if (auto started = runStartCommand(command, options.targetDir); !started) {
                logError("启动系统失败", started.error());
            }
            // A failed start in Wait mode is only logged: the installation succeeded, so the exit
            // code stays 0.
            return 0;
        case StartMode::None:
            writeAll(LogStream::Stdout,
                     fmt::format("未启动系统（-start=none）。在安装目录 {} 中执行启动命令：{}\n",
                                 options.targetDir, command));
            return 0;
        case StartMode::Background:
            break;
    }
    // A blank command still gets its directory checked and a log path, but nothing is spawned.
    auto started = startInBackground(command, options.targetDir, kStartSettle);
    if (!started) {
        writeAll(LogStream::Stderr, "启动系统失败：" + started.error().message + "\n");
        return kRunFailed;
    }
    // Nothing was started, so there is no process to report.
    if (command.empty()) return 0;
    writeAll(LogStream::Stdout, fmt::format("系统已在后台启动：进程 {}，输出写入 {}\n",
                                            started->pid, started->logPath));
    return 0;
}

}  // namespace

// Two passes: the SAX pass only locates a syntax error by line, column and key, then a normal
// parse builds the values. Every key must be a form field and every value a string; the first
// offender refuses the whole file.
Result<FormValues> readAnswers(const std::string& path, bool insecureOk, int stopFd) {
    const std::string text = TRY(readAnswersText(path, insecureOk, stopFd));
    AnswersSyntax syntax;
    if (!nlohmann::json::sax_parse(text, &syntax)) {
        return fail("应答文件不是有效的 JSON：" + syntax.describe(text));
    }
    // The SAX pass accepted the text, so what remains is the top-level type: an array or a bare
    // string is refused here.
    const nlohmann::json answers = nlohmann::json::parse(text, nullptr, false);
    if (!answers.is_object()) return fail("应答文件必须是一个 JSON 对象");
    FormValues form;
    const std::vector<std::string_view> formFields = configFormFields();
    for (const auto& [key, value] : answers.items()) {
        const bool known = std::any_of(formFields.begin(), formFields.end(),
                                       [&key = key](std::string_view name) { return key == name; });
        if (!known) return fail(fmt::format("应答文件含有未知的字段 \"{}\"", key));
        if (!value.is_string()) return fail(fmt::format("应答文件中 \"{}\" 的值必须是字符串", key));
        form[key] = value.get<std::string>();
    }
    return form;
}

int runUnattended(const UnattendedOptions& options) {
    // Created first, so both signals are blocked before the app is created or run; its destructor
    // drains and unblocks them on every return path.
    StopSignals stopSignals;
    auto answers = readAnswers(options.answersPath, options.insecureOk, stopSignals.fd());
    // A stop while waiting on standard input is not a refusal: it exits with the run-failed code
    // and the plain cancellation text.
    if (!answers && answers.error().kind == ErrorKind::Cancelled) {
        writeAll(LogStream::Stderr, std::string(kStoppedMessage) + "\n");
        return kRunFailed;
    }
    if (!answers) {
        logError("应答文件被拒绝", answers.error());
        return kRefused;
    }
    Config initial;
    initial.TargetDir = options.targetDir;
    const std::unique_ptr<webApp> app = newWebApp(initial);
    app->releaseFile = options.releaseFile;

    // Exactly what the wizard's POST /config does, with the same messages.
    logInfo("提交安装配置");
    // A refused config ends here with kRefused, before the run starts.
    if (auto accepted = app->acceptConfig(*answers); !accepted) {
        logWarn("请求处理失败", {errorDetail(accepted.error().message, accepted.error().cause)});
        writeAll(LogStream::Stderr, "配置被拒绝：" + accepted.error().message + "\n");
        return kRefused;
    }

    std::string startCommand;
    bool handOver = false;
    // Called by the app with the start command; if it never runs, handOver stays false and the run
    // counts as failed.
    app->afterInstall = [&](const std::string& command) {
        startCommand = command;
        handOver = true;
    };
    // Redraw in place only when standard error is a terminal; otherwise quarter lines suited to
    // logs.
    TerminalProgress progress(::isatty(STDERR_FILENO) == 1);
    bool failed = false;
    const auto onEvent = [&](std::string_view kind, std::string_view data) {
        if (kind == "download") return progress.download(data);
        // Any event other than a download first finishes an open progress line, so its text starts
        // on a line of its own.
        progress.endOpenLine();
        if (kind == "complete") {
            writeAll(LogStream::Stdout, summaryText(data, options.showPassword));
            return;
        }
        if (kind == "error") {
            // Only "error" events mark the run failed; warnings and other kinds are printed and
            // the run goes on.
            failed = true;
            // A signal ended the run: said as such, not as the run's internal text.
            if (data == kCancelledMessage) return progress.line(kStoppedMessage);
            progress.line("安装失败：" + std::string(data));
            return;
        }
        progress.line(kind == "warning" ? "警告：" + std::string(data) : std::string(data));
    };
    // The summary's links name this machine as others reach it, as the page names the host the
    // browser used.
    const std::vector<std::string> addresses = reachableAddresses();
    // The probe turns false once a stop signal is read and stays false because StopSignals latches
    // it; with no reachable address an empty host is passed.
    app->runWithoutBrowser(
        onEvent, [&stopSignals] { return !stopSignals.stopped(); },
        addresses.empty() ? std::string() : addresses.front());
    progress.endOpenLine();
    // A reported error or a run that never reached afterInstall both skip the start command.
    if (failed || !handOver) return kRunFailed;
    return handOverUnattended(startCommand, options);
}

}  // namespace vx
