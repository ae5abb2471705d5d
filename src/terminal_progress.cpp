/*
 * Turns download events into progress output on standard error. On a terminal, each label gets one
 * line that is redrawn in place with a carriage return and erase-to-end. Otherwise a line is
 * printed only when a label's percentage enters a new quarter. openLine_ and openLabel_ track a
 * line left without its newline; line(), a change of label, and 100% each end it first.
 */
#include "terminal_progress.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "logger.hpp"

namespace vx {

namespace {

// The same units as the page shows.
std::string size(int64_t bytes) {
    return formatByteSize(bytes);
}

}  // namespace

void TerminalProgress::line(std::string_view text) {
    endOpenLine();
    writeAll(LogStream::Stderr, std::string(text) + "\n");
}

void TerminalProgress::download(std::string_view data) {
    const auto info = nlohmann::json::parse(data, nullptr, false);
    if (!info.is_object()) return;
    const std::string label = info.value("label", "文件");
    const int64_t loaded = info.value("loaded", int64_t{0});
    const int64_t total = info.value("total", int64_t{-1});
    if (info.contains("note")) {
        line(fmt::format("{}：{}（{}）", label, info.value("note", ""), size(total)));
        return;
    }
    // -1 means no usable total, including a total of 0; otherwise the value is capped at 100, e.g.
    // 3 loaded of 4 total gives 75.
    const int percent =
        total > 0 ? static_cast<int>(std::min<int64_t>(100, loaded * 100 / total)) : -1;
    if (terminal_) {
        if (openLine_ && openLabel_ != label) endOpenLine();
        writeAll(LogStream::Stderr, "\r" + render(label, loaded, total, percent) + "\x1b[K");
        openLine_ = true;
        openLabel_ = label;
        // At 100% the line is finished, so the next label or message starts fresh.
        if (percent == 100) endOpenLine();
        return;
    }
    // Without a known size only the first report is shown.
    int& shown = lastQuarter_.try_emplace(label, -1).first->second;
    // With a known size, 60% falls in quarter 2 and prints once; 0, 25, 50, 75 and 100 each open a
    // new quarter, so at most five lines per label.
    const int quarter = percent < 0 ? 0 : percent / 25;
    if (quarter <= shown) return;
    shown = quarter;
    writeAll(LogStream::Stderr, render(label, loaded, total, percent) + "\n");
}

void TerminalProgress::endOpenLine() {
    if (!openLine_) return;
    writeAll(LogStream::Stderr, "\n");
    openLine_ = false;
}

std::string TerminalProgress::render(const std::string& label, int64_t loaded, int64_t total,
                                     int percent) const {
    if (percent < 0) return fmt::format("{} 下载：{}", label, size(loaded));
    if (!terminal_) {
        return fmt::format("{} 下载：{}%（{} / {}）", label, percent, size(loaded), size(total));
    }
    constexpr int kWidth = 24;
    // Twenty-four cells: 50% fills 12 with '#' and 12 with '.'.
    const int filled = percent * kWidth / 100;
    return fmt::format("{} [{}{}] {:3}% {} / {}", label, std::string(filled, '#'),
                       std::string(kWidth - filled, '.'), percent, size(loaded), size(total));
}

}  // namespace vx
