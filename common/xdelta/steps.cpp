#include "common/xdelta/steps.hpp"

#include <fcntl.h>

#include <cctype>

#include <vector>

#include "common/core/page_buffer.hpp"
#include "common/files/files.hpp"
#include "common/files/modes.hpp"
#include "common/repository/paths.hpp"
#include "orvane-log/log.hpp"

namespace xdelta {

using repository::METADATA_FOLDER;

namespace {

const orvane_log::Logger& log() {
    return orvane_log::get("xdelta");
}

void sendFile(const progress::FileQueue& fileQueue, const fs::path& path, std::int64_t size) {
    if (fileQueue) fileQueue->send(progress::FileProgress{path.string(), size, size});
}

WorkerReport failure(core::Error err) {
    return WorkerReport{0, std::move(err)};
}

bool isInside(const fs::path& folder, const fs::path& path) {
    const auto relative = path.lexically_relative(folder);
    return !relative.empty() && *relative.begin() != "..";
}

// Windows ignores the letter case and trailing dots and blanks of a name, so ".ZARN." names the
// metadata folder there too.
bool namesMetadataFolder(std::string_view part) {
    while (!part.empty() && (part.back() == '.' || part.back() == ' ')) part.remove_suffix(1);
    if (part.size() != METADATA_FOLDER.size()) return false;
    for (std::size_t i = 0; i < part.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(part[i])) != METADATA_FOLDER[i]) return false;
    }
    return true;
}

bool inMetadataFolder(const fs::path& folder, const fs::path& path) {
    const auto relative = path.lexically_relative(folder);
    return !relative.empty() && *relative.begin() != ".." &&
           namesMetadataFolder(relative.begin()->string());
}

core::Result<fs::path> resolveFolder(const fs::path& folder) {
    std::error_code ec;
    auto root = fs::weakly_canonical(fs::absolute(folder, ec), ec);
    if (ec)
        return std::unexpected(core::systemError(fmt::format("resolve {}", folder.string()), ec));
    return root;
}

// Resolves the links of the existing part of `path` and refuses a result outside `root` (the
// resolved `folder`) or inside its metadata folder.
core::Status checkResolved(const fs::path& folder, const fs::path& root, const fs::path& path,
                           std::string_view what) {
    std::error_code ec;
    const auto resolved = fs::weakly_canonical(fs::absolute(path, ec), ec);
    if (ec) return std::unexpected(core::systemError(fmt::format("resolve {}", path.string()), ec));
    if (resolved != root && !isInside(root, resolved)) {
        return core::fail("{} {} leads through a symbolic link out of {}", what, path.string(),
                          folder.string());
    }
    if (inMetadataFolder(root, resolved)) {
        return core::fail("{} {} leads through a symbolic link into the metadata folder {}", what,
                          path.string(), METADATA_FOLDER);
    }
    return {};
}

}  // namespace

// The metadata folder holds the version file and the verified metadata; a patch that could
// write, delete or link there could redirect them, so its paths are refused outright.
core::Result<fs::path> joinTarget(const fs::path& folder, std::string_view relative) {
    auto joined = files::JoinInside(folder, relative);
    if (!joined) return joined;
    const auto base = (folder / "").lexically_normal();
    if ((*joined / "").lexically_normal() == base) {
        return core::fail("path \"{}\" names {} itself, not a file inside it", relative,
                          folder.string());
    }
    if (inMetadataFolder(folder.lexically_normal(), *joined)) {
        return core::fail("path \"{}\" lies in the metadata folder {}; a patch may not change it",
                          relative, METADATA_FOLDER);
    }
    return joined;
}

// Resolves the links of the existing part of the parent path and compares the result with the
// resolved folder, so that a link the patch (or anyone) placed cannot redirect a later write.
core::Status checkNoLinkEscape(const fs::path& folder, const fs::path& path) {
    LinkEscapeCheck check(folder);
    return check.check(path);
}

core::Status LinkEscapeCheck::check(const fs::path& path) {
    std::error_code ec;
    fs::path parent = fs::absolute(path, ec).parent_path();
    if (safeParents_.contains(parent.native())) return {};
    if (!root_) {
        auto root = resolveFolder(folder_);
        if (!root) return std::unexpected(root.error());
        root_ = std::move(*root);
    }
    if (auto safe = checkResolved(folder_, *root_, parent, "path"); !safe) return safe;
    safeParents_.insert(std::move(parent).native());
    return {};
}

// The old file is read whole by the decoder, so it is resolved through to its final link.
core::Status checkOldFileInside(const fs::path& folder, const fs::path& oldFile) {
    auto root = resolveFolder(folder);
    if (!root) return std::unexpected(root.error());
    return checkResolved(folder, *root, oldFile, "old file");
}

core::Status createDirectory(const fs::path& path, const progress::FileQueue& fileQueue) {
    if (auto made = files::CreateDirectory(path, true); !made) return made;
    sendFile(fileQueue, path, 1);
    return {};
}

// A directory is only removed when it is empty; a non-empty one stays, without an error, since
// it still holds files that the new version keeps or that the user added.
core::Status deleteExistingFile(const fs::path& path, const progress::FileQueue& fileQueue) {
    auto isDir = files::IsDirectory(path);
    if (!isDir) return std::unexpected(isDir.error());
    if (*isDir) {
        auto empty = files::IsEmpty(path);
        if (!empty) return std::unexpected(empty.error());
        if (*empty) {
            if (auto removed = files::RemoveAll(path); !removed) return removed;
        }
    } else if (auto removed = files::Remove(path); !removed) {
        if (!files::isNotExist(removed.error())) return removed;
        log().warning("trying to delete already missing file: {}", path.string());
    }
    sendFile(fileQueue, path, 1);
    return {};
}

core::Status movePatchedFile(const fs::path& outputFile, const fs::path& targetFile) {
    const auto directory = targetFile.parent_path();
    if (!directory.empty()) {
        if (auto made = files::MkdirAll(directory, 0777); !made) return made;
    }
    return files::MoveFile(outputFile, targetFile);
}

core::Status applySymlinkOperation(std::string_view relativePath, const fs::path& patchOutputPath,
                                   const fs::path& destinationPath, archive::Reader& stream) {
    auto target = archive::ReadAll(stream);
    if (!target) return core::wrapped("reading symlink content: {}", target.error());

    auto staged = joinTarget(patchOutputPath, relativePath);
    if (!staged) return core::wrapped("creating directory for symlink: {}", staged.error());
    if (auto made = files::CreateDirectory(staged->parent_path(), true); !made) {
        return core::wrapped("creating directory for symlink: {}", made.error());
    }
    // Earlier patch lines may have left an empty output directory of the same name in the
    // staging folder (a file decoded below this path before the path turned into a link). The
    // staging folder is the run's own, so whatever stands there is cleared first.
    if (auto cleared = files::RemoveAll(*staged); !cleared) {
        return core::wrapped("creating symlink: {}", cleared.error());
    }
    if (auto linked = files::Symlink(*target, *staged); !linked) {
        return core::wrapped("creating symlink: {}", linked.error());
    }

    auto destination = joinTarget(destinationPath, relativePath);
    if (!destination) return core::wrapped("getting stat for destination: {}", destination.error());
    auto info = files::Lstat(*destination);
    if (!info && !files::isNotExist(info.error())) {
        return core::wrapped("getting stat for destination: {}", info.error());
    }
    if (info && info->isDir()) {
        if (auto removed = files::RemoveAll(*destination); !removed) {
            return core::wrapped("deleting folder before turning it into symlink: {}",
                                 removed.error());
        }
    }
    if (auto moved = movePatchedFile(*staged, *destination); !moved) {
        return core::wrapped("moving patched file to destination: {}", moved.error());
    }
    return {};
}

// The file is created exclusively, so it is never written through a link or over a file that
// appeared after the check; it gets the permission bits of its manifest entry once written.
WorkerReport extractFile(archive::ReaderPtr stream, unsigned permission, const fs::path& target,
                         const progress::FileQueue& fileQueue) {
    constexpr int CREATE = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
    // Most files go into a folder that an earlier file or line made: the file is created at
    // once, and only a failure looks at the folder and at what stands at the target.
    auto out = files::OpenFile(target, CREATE, 0600);
    if (!out) {
        if (auto made = files::CreateDirectory(target.parent_path(), true); !made) {
            return failure(made.error());
        }
        if (files::Stat(target)) {
            log().error("file already exists: {}", target.string());
            return {};
        }
        out = files::OpenFile(target, CREATE, 0600);
        if (!out) return failure(out.error());
    }

    // The file is this worker's own from here on. A half-written one is removed again, since a
    // later run would otherwise find it in place and keep it as an existing file.
    auto discard = [&](core::Error err) {
        (void)out->close();
        (void)files::Remove(target);
        return failure(std::move(err));
    };
    // One buffer per thread for all the files it writes.
#ifdef _WIN32
    // MinGW runs thread_local destructors after the thread's heap state is gone (a crash at
    // thread exit under Wine), so there each file has its own buffer.
    const core::PageBuffer buffer(256 * 1024);
#else
    thread_local const core::PageBuffer buffer(256 * 1024);
#endif
    std::int64_t size = 0;
    for (;;) {
        auto n = stream->Read(buffer.data(), buffer.size());
        if (!n) return discard(n.error());
        if (*n == 0) break;
        if (auto written = out->writeAll(buffer.data(), *n); !written)
            return discard(written.error());
        size += static_cast<std::int64_t>(*n);
    }
    (void)stream->Close();
    if (auto closed = out->close(); !closed) return discard(closed.error());
    if (auto changed = files::Chmod(target, files::SharedMode(permission)); !changed) {
        return discard(changed.error());
    }

    if (!fileQueue) return {};
    sendFile(fileQueue, target, size);
    return WorkerReport{size, std::nullopt};
}

WorkerReport reportPlaced(const fs::path& target, std::int64_t size,
                          const progress::FileQueue& fileQueue) {
    if (!fileQueue) return WorkerReport{};
    sendFile(fileQueue, target, size);
    return WorkerReport{size, std::nullopt};
}

// The archive file was checked against its signed size and hash when it was downloaded, and
// the archive is this run's own: moving it costs one rename where a copy rewrote every byte.
// Like extractFile it never replaces a file that already stands at the target; a link there is
// replaced by the rename, never written through.
std::optional<WorkerReport> moveNewFile(const fs::path& source, unsigned permission,
                                        const fs::path& target,
                                        const progress::FileQueue& fileQueue) {
    auto info = files::Lstat(source);
    if (!info) return failure(info.error());
    if (!info->isRegular()) return std::nullopt;
    auto moved = [&] {
        return reportPlaced(target, static_cast<std::int64_t>(info->size), fileQueue);
    };
    // The file takes its mode before it appears at the target; a download usually has it already.
    const unsigned mode = files::SharedMode(permission);
    if ((static_cast<unsigned>(info->mode) & 07777) != mode) {
        if (auto changed = files::Chmod(source, mode); !changed) return failure(changed.error());
    }
    // Usually the folder is there and nothing stands at the target: one call. Anything else (a
    // missing folder, something at the target, a system that cannot refuse to replace) is looked
    // at step by step.
    if (files::RenameNoReplace(source, target)) return moved();
    if (auto made = files::CreateDirectory(target.parent_path(), true); !made) {
        return failure(made.error());
    }
    if (files::Stat(target)) {
        log().error("file already exists: {}", target.string());
        return WorkerReport{};
    }
    if (auto renamed = files::Rename(source, target); !renamed) {
        log().debug("Copying {} instead of moving it: {}", target.string(), renamed.error());
        return std::nullopt;
    }
    return moved();
}

WorkerReport applyPatchFile(const fs::path& deltaPath, const fs::path& oldFile,
                            const fs::path& targetFile, const fs::path& outputFile,
                            const executor::ExecutorFactory& getExecutorFunc,
                            const progress::FileQueue& fileQueue) {
    auto delta = files::Stat(deltaPath);
    if (!delta) return failure(delta.error());
    if (delta->isDir()) return {};
    const auto deltaSize = static_cast<std::int64_t>(delta->size);

    std::vector<std::string> args{"-f", "-d"};
    if (auto old = files::Stat(oldFile); !old) {
        if (!files::isNotExist(old.error())) return failure(old.error());
        log().debug("new file: {}", oldFile.string());
    } else if (old->isDir()) {
        log().debug("Patching into folder {}", oldFile.string());
    } else {
        auto longOld = files::GetLongPath(oldFile.string());
        if (!longOld) return failure(longOld.error());
        args.insert(args.end(), {"-s", *longOld});
    }

    const auto outputDir = outputFile.parent_path();
    if (auto info = files::Stat(outputDir); !info) {
        if (!files::isNotExist(info.error())) return failure(info.error());
        if (auto made = files::CreateDirectory(outputDir, true); !made)
            return failure(made.error());
        log().debug("Creating directory: {}", outputDir.string());
    }
    auto longDelta = files::GetLongPath(deltaPath.string());
    if (!longDelta) return failure(longDelta.error());
    auto longOutput = files::GetLongPath(outputFile.string());
    if (!longOutput) return failure(longOutput.error());
    args.push_back(*longDelta);
    args.push_back(*longOutput);

    auto command = getExecutorFunc(args);
    if (!command) return failure(command.error());
    if (auto ran = executor::Run(**command); !ran) return failure(ran.error());

    if (auto moved = movePatchedFile(outputFile, targetFile); !moved) return failure(moved.error());
    std::int64_t bytes = 0;
    if (fileQueue) {
        bytes = deltaSize;
        sendFile(fileQueue, oldFile, deltaSize);
    }
    if (auto removed = files::Remove(deltaPath); !removed) return failure(removed.error());
    return WorkerReport{bytes, std::nullopt};
}

}  // namespace xdelta
