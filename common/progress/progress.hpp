#pragma once
// Progress records. They flow one way through bounded queues, from the code doing the work to a
// reporter (the console printers or the daemon's forwarding tasks). A record is never changed
// after it was sent.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/core/queue.hpp"

namespace progress {

// One file being downloaded or patched.
struct FileProgress {
    std::string Filename;
    std::int64_t Size = 0;  // -1 when a download's total is not known
    std::int64_t Completed = 0;

    bool Done() const { return Size == Completed; }
    // Completed / Size * 100, rounded down; 0 when Size is 0. Not clamped.
    std::int64_t Percentage() const;
};

// One stage of an operation.
struct StageProgress {
    int StageId = 0;
    int OperationsTotal = 0;
    int OperationsInProgress = 0;
    int OperationsDone = 0;
    std::int64_t AmountOfBytes = 0;
    std::int64_t AmountOfBytesProcessed = 0;

    bool Done() const { return OperationsDone == OperationsTotal; }
};

// The overall view that an operation's stage reporter builds from the stage records.
struct PatchProgress {
    int StageCount = 0;
    int StageCurrent = 0;
    std::string StageName;
    int FilesTotal = 0;
    int FilesInProgress = 0;
    int FilesDone = 0;
    std::int64_t AmountOfBytes = 0;
    std::int64_t AmountOfBytesProcessed = 0;

    bool Done() const { return StageCount == StageCurrent && FilesDone == FilesTotal; }
};

enum StageId : int {
    STAGE_INIT = 0,
    STAGE_DOWNLOAD_METADATA = 1,
    STAGE_DOWNLOAD_PATCH = 2,
    STAGE_DOWNLOAD_DEPENDENCIES = 3,
    STAGE_APPLY_DEPENDENCIES = 4,
    STAGE_APPLY_PATCH = 5,
    STAGE_DONE = 6,
};

// An amount of bytes as people read it: "512 B", "1.5 KiB", "3.2 MiB", "1.1 GiB".
std::string FormatBytes(std::int64_t bytes);
// A duration in seconds as people read it: "0.4 s", "12 s", "3 min 05 s", "2 h 03 min".
std::string FormatDuration(double seconds);

// The stage's name ("init", "download-metadata", ...); empty for an id outside the table.
std::string_view stageLookup(int stageId);

using FileQueue = core::QueuePtr<FileProgress>;
using StageQueue = core::QueuePtr<StageProgress>;
using PatchQueue = core::QueuePtr<PatchProgress>;

// Progress records come by the thousand when a patch holds many small files, and nobody reads
// them to the millisecond: their queues gather (see core::Queue), so that the work sending them
// does not wake a reporter for each.
inline constexpr std::chrono::milliseconds GATHER_WINDOW{10};

template <class Record>
core::QueuePtr<Record> makeQueue(std::size_t capacity = core::Queue<Record>::DEFAULT_CAPACITY) {
    return core::makeQueue<Record>(capacity, GATHER_WINDOW);
}

// What a piece of work is handed besides its inputs: the queues it reports on and the token that
// asks it to stop. Any queue may be null (nothing is sent on it); a default token never fires.
// Handed on by reference to const; whatever keeps it beyond a call keeps a copy.
struct RunContext {
    StageQueue Stages{};
    FileQueue Files{};
    std::stop_token Cancel{};
    // An operation's overall records. Only the operation's stage reporter writes them: a front
    // end hands the operation this queue, and the work inside the operation gets none.
    PatchQueue Overall{};
};

// The overall view of `stage` when `doneStages` of `stageCount` stages are complete: its
// operations count as files, and the current stage is the one after the completed ones. Puts it on
// the queue; a null queue receives nothing.
void SendPatchProgress(const PatchQueue& queue, const StageProgress& stage, int stageCount,
                       int doneStages);

}  // namespace progress
