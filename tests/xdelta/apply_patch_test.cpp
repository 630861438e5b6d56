#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/executor/executor.hpp"
#include "common/files/files.hpp"
#include "common/files/modes.hpp"
#include "common/xdelta/xdelta.hpp"
#include "tests/archive/zip_writer.hpp"
#include "tests/xdelta/patch_fixture.hpp"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace testing_support;

namespace {

// The cancellation tests compare this text in full, so a change of the wording in the engine has
// to be made here too.
constexpr const char* CANCELLED = "cleanup error: cannot cleanup partially applied patch";

// A decoder's output of at least 4 KiB: a fake decoder's notes of its own (files written while it
// runs) are held to the output's size as well.
std::string padded(const std::string& text) {
    return text + std::string(4096, '.');
}

// The execute bits let the script be started by its path like the real decoder, and its first line
// selects the shell. `body` needs no final line break.
fs::path writeScript(const fs::path& path, const std::string& body) {
    writeFile(path, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::perms(0755));
    return path;
}

// A full patch touching every kind of operation, applied with the real xdelta3.
class FullPatch : public PatchTest {
protected:
    void SetUp() override {
        PatchTest::SetUp();
        const std::string oldA = randomBytes(5000, 1), oldB = randomBytes(300000, 2);
        writeFile(oldDir / "a.txt", oldA);
        writeFile(oldDir / "data/b.bin", oldB);
        writeFile(oldDir / "gone.txt", "old");
        fs::create_directories(oldDir / "emptydir");
        writeFile(oldDir / "keep/k.txt", "unchanged");
        writeFile(oldDir / "folder-to-link/inner.txt", "replaced by a link");

        const std::string newA = mutate(oldA, 3), newB = mutate(oldB, 4),
                          born = randomBytes(7000, 5);
        makeDelta(oldDir / "a.txt", newA, patchDir / "a.txt.vcdiff");
        makeDelta(oldDir / "data/b.bin", newB, patchDir / "data/b.bin.vcdiff");
        makeDelta({}, born, patchDir / "born.bin.vcdiff");
        writeFile(patchDir / "fresh/c.txt", "brand new");
        writeFile(patchDir / "folder-to-link", "keep");
        writeFile(patchDir / "operations",
                  "c:created/dir\r\np:a.txt\np : data/b.bin\np:born.bin\nn:fresh/c.txt\n"
                  "d:gone.txt\nd:emptydir\ns:folder-to-link\nq:ignored\n");
        for (const char* path : {"a.txt", "data/b.bin", "born.bin"}) {
            deltaSizes[path] = static_cast<std::int64_t>(
                fs::file_size(patchDir / (std::string(path) + ".vcdiff")));
            deltaBytes += deltaSizes[path];
        }

        expected = {{"a.txt", newA},
                    {"data", "<dir>"},
                    {"data/b.bin", newB},
                    {"born.bin", born},
                    {"fresh", "<dir>"},
                    {"fresh/c.txt", "brand new"},
                    {"created", "<dir>"},
                    {"created/dir", "<dir>"},
                    {"keep", "<dir>"},
                    {"keep/k.txt", "unchanged"},
                    {"folder-to-link", "-> keep"}};
        for (const auto& [path, content] : expected) {
            if (content == "<dir>") {
                complete.AddFileEntry(fileEntry(path, 0, "d"));
            } else if (path == "fresh/c.txt") {
                complete.AddFileEntry(fileEntryOf(path, content, "rx"));
            } else {
                complete.AddFileEntry(fileEntryOf(path, content, "rw"));
            }
        }
        std::stable_sort(complete.FileEntries.begin(), complete.FileEntries.end(),
                         [](const auto& a, const auto& b) { return a.IsDir() && !b.IsDir(); });
    }

    std::map<std::string, std::string> expected;
    std::map<std::string, std::int64_t> deltaSizes;
    std::int64_t deltaBytes = 0;
};

// One way to run the same patch: `zip` packs the patch folder first, and `inPlace` makes the old
// folder the target as well. `name` becomes part of the test's name.
struct Layout {
    const char* name;
    bool zip;
    bool inPlace;
};

class FullPatchLayouts : public FullPatch, public ::testing::WithParamInterface<Layout> {};

TEST_P(FullPatchLayouts, ResultMatchesTheNewVersionByteForByte) {
    const auto layout = GetParam();
    fs::path archivePath = patchDir;
    if (layout.zip) {
        archivePath = dir / "patch.zip";
        zipFolder(patchDir, archivePath);
    }
    const fs::path target = layout.inPlace ? oldDir : dir / "target";
    if (!layout.inPlace) fs::create_directories(target);
    // Taken before the run, so that a run into a new folder can be shown to leave the old version
    // as it was.
    const auto oldSnapshot = snapshot(oldDir);

    auto result = apply(oldDir, target, archivePath);
    ASSERT_TRUE(result) << result.error().message();
    // keep/k.txt has no operation line. In place it is already there, but a new folder gets it
    // from CopyUnchangedFiles, which has to run before the trees are compared.
    if (!layout.inPlace) {
        ASSERT_TRUE(
            xdelta::CopyUnchangedFiles(oldDir.string(), target.string(), complete, fileQueue));
        EXPECT_EQ(snapshot(oldDir), oldSnapshot);
    }
    EXPECT_EQ(snapshot(target), expected);
    // Owner bits from the manifest, group and others as the umask allows.
    EXPECT_EQ(fs::status(target / "fresh/c.txt").permissions(), fs::perms(files::SharedMode(0500)));

    // Staging and extraction folders are gone; a folder archive loses its applied deltas.
    EXPECT_TRUE(fs::is_empty(systemTemp));
    EXPECT_FALSE(fs::exists(tmpDir));
    for (const auto& entry : fs::directory_iterator(tmpDir.parent_path())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("TempPatch")) << entry.path();
    }
    // For a zip run patchDir was merely the source of the archive and keeps its deltas. So the
    // file exists exactly when `layout.zip` is true.
    EXPECT_EQ(fs::exists(patchDir / "a.txt.vcdiff"), layout.zip);
    EXPECT_TRUE(fs::exists(patchDir / "fresh/c.txt"));
    EXPECT_TRUE(logs->contains("new file: " + (oldDir / "born.bin").string()));

    // One stage record per worker, counting up; totals from the archive and the manifest.
    const auto records = stageRecords();
    // The records come from the three p lines and the one n line. The total is 5, so the last
    // record reads 4 of 5 done.
    ASSERT_EQ(records.size(), 4u);
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].StageId, progress::STAGE_APPLY_PATCH);
        EXPECT_EQ(records[i].OperationsTotal, 5);
        EXPECT_EQ(records[i].OperationsInProgress, 0);
        EXPECT_EQ(records[i].OperationsDone, static_cast<int>(i) + 1);
        EXPECT_EQ(records[i].AmountOfBytes, complete.PatchSize());
    }
    // The bytes done are the sizes of the three deltas plus the 9 bytes of fresh/c.txt. Creating,
    // deleting and linking add nothing.
    EXPECT_EQ(records.back().AmountOfBytesProcessed, deltaBytes + 9);

    std::map<std::string, std::int64_t> files;
    // A later record for the same name overwrites the earlier one in the map, and each record must
    // report its file as complete.
    for (const auto& r : fileRecords()) {
        EXPECT_EQ(r.Size, r.Completed);
        files[r.Filename] = r.Size;
    }
    // Creating a folder and deleting a file have no bytes to measure, so each is reported as 1 of
    // 1.
    EXPECT_EQ(files[(target / "created/dir").string()], 1);
    EXPECT_EQ(files[(target / "gone.txt").string()], 1);
    EXPECT_EQ(files[(target / "fresh/c.txt").string()], 9);
    // Patched files are reported under their path in the old folder even when the target is a
    // different one, unlike the created, deleted and new files above.
    for (const auto& [path, size] : deltaSizes)
        EXPECT_EQ(files[(oldDir / path).string()], size) << path;
}

// The last argument names each instance after its layout. GoogleTest accepts letters, digits and
// underscores there, so a new layout's name must not contain spaces or dashes.
INSTANTIATE_TEST_SUITE_P(Layouts, FullPatchLayouts,
                         ::testing::Values(Layout{"FolderInPlace", false, true},
                                           Layout{"ZipInPlace", true, true},
                                           Layout{"FolderIntoNewFolder", false, false},
                                           Layout{"ZipIntoNewFolder", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Small patches written straight into the patch folder, one behaviour each.
class EngineTest : public PatchTest {
protected:
    // Replaces the whole operations file, so a test can call it again for its next case.
    void operations(const std::string& text) { writeFile(patchDir / "operations", text); }
};

TEST_F(EngineTest, CreateAndDeleteLinesRunWithoutWorkers) {
    writeFile(oldDir / "gone.txt", "x");
    writeFile(oldDir / "full/stays.txt", "still needed");
    fs::create_directories(oldDir / "empty");
    operations("c:x/y\nd:gone.txt\nd:full\nd:empty\nd:missing.txt\nc:x/y\n");

    ASSERT_TRUE(apply(oldDir, oldDir, patchDir));
    // "d:full" neither fails the run nor removes anything, because the folder still holds a file.
    // Repeating "c:x/y" is harmless too.
    EXPECT_EQ(snapshot(oldDir),
              (std::map<std::string, std::string>{{"x", "<dir>"},
                                                  {"x/y", "<dir>"},
                                                  {"full", "<dir>"},
                                                  {"full/stays.txt", "still needed"}}));
    // Stage records come from workers, and c and d lines do not use one.
    EXPECT_TRUE(stageRecords().empty());
    const auto files = fileRecords();
    // There is one record per line, also for the repeated folder, the folder that stays and the
    // missing file. files[1] belongs to the second line, so the records follow the order of the
    // lines.
    ASSERT_EQ(files.size(), 6u);
    for (const auto& r : files) {
        EXPECT_EQ(r.Size, 1);
        EXPECT_EQ(r.Completed, 1);
    }
    EXPECT_EQ(files[1].Filename, (oldDir / "gone.txt").string());
    EXPECT_TRUE(logs->contains("[WARNING] trying to delete already missing file: " +
                               (oldDir / "missing.txt").string()));
}

// Something standing at the path of a new file is the version's own file only when it holds the
// very bytes the version puts there (a rerun): that is kept and counted. Anything else belongs
// to someone else: the run fails naming it and leaves it as it was, whichever way the file would
// have come (written from a zip or a folder, or moved out of a consumed folder).
TEST_F(EngineTest, ExistingTargetOfANewFileFailsUnlessItIsTheVersionsOwn) {
    struct Source {
        const char* name;
        bool zip;
        bool consume;
    };
    const Source sources[] = {
        {"zip", true, false}, {"folder", false, false}, {"consumed folder", false, true}};
    for (const Source& source : sources) {
        for (const char* standing : {"the user's own", "from the patch"}) {
            SCOPED_TRACE(std::string(source.name) + ": " + standing);
            const bool same = std::string(standing) == "from the patch";
            fs::remove_all(oldDir);
            fs::remove_all(patchDir);
            writeFile(oldDir / "mine.txt", standing);
            writeFile(patchDir / "mine.txt", "from the patch");
            operations("n:mine.txt\n");
            complete = {};
            complete.AddFileEntry(fileEntryOf("mine.txt", "from the patch"));
            fs::path archivePath = patchDir;
            if (source.zip) {
                archivePath = dir / "p.zip";
                zipFolder(patchDir, archivePath);
            }
            consumeArchive = source.consume;

            auto result = apply(oldDir, oldDir, archivePath);
            EXPECT_EQ(readFile(oldDir / "mine.txt"), standing);
            EXPECT_FALSE(logs->contains("[ERROR]"));
            const auto records = stageRecords();
            (void)fileRecords();
            if (same) {
                ASSERT_TRUE(result) << result.error().message();
                ASSERT_EQ(records.size(), 1u);
                EXPECT_EQ(records[0].OperationsDone, 1);
                continue;
            }
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message(),
                      "file already exists: " + (oldDir / "mine.txt").string());
            EXPECT_TRUE(records.empty());
            if (!source.zip) {
                EXPECT_EQ(readFile(patchDir / "mine.txt"), "from the patch");
            }
        }
    }
}

// A folder archive that the run may consume gives its new files away by renaming them: the same
// file (no second copy of its bytes) with the permission bits of its entry. One that it may not
// consume keeps them and the targets are copies.
TEST_F(EngineTest, AConsumedFolderArchiveMovesItsNewFilesIntoPlace) {
    const std::string payload = randomBytes(300'000, 7);
    for (bool consume : {true, false}) {
        SCOPED_TRACE(consume ? "consumed" : "kept");
        fs::remove_all(oldDir);
        fs::remove_all(patchDir);
        writeFile(patchDir / "deep/er/new.bin", payload);
        writeFile(patchDir / "run.sh", "#!/bin/sh\n");
        operations("n:deep/er/new.bin\nn:run.sh\n");
        complete = {};
        complete.AddFileEntry(fileEntryOf("deep/er/new.bin", payload));
        complete.AddFileEntry(fileEntryOf("run.sh", "#!/bin/sh\n", "rwx"));
        auto before = files::Stat(patchDir / "deep/er/new.bin");
        ASSERT_TRUE(before);

        consumeArchive = consume;
        ASSERT_TRUE(apply(oldDir, oldDir, patchDir));
        EXPECT_EQ(readFile(oldDir / "deep/er/new.bin"), payload);
        EXPECT_EQ(readFile(oldDir / "run.sh"), "#!/bin/sh\n");
        // The manifest's owner bits, widened for group and others as the umask allows.
        EXPECT_EQ(fs::status(oldDir / "deep/er/new.bin").permissions(),
                  fs::perms(files::SharedMode(0600)));
        EXPECT_EQ(fs::status(oldDir / "run.sh").permissions(), fs::perms(files::SharedMode(0700)));
        EXPECT_EQ(fs::exists(patchDir / "deep/er/new.bin"), !consume);
        EXPECT_EQ(fs::exists(patchDir / "run.sh"), !consume);
#ifndef _WIN32
        auto after = files::Stat(oldDir / "deep/er/new.bin");
        ASSERT_TRUE(after);
        EXPECT_EQ(after->inode == before->inode, consume) << "moved, not copied";
#endif
        // Counted as written files are: the two operations with the bytes of their files.
        const auto records = stageRecords();
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records.back().OperationsDone, 2);
        EXPECT_EQ(records.back().AmountOfBytesProcessed, 300'000 + 10);
        (void)fileRecords();
    }
}

#ifndef _WIN32
// A folder of a consumed folder archive that holds nothing but the new files of a folder the
// target lacks goes into place whole, in one rename; any other folder's files go one by one. The
// outcome is the same either way: the files with their entries' modes, every folder with the mode
// a created folder gets, the same records, and what the patch's folder held besides its new
// files (a partial file of an earlier download) left in the patch.
TEST_F(EngineTest, FoldersOfOnlyNewFilesMoveWholeWithTheSameOutcome) {
    writeFile(patchDir / "whole/a.bin", "aaa");
    writeFile(patchDir / "whole/run.sh", "#!/bin/sh\n");
    writeFile(patchDir / "stray/c.bin", "ccc");
    writeFile(patchDir / "stray/.c.bin.3-abc.partial", "c");
    writeFile(patchDir / "nested/d.bin", "dd");
    writeFile(patchDir / "nested/sub/e.bin", "eeeee");
    writeFile(patchDir / "existing/f.bin", "f");
    writeFile(oldDir / "existing/keep.txt", "the user's own");
    fs::permissions(patchDir / "whole", fs::perms::owner_all);
    operations(
        "c:whole\nn:whole/a.bin\nn:whole/run.sh\nc:stray\nn:stray/c.bin\nc:nested\n"
        "c:nested/sub\nn:nested/d.bin\nn:nested/sub/e.bin\nc:existing\nn:existing/f.bin\n");
    complete = {};
    complete.AddFileEntry(fileEntryOf("whole/a.bin", "aaa"));
    complete.AddFileEntry(fileEntryOf("whole/run.sh", "#!/bin/sh\n", "rwx"));
    complete.AddFileEntry(fileEntryOf("stray/c.bin", "ccc"));
    complete.AddFileEntry(fileEntryOf("nested/d.bin", "dd"));
    complete.AddFileEntry(fileEntryOf("nested/sub/e.bin", "eeeee", "rwx"));
    complete.AddFileEntry(fileEntryOf("existing/f.bin", "f"));
    auto inode = [](const fs::path& path) {
        auto info = files::Lstat(path);
        EXPECT_TRUE(info) << path;
        return info ? info->inode : 0;
    };
    const auto wholeFolder = inode(patchDir / "whole");
    const auto subFolder = inode(patchDir / "nested/sub");
    const auto strayFolder = inode(patchDir / "stray");
    const auto strayFile = inode(patchDir / "stray/c.bin");

    consumeArchive = true;
    ASSERT_TRUE(apply(oldDir, oldDir, patchDir));
    const std::map<std::string, std::string> expected{
        {"existing", "<dir>"},
        {"existing/f.bin", "f"},
        {"existing/keep.txt", "the user's own"},
        {"nested", "<dir>"},
        {"nested/d.bin", "dd"},
        {"nested/sub", "<dir>"},
        {"nested/sub/e.bin", "eeeee"},
        {"stray", "<dir>"},
        {"stray/c.bin", "ccc"},
        {"whole", "<dir>"},
        {"whole/a.bin", "aaa"},
        {"whole/run.sh", "#!/bin/sh\n"},
    };
    EXPECT_EQ(snapshot(oldDir), expected);
    // Moved whole: the patch's own folders, now in the target; the others were made there.
    EXPECT_EQ(inode(oldDir / "whole"), wholeFolder);
    EXPECT_EQ(inode(oldDir / "nested/sub"), subFolder);
    EXPECT_NE(inode(oldDir / "stray"), strayFolder);
    EXPECT_EQ(inode(oldDir / "stray/c.bin"), strayFile);
    const auto created = fs::perms(0777 & ~files::ProcessUmask());
    for (const char* folder : {"whole", "nested/sub", "stray", "nested"}) {
        EXPECT_EQ(fs::status(oldDir / folder).permissions(), created) << folder;
    }
    for (const auto& [path, owner] : std::map<std::string, unsigned>{{"whole/a.bin", 0600},
                                                                     {"whole/run.sh", 0700},
                                                                     {"nested/sub/e.bin", 0700},
                                                                     {"stray/c.bin", 0600}}) {
        EXPECT_EQ(fs::status(oldDir / path).permissions(), fs::perms(files::SharedMode(owner)))
            << path;
    }
    EXPECT_EQ(readFile(patchDir / "stray/.c.bin.3-abc.partial"), "c");
    EXPECT_FALSE(fs::exists(patchDir / "whole"));

    // One record for every line, in the order of the lines, and every file's bytes counted.
    std::vector<std::string> recorded;
    for (const auto& record : fileRecords()) {
        recorded.push_back(fs::path(record.Filename).lexically_relative(oldDir).generic_string());
    }
    const std::vector<std::string> lines{
        "whole",      "whole/a.bin",  "whole/run.sh",     "stray",    "stray/c.bin",   "nested",
        "nested/sub", "nested/d.bin", "nested/sub/e.bin", "existing", "existing/f.bin"};
    EXPECT_EQ(recorded, lines);
    const auto records = stageRecords();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().OperationsDone, 6);
    EXPECT_EQ(records.back().AmountOfBytesProcessed, 3 + 10 + 3 + 2 + 5 + 1);
}
#endif

TEST_F(EngineTest, NewFileNeedsAManifestEntryWithPermissions) {
    struct Case {
        const char* name;
        std::vector<manifest::FileEntry> entries;
        bool allowed;
    };
    const Case cases[] = {
        {"not listed", {fileEntryOf("other.txt", "new")}, false},
        {"directory only", {fileEntry("new.txt", 0, "d")}, false},
        {"last entry wins (none)",
         {fileEntryOf("new.txt", "new"), fileEntryOf("new.txt", "new", "")},
         false},
        {"last entry wins (r)",
         {fileEntryOf("new.txt", "new", ""), fileEntryOf("new.txt", "new", "r")},
         true},
        {"differs in case", {fileEntryOf("NEW.txt", "new")}, false},
    };
    writeFile(patchDir / "new.txt", "new");
    operations("n:new.txt\n");
    for (const auto& c : cases) {
        complete = {};
        for (const auto& e : c.entries) complete.AddFileEntry(e);
        fs::remove(oldDir / "new.txt");
        auto result = apply(oldDir, oldDir, patchDir);
        if (c.allowed) {
            EXPECT_TRUE(result) << c.name;
            EXPECT_EQ(fs::status(oldDir / "new.txt").permissions(),
                      fs::perms(files::SharedMode(0400)))
                << c.name;
        } else {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error().message(), "new.txt not found in manifest") << c.name;
            EXPECT_FALSE(fs::exists(oldDir / "new.txt")) << c.name;
        }
    }
}

TEST_F(EngineTest, MissingPayloadsAndBadLinesFail) {
    struct Case {
        const char* operations;
        const char* zipMessage;
        // A folder archive hands out paths without looking: null for the system's own error
        // for a missing file.
        const char* folderMessage;
    };
    const Case cases[] = {
        {"c:made\np:nodelta\n", "not found in archive nodelta.vcdiff", nullptr},
        {"c:made\nn:nofile\n", "not found in archive nofile", nullptr},
        {"c:made\n\nc:other\n", "invalid operation line: ", "invalid operation line: "},
        {"c:made\nn:a:b\n", "invalid operation line: n:a:b", "invalid operation line: n:a:b"},
    };
    for (bool zip : {true, false}) {
        for (const auto& c : cases) {
            operations(c.operations);
            fs::path archivePath = patchDir;
            if (zip) {
                archivePath = dir / "p.zip";
                zipFolder(patchDir, archivePath);
            }
            complete = {};
            complete.AddFileEntry(fileEntry("nofile", 1, "rw"));
            complete.AddFileEntry(fileEntry("nodelta", 1, "rw"));
            auto result = apply(oldDir, oldDir, archivePath);
            ASSERT_FALSE(result) << c.operations;
            if (zip || c.folderMessage != nullptr) {
                EXPECT_THAT(result.error().message(),
                            HasSubstr(zip ? c.zipMessage : c.folderMessage))
                    << c.operations;
            } else {
                EXPECT_TRUE(files::isNotExist(result.error()))
                    << c.operations << ": " << result.error().message();
            }
            fs::remove_all(oldDir / "made");
        }
    }
    // Invalid lines are found before the first change.
    operations("c:made\nbroken line\n");
    EXPECT_FALSE(apply(oldDir, oldDir, patchDir));
    EXPECT_FALSE(fs::exists(oldDir / "made"));
}

TEST_F(EngineTest, SymbolicLinkReplacesADirectoryAndKeepsItsTargetText) {
    writeFile(oldDir / "plugins/old.dll", "old");
    writeFile(patchDir / "plugins", "../shared/plugins");
    writeFile(patchDir / "current", "versions/2.0");
    operations("s:plugins\ns:current\n");

    ASSERT_TRUE(apply(oldDir, oldDir, patchDir));
    EXPECT_TRUE(fs::is_symlink(oldDir / "plugins"));
    // The text is stored as written: it is not resolved, and its target does not have to exist.
    EXPECT_EQ(fs::read_symlink(oldDir / "plugins"), "../shared/plugins");
    EXPECT_EQ(fs::read_symlink(oldDir / "current"), "versions/2.0");
    EXPECT_TRUE(fs::is_empty(systemTemp));
}

TEST_F(EngineTest, FailingDecoderFailsTheRunEveryTime) {
    for (int i = 0; i < 6; ++i) {
        const std::string name = "f" + std::to_string(i);
        writeFile(oldDir / name, randomBytes(2000, i));
        const std::string content = mutate(readFile(oldDir / name), i);
        makeDelta(oldDir / name, content, patchDir / (name + ".vcdiff"));
        complete.AddFileEntry(fileEntryOf(name, content));
    }
    writeFile(patchDir / "bad.vcdiff", "this is no delta");
    writeFile(oldDir / "bad", "old");
    complete.AddFileEntry(fileEntry("bad", 1 << 20, "rw"));
    // The failing line sits among good ones, so its report arrives at a different point each run.
    operations("p:f0\np:f1\np:f2\np:bad\np:f3\np:f4\np:f5\n");
    zipFolder(patchDir, dir / "p.zip");
    for (int run = 0; run < 5; ++run) {
        auto result = apply(oldDir, dir / ("out" + std::to_string(run)), dir / "p.zip");
        ASSERT_FALSE(result) << run;
        EXPECT_THAT(result.error().message(), HasSubstr("exit status")) << run;
        EXPECT_TRUE(executor::ExitCode(result.error())) << run;
        EXPECT_TRUE(fs::is_empty(systemTemp)) << run;
        EXPECT_FALSE(fs::exists(tmpDir)) << run;
    }
}

TEST_F(EngineTest, CancellationBeforeTheFirstLineChangesNothing) {
    writeFile(oldDir / "a.txt", "a");
    writeFile(patchDir / "n.txt", "new");
    operations("c:dir\nn:n.txt\nd:a.txt\n");
    complete.AddFileEntry(fileEntryOf("n.txt", "new"));
    const auto before = snapshot(oldDir);

    std::stop_source cancel;
    cancel.request_stop();
    auto result = apply(oldDir, oldDir, patchDir, cancel.get_token());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), CANCELLED);
    EXPECT_EQ(result.error().kind(), core::Error::Kind::Cleanup);
    EXPECT_EQ(snapshot(oldDir), before);
    EXPECT_TRUE(logs->contains(
        "[WARNING] Cancelling patch application - repository is probably in undefined state"));
}

TEST_F(EngineTest, CancellationWaitsForRunningWorkers) {
    // The first decoder blocks until the test lets it go; the others finish at once.
    const fs::path state = dir / "state";
    fs::create_directories(state);
    const auto fake = writeScript(dir / "fake-xdelta",
                                  "for a; do prev=$cur; cur=$a; done\n"
                                  "case \"$prev\" in *slow*) touch '" +
                                      (state / "started").string() +
                                      "';"
                                      " while [ ! -e '" +
                                      (state / "go").string() +
                                      "' ]; do sleep 0.02; done;; esac\n"
                                      "cp \"$prev\" \"$cur\"");
    std::string ops;
    for (const char* name : {"slow", "f1", "f2", "f3"}) {
        writeFile(patchDir / (std::string(name) + ".vcdiff"), std::string("new ") + name);
        complete.AddFileEntry(fileEntryOf(name, std::string("new ") + name));
        ops += std::string("p:") + name + "\n";
    }
    operations(ops);

    std::stop_source cancel;
    std::jthread canceller([&] {
        while (!fs::exists(state / "started"))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        cancel.request_stop();
        // Give the coordinator a moment to see the cancellation while the worker still runs.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        writeFile(state / "go", "");
    });
    auto result = apply(oldDir, oldDir, patchDir, cancel.get_token(), fake.string());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), CANCELLED);
    // The blocked worker finished before ApplyPatch returned.
    EXPECT_EQ(readFile(oldDir / "slow"), "new slow");
    EXPECT_TRUE(fs::is_empty(systemTemp));
}

TEST_F(EngineTest, WorkerLimitHolds) {
    // Each fake decoder notes how many decoders run beside it (itself included).
    const fs::path state = dir / "state";
    fs::create_directories(state);
    const auto fake = writeScript(dir / "fake-xdelta",
                                  "for a; do prev=$cur; cur=$a; done\n"
                                  "s='" +
                                      state.string() +
                                      "'\n"
                                      "touch \"$s/running.$$\"\n"
                                      "ls \"$s\" | grep -c '^running' >> \"$s/counts\"\n"
                                      "sleep 0.2\n"
                                      "cp \"$prev\" \"$cur\"\n"
                                      "rm \"$s/running.$$\"");
    std::string ops;
    for (int i = 0; i < 20; ++i) {
        const std::string name = "f" + std::to_string(i);
        // The fake's own notes count against the output cap too: the outputs are made larger.
        writeFile(patchDir / (name + ".vcdiff"), padded("new " + name));
        complete.AddFileEntry(fileEntryOf(name, padded("new " + name)));
        ops += "p:" + name + "\n";
    }
    operations(ops);

    ASSERT_TRUE(apply(oldDir, oldDir, patchDir, {}, fake.string()));
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(readFile(oldDir / ("f" + std::to_string(i))),
                  padded("new f" + std::to_string(i)));

    std::ifstream counts(state / "counts");
    int most = 0, runs = 0;
    for (int n; counts >> n; ++runs) most = std::max(most, n);
    const int limit =
        xdelta::XDELTA_MAX_THREADS_PER_CPU * static_cast<int>(std::thread::hardware_concurrency());
    EXPECT_EQ(runs, 20);
    EXPECT_LE(most, limit + 1);
    EXPECT_GT(most, 1);  // decoders do run side by side
    EXPECT_EQ(stageRecords().size(), 20u);
}

TEST_F(EngineTest, WithoutAFileQueueNoBytesAreCounted) {
    writeFile(patchDir / "n.txt", "new");
    makeDelta({}, "patched", patchDir / "p.txt.vcdiff");
    operations("n:n.txt\np:p.txt\n");
    complete.AddFileEntry(fileEntryOf("n.txt", "new"));
    complete.AddFileEntry(fileEntryOf("p.txt", "patched"));
    fileQueue = nullptr;
    ASSERT_TRUE(apply(oldDir, oldDir, patchDir));
    const auto records = stageRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].OperationsDone, 2);
    EXPECT_EQ(records[1].AmountOfBytesProcessed, 0);
    EXPECT_EQ(readFile(oldDir / "p.txt"), "patched");
}

TEST_F(EngineTest, PathsLeavingTheTargetAreRefusedBeforeAnyChange) {
    const fs::path outside = dir / "outside";
    writeFile(outside / "victim.txt", "keep me");
    writeFile(patchDir / "x", "payload");
    writeFile(patchDir / "x.vcdiff", "payload");
    complete.AddFileEntry(fileEntry("../outside/evil.txt", 1, "rw"));
    const char* lines[] = {"n:../outside/evil.txt",
                           "d:../outside/victim.txt",
                           "c:../outside/new",
                           "p:../outside/victim.txt",
                           "s:../outside/link",
                           "d:/etc/passwd",
                           "c:sub/../../outside/new",
                           "d:",
                           "d:.",
                           "s:sub/..",
                           "d:sub\\..\\..\\x"};
    complete.AddFileEntry(fileEntryOf("../outside/victim.txt", "payload"));
    for (const char* line : lines) {
        operations(std::string("c:made\n") + line + "\n");
        auto result = apply(oldDir, oldDir, patchDir);
        ASSERT_FALSE(result) << line;
        EXPECT_FALSE(fs::exists(oldDir / "made")) << line;
        EXPECT_EQ(snapshot(outside),
                  (std::map<std::string, std::string>{{"victim.txt", "keep me"}}))
            << line;
        EXPECT_TRUE(fs::exists(oldDir)) << line;
    }
}

TEST_F(EngineTest, WritesThroughALinkOutOfTheTargetAreRefused) {
    const fs::path outside = dir / "outside";
    writeFile(outside / "victim.txt", "keep me");
    complete.AddFileEntry(fileEntryOf("escape/evil.txt", "payload"));
    complete.AddFileEntry(fileEntryOf("escape/first.txt", "first"));
    complete.AddFileEntry(fileEntryOf("escape/victim.txt", "payload"));
    complete.AddFileEntry(fileEntryOf("inner/ok.txt", "inside"));

    // The link placed by the patch itself must not open a way out for the lines after it, also
    // when an earlier line wrote into the real folder that the link replaced.
    const char* befores[] = {"s:escape\n", "n:escape/first.txt\ns:escape\n"};
    const char* lines[] = {"c:escape/newdir", "d:escape/victim.txt", "n:escape/evil.txt",
                           "p:escape/victim.txt", "s:escape/link"};
    for (const char* before : befores) {
        for (const char* line : lines) {
            writeZip(dir / "p.zip", {{"operations", std::string(before) + line + "\n"},
                                     {"escape", outside.string()},
                                     {"escape/first.txt", "first"},
                                     {"escape/evil.txt", "payload"},
                                     {"escape/victim.txt.vcdiff", "payload"},
                                     {"escape/link", "/"}});
            fs::remove_all(oldDir / "escape");
            auto result = apply(oldDir, oldDir, dir / "p.zip");
            ASSERT_FALSE(result) << before << line;
            EXPECT_THAT(result.error().message(), HasSubstr("symbolic link")) << before << line;
            EXPECT_EQ(snapshot(outside),
                      (std::map<std::string, std::string>{{"victim.txt", "keep me"}}))
                << before << line;
        }
    }

    // A link that stays inside the target may be written through.
    fs::create_directories(oldDir / "sub");
    writeZip(dir / "p.zip", {{"operations", "s:inner\nn:inner/ok.txt\n"},
                             {"inner", "sub"},
                             {"inner/ok.txt", "inside"}});
    auto result = apply(oldDir, oldDir, dir / "p.zip");
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(readFile(oldDir / "sub/ok.txt"), "inside");
}

// A new file is created at once in a folder that exists; where that fails, what stands on the
// way decides: a missing folder is made, a file in the folder's place fails the run, and a link
// at the target (even a dangling one) is neither followed nor replaced.
TEST_F(EngineTest, NewFileTargetsByWhatStandsOnTheWay) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        bool succeeds;
        const char* error;  // part of the failure's text
    };
    const fs::path target = oldDir / "deep/er/new.txt";
    const Case cases[] = {
        {"missing folders", [] {}, true, ""},
        {"folder exists", [&] { fs::create_directories(target.parent_path()); }, true, ""},
        {"a file in the folder's place", [&] { writeFile(oldDir / "deep/er", "a file"); }, false,
         "not a directory"},
        {"a dangling link at the target",
         [&] {
             fs::create_directories(target.parent_path());
             fs::create_symlink(dir / "nowhere.txt", target);
         },
         false, "exists"},
    };
    complete.AddFileEntry(fileEntryOf("deep/er/new.txt", "new"));
    writeFile(patchDir / "deep/er/new.txt", "new");
    operations("n:deep/er/new.txt\n");
    for (const Case& c : cases) {
        fs::remove_all(oldDir / "deep");
        c.prepare();
        auto result = apply(oldDir, oldDir, patchDir);
        EXPECT_EQ(bool(result), c.succeeds) << c.name;
        if (c.succeeds) {
            EXPECT_EQ(readFile(target), "new") << c.name;
#ifndef _WIN32  // Windows files carry no POSIX permission bits
            EXPECT_EQ(static_cast<unsigned>(fs::status(target).permissions() & fs::perms::all),
                      files::SharedMode(0600))
                << c.name;
#endif
        } else {
            ASSERT_FALSE(result) << c.name;
            EXPECT_THAT(result.error().message(), HasSubstr(c.error)) << c.name;
            EXPECT_FALSE(fs::exists(dir / "nowhere.txt")) << c.name;
        }
    }
}

TEST_F(EngineTest, LinkLineAfterARunningWorkerCannotRedirectItsWrite) {
    // The decoder of the earlier patch line holds on until the later link line has turned its
    // directory into a link out of the target (or gives up after a second when the link line
    // waits for it). Either way its output must land inside the target.
    const fs::path outside = dir / "outside";
    writeFile(outside / "victim.txt", "keep me");
    writeFile(oldDir / "escape/victim.txt", "old");
    const auto fake = writeScript(dir / "fake-xdelta",
                                  "for a; do prev=$cur; cur=$a; done\n"
                                  "i=0; while [ ! -L '" +
                                      (oldDir / "escape").string() +
                                      "' ] && [ $i -lt 50 ]; do sleep 0.02; i=$((i+1)); done\n"
                                      "cp \"$prev\" \"$cur\"");
    writeZip(dir / "p.zip", {{"operations", "p:escape/victim.txt\ns:escape\n"},
                             {"escape", outside.string()},
                             {"escape/victim.txt.vcdiff", "payload"}});
    complete.AddFileEntry(fileEntryOf("escape/victim.txt", "payload"));

    auto result = apply(oldDir, oldDir, dir / "p.zip", {}, fake.string());
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(snapshot(outside), (std::map<std::string, std::string>{{"victim.txt", "keep me"}}));
    EXPECT_EQ(fs::read_symlink(oldDir / "escape"), outside);
}

}  // namespace

namespace {

TEST_F(EngineTest, DecoderCommandLineNamesTheOldFileOnlyWhenItIsAFile) {
    // The fake decoder writes its arguments, one a line, then copies the delta to the output.
    const fs::path argsFile = dir / "args";
    const auto fake = writeScript(
        dir / "fake-xdelta", "printf '%s\\n' \"$@\" > '" + argsFile.string() +
                                 "'\nfor a; do prev=$cur; cur=$a; done\ncp \"$prev\" \"$cur\"");
    writeFile(oldDir / "file.bin", "old");
    fs::create_directories(oldDir / "folder.bin");
    struct Case {
        const char* path;
        bool withSource;
        const char* logLine;
    };
    const Case cases[] = {
        {"file.bin", true, nullptr},
        {"missing.bin", false, "new file: "},
        {"folder.bin", false, "Patching into folder "},
    };
    for (const auto& c : cases) {
        const std::string name = c.path;
        const fs::path target = dir / ("target-" + name);
        writeFile(patchDir / (name + ".vcdiff"), padded("decoded " + name));
        complete.AddFileEntry(fileEntryOf(name, padded("decoded " + name)));
        operations("p:" + name + "\n");
        ASSERT_TRUE(apply(oldDir, target, patchDir, {}, fake.string())) << name;

        std::vector<std::string> args;
        std::istringstream lines(readFile(argsFile));
        for (std::string line; std::getline(lines, line);) args.push_back(line);
        std::vector<std::string> expected{"-f", "-d"};
        if (c.withSource) expected.insert(expected.end(), {"-s", (oldDir / name).string()});
        expected.push_back((patchDir / (name + ".vcdiff")).string());
        ASSERT_EQ(args.size(), expected.size() + 1) << name;
        EXPECT_EQ(std::vector<std::string>(args.begin(), args.end() - 1), expected) << name;
        // The output is staged beside the extraction folder, then renamed into place.
        EXPECT_EQ(fs::path(args.back()).filename(), name) << name;
        EXPECT_EQ(fs::path(args.back()).parent_path().parent_path(), tmpDir.parent_path()) << name;
        EXPECT_EQ(readFile(target / name), padded("decoded " + name)) << name;
        if (c.logLine != nullptr) {
            EXPECT_TRUE(
                logs->contains(std::string("[DEBUG] ") + c.logLine + (oldDir / name).string()))
                << name;
        }
    }
}

}  // namespace

namespace {

TEST_F(EngineTest, NewFileWhoseEntryCannotBeReadIsNotLeftHalfWritten) {
    // An entry whose stored bytes were damaged fails its checksum when read to the end.
    const std::string payload = randomBytes(300000, 7);
    complete.AddFileEntry(fileEntryOf("big.bin", payload));
    const fs::path zip = dir / "p.zip";
    writeZip(zip, {{"operations", "n:big.bin\n"}, {"big.bin", payload}});
    std::string bytes = readFile(zip);
    const auto at = bytes.find(payload.substr(150000, 64));
    ASSERT_NE(at, std::string::npos);
    bytes[at] = static_cast<char>(bytes[at] ^ 0x5a);
    writeFile(zip, bytes);

    for (int run = 0; run < 2; ++run) {
        auto result = apply(oldDir, oldDir, zip);
        ASSERT_FALSE(result) << run;
        // A second run meets the same failure instead of keeping a truncated file as existing.
        EXPECT_FALSE(fs::exists(oldDir / "big.bin")) << run;
        EXPECT_FALSE(logs->contains("file already exists")) << run;
    }
}

}  // namespace

namespace {

// A decoded file takes the mode its entry lists before it replaces the old file, whatever the
// old file's mode: an executable stays one, a file turns executable or read-only, and a
// read-only old file is replaced too.
TEST_F(EngineTest, DecodedFileTakesItsEntrysMode) {
    struct Case {
        const char* name;
        unsigned oldMode;
        const char* flags;
        unsigned owner;  // the owner bits the flags give
    };
    const Case cases[] = {
        {"executable stays executable", 0755, "rwx", 0700},
        {"plain turns executable", 0644, "rwx", 0700},
        {"read-only old file", 0444, "rw", 0600},
        {"turns read-only", 0644, "r", 0400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(oldDir);
        fs::remove_all(patchDir);
        const std::string oldContent = randomBytes(5000, 3);
        const std::string newContent = mutate(oldContent, 4);
        writeFile(oldDir / "tool", oldContent);
        fs::permissions(oldDir / "tool", fs::perms(c.oldMode));
        makeDelta(oldDir / "tool", newContent, patchDir / "tool.vcdiff");
        operations("p:tool\n");
        complete = {};
        complete.AddFileEntry(fileEntryOf("tool", newContent, c.flags));
        auto result = apply(oldDir, oldDir, patchDir);
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(readFile(oldDir / "tool"), newContent);
#ifdef _WIN32
        const bool readOnly =
            (fs::status(oldDir / "tool").permissions() & fs::perms::owner_write) == fs::perms::none;
        EXPECT_EQ(readOnly, (c.owner & 0200) == 0);
#else
        EXPECT_EQ(fs::status(oldDir / "tool").permissions(), fs::perms(files::SharedMode(c.owner)));
#endif
        fs::permissions(oldDir / "tool", fs::perms::owner_all, fs::perm_options::add);
    }
}

}  // namespace
