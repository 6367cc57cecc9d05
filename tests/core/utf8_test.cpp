#include "core/utf8.hpp"

#include <gtest/gtest.h>

namespace {

using namespace mirukare::core;

// Texts a calendar may hand us, as bytes, and what the check and the repair make of them.
TEST(Utf8, IllFormedSequencesAreFoundAndEachBecomesOneReplacementCharacter) {
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        std::string in;
        bool valid;
        std::string repaired;
    } cases[] = {
        {"会議室A", true, "会議室A"},
        {"\xF0\x9F\x98\x80 emoji", true, "\xF0\x9F\x98\x80 emoji"},
        {"\xEF\xBF\xBE\xEF\xBF\xBF", true, "\xEF\xBF\xBE\xEF\xBF\xBF"},  // U+FFFE/U+FFFF: valid UTF-8
        {"a\xFF\xFE" "b", false, "a" + R + R + "b"},
        {"\xC3\x28", false, R + "("},                          // a lead byte without its continuation
        {"\xED\xA0\x80", false, R + R + R},                    // a lone surrogate
        {"\xC0\xAF", false, R + R},                            // an overlong '/'
        {"\xF4\x90\x80\x80", false, R + R + R + R},            // past U+10FFFF
        {"ok\xE3\x81", false, "ok" + R},                       // cut off at the end
        {"\xE3\x81\x82\xE3\x81", false, "\xE3\x81\x82" + R},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
        std::string s = c.in;
        EXPECT_EQ(repair_utf8(s), !c.valid) << c.in;
        EXPECT_EQ(s, c.repaired) << c.in;
        EXPECT_TRUE(is_valid_utf8(s)) << c.in;
    }
}

TEST(Utf8, TheCheckerTakesSequencesSplitAcrossPieces) {
    const std::string text = "予定表 \xF0\x9F\x98\x80 ok";
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        Utf8Checker c;
        EXPECT_TRUE(c.feed(text.data(), cut) && c.feed(text.data() + cut, text.size() - cut) && c.finish()) << cut;
    }
    Utf8Checker cut_off;
    EXPECT_TRUE(cut_off.feed("\xE4\xBA", 2));
    EXPECT_FALSE(cut_off.finish());
    Utf8Checker broken;
    EXPECT_FALSE(broken.feed("abcdefgh\xFFijklmnop", 17));
    EXPECT_FALSE(broken.feed("plain", 5));  // stays failed
}

TEST(Utf8, LengthCountsAsExcelDoes) {
    EXPECT_EQ(utf16_length(""), 0u);
    EXPECT_EQ(utf16_length("abc"), 3u);
    EXPECT_EQ(utf16_length("会議"), 2u);
    EXPECT_EQ(utf16_length("\xF0\x9F\x98\x80"), 2u);
    EXPECT_EQ(utf16_length(std::string(MAX_CELL_TEXT, 'x')), 32767u);
}

}  // namespace
