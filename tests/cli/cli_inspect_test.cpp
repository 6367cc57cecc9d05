/*
 * Runs the built program's inspect command on corpus workbooks and checks its JSON and its text
 * output, then the exit codes and messages of its failures. inspect_json adds --json, expects exit
 * code 0 and parses what was printed. Some checks compare the whole printed text, so spacing, key
 * order and table layout matter there; others look only for a fragment. File problems end with
 * exit code 1 and argument errors with 2.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli_helpers.hpp"

using mirukare::testing::run_cli;

namespace {

// Ends with a slash, so file names are appended directly.
const std::string CORPUS = std::string(MIRUKARE_FIXTURES) + "/corpus/";

nlohmann::json inspect_json(const std::string& args) {
    auto r = run_cli("inspect " + args + " --json");
    EXPECT_EQ(r.code, 0) << r.out;
    // Throws on output that is not JSON, which ends the test.
    return nlohmann::json::parse(r.out);
}

TEST(CliInspect, JsonWithAndWithoutHeaderRow) {
    auto plain = inspect_json("'" + CORPUS + "xw_simple01.xlsx'");
    // dump() of a default nlohmann object sorts its keys, so this string does not depend on the
    // order the CLI prints them in.
    EXPECT_EQ(plain.dump(), R"({"columns":null,"date_header":null,"rows":[["Hello"],["123"]],"sheet":"Sheet1"})");

    auto r = run_cli("inspect '" + CORPUS + "xw_simple01.xlsx' --json --header-row 1");
    // The raw output is compared here, so the CLI's own key order and the trailing newline are
    // checked; with header row 1, "Hello" becomes the column and "123" the only row.
    EXPECT_EQ(r.out, "{\"sheet\":\"Sheet1\",\"columns\":[\"Hello\"],\"date_header\":[false],\"rows\":[[\"123\"]]}\n");

    // Date headers are marked; the first worksheet is read even behind a chartsheet.
    auto dates = inspect_json("--header-row 1 '" + CORPUS + "xw_chart_date01.xlsx'");
    EXPECT_EQ(dates["columns"][0], "2013-01-01 00:00:00");
    EXPECT_EQ(dates["date_header"], nlohmann::json::parse("[true,false]"));
    auto chart_first = inspect_json("'" + CORPUS + "exceljs_chart_sheet_first.xlsx'");
    EXPECT_EQ(chart_first["sheet"], "Sheet1");

    // Blanks, ideographic ones too, are kept.
    auto spaces = inspect_json("'" + CORPUS + "edr_fullwidth_space_ja.xlsx'");
    EXPECT_EQ(spaces["rows"][0][0], "　　text　　");
}

TEST(CliInspect, TextShowsSheetColumnsAndRows) {
    // Row numbers in the text output are sheet row numbers, so the first data row below header row
    // 10 is shown as 11.
    auto r = run_cli("inspect '" + CORPUS + "phpss_timesheet_date_headers.xlsx' --header-row 10");
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("シート: Week1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("列名: Unnamed: 0 / Unnamed: 1 / Unnamed: 2 / 2022-11-26 00:00:00（日付）"), std::string::npos);
    EXPECT_NE(r.out.find("\n11 | Project #"), std::string::npos) << r.out;

    auto plain = run_cli("inspect '" + CORPUS + "xw_simple01.xlsx'");
    EXPECT_EQ(plain.out,
              "シート: Sheet1\n見出し行: なし（すべての行をデータとして読み取り）\n行数: 2\n\n"
              "行 | A\n---+------\n1  | Hello\n2  | 123\n");
}

TEST(CliInspect, FailuresAndUsage) {
    // Each failure is checked by its exit code and a substring of its message.
    struct Case {
        std::string args;
        int code;
        std::string says;
    } cases[] = {
        {"inspect /nonexistent/book.xlsx", 1, "ファイルが見つかりません"},
        {"inspect '" + CORPUS + "SOURCES.md'", 1, "Excel ブック（.xlsx / .xlsm）ではありません"},
        {"inspect '" + CORPUS + "xw_simple01.xlsx' --header-row 3", 1, "見出し行がシートのデータより下にあります"},
        {"inspect", 2, "ブックのファイルを指定してください"},
        {"inspect a.xlsx --header-row 0", 2, "--header-row には 1 以上の行番号を指定してください: 0"},
        {"inspect a.xlsx --header-row", 2, "--header-row には値が必要です"},
        {"inspect a.xlsx --bogus", 2, "不明なオプションです: --bogus"},
        {"inspect a.xlsx b.xlsx", 2, "余分な引数があります: b.xlsx"},
    };
    for (const auto& c : cases) {
        auto r = run_cli(c.args);
        EXPECT_EQ(r.code, c.code) << c.args << "\n" << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.args << "\n" << r.out;
    }
}

}  // namespace
