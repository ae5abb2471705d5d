#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace vx {

// Downloads as lines on a terminal (one line each, redrawn in place) or, in the logs of
// automation tools, a line at 0%, every 25% and 100%. Reads the "download" events of a run.
class TerminalProgress {
  public:
    explicit TerminalProgress(bool terminal) : terminal_(terminal) {}

    void line(std::string_view text);
    // One "download" event's data: {"label":…,"loaded":…,"total":…[,"note":…]}.
    void download(std::string_view data);
    void endOpenLine();

  private:
    std::string render(const std::string& label, int64_t loaded, int64_t total, int percent) const;

    bool terminal_;
    bool openLine_ = false;
    std::string openLabel_;
    std::map<std::string, int> lastQuarter_;
};

}  // namespace vx
