// The atomic writer: the destination holds the old content or the complete new one, never a part.

#include <gtest/gtest.h>

#include "common/files/atomic_file.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::readFile;
using testing_support::writeFile;

class AtomicFile : public testing_support::TempDirTest {
protected:
    // Names in the folder, to see that no temporary file is left behind.
    std::vector<std::string> names() {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            found.push_back(entry.path().filename().string());
        }
        std::sort(found.begin(), found.end());
        return found;
    }
};

TEST_F(AtomicFile, CommitReplacesTheDestinationWhole) {
    writeFile(dir / "version", "1.0");
    auto file = files::AtomicFile::Create(dir / "version");
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_TRUE(file->Write("1."));
    EXPECT_EQ(readFile(dir / "version"), "1.0") << "nothing shows before the commit";
    ASSERT_TRUE(file->Write("1"));
    ASSERT_TRUE(file->Commit());
    EXPECT_EQ(readFile(dir / "version"), "1.1");
    EXPECT_EQ(names(), std::vector<std::string>{"version"});
    EXPECT_FALSE(file->Commit()) << "a second commit is refused";
}

TEST_F(AtomicFile, WithoutCommitTheDestinationIsUntouched) {
    writeFile(dir / "version", "1.0");
    {
        auto file = files::AtomicFile::Create(dir / "version");
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->Write("half of a new vers"));
        auto moved = std::move(*file);  // ownership of the temporary file moves along
    }
    EXPECT_EQ(readFile(dir / "version"), "1.0");
    EXPECT_EQ(names(), std::vector<std::string>{"version"});
}

TEST_F(AtomicFile, FailuresLeaveNothingBehind) {
    EXPECT_FALSE(files::WriteFileAtomic(dir / "missing-folder/version", "1.0"));
    // The destination is a folder: the rename fails and the temporary file goes again.
    fs::create_directories(dir / "taken/inside");
    EXPECT_FALSE(files::WriteFileAtomic(dir / "taken", "1.0"));
    EXPECT_EQ(names(), std::vector<std::string>{"taken"});
    ASSERT_TRUE(files::WriteFileAtomic(dir / "new", ""));
    EXPECT_TRUE(fs::exists(dir / "new"));
    EXPECT_EQ(fs::file_size(dir / "new"), 0u);
}

}  // namespace
