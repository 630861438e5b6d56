/*
 * Runs the installed-version command on metadata written by hand into a temporary directory. A
 * missing version file or application folder counts as success with the answer -1, while a version
 * file that cannot be opened for another reason, or null options, gives an error.
 */
#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"
#include "zarn/commands/installed_version.hpp"

using testing_support::writeFile;

namespace {

class InstalledVersion : public testing_support::TempDirTest {};

TEST_F(InstalledVersion, ReportsTheVersionFileOrMinusOne) {
    writeFile(dir / ".zarn/launcher/version", "4.2.0");
    writeFile(dir / ".zarn/other/repository.json", "{}");
    struct Case {
        std::string app;
        std::string expected;
    };
    const Case cases[] = {
        {"launcher", "4.2.0"},
        {"other", "-1"},    // metadata but no version yet
        {"missing", "-1"},  // no installation of this application at all
    };
    for (const auto& c : cases) {
        options::InstalledVersionOptions opts{c.app, dir.path().string()};
        auto version = commands::InstalledVersion(&opts);
        ASSERT_TRUE(version) << c.app << ": " << version.error().message();
        EXPECT_EQ(*version, c.expected) << c.app;
    }
}

TEST_F(InstalledVersion, PassesErrorsOn) {
    // With a regular file where the application folder should be, opening launcher/version fails
    // in another way than a plain missing file, so the command must answer with an error and not
    // with -1.
    writeFile(dir / ".zarn/launcher", "a file where the folder belongs");
    options::InstalledVersionOptions opts{"launcher", dir.path().string()};
    auto version = commands::InstalledVersion(&opts);
    ASSERT_FALSE(version);
    EXPECT_TRUE(version.error().message().starts_with("opening version file: "));
    EXPECT_FALSE(commands::InstalledVersion(nullptr));
}

}  // namespace
