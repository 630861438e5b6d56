#include <cstdint>
#include <map>
#include <optional>
#include <thread>

#include "common/archive/archive.hpp"
#include "common/archive/operations.hpp"
#include "common/core/queue.hpp"
#include "common/core/scope_exit.hpp"
#include "common/files/files.hpp"
#include "common/files/scratch_folder.hpp"
#include "common/xdelta/folder_moves.hpp"
#include "common/xdelta/steps.hpp"
#include "common/xdelta/xdelta.hpp"
#include "orvane-log/log.hpp"

namespace xdelta {

namespace {

const orvane_log::Logger& log() {
    return orvane_log::get("xdelta");
}

constexpr std::string_view CANCEL_WARNING =
    "Cancelling patch application - repository is probably in undefined state";

// The worker threads of one run and the coordinator's bookkeeping of them. Every worker sends
// exactly one report; the coordinator is the only one that reads reports and changes the
// counters. The destructor joins whatever threads are left, so that nothing a worker uses (the
// archive, the temporary folders) goes away before the worker ended.
class Workers {
public:
    Workers(std::size_t capacity, std::stop_token cancel, progress::StageQueue stageQueue,
            int numFiles, std::int64_t amountOfBytes)
        : reports_(capacity),
          cancel_(std::move(cancel)),
          stageQueue_(std::move(stageQueue)),
          numFiles_(numFiles),
          amountOfBytes_(amountOfBytes) {}
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;
    ~Workers() {
        for (auto& [id, thread] : threads_) thread.join();
    }

    // Starts a worker; fails only when the system refuses another thread.
    template <class Body>
    core::Status start(Body body) {
        const std::uint64_t id = nextId_++;
        try {
            threads_.emplace(id, std::thread([this, id, body = std::move(body)]() mutable {
                                 reports_.send(Report{id, runGuarded(body)});
                             }));
        } catch (const std::system_error& err) {
            return std::unexpected(core::systemError("starting a patch worker", err.code()));
        }
        ++running_;
        return {};
    }

    // Counts the outcome of work the coordinator did itself, as a worker's report would count.
    core::Status runHere(WorkerReport outcome) {
        ++running_;
        return handle(Report{nextId_++, std::move(outcome)});
    }

    // Waits until at most `limit` workers run. Stops early with a worker's failure, or with the
    // cancellation error when the cancellation fires meanwhile.
    core::Status waitFor(int limit) {
        while (running_ > limit) {
            auto report = reports_.receive(cancel_);
            if (!report) {
                log().warning("{}", CANCEL_WARNING);
                return std::unexpected(cancellationError());
            }
            if (auto failed = handle(std::move(*report)); !failed) return failed;
        }
        return {};
    }

    // Ends the run with `result` after every worker reported, whatever the cancellation does.
    // During a cancellation a worker's failure that arrives meanwhile is reported instead.
    core::Status finish(core::Status result) {
        while (running_ > 0) {
            auto report = reports_.receive();
            if (!report) break;  // the queue is never closed; kept for safety
            auto handled = handle(std::move(*report));
            if (!handled && (result || result.error().kind() == core::Error::Kind::Cleanup)) {
                result = handled;
            }
        }
        return result;
    }

    static core::Error cancellationError() {
        return core::CleanupError(core::Error("cannot cleanup partially applied patch"));
    }

private:
    // A worker always reports, even when its body throws (out of memory, for instance).
    template <class Body>
    static WorkerReport runGuarded(Body& body) {
        try {
            return body();
        } catch (const std::exception& err) {
            return WorkerReport{0, core::errorf("patch worker failed: {}", err.what())};
        }
    }

    struct Report {
        std::uint64_t id = 0;
        WorkerReport outcome;
    };

    core::Status handle(Report report) {
        if (auto it = threads_.find(report.id); it != threads_.end()) {
            it->second.join();
            threads_.erase(it);
        }
        --running_;
        if (report.outcome.error) return std::unexpected(*report.outcome.error);
        ++doneFiles_;
        amountOfBytesProcessed_ += report.outcome.bytes;
        if (stageQueue_)
            stageQueue_->send(
                progress::StageProgress{.StageId = progress::STAGE_APPLY_PATCH,
                                        .OperationsTotal = numFiles_,
                                        .OperationsDone = doneFiles_,
                                        .AmountOfBytes = amountOfBytes_,
                                        .AmountOfBytesProcessed = amountOfBytesProcessed_});
        return {};
    }

    core::Queue<Report> reports_;
    std::stop_token cancel_;
    progress::StageQueue stageQueue_;
    const int numFiles_;
    const std::int64_t amountOfBytes_;
    std::map<std::uint64_t, std::thread> threads_;
    std::uint64_t nextId_ = 0;
    int running_ = 0;
    int doneFiles_ = 0;
    std::int64_t amountOfBytesProcessed_ = 0;
};

fs::path stagingParent(const std::string& tempExtractionPath) {
    fs::path folder = fs::path(tempExtractionPath).lexically_normal();
    if (!folder.has_filename()) folder = folder.parent_path();  // a trailing separator
    const fs::path parent = folder.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

// Every path of the patch is checked before the first change, so that a bad line cannot leave
// the target half patched.
core::Status checkPath(const archive::OperationLine& op, const fs::path& sourcePath,
                       const fs::path& destinationPath) {
    if (op.Kind() == archive::OperationKind::Unknown) return {};
    if (auto joined = joinTarget(destinationPath, op.FilePath); !joined) {
        return std::unexpected(joined.error());
    }
    if (op.Kind() == archive::OperationKind::Patch) {
        if (auto joined = joinTarget(sourcePath, op.FilePath); !joined) {
            return std::unexpected(joined.error());
        }
    }
    return {};
}

// The whole operations file, read before the first operation is applied.
core::Result<std::string> readOperations(archive::Archive& patch) {
    auto reader = patch.GetOperationsReader();
    if (!reader) return std::unexpected(reader.error());
    auto content = archive::ReadAll(**reader);
    if (!content) return std::unexpected(content.error());
    log().debug("Successfully extracted operations file");
    (void)(*reader)->Close();
    return content;
}

// New files up to this size are written by the coordinator itself: starting a thread costs
// more than writing them.
constexpr std::int64_t SMALL_FILE = 64 * 1024;

// The coordinator's handling of the operations, one method per kind. Create-directory, delete
// and symbolic-link operations take effect here at once; new files and patches go to workers.
class Coordinator {
public:
    struct Paths {
        fs::path source, destination, output;
        fs::path newFiles;     // where new files are written before they are renamed into place
        bool consume = false;  // the archive's files may be moved out of it
    };

    // `folders` (none: every file moves on its own) knows every operation of the patch.
    Coordinator(archive::Archive& patch, Paths paths, const executor::ExecutorFactory& factory,
                DecodeMemory& memory, const manifest::Manifest& complete,
                const progress::FileQueue& fileProgress, Workers& workers, int limit,
                FolderMoves* folders)
        : patch_(patch),
          paths_(std::move(paths)),
          factory_(factory),
          memory_(memory),
          complete_(complete),
          escapes_(paths_.destination),
          fileProgress_(fileProgress),
          workers_(workers),
          limit_(limit),
          folders_(folders) {}

    core::Status apply(const archive::OperationLine& op) {
        switch (op.Kind()) {
            case archive::OperationKind::CreateDirectory:
            case archive::OperationKind::Delete: return createOrDelete(op);
            case archive::OperationKind::NewFile: return newFile(op);
            case archive::OperationKind::Patch: return patchFile(op);
            case archive::OperationKind::Symlink: return symlink(op);
            case archive::OperationKind::Unknown: return {};
        }
        return {};
    }

private:
    // The target of an operation, refused when a link on the way leads out of the target folder.
    core::Result<fs::path> target(const archive::OperationLine& op) {
        auto joined = joinTarget(paths_.destination, op.FilePath);
        if (!joined) return joined;
        if (auto safe = escapes_.check(*joined); !safe) {
            return std::unexpected(safe.error());
        }
        return joined;
    }

    core::Status createOrDelete(const archive::OperationLine& op) {
        auto path = target(op);
        if (!path) return std::unexpected(path.error());
        if (op.Kind() == archive::OperationKind::Delete) {
            // A removed link or folder may stand on the way to a later target.
            escapes_.forget();
            return deleteExistingFile(*path, fileProgress_);
        }
        bool fresh = false;
        if (folders_ != nullptr) {
            auto standing = files::Lstat(*path);
            fresh = !standing && files::isNotExist(standing.error());
        }
        if (auto made = createDirectory(*path, fileProgress_); !made) return made;
        // The folder made here may be replaced by the patch's own, with its new files inside.
        if (fresh && folders_->moveWhole(op.FilePath, patch_, *path, complete_)) {
            escapes_.forget();
        }
        return {};
    }

    // A file the archive holds on disk and may give away is renamed into place right here, and a
    // small one is written right here: either costs less than starting a thread for it.
    core::Status newFile(const archive::OperationLine& op) {
        const bool move = paths_.consume && patch_.HoldsFiles();
        if (std::optional<std::int64_t> moved;
            folders_ != nullptr && (moved = folders_->movedFile(op.FilePath))) {
            auto path = target(op);
            if (!path) return std::unexpected(path.error());
            return workers_.runHere(reportPlaced(*path, *moved, fileProgress_));
        }
        archive::ReaderPtr stream;
        auto openStream = [&]() -> core::Status {
            auto reader = patch_.GetFileReader(op.FilePath);
            if (!reader) return std::unexpected(reader.error());
            stream = std::move(*reader);
            return {};
        };
        if (!move) {
            if (auto opened = openStream(); !opened) return opened;
        }
        const manifest::FileEntry* listed = complete_.FindLastEntry(op.FilePath);
        if (listed == nullptr || listed->FileMode() == 0) {
            return core::fail("{} not found in manifest", op.FilePath);
        }
        const unsigned mode = listed->FileMode();
        auto expected = expectedFile(complete_, op.FilePath);
        if (!expected) return std::unexpected(expected.error());
        auto path = target(op);
        if (!path) return std::unexpected(path.error());
        if (move) {
            auto source = patch_.ExtractFile(op.FilePath);
            if (!source) return std::unexpected(source.error());
            auto moved =
                moveNewFile(files::FromUtf8(*source), mode, *expected, *path, fileProgress_);
            if (moved) return workers_.runHere(std::move(*moved));
            if (auto opened = openStream(); !opened) return opened;
        }
        // Each new file is written under a name of its own in the run's folder of new files.
        const fs::path staged = paths_.newFiles / std::to_string(nextStaged_++);
        if (listed->Size <= SMALL_FILE) {
            return workers_.runHere(
                extractFile(std::move(stream), mode, *expected, staged, *path, fileProgress_));
        }
        auto started = workers_.start([stream = std::move(stream), permission = mode,
                                       expected = std::move(*expected), staged, path = *path,
                                       &queue = fileProgress_]() mutable {
            return extractFile(std::move(stream), permission, expected, staged, path, queue);
        });
        if (!started) return started;
        return workers_.waitFor(limit_);
    }

    core::Status patchFile(const archive::OperationLine& op) {
        auto oldFile = joinTarget(paths_.source, op.FilePath);
        if (!oldFile) return std::unexpected(oldFile.error());
        if (auto inside = checkOldFileInside(paths_.source, *oldFile); !inside) return inside;
        auto delta = patch_.ExtractFile(fmt::format("{}.{}", op.FilePath, "vcdiff"));
        if (!delta) return std::unexpected(delta.error());
        auto output = joinTarget(paths_.output, op.FilePath);
        if (!output) return std::unexpected(output.error());
        auto path = target(op);
        if (!path) return std::unexpected(path.error());
        auto expected = expectedFile(complete_, op.FilePath);
        if (!expected) return std::unexpected(expected.error());
        auto started =
            workers_.start([deltaPath = files::FromUtf8(*delta), oldFile = *oldFile, path = *path,
                            output = *output, expected = std::move(*expected), &factory = factory_,
                            &memory = memory_, &queue = fileProgress_] {
                return applyPatchFile(deltaPath, oldFile, path, output, expected, factory, memory,
                                      queue);
            });
        if (!started) return started;
        return workers_.waitFor(limit_);
    }

    // A link is placed only once every running worker has finished. A worker's target was
    // checked for links leading out of the target folder when the worker started; a link placed
    // meanwhile on the way to that target would let the worker write through it afterwards.
    core::Status symlink(const archive::OperationLine& op) {
        if (auto drained = workers_.waitFor(0); !drained) return drained;
        // The new link may stand on the way to a later target, whatever the outcome here.
        const core::ScopeExit forget([&] { escapes_.forget(); });
        auto applied = [&]() -> core::Status {
            auto reader = patch_.GetFileReader(op.FilePath);
            if (!reader) return std::unexpected(reader.error());
            if (auto path = target(op); !path) return std::unexpected(path.error());
            return applySymlinkOperation(op.FilePath, paths_.output, paths_.destination, **reader);
        }();
        if (!applied)
            return core::wrapped("failed to apply symlink operation: {}", applied.error());
        return {};
    }

    archive::Archive& patch_;
    const Paths paths_;
    const executor::ExecutorFactory& factory_;
    DecodeMemory& memory_;
    const manifest::Manifest& complete_;
    LinkEscapeCheck escapes_;
    const progress::FileQueue& fileProgress_;
    Workers& workers_;
    const int limit_;
    FolderMoves* folders_;
    std::uint64_t nextStaged_ = 0;
};

}  // namespace

// The temporary folders and the archive are released by guards declared before the workers, so
// they go only after every worker has been joined.
core::Status ApplyPatch(const PatchPaths& paths, const executor::ExecutorFactory& getExecutorFunc,
                        const manifest::Manifest& completeManifest, const progress::RunContext& run,
                        int* applied) {
    // Decoded files are staged beside the extraction folder, which lies in the application's
    // metadata folder inside the target: on the target's own file system, so that placing a
    // file is a rename and never a copy into the existing file (which may be a hard link
    // shared with another installation).
    auto output = files::ScratchFolder::Create(stagingParent(paths.TempExtraction), "TempPatch");
    if (!output) return std::unexpected(output.error());
    // New files are written in a folder of their own beside it (any name of the patch may be a
    // decoded file's). Both carry the name a later run knows as a working folder, so that what a
    // killed run left is found and removed.
    auto newFiles = files::ScratchFolder::Create(stagingParent(paths.TempExtraction), "TempPatch");
    if (!newFiles) return std::unexpected(newFiles.error());

    auto opened = archive::NewArchive(paths.Archive, paths.TempExtraction);
    if (!opened) return std::unexpected(opened.error());
    archive::Archive& patch = **opened;
    const core::ScopeExit closeArchive([&] { (void)patch.Close(); });

    auto text = readOperations(patch);
    if (!text) return std::unexpected(text.error());
    auto count = patch.Count();
    if (!count) return std::unexpected(count.error());
    // The text is walked three times instead of being kept as a list of operations, which for a
    // large patch costs several times the text: every line must read before any path is looked
    // at, and every path must pass before the first change.
    int lines = 0;
    if (auto parsed = archive::ForEachOperation(*text,
                                                [&](const archive::OperationLine&) -> core::Status {
                                                    ++lines;
                                                    return {};
                                                });
        !parsed) {
        return parsed;
    }
    // A patch whose files may be moved out of it may also give away whole folders of them (not on
    // Windows, which cannot rename a folder over an empty one).
    std::optional<FolderMoves> folders;
#ifndef _WIN32
    if (paths.ConsumeArchive && patch.HoldsFiles()) folders.emplace();
#endif
    if (auto checked = archive::ForEachOperation(*text,
                                                 [&](const archive::OperationLine& op) {
                                                     if (folders) folders->note(op);
                                                     return checkPath(op, paths.Source,
                                                                      paths.Destination);
                                                 });
        !checked) {
        return checked;
    }

    const int limit = XDELTA_MAX_THREADS_PER_CPU *
                      static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
    // Declared before the workers, so that it outlives every one of them.
    DecodeMemory memory(paths.DecodeMemory);
    Workers workers(static_cast<std::size_t>(limit), run.Cancel, run.Stages,
                    static_cast<int>(*count - 1), completeManifest.PatchSize());
    Coordinator coordinator(
        patch,
        {paths.Source, paths.Destination, output->path(), newFiles->path(), paths.ConsumeArchive},
        getExecutorFunc, memory, completeManifest, run.Files, workers, limit,
        folders ? &*folders : nullptr);
    if (auto done =
            archive::ForEachOperation(*text,
                                      [&](const archive::OperationLine& op) -> core::Status {
                                          if (run.Cancel.stop_requested()) {
                                              log().warning("{}", CANCEL_WARNING);
                                              return std::unexpected(Workers::cancellationError());
                                          }
                                          return coordinator.apply(op);
                                      });
        !done) {
        return workers.finish(done);
    }
    core::Status finished = workers.finish(workers.waitFor(0));
    if (finished && applied != nullptr) *applied = lines;
    return finished;
}

}  // namespace xdelta
