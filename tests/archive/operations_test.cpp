/*
 * Checks how operation text is taken apart: splitting it into lines, parsing one line into a type
 * and a path, parsing a whole text, and turning an operation back into a string. Tables pair each
 * input with its expected result, and refusals are checked through the error message of the
 * returned result. A letter without a known kind still parses; it is Kind() that reports it as
 * Unknown.
 */
#include <utility>

#include <gtest/gtest.h>

#include "common/archive/operations.hpp"

using archive::FileOperation;

namespace {

struct LineCase {
    const char* line;
    const char* type;  // nullptr: the line is invalid
    const char* path;
};

TEST(ParseOperationLine, SplitsAtTheOnlyColonAndTrims) {
    const LineCase cases[] = {
        {"n:a.txt", "n", "a.txt"},
        {"  n  :  a.txt  ", "n", "a.txt"},
        {"p:dir/sub/file.bin", "p", "dir/sub/file.bin"},
        {"\tc\t:\tdir with spaces\t", "c", "dir with spaces"},
        {"q:a.txt", "q", "a.txt"},
        {"nn:a.txt", "nn", "a.txt"},
        {":a.txt", "", "a.txt"},
        {"d:", "d", ""},
        {"", nullptr, nullptr},
        {"n a.txt", nullptr, nullptr},
        {"n:c:/a.txt", nullptr, nullptr},
        {"n:a:b", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        auto op = archive::ParseOperationLine(c.line);
        // A null type means refusal, while an empty one is a real expectation: ":a.txt" parses,
        // with an empty type. The error has to quote the line as it was given, untrimmed.
        if (c.type == nullptr) {
            ASSERT_FALSE(op) << c.line;
            EXPECT_EQ(op.error().message(), std::string("invalid operation line: ") + c.line);
        } else {
            ASSERT_TRUE(op) << c.line;
            EXPECT_EQ(op->Type, c.type) << c.line;
            EXPECT_EQ(op->FilePath, c.path) << c.line;
        }
    }
}

TEST(SplitOperationLines, EndsLinesAtLineFeedAndDropsCarriageReturn) {
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"", {}},
        {"n:a", {"n:a"}},
        {"n:a\n", {"n:a"}},
        {"n:a\r\nd:b\r\n", {"n:a", "d:b"}},
        {"n:a\n\nd:b", {"n:a", "", "d:b"}},
        {"\n", {""}},
        {"n:a\rb\n", {"n:a\rb"}},
    };
    // A line feed ends a line without starting another, so "n:a\n" gives one line and "\n" gives
    // one empty line. The carriage return in "n:a\rb\n" stays because no line feed follows it.
    for (const auto& c : cases) {
        auto lines = archive::SplitOperationLines(c.text);
        ASSERT_TRUE(lines) << c.text;
        EXPECT_EQ(*lines, c.lines) << c.text;
    }
}

TEST(SplitOperationLines, RefusesALineOverTheLimit) {
    // Two characters, MAX_OPERATION_LINE - 3 letters and the line feed add up to exactly
    // MAX_OPERATION_LINE bytes.
    const std::string fits = "n:" + std::string(archive::MAX_OPERATION_LINE - 3, 'a') + "\n";
    EXPECT_TRUE(archive::SplitOperationLines(fits));
    const std::string tooLong = "n:" + std::string(archive::MAX_OPERATION_LINE, 'a') + "\nd:b\n";
    auto lines = archive::SplitOperationLines(tooLong);
    ASSERT_FALSE(lines);
    EXPECT_NE(lines.error().message().find("line longer than"), std::string::npos);
}

TEST(FileOperation, KindFollowsTheLetter) {
    using enum archive::OperationKind;
    const std::pair<const char*, archive::OperationKind> cases[] = {
        {"c", CreateDirectory}, {"d", Delete}, {"n", NewFile}, {"p", Patch},    {"s", Symlink},
        {"q", Unknown},         {"", Unknown}, {"C", Unknown}, {"nn", Unknown},
    };
    for (const auto& [letter, kind] : cases) {
        // The extra parentheses keep the comma inside the braces from splitting the macro's
        // arguments.
        EXPECT_EQ((archive::FileOperation{letter, "a"}.Kind()), kind) << letter;
    }
}

TEST(ParseOperations, StopsAtTheFirstInvalidLine) {
    auto ops = archive::ParseOperations("c:dir\nn : dir/a.txt\nq:x\n");
    ASSERT_TRUE(ops);
    ASSERT_EQ(ops->size(), 3u);
    EXPECT_EQ((*ops)[1].String(), "n: dir/a.txt");
    EXPECT_EQ((*ops)[2].Type, "q");

    // A blank line fails here, although SplitOperationLines returns it as an ordinary empty line.
    for (const char* text : {"c:dir\n\nn:a\n", "c:dir\nn:a:b\n"}) {
        auto bad = archive::ParseOperations(text);
        ASSERT_FALSE(bad) << text;
        EXPECT_EQ(bad.error().message().rfind("invalid operation line: ", 0), 0u);
    }
}

TEST(FileOperation, StringIsTypeColonSpacePath) {
    EXPECT_EQ((FileOperation{"p", "x/y.dll"}.String()), "p: x/y.dll");
}

}  // namespace
