#pragma once
// Shared set-up of the patch engine tests: old and new trees, deltas made with the real xdelta3,
// patch folders and zips built on the spot, and the records and log lines a run produces.

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/core/error.hpp"
#include "common/manifest/manifest.hpp"
#include "common/progress/progress.hpp"
#include "common/xdelta/source_window.hpp"
#include "orvane-log/log.hpp"
#include "tests/repo_builder/patch_archive.hpp"
#include "tests/support/environment.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/random_bytes.hpp"
#include "tests/support/temp_dir.hpp"

namespace testing_support {

// A copy of `text` with a few bytes changed, as a new version of a file would be.
std::string mutate(std::string text, unsigned seed);

// Encodes a delta from `oldFile` (or from nothing, when empty) to `newContent` with xdelta3.
void makeDelta(const std::filesystem::path& oldFile, const std::string& newContent,
               const std::filesystem::path& delta);
// Zips every file below `folder` (names relative to it, "/" separated).
void zipFolder(const std::filesystem::path& folder, const std::filesystem::path& zip);

manifest::FileEntry fileEntry(const std::string& path, std::int64_t size, const std::string& flags);
// The entry of a file with `content`: its size, its hash and the flags.
manifest::FileEntry fileEntryOf(const std::string& path, const std::string& content,
                                const std::string& flags = "rw");

// The content of every regular file and the target of every link below `root`, by relative path;
// directories appear with the value "<dir>".
std::map<std::string, std::string> snapshot(const std::filesystem::path& root);

class PatchTest : public TempDirTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs ApplyPatch with the real xdelta3 unless another program is given.
    core::Status apply(const std::filesystem::path& source,
                       const std::filesystem::path& destination,
                       const std::filesystem::path& archive, const std::stop_token& cancel = {},
                       const std::string& xdelta = repo_builder::xdeltaProgram());
    // Points the system's temporary folder (TMPDIR, or TMP on Windows) at `folder` for the rest
    // of the test.
    void setSystemTemp(const std::filesystem::path& folder);

    std::vector<progress::StageProgress> stageRecords();
    std::vector<progress::FileProgress> fileRecords();

    std::filesystem::path oldDir, patchDir, tmpDir;
    std::filesystem::path systemTemp;  // the system's temporary folder during the test
    manifest::Manifest complete;
    bool consumeArchive = false;  // passed to the run: its folder archive may give its files away
    std::uint64_t decodeMemory = xdelta::DEFAULT_DECODE_MEMORY;  // passed to the run
    progress::StageQueue stages;
    progress::FileQueue fileQueue;
    std::shared_ptr<LogCapture> logs;

private:
    ScopedEnvironment environment_;
};

}  // namespace testing_support
