#include "core/column_match.hpp"

#include <gtest/gtest.h>

namespace {

using namespace mirukare::core;

std::string rep(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

const std::string ALPHA24 = "abcdefghijklmnopqrstuvwx";
const std::string ALPHA25 = ALPHA24 + "y";

TEST(SimilarityRatio, EqualsDifflibOnCodePoints) {
    // Expected values from /usr/bin/python3: difflib.SequenceMatcher(None, a, b).ratio().
    struct Case {
        std::string a, b;
        double expected;
    };
    const Case cases[] = {
        {"開始時刻", "開始時間", 0.75},
        {"開始時刻", "終了時刻", 0.5},
        {"", "", 1.0},
        {"", "a", 0.0},
        {"abxcd", "abcd", 0.8888888888888888},
        {" abcd", "abcd abcd", 0.7142857142857143},
        {"abcd", "dcba", 0.25},
        {"備考欄", "備考", 0.8},
        {"qabxcd", "abycdf", 0.6666666666666666},
        {ALPHA24 + "z", ALPHA24, 0.9795918367346939},
        {ALPHA25 + "z", ALPHA25, 0.9803921568627451},
        // The result depends on which text is the second sequence.
        {"aac", "abcabca", 0.6},
        {"abcabca", "aac", 0.4},
        {"abbcaba", "bbab", 0.36363636363636365},
        {"bbab", "abbcaba", 0.7272727272727273},
        // From 200 elements of b on, elements filling over 1% of b anchor no match...
        {rep("ab", 100), std::string("c").append(rep("ab", 100)), 0.0},
        // ...but may still extend a block found elsewhere.
        {rep("ab", 60) + "xyz" + rep("ab", 60), rep("ab", 60) + "xyz" + rep("ab", 40),
         0.9103139013452914},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(similarity_ratio(c.a, c.b), c.expected) << c.a << " / " << c.b;
}

TEST(NormColName, NfkcLineBreaksToBlanksAndTrim) {
    struct Case {
        std::optional<std::string> in;
        std::string out;
    };
    const Case cases[] = {
        {std::nullopt, ""},
        {"開始\n日", "開始 日"},
        {"開始\r\n日", "開始  日"},
        {"ＩＤ\u3000（開始）", "ID (開始)"},
        {" 備考\r\n", "備考"},
        {"a\tb", "a\tb"},             // tabs stay inside
        {"\u3000タスク\u00a0", "タスク"},  // Unicode blanks are trimmed
        {"ｶﾞ", "ガ"},
    };
    for (const auto& c : cases) EXPECT_EQ(norm_col_name(c.in), c.out) << c.in.value_or("<none>");
}

TEST(TrimWs, StripsTheSameSetAsPython) {
    EXPECT_EQ(trim_ws("\x1c\x1d\x1e\x1f \t\v\f\r\n x y \u0085\u2028\u2029\u3000\u205f"), "x y");
    EXPECT_EQ(trim_ws("\u200bx"), "\u200bx");  // zero-width space is not white space
    EXPECT_EQ(trim_ws(""), "");
    EXPECT_EQ(trim_ws(" \u3000 "), "");
}

// ASCII texts and texts with ASCII ends skip the decoding; the result must not change.
TEST(TrimWs, AsciiShortcutsGiveTheSameText) {
    const std::pair<std::string, std::string> cases[] = {
        {"A1", "A1"},
        {"  A1\t\r\n", "A1"},
        {"\x1c" "id" "\x1f", "id"},
        {"\x08x\x0e", "\x08x\x0e"},  // control characters that are no blanks
        {"\x7f", "\x7f"},
        {" \n", ""},
        {"a \u958b b", "a \u958b b"},
        {" \u958b ", "\u958b"},
        {"a\xff", "a\xff"},            // nothing to trim: bytes kept as they are
        {"a\xff" "b", "a\xff" "b"},
        {"\xe3" "a", "\xe3" "a"},
        {" \xff ", "\uFFFD"},          // trimmed: the bad byte comes back replaced
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(trim_ws(in), out) << in;
}

TEST(Nfkc, AsciiIsItsOwnForm) {
    std::string ascii;
    for (int c = 1; c < 0x80; ++c) ascii += static_cast<char>(c);
    EXPECT_EQ(nfkc(ascii), ascii);
    // The same characters through the library, which a non-ASCII letter forces.
    EXPECT_EQ(nfkc("\uFF21" + ascii), "A" + ascii);
}

TEST(FindStrictMatch, RulesInOrder) {
    using Cols = std::vector<std::string>;
    struct Case {
        Cols cols;
        std::optional<std::string> target;
        double cutoff;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {{"開始日", ""}, std::nullopt, 0.95, std::nullopt},
        {{"開始日", ""}, "", 0.95, std::nullopt},
        // exact beats an earlier whole-token hit
        {{"開始日(予定)", "開始日"}, "開始日", 0.95, "開始日"},
        // followed by a word character: no token
        {{"作業実績 (%)", "作業 (h)"}, "作業", 0.98, "作業 (h)"},
        {{"実作業", "作業_1", "(作業)"}, "作業", 0.98, "(作業)"},
        {{"実作業", "作業_1"}, "作業", 0.98, std::nullopt},
        // digits of other scripts are word characters too
        {{"作業١", "作業²"}, "作業", 0.98, std::nullopt},
        // the first occurrence fails, a later one qualifies
        {{"作業者/作業"}, "作業", 0.98, "作業者/作業"},
        // pattern characters are literal
        {{"ab", "a.c", "x a(c y"}, "a(c", 0.98, "x a(c y"},
        {{"abc"}, "a.c", 0.98, std::nullopt},
        // earliest of two token hits
        {{"開始日 メモ", "開始日 (予定)"}, "開始日", 0.98, "開始日 メモ"},
        // close match: 24 characters are one short of 0.98, 25 reach it
        {{ALPHA24 + "z"}, ALPHA24, 0.98, std::nullopt},
        {{ALPHA25 + "z"}, ALPHA25, 0.98, ALPHA25 + "z"},
        // default cutoff 0.95: ten characters plus one is enough
        {{"abcdefghijz"}, "abcdefghij", 0.95, "abcdefghijz"},
        {{"abcdefghiz"}, "abcdefghi", 0.95, std::nullopt},
        // highest ratio wins, the earlier one on a tie
        {{"abcdefghiXYZ", "abcdefghijZ", "abcdefghijY"}, "abcdefghij", 0.9, "abcdefghijZ"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(find_strict_match(c.cols, c.target, c.cutoff), c.expected)
            << c.target.value_or("<none>") << " in " << (c.cols.empty() ? "" : c.cols[0]);
    }
    EXPECT_EQ(find_strict_match({"abcdefghijz"}, std::string("abcdefghij")), "abcdefghijz");
}

TEST(DiffConfigVsActual, AppendsOnlyForAMismatch) {
    std::vector<Mismatch> list;
    diff_config_vs_actual("開始時刻", "", {"開始時間"}, list);
    diff_config_vs_actual("開始時刻", "開始時刻", {"終了時刻", "開始時刻"}, list);
    EXPECT_TRUE(list.empty());

    diff_config_vs_actual("開始時刻", "開始時刻", {"開始時間", "終了時刻"}, list);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].label, "開始時刻");
    EXPECT_EQ(list[0].cfg, "開始時刻");
    EXPECT_EQ(list[0].suggestion, "開始時間");

    // 0.5 is below the suggestion cutoff; nothing is normalised here.
    diff_config_vs_actual("終了", "終了時刻", {"開始時間", "ＩＤ"}, list);
    diff_config_vs_actual("ID", "ID", {"ＩＤ"}, list);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1].cfg, "終了時刻");
    EXPECT_EQ(list[1].suggestion, "");
    EXPECT_EQ(list[2].suggestion, "");
}

TEST(Utf8, RoundTripAndIllFormedBytes) {
    const std::string s = "aé開🙂";
    EXPECT_EQ(decode_utf8(s), (std::u32string{U'a', U'é', U'開', U'🙂'}));
    EXPECT_EQ(encode_utf8(decode_utf8(s)), s);
    EXPECT_EQ(decode_utf8("a\xff\xe3\x81"), (std::u32string{U'a', 0xFFFD, 0xFFFD, 0xFFFD}));
    EXPECT_EQ(decode_utf8("\xc0\xaf"), (std::u32string{0xFFFD, 0xFFFD}));  // overlong
    EXPECT_EQ(nfkc("\xff"), "\uFFFD");
}

}  // namespace
