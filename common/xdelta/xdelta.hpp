#pragma once
// Applies a patch archive to an installed version: creates and deletes directories and files,
// places symbolic links, writes new files and decodes binary deltas with the external xdelta3
// program, several of them at once.

#include <stop_token>
#include <string>

#include "common/core/error.hpp"
#include "common/executor/executor.hpp"
#include "common/manifest/manifest.hpp"
#include "common/progress/progress.hpp"

namespace xdelta {

// Workers per logical processor that may decode deltas or write new files at once.
inline constexpr int XDELTA_MAX_THREADS_PER_CPU = 2;

// The file name looked for when the xdelta3 option names a directory.
#ifdef _WIN32
inline constexpr const char* XDELTA_EXECUTABLE = "xdelta3.exe";
#else
inline constexpr const char* XDELTA_EXECUTABLE = "xdelta3";
#endif

// Finds the xdelta3 program at `executablePath` (empty: the current directory; a directory: the
// program inside it) and returns a factory of commands that run it with a given argument list.
// A missing program prints "Could not find xdelta executable <path>" and fails.
core::Result<executor::ExecutorFactory> GetExecutorFunc(const std::string& executablePath);

// Carries out the operations file of the archive at `archivePath`, reading old files from
// `sourcePath` and writing into `destinationPath` (the same folder when patching in place).
// `tempExtractionPath` is a fresh folder that a zip archive extracts deltas into; it is removed at
// the end. New files must be listed in `completeManifest`. `fileProgress` may be null. When
// `cancel` fires the run stops between operations, waits for its running workers and returns
// a cleanup error, leaving the target partly patched.
core::Status ApplyPatch(const std::string& sourcePath, const std::string& destinationPath,
                        const std::string& archivePath, const std::string& tempExtractionPath,
                        const executor::ExecutorFactory& getExecutorFunc,
                        const manifest::Manifest& completeManifest,
                        const progress::StageQueue& stageProgress,
                        const progress::FileQueue& fileProgress, std::stop_token cancel = {});

// Completes a patch that was applied from `sourcePath` into a separate `destinationPath`: every
// entry of the manifest that the destination lacks is created (directories) or hard-linked or
// copied from the source, in manifest order.
core::Status CopyUnchangedFiles(const std::string& sourcePath, const std::string& destinationPath,
                                const manifest::Manifest& completeManifest,
                                const progress::FileQueue& fileProgress);

}  // namespace xdelta
