/*
 * Runs the CLI through run_cli and checks the paths that need no workbook: version and help exit 0
 * with fixed text, and usage mistakes exit 2 with a message naming the problem.
 */
#include <gtest/gtest.h>

#include "cli_helpers.hpp"

using mirukare::testing::run_cli;

TEST(Cli, VersionAndHelp) {
    auto v = run_cli("--version");
    EXPECT_EQ(v.code, 0);
    EXPECT_EQ(v.out, "1.3.6.2\n");

    auto h = run_cli("--help");
    EXPECT_EQ(h.code, 0);
    EXPECT_NE(h.out.find("mirukare-cli [--config FILE] [--store DIR] COMMAND [ARGS]"),
              std::string::npos);
}

TEST(Cli, UsageErrorsExitWithTwo) {
    struct Case {
        const char* args;
        const char* says;
    } cases[] = {
        {"", "使い方"},
        {"no-such-command", "不明なコマンドです: no-such-command"},
        {"--bogus", "不明なオプションです: --bogus"},
        {"--config", "--config には値が必要です"},
    };
    for (const auto& c : cases) {
        auto r = run_cli(c.args);
        EXPECT_EQ(r.code, 2) << c.args;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.args << "\n" << r.out;
    }
}
