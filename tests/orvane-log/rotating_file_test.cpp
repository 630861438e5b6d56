/*
 * Runs RotatingFile on real files in a temporary directory and inspects what is left on disk: lazy
 * opening, rotation by size, and removal of backups by count and age. Symbolic links and file
 * permissions are covered outside Windows. The settings in braces begin with the path, the maximum
 * size in bytes, the number of backups to keep and their age limit in days, where 0 sets no limit.
 * Tests that predict backup names pass in a FakeClock, and waitForCleanup comes before backups are
 * examined.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "orvane-log/rotating_file.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono;
using orvane_log::RotatingFile;
using testing_support::readFile;
using testing_support::writeFile;

namespace {

// A clock the test moves forward by one second per rotation.
struct FakeClock {
    // sys_days counts in UTC, so the expected names do not depend on the machine's time zone.
    system_clock::time_point now = sys_days{2020y / 4 / 2} + 13h + 45min + 10s + 123ms;
    // The function holds a pointer to this object, so it sees later changes to now, and the
    // FakeClock must outlive the RotatingFile that uses it.
    RotatingFile::Clock fn() {
        return [this] { return now; };
    }
};

// A sorted set makes comparisons independent of the order in which the directory is listed.
std::set<std::string> namesIn(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

class RotatingFileTest : public testing_support::TempDirTest {};

TEST_F(RotatingFileTest, BackupNameUsesUtcStampBeforeTheExtension) {
    FakeClock clock;
    EXPECT_EQ(RotatingFile::backupName("/x/zarn.log", clock.now),
              "/x/zarn-2020-04-02T13-45-10.123.log");
    EXPECT_EQ(RotatingFile::backupName("/x/noext", clock.now), "/x/noext-2020-04-02T13-45-10.123");
}

TEST_F(RotatingFileTest, FileIsOpenedOnTheFirstWriteAndAppendedTo) {
    // Neither logs nor sub exists yet, so the first write has to create both levels.
    fs::path path = dir / "logs/sub/zarn.log";
    {
        RotatingFile file({path, 1000, 4, 0, false});
        EXPECT_FALSE(fs::exists(path));
        EXPECT_FALSE(fs::exists(path.parent_path())) << "a run that writes nothing creates nothing";
        file.write("one\n");
    }
    // The first object is gone by now, so its line can survive only if opening appends instead of
    // truncating.
    RotatingFile again({path, 1000, 4, 0, false});
    again.write("two\n");
    EXPECT_EQ(readFile(path), "one\ntwo\n");
}

TEST_F(RotatingFileTest, WritePastTheMaximumRotatesFirst) {
    FakeClock clock;
    fs::path path = dir / "zarn.log";
    RotatingFile file({path, 10, 4, 0, false}, clock.fn());
    file.write("12345");
    file.write("67890");  // exactly 10: no rotation
    file.write("x");      // would pass 10
    file.waitForCleanup();
    EXPECT_EQ(readFile(path), "x");
    EXPECT_EQ(readFile(dir / "zarn-2020-04-02T13-45-10.123.log"), "1234567890");
}

TEST_F(RotatingFileTest, ExistingFileThatWouldReachTheMaximumIsRotatedBeforeTheFirstLine) {
    FakeClock clock;
    fs::path path = dir / "zarn.log";
    // Nine bytes plus one make exactly 10, and that already rotates a file found at opening,
    // whereas a file being written may fill up to exactly 10.
    writeFile(path, "123456789");
    RotatingFile file({path, 10, 4, 0, false}, clock.fn());
    file.write("a");
    file.waitForCleanup();
    EXPECT_EQ(readFile(path), "a");
    EXPECT_EQ(namesIn(dir.path()).size(), 2u);
}

TEST_F(RotatingFileTest, KeepsOnlyTheNewestBackups) {
    FakeClock clock;
    fs::path path = dir / "zarn.log";
    // Each "abcd" fills the file, so every later write rotates. The rotations happen at seconds
    // 11, 12, 13, 14 and 15, and with two backups kept only 14 and 15 remain.
    RotatingFile file({path, 4, 2, 0, false}, clock.fn());
    for (int i = 0; i < 5; ++i) {
        file.write("abcd");
        clock.now += 1s;
    }
    file.write("last");
    file.waitForCleanup();
    auto names = namesIn(dir.path());
    EXPECT_EQ(names, (std::set<std::string>{"zarn.log", "zarn-2020-04-02T13-45-14.123.log",
                                            "zarn-2020-04-02T13-45-15.123.log"}));
}

TEST_F(RotatingFileTest, RemovesBackupsOlderThanTheAgeLimitAndLeavesOtherFiles) {
    FakeClock clock;
    fs::path path = dir / "launcher-bootstrapper.log";
    // By the fake clock this stamp is 92 days old, past the limit of 30. The file itself was
    // written just now, so its age must come from its name. Two backups are allowed, so the count
    // alone would not remove it.
    writeFile(dir / "launcher-bootstrapper-2020-01-01T00-00-00.000.log", "old");
    // This name shares the log's prefix and extension but carries no time stamp, so cleanup must
    // leave it alone.
    writeFile(dir / "launcher-bootstrapper-notes.log", "not a backup");
    RotatingFile file({path, 4, 2, 30, false}, clock.fn());
    file.write("abcd");
    file.write("efgh");
    file.waitForCleanup();
    auto names = namesIn(dir.path());
    EXPECT_FALSE(names.contains("launcher-bootstrapper-2020-01-01T00-00-00.000.log"));
    EXPECT_TRUE(names.contains("launcher-bootstrapper-notes.log"));
    EXPECT_TRUE(names.contains("launcher-bootstrapper-2020-04-02T13-45-10.123.log"));
}

}  // namespace

#ifndef _WIN32

// A link planted at the log's name is never written through, whether its target exists or not.
TEST_F(RotatingFileTest, ALinkAtTheNameIsNotFollowed) {
    const fs::path target = dir / "root-only";
    struct Case {
        std::string name;
        bool targetExists;
    };
    for (const Case& c : {Case{"to an existing file", true}, Case{"dangling", false}}) {
        SCOPED_TRACE(c.name);
        // Removes the target made by the first case, so that the second link really dangles.
        fs::remove(target);
        if (c.targetExists) writeFile(target, "secret\n");
        const fs::path path = dir / ("zarn-" + std::to_string(c.targetExists) + ".log");
        fs::create_symlink(target, path);
        {
            RotatingFile file({path, 1000, 4, 0, false});
            ::testing::internal::CaptureStderr();
            file.write("line\n");
            file.write("line\n");
            const std::string said = ::testing::internal::GetCapturedStderr();
            // Searching backwards from position 0 can match only at the start, so this tests for a
            // prefix; the reason that follows it is left open.
            EXPECT_EQ(said.rfind("cannot open log file " + path.string() + ": ", 0), 0u) << said;
            EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << "said once: " << said;
        }
        EXPECT_TRUE(fs::is_symlink(path));
        if (c.targetExists) {
            EXPECT_EQ(readFile(target), "secret\n");
        } else {
            // Opening for creation through a dangling link would have made this file.
            EXPECT_FALSE(fs::exists(target));
        }
    }
}

// A new log file (the first and each one a rotation begins) is readable by its group at most.
TEST_F(RotatingFileTest, NewFilesAreNeitherWorldReadableNorGroupWritable) {
    struct Case {
        mode_t umask;
        fs::perms expected;
    };
    // The expected mode is 0640 with the umask's bits removed: 022 takes nothing from it, 077
    // leaves 0600, and 0 shows that the file is not opened wider to begin with.
    for (const Case& c :
         {Case{022, fs::perms(0640)}, Case{077, fs::perms(0600)}, Case{0, fs::perms(0640)}}) {
        SCOPED_TRACE(c.umask);
        // The umask belongs to the whole process, so it is put back after the block; a fatal
        // assertion inside the block would skip that.
        const mode_t previous = ::umask(c.umask);
        const fs::path path = dir / ("umask-" + std::to_string(c.umask) + ".log");
        {
            RotatingFile file({path, 10, 4, 0, false});
            file.write("first\n");
            EXPECT_EQ(fs::status(path).permissions(), c.expected);
            // Six bytes plus eight exceed 10, so this line starts a new file, whose mode is
            // checked after the block.
            file.write("rotates\n");
        }
        ::umask(previous);
        EXPECT_EQ(readFile(path), "rotates\n");
        EXPECT_EQ(fs::status(path).permissions(), c.expected);
    }
}

#endif
