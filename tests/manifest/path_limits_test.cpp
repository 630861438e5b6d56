// Paths longer than the platform can create are refused when the manifest is read.

#include <gtest/gtest.h>

#include <string>

#include "common/manifest/manifest.hpp"
#include "common/manifest/path_limits.hpp"

namespace manifest {
namespace {

// "a/a/a/...": `depth` one-letter folders and a file.
std::string deepPath(std::size_t depth) {
    std::string path;
    // The result is 2 * depth + 1 bytes long: depth 3 gives "a/a/a/f", 7 bytes.
    for (std::size_t i = 0; i < depth; ++i) path += "a/";
    return path + "f";
}

TEST(PathLimits, PathsBeyondThePlatformsLimitsAreRefused) {
    struct Case {
        std::string name;
        std::string path;
        std::string refusal;  // empty: accepted
    };
    const std::string longest(MAX_NAME_LENGTH, 'n');
    std::string exact(MAX_PATH_LENGTH, 'a');  // names of 100 letters
    // A slash at index 100, 201, 302 and so on keeps the names short, so this path tests the total
    // length and not the name limit.
    for (std::size_t i = 100; i < exact.size(); i += 101) exact[i] = '/';
    // Both limits are inclusive: a name or path of exactly the maximum passes, and one more byte
    // fails. The folder count always overshoots; a limit of 100 would give 51 folders and 103
    // bytes.
    const Case cases[] = {
        {"ordinary", "bin/game", ""},
        {"longest name", "data/" + longest, ""},
        {"name one too long", "data/" + longest + "n",
         "holds a name longer than this system allows"},
        {"longest path", exact, ""},
        {"one byte too long", exact + "a", "path is longer than this system allows"},
        {"folders beyond the limit", deepPath(MAX_PATH_LENGTH / 2 + 1),
         "path is longer than this system allows"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto checked = CheckPathLength(c.path);
        if (c.refusal.empty()) {
            EXPECT_TRUE(checked) << checked.error().message();
            continue;
        }
        ASSERT_FALSE(checked);
        EXPECT_NE(checked.error().message().find(c.refusal), std::string::npos)
            << checked.error().message();
    }
}

TEST(PathLimits, TheManifestReaderRefusesTheRowWithItsLine) {
    const std::string row = deepPath(MAX_PATH_LENGTH) + ",5,hash,";
    auto parsed = ParseText("Hash: sha256\n\nbin/game,1,h,x\n" + row + "\n");
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(parsed.error().message().starts_with(
        "manifest.Parse: line 4: path is longer than this system allows"))
        << parsed.error().message();
}

}  // namespace
}  // namespace manifest
