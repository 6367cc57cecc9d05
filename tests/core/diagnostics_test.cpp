// Where diagnostic lines go, and switching them off.
#include "core/diagnostics.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/logic_sync.hpp"

namespace {

using namespace mirukare::core;

class Diagnostics : public ::testing::Test {
protected:
    // An empty sink sends lines to standard output and turns diagnostics back on, as the end of
    // the second test shows, so no test passes a captured sink or the off state on to the next.
    void TearDown() override { set_diag_sink({}); }
};

TEST_F(Diagnostics, SinkReceivesTheLinesOfTheCompareForm) {
    std::vector<std::string> lines;
    set_diag_sink([&](const std::string& line) { lines.push_back(line); });
    EXPECT_TRUE(diagnostics_enabled());
    // An unreadable text gives no value and exactly one line naming the function and the text.
    EXPECT_FALSE(normalize_dt_for_compare(LooseValue{std::string("未定")}));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[normalize_dt_for_compare] 日時として読めません: '未定'");
}

TEST_F(Diagnostics, OffDropsEveryLineUntilASinkIsSetAgain) {
    std::vector<std::string> lines;
    set_diag_sink([&](const std::string& line) { lines.push_back(line); });
    // Switching off wins over the sink set just before it.
    disable_diagnostics();
    EXPECT_FALSE(diagnostics_enabled());

    ::testing::internal::CaptureStdout();
    diag("[test] off");
    // Switched off, the compare form still gives its result.
    const auto v = normalize_dt_for_compare(LooseValue{std::string("2024/04/01 10:00")});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(lines.empty());
    ASSERT_TRUE(v);
    EXPECT_EQ(format_datetime(*v, "%Y-%m-%d %H:%M:%S"), "2024-04-01 10:00:00");

    // Setting a sink again turns diagnostics back on.
    set_diag_sink([&](const std::string& line) { lines.push_back(line); });
    EXPECT_TRUE(diagnostics_enabled());
    diag("[test] on");
    EXPECT_EQ(lines, std::vector<std::string>{"[test] on"});

    disable_diagnostics();
    // The empty sink set after switching off re-enables output, now to standard output with a
    // trailing newline.
    set_diag_sink({});
    ::testing::internal::CaptureStdout();
    diag("[test] stdout");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[test] stdout\n");
}

}  // namespace
