/*
 * Table-driven checks that JoinClean joins parts and resolves empty parts, dots and repeated
 * separators, compared as plain text.
 */
#include "common/core/path_text.hpp"

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(JoinClean, ResolvesThePartsAsText) {
    struct Case {
        std::initializer_list<std::string_view> parts;
        std::string expected;
    };
    // A ".." with nothing left to undo stays in a relative result ("../b") but is dropped at the
    // root ("/b").
    const Case cases[] = {
        {{"a", "b"}, "a/b"},
        {{"a/", "/b/"}, "a/b"},
        {{"", "a", "", "b"}, "a/b"},
        {{"a/./b", "."}, "a/b"},
        {{"a/../b"}, "b"},
        {{"a", ".."}, "."},
        {{"..", "a"}, "../a"},
        {{"a", "../../b"}, "../b"},
        {{"/a", "../../b"}, "/b"},
        {{"a//b///c"}, "a/b/c"},
        {{}, "."},
        {{"", ""}, "."},
    };
    for (const Case& c : cases) EXPECT_EQ(JoinClean(c.parts, '/'), c.expected);
}

TEST(JoinClean, TheGivenSeparatorAndSlashBothSplit) {
    EXPECT_EQ(JoinClean({"a\\b", "c/d"}, '\\'), "a\\b\\c\\d");
    EXPECT_EQ(JoinClean({"\\a", "..\\..\\b"}, '\\'), "\\b");
}

}  // namespace
}  // namespace core
