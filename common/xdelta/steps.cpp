#include "common/xdelta/steps.hpp"

#include <fcntl.h>

#include <cctype>

#include <vector>

#include "common/core/page_buffer.hpp"
#include "common/files/files.hpp"
#include "common/files/modes.hpp"
#include "common/integrity/hash.hpp"
#include "common/integrity/reader.hpp"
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
#ifdef _WIN32
    // Windows refuses to replace a read-only file: the old file loses the attribute right before
    // the new one takes its place.
    if (auto old = files::Lstat(targetFile);
        old && old->isRegular() && (old->mode & fs::perms::owner_write) == fs::perms::none) {
        if (auto changed = files::Chmod(targetFile, 0600); !changed) return changed;
    }
#endif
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

core::Result<ExpectedFile> expectedFile(const manifest::Manifest& complete, std::string_view path) {
    const manifest::FileEntry* listed = complete.FindLastEntry(path);
    if (listed == nullptr || listed->IsDir()) return core::fail("{} not found in manifest", path);
    if (!complete.HashAlgorithm.empty() && complete.HashAlgorithm != integrity::HASH_SHA256) {
        return core::fail("integrity.GenerateHash: Unsupported hash algorithm: {}",
                          complete.HashAlgorithm);
    }
    return ExpectedFile{std::string(path), listed->Size, std::string(listed->Hash()),
                        listed->FileMode()};
}

core::Status checkWritten(const ExpectedFile& expected, std::int64_t size, std::string_view hash) {
    if (size != expected.size) {
        return core::fail("{}: the patch gives {} bytes where the manifest lists {}; refused",
                          expected.path, size, expected.size);
    }
    if (hash != expected.hash) {
        return core::fail(
            "{}: the patch gives other bytes than the manifest lists (hash '{}', listed '{}'); "
            "refused",
            expected.path, hash, expected.hash);
    }
    return {};
}

namespace {

core::Status tooLarge(const ExpectedFile& expected) {
    return core::fail("{}: the patch gives more than the {} bytes the manifest lists; refused",
                      expected.path, expected.size);
}

// What already stands at the target of a new file is kept when it is the very file the version
// lists there (a rerun, or a copy made by hand); anything else belongs to someone else, and the
// run fails rather than keep it as the version's own or replace it.
core::Status checkStanding(const fs::path& target, const ExpectedFile& expected) {
    auto standing = files::Lstat(target);
    if (!standing) return std::unexpected(standing.error());
    if (standing->isRegular() &&
        integrity::CheckFile(target, expected.hash, integrity::HASH_SHA256, expected.size)) {
        log().debug("Already in place: {}", target.string());
        return {};
    }
    return core::fail("file already exists: {}", target.string());
}

enum class Placed { Moved, Kept, NotMoved };

// Renames a checked file to its target without replacing what stands there (see checkStanding).
// NotMoved: the rename is impossible here (another file system), the file stays where it is.
core::Result<Placed> placeChecked(const fs::path& file, const fs::path& target,
                                  const ExpectedFile& expected) {
    // Usually the folder is there and nothing stands at the target: one call. Anything else (a
    // missing folder, something at the target, a system that cannot refuse to replace) is looked
    // at step by step.
    if (files::RenameNoReplace(file, target)) return Placed::Moved;
    if (auto made = files::CreateDirectory(target.parent_path(), true); !made) {
        return std::unexpected(made.error());
    }
    auto standing = files::Lstat(target);
    if (standing || !files::isNotExist(standing.error())) {
        if (auto kept = checkStanding(target, expected); !kept)
            return std::unexpected(kept.error());
        return Placed::Kept;
    }
    if (auto renamed = files::Rename(file, target); !renamed) {
        log().debug("Cannot rename {} into place: {}", target.string(), renamed.error());
        return Placed::NotMoved;
    }
    return Placed::Moved;
}

}  // namespace

namespace {

// A file smaller than the buffer is read whole and checked before it is created at its target,
// exclusively (never through a link or over another file): nothing unchecked ever stands there,
// and the rename from a name of the run's own is saved for each of many small files.
WorkerReport writeSmallFile(archive::Reader& stream, const core::PageBuffer& buffer,
                            unsigned permission, const ExpectedFile& expected,
                            const fs::path& target, const progress::FileQueue& fileQueue) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        auto n = stream.Read(buffer.data<char>() + filled, buffer.size() - filled);
        if (!n) return failure(n.error());
        if (*n == 0) break;
        filled += *n;
        if (static_cast<std::int64_t>(filled) > expected.size)
            return failure(tooLarge(expected).error());
    }
    (void)stream.Close();
    const std::string_view bytes(buffer.data<char>(), filled);
    if (auto checked =
            checkWritten(expected, static_cast<std::int64_t>(filled), integrity::HashBytes(bytes));
        !checked) {
        return failure(checked.error());
    }
    constexpr int CREATE = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
    // Most files go into a folder that an earlier file or line made: the file is created at
    // once, and only a failure looks at the folder and at what stands at the target.
    auto out = files::OpenFile(target, CREATE, 0600);
    if (!out) {
        if (auto made = files::CreateDirectory(target.parent_path(), true); !made) {
            return failure(made.error());
        }
        if (auto standing = files::Lstat(target);
            standing || !files::isNotExist(standing.error())) {
            if (auto kept = checkStanding(target, expected); !kept) return failure(kept.error());
            return reportPlaced(target, expected.size, fileQueue);
        }
        out = files::OpenFile(target, CREATE, 0600);
        if (!out) return failure(out.error());
    }
    // A half-written file is removed again: a later run would otherwise find it in place.
    auto discard = [&](core::Error err) {
        (void)out->close();
        (void)files::Remove(target);
        return failure(std::move(err));
    };
    if (auto written = out->writeAll(bytes); !written) return discard(written.error());
    if (auto closed = out->close(); !closed) return discard(closed.error());
    if (auto changed = files::Chmod(target, files::SharedMode(permission)); !changed) {
        return discard(changed.error());
    }
    return reportPlaced(target, expected.size, fileQueue);
}

}  // namespace

// The file is written under a name of the run's own and created exclusively there, so it is
// never written through a link or over another file; only a file of the expected size and hash,
// with the permission bits of its entry, is renamed into place.
WorkerReport extractFile(archive::ReaderPtr stream, unsigned permission,
                         const ExpectedFile& expected, const fs::path& staged,
                         const fs::path& target, const progress::FileQueue& fileQueue) {
    constexpr int CREATE = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
    // One buffer per thread for all the files it writes.
#ifdef _WIN32
    // MinGW runs thread_local destructors after the thread's heap state is gone (a crash at
    // thread exit under Wine), so there each file has its own buffer.
    const core::PageBuffer buffer(256 * 1024);
#else
    thread_local const core::PageBuffer buffer(256 * 1024);
#endif
    if (expected.size < static_cast<std::int64_t>(buffer.size())) {
        return writeSmallFile(*stream, buffer, permission, expected, target, fileQueue);
    }
    auto out = files::OpenFile(staged, CREATE, 0600);
    if (!out) return failure(out.error());
    auto discard = [&](core::Error err) {
        (void)out->close();
        (void)files::Remove(staged);
        return failure(std::move(err));
    };
    integrity::StreamHash hash;
    std::int64_t size = 0;
    for (;;) {
        auto n = stream->Read(buffer.data(), buffer.size());
        if (!n) return discard(n.error());
        if (*n == 0) break;
        // Nothing past the listed size is written, however much the entry would give.
        if (static_cast<std::int64_t>(*n) > expected.size - size) {
            return discard(tooLarge(expected).error());
        }
        if (auto written = out->writeAll(buffer.data(), *n); !written)
            return discard(written.error());
        hash.update(std::string_view(buffer.data<char>(), *n));
        size += static_cast<std::int64_t>(*n);
    }
    (void)stream->Close();
    if (auto closed = out->close(); !closed) return discard(closed.error());
    if (auto checked = checkWritten(expected, size, hash.finish()); !checked) {
        return discard(checked.error());
    }
    if (auto changed = files::Chmod(staged, files::SharedMode(permission)); !changed) {
        return discard(changed.error());
    }
    auto placed = placeChecked(staged, target, expected);
    if (placed && *placed == Placed::NotMoved) {
        // The target lies on another file system than the run's folder (a mount inside the
        // installation): the checked file is copied over, nothing standing there.
        if (auto moved = files::MoveFile(staged, target); !moved)
            placed = std::unexpected(moved.error());
    }
    if (!placed || *placed == Placed::Kept) (void)files::Remove(staged);
    if (!placed) return failure(placed.error());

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
// the archive is this run's own: moving it costs one rename where a copy rewrote every byte. Its
// size is held to the manifest's here; its bytes are not read again. Like extractFile it never
// replaces a file that already stands at the target; a link there is not followed.
std::optional<WorkerReport> moveNewFile(const fs::path& source, unsigned permission,
                                        const ExpectedFile& expected, const fs::path& target,
                                        const progress::FileQueue& fileQueue) {
    auto info = files::Lstat(source);
    if (!info) return failure(info.error());
    if (!info->isRegular()) return std::nullopt;
    const auto size = static_cast<std::int64_t>(info->size);
    if (size > expected.size) return failure(tooLarge(expected).error());
    if (size != expected.size) return failure(checkWritten(expected, size, {}).error());
    // The file takes its mode before it appears at the target; a download usually has it already.
    const unsigned mode = files::SharedMode(permission);
    if ((static_cast<unsigned>(info->mode) & 07777) != mode) {
        if (auto changed = files::Chmod(source, mode); !changed) return failure(changed.error());
    }
    auto placed = placeChecked(source, target, expected);
    if (!placed) return failure(placed.error());
    if (*placed == Placed::NotMoved) return std::nullopt;
    return reportPlaced(target, size, fileQueue);
}

namespace {

// The decoder's own words, for the log and for an error: its output trimmed of blank lines.
std::string decoderOutput(std::string out, const std::string& err) {
    out += err;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// A disk that filled up while xdelta3 wrote shows only in its message, which carries the
// system's text for the error.
bool saysDiskFull(std::string_view message) {
    return message.find("space left on device") != std::string_view::npos ||
           message.find("not enough space") != std::string_view::npos;
}

// The decoder's failure names the file and says what xdelta3 said; the exit status stays the
// wrapped cause.
core::Error decodeError(const fs::path& targetFile, const core::Error& ran,
                        const std::string& output) {
    if (saysDiskFull(output)) {
        return core::wrapped(
                   "decoding {}: the disk is full (No space left on device; xdelta3: {}): {}",
                   targetFile.string(), output, ran)
            .error();
    }
    if (output.empty()) return core::wrapped("decoding {}: {}", targetFile.string(), ran).error();
    return core::wrapped("decoding {} (xdelta3: {}): {}", targetFile.string(), output, ran).error();
}

// The decoded file against its entry: the size first (a file of another size is not hashed).
core::Status checkDecoded(const fs::path& file, const ExpectedFile& expected) {
    auto opened = files::Open(file);
    if (!opened) return std::unexpected(opened.error());
    auto info = files::Stat(file);
    if (!info) return std::unexpected(info.error());
    const auto size = static_cast<std::int64_t>(info->size);
    if (size > expected.size) return tooLarge(expected);
    if (size != expected.size) return checkWritten(expected, size, {});
    auto hash = integrity::GenerateHash(integrity::readerOf(*opened), integrity::HASH_SHA256);
    if (!hash) return std::unexpected(hash.error());
    return checkWritten(expected, size, *hash);
}

}  // namespace

WorkerReport applyPatchFile(const fs::path& deltaPath, const fs::path& oldFile,
                            const fs::path& targetFile, const fs::path& outputFile,
                            const ExpectedFile& expected,
                            const executor::ExecutorFactory& getExecutorFunc, DecodeMemory& memory,
                            const progress::FileQueue& fileQueue) {
    auto delta = files::Stat(deltaPath);
    if (!delta) return failure(delta.error());
    if (delta->isDir()) return {};
    const auto deltaSize = static_cast<std::int64_t>(delta->size);

    std::vector<std::string> args{"-f", "-d"};
    // The memory this decode holds: xdelta3 keeps up to its window of the old file.
    std::uint64_t held = 0;
    if (auto old = files::Stat(oldFile); !old) {
        if (!files::isNotExist(old.error())) return failure(old.error());
        log().debug("new file: {}", oldFile.string());
    } else if (old->isDir()) {
        log().debug("Patching into folder {}", oldFile.string());
    } else {
        auto longOld = files::GetLongPath(oldFile.string());
        if (!longOld) return failure(longOld.error());
        const std::uint64_t window = DecodeWindow(old->size, memory.cap);
        held = std::min<std::uint64_t>(old->size, window);
        for (auto& option : SourceWindowOptions(old->size, window)) args.push_back(option);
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
    // The decoder's output is held to the listed size by the system; its messages go to the log.
    auto* process = dynamic_cast<executor::Command*>(command->get());
    std::string out, err;
    if (process != nullptr) {
        process->Cap =
            executor::Command::OutputCap{static_cast<std::uint64_t>(expected.size), *longOutput};
        process->Stdout = &out;
        process->Stderr = &err;
    }
    core::Status ran;
    {
        const WindowBudget::Lease lease(memory.budget, held);
        ran = (*command)->Run();
    }
    const std::string said = decoderOutput(std::move(out), err);
    if (!ran) {
        (void)files::Remove(outputFile);
        if (process != nullptr && process->CapExceeded) return failure(tooLarge(expected).error());
        return failure(decodeError(targetFile, ran.error(), said));
    }
    if (!said.empty()) log().debug("xdelta3 for {}: {}", targetFile.string(), said);

    if (auto checked = checkDecoded(outputFile, expected); !checked) {
        (void)files::Remove(outputFile);
        return failure(checked.error());
    }
    // The decoded file takes its entry's mode before it takes the old file's place, whatever
    // mode the old file had (an executable, a read-only file).
    if (expected.mode != 0) {
        if (auto changed = files::Chmod(outputFile, files::SharedMode(expected.mode)); !changed) {
            (void)files::Remove(outputFile);
            return failure(changed.error());
        }
    }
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
