/*
 * Checks the decimal parser and the case-blind comparison through tables and single calls. Parsing
 * must use up the whole text and keeps two failures apart: text that is no number, and a number
 * the target type cannot hold.
 */
#include "common/core/text.hpp"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(ParseDecimal, TakesTheWholeTextOrRefusesIt) {
    struct Case {
        std::string_view text;
        std::int64_t expected;  // when `error` is none
        std::errc error;
    };
    constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
    const Case cases[] = {
        {"0", 0, {}},
        {"42", 42, {}},
        {"+42", 42, {}},
        {"-42", -42, {}},
        {"007", 7, {}},
        {"9223372036854775807", MAX, {}},
        {"-9223372036854775808", MIN, {}},
        {"9223372036854775808", 0, std::errc::result_out_of_range},
        {"-9223372036854775809", 0, std::errc::result_out_of_range},
        {"", 0, std::errc::invalid_argument},
        {"+", 0, std::errc::invalid_argument},
        {"-", 0, std::errc::invalid_argument},
        {"+-5", 0, std::errc::invalid_argument},
        {"++5", 0, std::errc::invalid_argument},
        {" 5", 0, std::errc::invalid_argument},
        {"5 ", 0, std::errc::invalid_argument},
        {"5x", 0, std::errc::invalid_argument},
        {"0x10", 0, std::errc::invalid_argument},
        // Syntax is judged before range: a long number with a tail is not a number at all.
        {"99999999999999999999x", 0, std::errc::invalid_argument},
    };
    for (const Case& c : cases) {
        // Names the text in the failure output, since the cases share the assertions below.
        SCOPED_TRACE(std::string(c.text));
        const auto parsed = ParseDecimal<std::int64_t>(c.text);
        // A default errc means no error, so `expected` is compared just for these rows; the 0 in
        // the others is a filler.
        if (c.error == std::errc()) {
            ASSERT_TRUE(parsed);
            EXPECT_EQ(*parsed, c.expected);
        } else {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error(), c.error);
        }
    }
}

TEST(ParseDecimal, TheTargetTypeSetsTheRange) {
    EXPECT_EQ(ParseDecimal<unsigned char>("255"), 255);
    // 256 is one above the largest 8-bit value: well formed, so it fails on range.
    EXPECT_EQ(ParseDecimal<unsigned char>("256").error(), std::errc::result_out_of_range);
    // For an unsigned type the minus sign is itself a syntax error, so -1 is not reported as out
    // of range.
    EXPECT_EQ(ParseDecimal<unsigned>("-1").error(), std::errc::invalid_argument);
}

TEST(EqualsIgnoringCase, OnlyAsciiLettersFold) {
    EXPECT_TRUE(equalsIgnoringCase("Local", "lOCAL"));
    EXPECT_FALSE(equalsIgnoringCase("local", "locale"));
    // Different punctuation marks stay different.
    EXPECT_FALSE(equalsIgnoringCase("a-b", "a_b"));
}

}  // namespace
}  // namespace core
