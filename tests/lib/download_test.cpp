/*
 * Checks that downloadProgress passes loaded and total byte counts to its callback at most once
 * per 200 ms window, yet still reports the write that reaches a known total.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "net/download.hpp"

using namespace vx;

namespace {

using Report = std::pair<int64_t, int64_t>;

}  // namespace

TEST(DownloadProgress, ThrottlesToOnePer200MillisecondsPlusTheLast) {
    std::vector<Report> sent;
    downloadProgress progress(
        [&](int64_t loaded, int64_t total) { sent.emplace_back(loaded, total); }, 10 * 1024 * 1024);
    // 320 writes of 32 KiB add up to 10485760, the given total, so the loop ends inside one window
    // and only the first write and the completing one are reported.
    for (int i = 0; i < 320; ++i) progress.Write(32 * 1024);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], Report(32768, 10485760));
    EXPECT_EQ(sent[1], Report(10485760, 10485760));

    std::vector<Report> openSent;
    downloadProgress open(
        [&](int64_t loaded, int64_t total) { openSent.emplace_back(loaded, total); }, -1);
    open.Write(10);
    open.Write(10);
    // The pause opens a new window, so the third write is reported with the running sum 30 and the
    // total of -1 as given.
    std::this_thread::sleep_for(std::chrono::milliseconds(220));
    open.Write(10);
    ASSERT_EQ(openSent.size(), 2u);
    EXPECT_EQ(openSent[1], Report(30, -1));
}
