/*
 * Prepares small patches and runs the patch engine on them inside the test process. The free
 * helpers make changed contents, deltas, zips and manifest entries, and throw when the encoder or
 * zipper fails, so a broken set-up is not taken for an answer of the engine. PatchTest::SetUp has
 * to run before apply, which hands the fixture's queues, manifest and limits to the engine; the
 * records are then drained from the same queues.
 */
#include "tests/xdelta/patch_fixture.hpp"

#include <random>

#include "common/executor/executor.hpp"
#include "common/integrity/hash.hpp"
#include "common/xdelta/xdelta.hpp"
#include "tests/repo_builder/patch_archive.hpp"

namespace fs = std::filesystem;

namespace testing_support {

// The same text and seed give the same bytes, as the sequence of std::mt19937 is fixed. The 16
// writes may hit one place twice, but the tail of 11 bytes makes the result differ in any case:
// 20000 bytes become 20011.
std::string mutate(std::string text, unsigned seed) {
    std::mt19937 generator(seed);
    // Leaves before the loop, where the modulo by a size of zero would be undefined.
    if (text.empty()) return "grown from nothing";
    for (int i = 0; i < 16; ++i)
        text[generator() % text.size()] = static_cast<char>(generator() & 0xff);
    return text + "-and-a-tail";
}

void makeDelta(const fs::path& oldFile, const std::string& newContent, const fs::path& delta) {
    const fs::path newFile = delta.string() + ".new";
    writeFile(newFile, newContent);
    auto made = repo_builder::EncodeDelta(oldFile, newFile, delta);
    // Removed before the result is looked at, so it is gone after a failure too; next to a delta
    // in a patch folder it would become part of the patch.
    fs::remove(newFile);
    if (!made) throw std::runtime_error(made.error().message());
}

void zipFolder(const fs::path& folder, const fs::path& zip) {
    if (auto zipped = repo_builder::ZipFolder(folder, zip); !zipped) {
        throw std::runtime_error(zipped.error().message());
    }
}

manifest::FileEntry fileEntry(const std::string& path, std::int64_t size,
                              const std::string& flags) {
    manifest::FileEntry entry;
    entry.setPath(path);
    entry.Size = size;
    // Each letter is itself the key of a flag: "rw" sets two entries, an empty string none.
    for (char letter : flags) entry.Flags[static_cast<manifest::FileFlag>(letter)] = true;
    return entry;
}

manifest::FileEntry fileEntryOf(const std::string& path, const std::string& content,
                                const std::string& flags) {
    manifest::FileEntry entry = fileEntry(path, static_cast<std::int64_t>(content.size()), flags);
    entry.setHash(integrity::HashBytes(content));
    return entry;
}

std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        const auto name = item.path().lexically_relative(root).generic_string();
        // Links are tested first because is_directory follows them: a link to a folder would
        // otherwise be recorded as "<dir>" and its target lost.
        if (item.is_symlink()) {
            files[name] = "-> " + fs::read_symlink(item.path()).string();
        } else if (item.is_directory()) {
            files[name] = "<dir>";
        } else {
            files[name] = readFile(item.path());
        }
    }
    return files;
}

void PatchTest::SetUp() {
    oldDir = dir / "app";
    patchDir = dir / "patch";
    tmpDir = dir / "t42";
    fs::create_directories(oldDir);
    fs::create_directories(patchDir);
    systemTemp = dir / "systmp";
    fs::create_directories(systemTemp);
    setSystemTemp(systemTemp);
    // Nothing receives from the queues while apply runs, so they are made large enough for the
    // records of a whole run.
    stages = core::makeQueue<progress::StageProgress>(100000);
    fileQueue = core::makeQueue<progress::FileProgress>(100000);
    logs = captureLog();
}

void PatchTest::TearDown() {
    orvane_log::setOutput(nullptr);
}

void PatchTest::setSystemTemp(const fs::path& folder) {
#ifdef _WIN32
    environment_.set("TMP", folder.string());
#else
    environment_.set("TMPDIR", folder.string());
#endif
}

core::Status PatchTest::apply(const fs::path& source, const fs::path& destination,
                              const fs::path& archive, const std::stop_token& cancel,
                              const std::string& xdelta) {
    auto factory = xdelta::GetExecutorFunc(xdelta);
    // Returned before the capture of the standard output begins, so that each capture started here
    // is also ended.
    if (!factory) return std::unexpected(factory.error());
    ::testing::internal::CaptureStdout();  // xdelta3's echoed output
    auto result = xdelta::ApplyPatch({.Source = source.string(),
                                      .Destination = destination.string(),
                                      .Archive = archive.string(),
                                      .TempExtraction = tmpDir.string(),
                                      .ConsumeArchive = consumeArchive,
                                      .DecodeMemory = decodeMemory},
                                     *factory, complete, {stages, fileQueue, cancel});
    ::testing::internal::GetCapturedStdout();
    return result;
}

// Takes the records out of the queue, so a second call gives only what came in since the first.
std::vector<progress::StageProgress> PatchTest::stageRecords() {
    std::vector<progress::StageProgress> records;
    while (auto r = stages->tryReceive()) records.push_back(*r);
    return records;
}

std::vector<progress::FileProgress> PatchTest::fileRecords() {
    std::vector<progress::FileProgress> records;
    while (auto r = fileQueue->tryReceive()) records.push_back(*r);
    return records;
}

}  // namespace testing_support
