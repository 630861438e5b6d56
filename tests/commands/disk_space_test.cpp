// An update into a target that runs out of space or is read-only: a clear error naming the path,
// the version file unchanged, and a rerun once the condition is lifted that completes. The target
// sits on a small tmpfs mounted for the test (skipped where mounting is not permitted).

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "tests/commands/operation_fixture.hpp"
#include "zarn/commands/heal.hpp"

namespace operation_test {
namespace {

using testing_support::writeFile;

constexpr const char* TMPFS_OPTIONS = "size=4m";

// A tmpfs of its own, unmounted again when the test ends.
class SmallVolume {
public:
    explicit SmallVolume(fs::path path) : path_(std::move(path)) {
        fs::create_directories(path_);
        if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, TMPFS_OPTIONS) != 0) {
            error_ = std::strerror(errno);
        }
    }
    ~SmallVolume() {
        if (error_.empty()) ::umount2(path_.c_str(), MNT_DETACH);
    }
    SmallVolume(const SmallVolume&) = delete;
    SmallVolume& operator=(const SmallVolume&) = delete;

    const std::string& error() const { return error_; }
    bool setReadOnly(bool readOnly) {
        const unsigned long flags = MS_REMOUNT | (readOnly ? MS_RDONLY : 0);
        return ::mount("tmpfs", path_.c_str(), "tmpfs", flags, TMPFS_OPTIONS) == 0;
    }
    std::uint64_t freeBytes() const {
        struct statvfs st {};
        ::statvfs(path_.c_str(), &st);
        return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
    }

private:
    fs::path path_;
    std::string error_;
};

enum class Condition { FullBeforeDownload, FullWhileApplying, ReadOnly };

struct Case {
    std::string name;
    Condition condition;
};

class DiskSpace : public OperationTest, public ::testing::WithParamInterface<Case> {
protected:
    fs::path mountPoint() const { return dir / "small"; }
    fs::path smallTarget() const { return mountPoint() / "game"; }

    // The example repository with a large, incompressible new file in 1.1.
    repo_builder::RepoLayout layout() const {
        auto repoLayout = exampleSpec();
        std::mt19937 random(3);
        std::string big(512 * 1024, '\0');
        for (char& c : big) c = static_cast<char>(random());
        repoLayout.versions.back().files.push_back({"data/big.dat", big});
        return repoLayout;
    }
};

TEST_P(DiskSpace, FailsClearlyAndARerunCompletes) {
    SmallVolume volume(mountPoint());
    if (!volume.error().empty()) GTEST_SKIP() << "cannot mount a tmpfs here: " << volume.error();
    const auto repoLayout = layout();
    build(repoLayout);
    auto options = patchOptions("1.0");
    options.TargetDirectory = smallTarget().string();
    ASSERT_TRUE(patch(options)) << log->all();

    const fs::path filler = mountPoint() / "filler";
    const auto patchZip = fs::file_size(repo() / "1.1" / "1.0_to_1.1" / "1.0_to_1.1.zip");
    switch (GetParam().condition) {
        case Condition::FullBeforeDownload:
            writeFile(filler, std::string(volume.freeBytes() - 16 * 1024, 'f'));
            break;
        case Condition::FullWhileApplying:
            // Room for the downloaded patch, not for the large file it unpacks.
            writeFile(filler, std::string(volume.freeBytes() - patchZip - 128 * 1024, 'f'));
            break;
        case Condition::ReadOnly: ASSERT_TRUE(volume.setReadOnly(true)); break;
    }

    options.TargetVersion = "1.1";
    auto failed = patch(options);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message().find(mountPoint().string()), std::string::npos)
        << failed.error().message();
    EXPECT_EQ(installedVersion(smallTarget()), "1.0");

    if (GetParam().condition == Condition::ReadOnly) {
        ASSERT_TRUE(volume.setReadOnly(false));
    } else {
        fs::remove(filler);
    }
    ASSERT_TRUE(patch(options)) << log->all();
    EXPECT_EQ(tree(smallTarget()), filesOf(repoLayout, "1.1"));
    EXPECT_EQ(installedVersion(smallTarget()), "1.1");
    options::VerifyOptions verify{APP, smallTarget().string()};
    auto report = commands::VerifyInstallation(&verify);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_TRUE(report->intact());
}

INSTANTIATE_TEST_SUITE_P(
    Conditions, DiskSpace,
    ::testing::Values(Case{"full_before_download", Condition::FullBeforeDownload},
                      Case{"full_while_applying", Condition::FullWhileApplying},
                      Case{"read_only", Condition::ReadOnly}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace operation_test
