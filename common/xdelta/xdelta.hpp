#pragma once
// Applies a patch archive to an installed version: creates and deletes directories and files,
// places symbolic links, writes new files and decodes binary deltas with the external xdelta3
// program, several of them at once.

#include <cstdint>
#include <string>

#include "common/core/error.hpp"
#include "common/executor/executor.hpp"
#include "common/manifest/manifest.hpp"
#include "common/progress/progress.hpp"
#include "common/xdelta/source_window.hpp"

namespace xdelta {

// Workers per logical processor that may decode deltas or write new files at once.
inline constexpr int XDELTA_MAX_THREADS_PER_CPU = 2;

// The file name looked for when the xdelta3 option names a directory.
#ifdef _WIN32
inline constexpr const char* XDELTA_EXECUTABLE = "xdelta3.exe";
#else
inline constexpr const char* XDELTA_EXECUTABLE = "xdelta3";
#endif

// Finds the xdelta3 program at `executablePath` (a directory: the program inside it; empty: the
// current directory, then the folders of PATH) and returns a factory of commands that run it
// with a given argument list. A missing program logs "Could not find xdelta executable <path>"
// at ERROR and fails with an error that says where it looked.
core::Result<executor::ExecutorFactory> GetExecutorFunc(const std::string& executablePath);

// A factory that looks for the program (as GetExecutorFunc does) only when the first command is
// asked of it, for patches that may hold no delta at all; a missing program then fails that
// command with "Could not find xdelta: ...".
executor::ExecutorFactory FindWhenNeeded(const std::string& executablePath);

// The files and folders of one patch run.
struct PatchPaths {
    std::string Source;       // where old files are read
    std::string Destination;  // where files are written: the same folder when patching in place
    std::string Archive;      // the patch archive with its operations file
    // A fresh folder that a zip archive extracts deltas into; it is removed at the end.
    std::string TempExtraction;
    // The archive is this run's own download, removed afterwards: the new files of a folder
    // archive are renamed into place instead of copied, and the archive loses them.
    bool ConsumeArchive = false;
    // The source-window bytes that the xdelta3 processes running at once may hold together. An
    // old file larger than xdelta3's default window (64 MiB) is decoded with a window over all of
    // it, within this cap (and xdelta3's largest window, 2 GiB); smaller ones keep the default.
    std::uint64_t DecodeMemory = xdelta::DecodeMemoryCap();
};

// Carries out the operations file of the patch archive. New files must be listed in
// `completeManifest`. The run reports one stage record per finished operation on `run.Stages` and
// one file record per file on `run.Files`. When `run.Cancel` fires the run stops between
// operations, waits for its running workers and returns a cleanup error, leaving the target
// partly patched. `applied`, when given, is set to the number of operations carried out when the
// run succeeds.
core::Status ApplyPatch(const PatchPaths& paths, const executor::ExecutorFactory& getExecutorFunc,
                        const manifest::Manifest& completeManifest, const progress::RunContext& run,
                        int* applied = nullptr);

// Completes a patch that was applied from `sourcePath` into a separate `destinationPath`: every
// entry of the manifest that the destination lacks is created (directories) or hard-linked or
// copied from the source, in manifest order.
core::Status CopyUnchangedFiles(const std::string& sourcePath, const std::string& destinationPath,
                                const manifest::Manifest& completeManifest,
                                const progress::FileQueue& fileProgress);

}  // namespace xdelta
