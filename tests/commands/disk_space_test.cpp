// An update into a target that runs out of space or is read-only: a clear error naming the path,
// the version file unchanged, and a rerun once the condition is lifted that completes. The room a
// run needs is checked before it downloads: a first install or an update that does not fit
// changes nothing, one that fits exactly goes through. The target sits on a small tmpfs mounted
// for the test (skipped where mounting is not permitted).

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <random>

#include <thread>

#include "common/files/atomic_file.hpp"
#include "tests/commands/operation_fixture.hpp"
#include "tests/repo_builder/stand_in.hpp"
#include "zarn/commands/heal.hpp"
#include "zarn/commands/patch_size.hpp"
#include "zarn/repository/file_fetcher.hpp"

namespace operation_test {
namespace {

using testing_support::writeFile;

// Room for the versions and for the test installer program, which a sanitizer build makes a few
// MiB large.
constexpr const char* TMPFS_OPTIONS = "size=16m";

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

// Incompressible bytes, so that a zip holds them at their size.
std::string noise(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

class Room : public OperationTest {
protected:
    static constexpr std::uint64_t PAGE = 4096;  // the tmpfs' block
    fs::path mountPoint() const { return dir / "small"; }
    fs::path smallTarget() const { return mountPoint() / "game"; }
    fs::path filler() const { return mountPoint() / "filler"; }

    // The example with a large file that 1.1 changes a little (a delta that decodes beside the
    // old copy) and a large file 1.1 adds.
    repo_builder::RepoLayout layout() const {
        auto repoLayout = exampleSpec();
        std::string big = noise(300 * 1024, 5);
        repoLayout.versions[0].files.push_back({"data/big.dat", big});
        big.replace(1000, 16, "changed in 1.1..");
        repoLayout.versions[1].files.push_back({"data/big.dat", big});
        repoLayout.versions[1].files.push_back({"data/new.dat", noise(200 * 1024, 6)});
        return repoLayout;
    }

    // The installation's own lock file (empty) stays once a run has made it.
    std::map<std::string, std::string> treeWithoutLock() const {
        auto files = tree(smallTarget(), true);
        files.erase(".zarn/game/.lock");
        return files;
    }
    // The paths whose content differs, without the (large) contents.
    static std::string differences(const std::map<std::string, std::string>& a,
                                   const std::map<std::string, std::string>& b) {
        std::string text;
        for (const auto& [path, content] : a)
            if (!b.contains(path) || b.at(path) != content) text += " changed or new: " + path;
        for (const auto& [path, content] : b)
            if (!a.contains(path)) text += " gone: " + path;
        return text;
    }

    core::Result<std::int64_t> patchSize(const std::string& version) {
        options::PatchSizeOptions o{APP,     repo().string(), "local", smallTarget().string(),
                                    version, false,           ""};
        auto patchQueue = core::makeQueue<progress::PatchProgress>(10000);
        auto fileQueue = core::makeQueue<progress::FileProgress>(10000);
        return commands::CalculatePatchSize(&o, "", {.Files = fileQueue, .Overall = patchQueue});
    }

    // Leaves exactly `free` bytes (a whole number of blocks) free on the volume.
    void leaveFree(const SmallVolume& volume, std::uint64_t free) {
        const std::uint64_t now = volume.freeBytes();
        ASSERT_GT(now, free) << "the volume is too small for the case";
        writeFile(filler(), std::string(now - free, 'f'));
        ASSERT_EQ(volume.freeBytes(), free);
    }
};

TEST_F(Room, ARunThatDoesNotFitChangesNothingAndOneThatFitsExactlyGoesThrough) {
    SmallVolume volume(mountPoint());
    if (!volume.error().empty()) GTEST_SKIP() << "cannot mount a tmpfs here: " << volume.error();
    const auto repoLayout = layout();
    build(repoLayout);
    struct Case {
        const char* name;
        const char* installed;  // nullptr: a first install
        const char* version;
    };
    for (const Case& c :
         {Case{"first install", nullptr, "1.0"}, Case{"delta update", "1.0", "1.1"}}) {
        for (const bool fits : {false, true}) {
            SCOPED_TRACE(fmt::format("{}, {}", c.name, fits ? "fits exactly" : "a block short"));
            fs::remove_all(smallTarget());
            fs::remove(filler());
            if (c.installed != nullptr) {
                auto installing = patchOptions(c.installed);
                installing.TargetDirectory = smallTarget().string();
                ASSERT_TRUE(patch(installing)) << log->all();
            }
            // What patch-size says is what the run checks.
            auto need = patchSize(c.version);
            ASSERT_TRUE(need) << need.error().message();
            const auto blocks = (static_cast<std::uint64_t>(*need) + PAGE - 1) / PAGE;
            leaveFree(volume, (fits ? blocks : blocks - 1) * PAGE);
            const auto before = treeWithoutLock();

            auto options = patchOptions(c.version);
            options.TargetDirectory = smallTarget().string();
            auto result = patch(options);
            if (fits) {
                ASSERT_TRUE(result) << log->all();
                EXPECT_EQ(tree(smallTarget()), filesOf(repoLayout, c.version));
                EXPECT_EQ(installedVersion(smallTarget()), c.version);
                continue;
            }
            ASSERT_FALSE(result);
            EXPECT_EQ(
                result.error().message(),
                fmt::format("not enough space: needs {} bytes ({}), {} bytes ({}) free on {}",
                            *need, progress::FormatBytes(*need), (blocks - 1) * PAGE,
                            progress::FormatBytes(static_cast<std::int64_t>((blocks - 1) * PAGE)),
                            smallTarget().string()));
            EXPECT_TRUE(treeWithoutLock() == before) << differences(treeWithoutLock(), before);
        }
    }
}

// The disk fills after the check (here while the new dependency's installer runs): the download
// that runs out of room names its file and says that the device has no space left, the
// installation keeps its version, and a rerun with room again completes.
TEST_F(Room, TheDiskFillingUpAfterTheCheckIsSaidPlainly) {
    SmallVolume volume(mountPoint());
    if (!volume.error().empty()) GTEST_SKIP() << "cannot mount a tmpfs here: " << volume.error();
    auto repoLayout = layout();
    const fs::path reached = dir / "installer-started", proceed = dir / "installer-may-go-on";
    repoLayout.versions[1].dependencies[0].files = repo_builder::standInFiles(
        "install", repo_builder::step({"touch", reached.string()}) +
                       repo_builder::step({"wait-for", proceed.string()}));
    build(repoLayout);
    auto options = patchOptions("1.0");
    options.TargetDirectory = smallTarget().string();
    ASSERT_TRUE(patch(options)) << log->all();

    std::thread fill([&] {
        for (int i = 0; i < 3000 && !fs::exists(reached); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        writeFile(filler(), std::string(volume.freeBytes() - 4 * PAGE, 'f'));
        writeFile(proceed, "");
    });
    options.TargetVersion = "1.1";
    auto failed = patch(options);
    fill.join();
    ASSERT_FALSE(failed);
    const std::string& message = failed.error().message();
    EXPECT_NE(message.find((appFolder(smallTarget()) / "1.1").string()), std::string::npos)
        << message;
    EXPECT_NE(message.find("no space left on device"), std::string::npos) << message;
    EXPECT_EQ(installedVersion(smallTarget()), "1.0");

    fs::remove(filler());
    fs::remove(reached);
    ASSERT_TRUE(patch(options)) << log->all();
    EXPECT_EQ(tree(smallTarget()), filesOf(repoLayout, "1.1"));
}

// A heal that would not fit is refused before it fetches anything and leaves the installation
// as it was (damaged, but with no record of an interrupted update); given the room it asked for,
// it repairs.
TEST_F(Room, AHealThatDoesNotFitChangesNothing) {
    SmallVolume volume(mountPoint());
    if (!volume.error().empty()) GTEST_SKIP() << "cannot mount a tmpfs here: " << volume.error();
    const auto repoLayout = layout();
    build(repoLayout);
    auto options = patchOptions("1.0");
    options.TargetDirectory = smallTarget().string();
    ASSERT_TRUE(patch(options)) << log->all();
    fs::remove(smallTarget() / "data" / "big.dat");
    const auto heal = [&] {
        options::HealOptions o{APP, repo().string(), "local", smallTarget().string(), "", {}};
        auto pq = core::makeQueue<progress::PatchProgress>(1'000'000);
        auto fq = core::makeQueue<progress::FileProgress>(1'000'000);
        return commands::ExecuteHeal(&o, "", {.Files = fq, .Overall = pq});
    };

    // Room for the metadata download, not for the large file.
    leaveFree(volume, 16 * PAGE);
    const auto before = treeWithoutLock();
    auto refused = heal();
    ASSERT_FALSE(refused);
    const std::string& message = refused.error().message();
    ASSERT_TRUE(message.starts_with("not enough space: needs ")) << message;
    EXPECT_NE(message.find(" free on " + smallTarget().string()), std::string::npos) << message;
    EXPECT_TRUE(treeWithoutLock() == before) << differences(treeWithoutLock(), before);
    options::VerifyOptions verify{APP, smallTarget().string()};
    auto report = commands::VerifyInstallation(&verify);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_FALSE(report->interrupted.has_value());

    const std::uint64_t needed =
        std::stoull(message.substr(std::string("not enough space: needs ").size()));
    fs::remove(filler());
    // The heal's record of its run takes a block before the count: what the message said is free
    // then.
    leaveFree(volume, (needed + PAGE - 1) / PAGE * PAGE + PAGE);
    ASSERT_TRUE(heal()) << log->all();
    EXPECT_EQ(tree(smallTarget()), filesOf(repoLayout, "1.0"));
}

// Writes on a full disk fail naming the file and saying that no space is left: a metadata file
// written whole or not at all, and a file a download copies.
TEST_F(Room, AFullDiskIsNamedWithTheFile) {
    SmallVolume volume(mountPoint());
    if (!volume.error().empty()) GTEST_SKIP() << "cannot mount a tmpfs here: " << volume.error();
    const std::string content = noise(64 * 1024, 7);
    writeFile(dir / "source" / "data.bin", content);
    leaveFree(volume, 4 * PAGE);
    struct Case {
        const char* name;
        std::function<core::Status()> write;
        fs::path named;  // the path the error must name
    };
    const fs::path metadata = mountPoint() / "meta";
    fs::create_directories(metadata);
    const Case cases[] = {
        {"metadata file",
         [&] { return files::WriteFileAtomic(metadata / "repository.json", content); }, metadata},
        {"download",
         [&] {
             zarn_repository::FileFetcher fetcher((dir / "source").string());
             return fetcher.FetchFile("data.bin", (mountPoint() / "download").string(), nullptr);
         },
         mountPoint() / "download" / "data.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto written = c.write();
        ASSERT_FALSE(written);
        const std::string& message = written.error().message();
        EXPECT_NE(message.find(c.named.string()), std::string::npos) << message;
        EXPECT_NE(message.find("no space left on device"), std::string::npos) << message;
    }
    EXPECT_FALSE(fs::exists(metadata / "repository.json"));
}

}  // namespace
}  // namespace operation_test
