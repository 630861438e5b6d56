#include <cstdint>
#include <map>
#include <thread>
#include <unordered_map>

#include "common/archive/archive.hpp"
#include "common/archive/operations.hpp"
#include "common/core/queue.hpp"
#include "common/files/files.hpp"
#include "common/xdelta/steps.hpp"
#include "common/xdelta/xdelta.hpp"
#include "orvane-log/log.hpp"

namespace xdelta {

namespace {

const orvane_log::Logger& log() {
    return orvane_log::get("xdelta");
}

constexpr std::string_view kCancelWarning =
    "Cancelling patch application - repository is probably in undefined state";

// Removes a folder when the run ends, whichever way it ends.
struct FolderRemover {
    fs::path path;
    ~FolderRemover() { (void)files::RemoveAll(path); }
};

struct ArchiveCloser {
    archive::Archive& archive;
    ~ArchiveCloser() { (void)archive.Close(); }
};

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

    // Waits until at most `limit` workers run. Stops early with a worker's failure, or with the
    // cancellation error when the cancellation fires meanwhile.
    core::Status waitFor(int limit) {
        while (running_ > limit) {
            auto report = reports_.receive(cancel_);
            if (!report) {
                log().warning("{}", kCancelWarning);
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
            stageQueue_->send(progress::StageProgress{progress::STAGE_APPLY_PATCH, numFiles_, 0,
                                                      doneFiles_, amountOfBytes_,
                                                      amountOfBytesProcessed_});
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

bool knownOperation(std::string_view type) {
    return type == "c" || type == "d" || type == "n" || type == "p" || type == "s";
}

// Every path of the patch is checked before the first change, so that a bad line cannot leave
// the target half patched.
core::Status checkPaths(const std::vector<archive::FileOperation>& operations,
                        const fs::path& sourcePath, const fs::path& destinationPath) {
    for (const auto& op : operations) {
        if (!knownOperation(op.Type)) continue;
        if (auto joined = joinTarget(destinationPath, op.FilePath); !joined) {
            return std::unexpected(joined.error());
        }
        if (op.Type == "p") {
            if (auto joined = joinTarget(sourcePath, op.FilePath); !joined) {
                return std::unexpected(joined.error());
            }
        }
    }
    return {};
}

// The permission bits of every new file the manifest allows; a later entry of the same path
// overrides an earlier one.
std::unordered_map<std::string, unsigned> manifestModes(const manifest::Manifest& complete) {
    std::unordered_map<std::string, unsigned> modes;
    for (const auto& entry : complete.FileEntries) modes[entry.Path] = entry.FileMode();
    return modes;
}

}  // namespace

core::Status ApplyPatch(const std::string& sourcePath, const std::string& destinationPath,
                        const std::string& archivePath, const std::string& tempExtractionPath,
                        const executor::ExecutorFactory& getExecutorFunc,
                        const manifest::Manifest& completeManifest,
                        const progress::StageQueue& stageProgress,
                        const progress::FileQueue& fileProgress, std::stop_token cancel) {
    std::error_code tempError;
    const auto systemTemp = fs::temp_directory_path(tempError);
    if (tempError)
        return std::unexpected(core::systemError("finding the temporary folder", tempError));
    auto outputDir = archive::CreateTempDir(systemTemp.string(), "TempPatch");
    if (!outputDir) return std::unexpected(outputDir.error());
    const FolderRemover outputRemover{*outputDir};
    const fs::path patchOutputPath = *outputDir;

    auto opened = archive::NewArchive(archivePath, tempExtractionPath);
    if (!opened) return std::unexpected(opened.error());
    archive::Archive& patch = **opened;
    const ArchiveCloser closer{patch};

    std::string text;
    {
        auto reader = patch.GetOperationsReader();
        if (!reader) return std::unexpected(reader.error());
        auto content = archive::ReadAll(**reader);
        if (!content) return std::unexpected(content.error());
        text = std::move(*content);
        log().debug("Successfully extracted operations file");
        (void)(*reader)->Close();
    }
    auto count = patch.Count();
    if (!count) return std::unexpected(count.error());

    auto operations = archive::ParseOperations(text);
    if (!operations) return std::unexpected(operations.error());
    if (auto checked = checkPaths(*operations, sourcePath, destinationPath); !checked)
        return checked;

    const int limit = XDELTA_MAX_THREADS_PER_CPU *
                      static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
    const auto modes = manifestModes(completeManifest);
    Workers workers(static_cast<std::size_t>(limit), cancel, stageProgress,
                    static_cast<int>(*count - 1), completeManifest.PatchSize());

    for (const auto& op : *operations) {
        if (cancel.stop_requested()) {
            log().warning("{}", kCancelWarning);
            return workers.finish(std::unexpected(Workers::cancellationError()));
        }
        core::Status step;
        if (op.Type == "c" || op.Type == "d") {
            auto target = joinTarget(destinationPath, op.FilePath);
            if (target) step = checkNoLinkEscape(destinationPath, *target);
            if (!target) step = std::unexpected(target.error());
            if (step) {
                step = op.Type == "c" ? createDirectory(*target, fileProgress)
                                      : deleteExistingFile(*target, fileProgress);
            }
        } else if (op.Type == "n") {
            auto reader = patch.GetFileReader(op.FilePath);
            if (!reader) return workers.finish(std::unexpected(reader.error()));
            auto mode = modes.find(op.FilePath);
            if (mode == modes.end() || mode->second == 0) {
                return workers.finish(core::fail("{} not found in manifest", op.FilePath));
            }
            auto target = joinTarget(destinationPath, op.FilePath);
            if (!target) return workers.finish(std::unexpected(target.error()));
            if (auto safe = checkNoLinkEscape(destinationPath, *target); !safe) {
                return workers.finish(safe);
            }
            step = workers.start([stream = std::move(*reader), permission = mode->second,
                                  path = *target, &fileProgress]() mutable {
                return extractFile(std::move(stream), permission, path, fileProgress);
            });
            if (step) step = workers.waitFor(limit);
        } else if (op.Type == "p") {
            auto delta = patch.ExtractFile(fmt::format("{}.{}", op.FilePath, "vcdiff"));
            if (!delta) return workers.finish(std::unexpected(delta.error()));
            auto oldFile = joinTarget(sourcePath, op.FilePath);
            auto target = joinTarget(destinationPath, op.FilePath);
            auto output = joinTarget(patchOutputPath, op.FilePath);
            for (const auto* joined : {&oldFile, &target, &output}) {
                if (!*joined) return workers.finish(std::unexpected(joined->error()));
            }
            if (auto safe = checkNoLinkEscape(destinationPath, *target); !safe) {
                return workers.finish(safe);
            }
            step =
                workers.start([deltaPath = fs::path(*delta), oldFile = *oldFile, target = *target,
                               output = *output, &getExecutorFunc, &fileProgress] {
                    return applyPatchFile(deltaPath, oldFile, target, output, getExecutorFunc,
                                          fileProgress);
                });
            if (step) step = workers.waitFor(limit);
        } else if (op.Type == "s") {
            auto reader = patch.GetFileReader(op.FilePath);
            if (!reader) return workers.finish(std::unexpected(reader.error()));
            auto target = joinTarget(destinationPath, op.FilePath);
            if (target) step = checkNoLinkEscape(destinationPath, *target);
            if (!target) step = std::unexpected(target.error());
            if (step)
                step =
                    applySymlinkOperation(op.FilePath, patchOutputPath, destinationPath, **reader);
            if (!step) step = core::wrapped("failed to apply symlink operation: {}", step.error());
        }
        if (!step) return workers.finish(step);
    }
    return workers.finish(workers.waitFor(0));
}

}  // namespace xdelta
