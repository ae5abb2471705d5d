#include "unattended.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <map>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "file_io.hpp"
#include "logger.hpp"
#include "start_command.hpp"
#include "text.hpp"
#include "web.hpp"

namespace {

constexpr int kRefused = 2;
constexpr int kRunFailed = 1;

Result<std::string> readAnswersText(const std::string& path, bool insecureOk) {
    if (path == "-") return readToEnd(STDIN_FILENO, "/dev/stdin");
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return fail(errnoError("stat", path, errno));
    if ((info.st_mode & 077) != 0 && !insecureOk) {
        return fail(fmt::format(
            "应答文件 {} 的权限为 {:04o}：它含有密码，同组或其他用户不应能读取。请执行 chmod 600 "
            "{}，或加上 -answers-insecure-ok",
            path, info.st_mode & 07777, path));
    }
    return readWholeFile(path);
}

// Downloads as lines on a terminal (one line each, redrawn in place) or, in the logs of
// automation tools, a line at 0%, every 25% and 100%.
class TerminalProgress {
  public:
    explicit TerminalProgress(bool terminal) : terminal_(terminal) {}

    void line(std::string_view text) {
        endOpenLine();
        writeAll(LogStream::Stderr, std::string(text) + "\n");
    }

    void download(std::string_view data) {
        const auto info = nlohmann::json::parse(data, nullptr, false);
        if (!info.is_object()) return;
        const std::string label = info.value("label", "文件");
        const int64_t loaded = info.value("loaded", int64_t{0});
        const int64_t total = info.value("total", int64_t{-1});
        const int percent =
            total > 0 ? static_cast<int>(std::min<int64_t>(100, loaded * 100 / total)) : -1;
        if (terminal_) {
            if (openLine_ && openLabel_ != label) endOpenLine();
            writeAll(LogStream::Stderr, "\r" + render(label, loaded, total, percent) + "\x1b[K");
            openLine_ = true;
            openLabel_ = label;
            if (percent == 100) endOpenLine();
            return;
        }
        // Without a known size only the first report is shown.
        int& shown = lastQuarter_.try_emplace(label, -1).first->second;
        const int quarter = percent < 0 ? 0 : percent / 25;
        if (quarter <= shown) return;
        shown = quarter;
        writeAll(LogStream::Stderr, render(label, loaded, total, percent) + "\n");
    }

    void endOpenLine() {
        if (!openLine_) return;
        writeAll(LogStream::Stderr, "\n");
        openLine_ = false;
    }

  private:
    static std::string size(int64_t bytes) {
        if (bytes < 1024) return fmt::format("{} B", std::max<int64_t>(bytes, 0));
        const char* units[] = {"KiB", "MiB", "GiB"};
        double value = static_cast<double>(bytes) / 1024.0;
        size_t unit = 0;
        while (value >= 1024.0 && unit + 1 < std::size(units)) {
            value /= 1024.0;
            ++unit;
        }
        return fmt::format("{:.1f} {}", value, units[unit]);
    }

    std::string render(const std::string& label, int64_t loaded, int64_t total, int percent) const {
        if (percent < 0) return fmt::format("{} 下载：{}", label, size(loaded));
        if (!terminal_) {
            return fmt::format("{} 下载：{}%（{} / {}）", label, percent, size(loaded),
                               size(total));
        }
        constexpr int kWidth = 24;
        const int filled = percent * kWidth / 100;
        return fmt::format("{} [{}{}] {:3}% {} / {}", label, std::string(filled, '#'),
                           std::string(kWidth - filled, '.'), percent, size(loaded), size(total));
    }

    bool terminal_;
    bool openLine_ = false;
    std::string openLabel_;
    std::map<std::string, int> lastQuarter_;
};

// The completion summary: the front ends and the account; the password only when asked for.
std::string summaryText(std::string_view data, bool showPassword) {
    const auto payload = nlohmann::json::parse(data, nullptr, false);
    if (!payload.is_object()) return "安装完成\n";
    std::string text = payload.value("message", "初始化完成") + "\n";
    for (const auto& release : payload.value("releases", nlohmann::json::array())) {
        if (!release.is_object() || release.value("label", "").empty()) continue;
        text += fmt::format("  {}：{}\n", release.value("label", ""), release.value("url", ""));
    }
    text += fmt::format("  帐号：{}\n", payload.value("adminUsername", ""));
    text += showPassword ? fmt::format("  密码：{}\n", payload.value("adminPassword", ""))
                         : "  密码：（已隐藏；加上 -show-password 显示）\n";
    return text;
}

// SIGINT and SIGTERM, taken by a thread of their own, cancel the run. The waiting thread is
// never joined, so the object must outlive it: the process holds one for its whole life.
class StopSignals {
  public:
    StopSignals() {
        sigemptyset(&signals_);
        sigaddset(&signals_, SIGINT);
        sigaddset(&signals_, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
        std::thread([this] {
            int signal = 0;
            sigwait(&signals_, &signal);
            stopped_.store(true);
        }).detach();
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    bool stopped() const { return stopped_.load(); }

  private:
    sigset_t signals_{};
    std::atomic<bool> stopped_{false};
};

}  // namespace

Result<FormValues> readAnswers(const std::string& path, bool insecureOk) {
    const std::string text = TRY(readAnswersText(path, insecureOk));
    nlohmann::json answers;
    // The library reports where the text goes wrong only by its exception; it stays here.
    try {
        answers = nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& error) {
        return fail(fmt::format("应答文件不是有效的 JSON：{}", error.what()));
    }
    if (!answers.is_object()) return fail("应答文件必须是一个 JSON 对象");
    FormValues form;
    for (const auto& [key, value] : answers.items()) {
        const bool known = std::any_of(std::begin(kConfigFormFields), std::end(kConfigFormFields),
                                       [&key = key](const char* name) { return key == name; });
        if (!known) return fail(fmt::format("应答文件含有未知的字段 \"{}\"", key));
        if (!value.is_string()) return fail(fmt::format("应答文件中 \"{}\" 的值必须是字符串", key));
        form[key] = value.get<std::string>();
    }
    return form;
}

int runUnattended(const UnattendedOptions& options) {
    // Blocked before any thread starts, so that every thread leaves the two signals to the waiter.
    static StopSignals stopSignals;
    auto answers = readAnswers(options.answersPath, options.insecureOk);
    if (!answers) {
        logError("应答文件被拒绝", answers.error());
        return kRefused;
    }
    Config initial;
    initial.TargetDir = options.targetDir;
    const std::unique_ptr<webApp> app = newWebApp(initial);

    // Exactly the wizard's POST /config, with the same messages.
    HttpResponse reply;
    app->postConfig(HttpRequest{}, reply, std::move(*answers));
    const auto replied = nlohmann::json::parse(reply.body, nullptr, false);
    if (!replied.is_object() || !replied.value("success", false)) {
        const std::string message =
            replied.is_object() ? replied.value("error", "配置被拒绝") : "配置被拒绝";
        writeAll(LogStream::Stderr, "配置被拒绝：" + message + "\n");
        return kRefused;
    }

    std::string startCommand;
    bool handOver = false;
    app->afterInstall = [&](const std::string& command) {
        startCommand = command;
        handOver = true;
    };
    TerminalProgress progress(::isatty(STDERR_FILENO) == 1);
    bool failed = false;
    const auto onEvent = [&](std::string_view kind, std::string_view data) {
        if (kind == "download") return progress.download(data);
        progress.endOpenLine();
        if (kind == "complete") {
            writeAll(LogStream::Stdout, summaryText(data, options.showPassword));
            return;
        }
        if (kind == "error") {
            failed = true;
            progress.line("安装失败：" + std::string(data));
            return;
        }
        progress.line(kind == "warning" ? "警告：" + std::string(data) : std::string(data));
    };
    app->runWithoutBrowser(onEvent, [] { return !stopSignals.stopped(); });
    progress.endOpenLine();
    if (failed || !handOver) return kRunFailed;
    if (auto started = runStartCommand(startCommand, options.targetDir); !started) {
        logError("启动系统失败", started.error());
    }
    return 0;
}
