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

// The walk in place reads what ParseOperations reads and refuses what it refuses, in the same
// order: a line over the limit anywhere before a bad line earlier in the text, and before any
// line is visited; a bad line after the lines before it were visited.
TEST(ForEachOperation, SeesTheLinesParseOperationsReads) {
    const std::string tooLong = std::string(archive::MAX_OPERATION_LINE, 'a');
    struct Case {
        std::string text;
        std::size_t visitedBeforeError;  // of a text that is refused
    };
    const Case cases[] = {
        {"", 0},
        {"c:dir\r\n n : dir/a.txt \nq:x", 0},
        {"c:dir\n\nn:a\n", 1},
        {"c:dir\nn:a:b\n", 1},
        {"n a\nn:" + tooLong + "\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        std::vector<FileOperation> seen;
        auto walked = archive::ForEachOperation(c.text, [&](const archive::OperationLine& op) {
            seen.push_back({std::string(op.Type), std::string(op.FilePath)});
            EXPECT_EQ(op.Kind(), archive::KindOf(op.Type));
            return core::Status{};
        });
        auto parsed = archive::ParseOperations(c.text);
        ASSERT_EQ(walked.has_value(), parsed.has_value());
        if (!parsed) {
            EXPECT_EQ(walked.error().message(), parsed.error().message());
            EXPECT_EQ(seen.size(), c.visitedBeforeError);
            continue;
        }
        ASSERT_EQ(seen.size(), parsed->size());
        for (std::size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].String(), (*parsed)[i].String());
        }
    }
    auto tooLongFirst = archive::ForEachOperation(
        "n a\nn:" + tooLong + "\n", [](const archive::OperationLine&) { return core::Status{}; });
    ASSERT_FALSE(tooLongFirst);
    EXPECT_NE(tooLongFirst.error().message().find("line longer than"), std::string::npos);
}

TEST(ForEachOperation, AnErrorOfTheVisitEndsTheWalk) {
    std::vector<std::string> seen;
    auto walked = archive::ForEachOperation("c:a\nn:b\nn:c\n",
                                            [&](const archive::OperationLine& op) -> core::Status {
                                                seen.emplace_back(op.FilePath);
                                                if (op.FilePath == "b")
                                                    return core::fail("stop at b");
                                                return core::Status{};
                                            });
    ASSERT_FALSE(walked);
    EXPECT_EQ(walked.error().message(), "stop at b");
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

TEST(FileOperation, StringIsTypeColonSpacePath) {
    EXPECT_EQ((FileOperation{"p", "x/y.dll"}.String()), "p: x/y.dll");
}

}  // namespace
