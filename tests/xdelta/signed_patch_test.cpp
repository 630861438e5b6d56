// A repository signed with the test key whose update gives a file other than the new version's
// complete manifest lists: the update fails naming the file, the old file stays in place and the
// installation keeps its version.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/archive/zip_writer.hpp"
#include "tests/commands/operation_fixture.hpp"
#include "tests/xdelta/patch_fixture.hpp"

namespace operation_test {
namespace {

using ::testing::HasSubstr;
using testing_support::readFile;
using testing_support::writeFile;

// Adds nothing to OperationTest; the name of its own keeps these tests in a separate suite.
class SignedPatch : public OperationTest {};

// Each case publishes a patch from 1.0 to 1.1 whose single file breaks the complete manifest in
// size or in content, then updates a 1.0 installation with it.
TEST_F(SignedPatch, AFileThatIsNotTheManifestsFailsTheUpdate) {
    const auto example = exampleSpec();
    const std::string oldLevel = example.versions[0].files[3].content;  // data/level1.dat
    const std::string newLevel = example.versions[1].files[3].content;
    std::string otherBytes = newLevel;
    // One flipped bit keeps the length, so the size check passes and only the comparison of the
    // content can refuse the file.
    otherBytes[5] ^= 1;
    struct Case {
        const char* name;
        bool delta;  // else a new file (data/level2.dat)
        std::string content;
        const char* error;
    };
    // Two ways into the installation, a delta and a plain zip entry, each with two faults. The
    // oversized ones carry 1 MiB of filler; "a bad level\n" has exactly the 12 bytes listed, so
    // its size gives nothing away.
    const Case cases[] = {
        {"delta past the size", true, newLevel + std::string(1 << 20, 'x'),
         "data/level1.dat: the patch gives more than the 65536 bytes the manifest lists"},
        {"delta of other bytes", true, otherBytes,
         "data/level1.dat: the patch gives other bytes than the manifest lists"},
        {"zip entry past the size", false, std::string(1 << 20, 'y'),
         "data/level2.dat: the patch gives more than the 12 bytes the manifest lists"},
        {"zip entry of other bytes", false, "a bad level\n",
         "data/level2.dat: the patch gives other bytes than the manifest lists"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Repository and installation are made anew, so that no case starts from what the one
        // before it left.
        fs::remove_all(repo());
        fs::remove_all(target());
        auto layout = example;
        std::vector<testing_support::ZipEntry> entries;
        if (c.delta) {
            writeFile(dir / "old-level", oldLevel);
            testing_support::makeDelta(dir / "old-level", c.content, dir / "level.vcdiff");
            entries = {{"operations", "p: data/level1.dat\n"},
                       {"data/level1.dat.vcdiff", readFile(dir / "level.vcdiff")}};
        } else {
            entries = {{"operations", "n: data/level2.dat\n"}, {"data/level2.dat", c.content}};
        }
        testing_support::writeZip(dir / "hostile.zip", entries);
        // Only the patch is exchanged. The versions in the layout stay as they were, so the
        // manifest built from them still describes the proper files.
        layout.patches[2] =
            repo_builder::PatchSpec{.from = "1.0",
                                    .to = "1.1",
                                    .files = {{"1.0_to_1.1.zip", readFile(dir / "hostile.zip")}}};
        build(layout);
        installByHand(layout, "1.0", target());

        auto result = patch(patchOptions("1.1"));
        ASSERT_FALSE(result);
        EXPECT_THAT(result.error().message(), HasSubstr(c.error));
        EXPECT_EQ(installedVersion(target()), "1.0");
        // The refused content reached neither the old file nor, in the zip cases, the name of the
        // new one.
        EXPECT_EQ(readFile(target() / "data/level1.dat"), oldLevel);
        EXPECT_FALSE(fs::exists(target() / "data/level2.dat"));
    }
}

}  // namespace
}  // namespace operation_test
