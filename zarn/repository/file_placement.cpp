// The files of a download batch: each transfer writes a temporary (or partial) file beside its
// destination, made once bytes must reach the disk, which becomes the destination only once the
// body is complete; a failed transfer removes it or keeps it for the next run, and a cancelled
// batch removes what it started.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "common/core/try.hpp"
#include "common/files/own_files.hpp"
#include "common/integrity/hash.hpp"
#include "zarn/repository/download.hpp"
#include "zarn/repository/download_batch.hpp"
#include "zarn/repository/resume.hpp"

namespace zarn_repository::download {

namespace {

namespace fs = std::filesystem;

// A hidden name for a file beside the destination named `name`, unique within the process.
std::string temporaryNameFor(std::string_view name) {
    static std::atomic<std::uint64_t> counter{0};
    static const pid_t pid = ::getpid();
    return fmt::format(".{}.{}-{}.part", name, pid, counter.fetch_add(1));
}

// The parent folder of a destination path and the destination's name in it.
std::pair<std::string, std::string> splitDestination(const std::string& destination) {
    const fs::path path(destination);
    return {path.parent_path().string(), path.filename().string()};
}

}  // namespace

// Many files share few folders; each folder is made and opened once per batch. Should one
// disappear meanwhile, creating a file in it fails and createFile() makes the folder again.
core::Result<std::shared_ptr<const files::Folder>> Batch::parentFolder(const std::string& folder) {
    if (auto known = folders_.find(folder); known != folders_.end()) return known->second;
    // The destination folder may be one that others can write into: a link planted on the way
    // must not lead the downloads elsewhere.
    TRY(files::MkdirOwn(folder_, folder, 0755));
    TRY_ASSIGN(auto opened, files::Folder::Open(folder));
    if (folders_.size() >= MAX_OPEN_FOLDERS) folders_.clear();
    auto shared = std::make_shared<const files::Folder>(std::move(opened));
    folders_.emplace(folder, shared);
    return shared;
}

// Opens (creating it when missing) the transfer's temporary or partial file and locks a partial
// one. A folder that disappeared is made again for this transfer alone: this may run on the
// placer's thread, so the batch's table of open folders is left as it is.
core::Status Batch::createFile(Transfer& t) {
    const int flags = t.content ? O_RDWR | O_CREAT : O_WRONLY | O_CREAT | O_TRUNC;
    auto file = t.folder->openFile(t.tempName, flags, 0666);
    if (!file && files::isNotExist(file.error())) {
        const fs::path folder = t.folder->path();
        TRY(files::MkdirOwn(folder_, folder, 0755));
        TRY_ASSIGN(auto reopened, files::Folder::Open(folder));
        t.folder = std::make_shared<const files::Folder>(std::move(reopened));
        file = t.folder->openFile(t.tempName, flags, 0666);
    }
    if (!file) return std::unexpected(file.error());
    const std::string path = (t.folder->path() / t.tempName).string();
    if (t.content) {
        TRY_ASSIGN(const bool locked, tryLockExclusive(*file));
        if (!locked) {
            return core::fail("{}: another download of this file is running (its partial file {})",
                              t.relativePath, path);
        }
    }
    t.tempPath = path;
    t.file = std::move(*file);
    return {};
}

core::Status Batch::ensureFile(Transfer& t) {
    if (t.file.isOpen()) return {};
    TRY(createFile(t));
    // A partial file that appeared after its folder was listed holds nothing of this body, which
    // starts at its first byte.
    if (t.content) {
        TRY_ASSIGN(const std::int64_t found, seekToEnd(t.file));
        if (found > 0) TRY(truncateToStart(t.file));
    }
    return {};
}

// Makes the parent folders and names the temporary (or partial) file. The file itself is made
// only once bytes must reach the disk: most bodies arrive whole in memory, and the placer then
// makes, writes and renames the file on its own thread while the loop goes on with the requests.
core::Status Batch::prepareFiles(Transfer& t) {
    auto [folder, name] = splitDestination(t.destination);
    TRY_ASSIGN(t.folder, parentFolder(folder));
    t.name = std::move(name);
    if (t.content) return preparePartial(t);
    t.tempName = temporaryNameFor(t.name);
    return {};
}

// Removes partial files of content replaced since. A partial file of this very content that the
// folder's listing shows is opened and locked now, and its kept bytes are taken: all of them, or
// none when there are more than the file may have. Without one the file is made later.
core::Status Batch::preparePartial(Transfer& t) {
    t.tempName = fs::path(t.partialPath).filename().string();
    const std::string folder = t.folder->path().string();
    auto listed = partialNames_.find(folder);
    if (listed == partialNames_.end()) {
        listed = partialNames_.emplace(folder, partialNamesIn(folder)).first;
    }
    removeStalePartials(folder, listed->second, t.name, t.tempName);
    if (std::find(listed->second.begin(), listed->second.end(), t.tempName) ==
        listed->second.end()) {
        return {};
    }

    TRY(createFile(t));
    TRY_ASSIGN(std::int64_t kept, seekToEnd(t.file));
    if (kept > t.content->size) {
        TRY(truncateToStart(t.file));
        kept = 0;
    }
    t.kept = t.written = kept;
    if (t.kept > 0) {
        httpLog().info("Resuming {} from byte {} of {}", t.relativePath, t.kept, t.content->size);
    }
    return {};
}

// Waits for the blocks still with the writer, then writes what is left of the body.
core::Status Batch::writeRest(Transfer& t) {
    auto drained = writer_.drain(t.target);
    Block rest = std::exchange(t.block, Block{});
    core::Status written = drained;
    if (written && rest.size > 0) written = t.file.writeAll(rest.data.get(), rest.size);
    writer_.giveBack(std::move(rest));
    return written;
}

// Gives up the body of a transfer that failed or was cancelled; its file is no longer written.
void Batch::dropBody(Transfer& t) {
    writer_.discard(t.target);
    (void)writer_.drain(t.target);
    writer_.giveBack(std::exchange(t.block, Block{}));
}

// Sets a complete file aside until the requests of the next files have gone out; its slot goes
// to the next file at once.
void Batch::setAside(Transfer& t) {
    moveTo(t, State::Placing);
    finished_.push_back(&t);
}

// Hands the files set aside to the placer once the requests that took their slots are out: the
// server works on those while the placer's thread does the files' disk work, and the loop goes on
// with the transfers.
void Batch::placeFinished() {
    placing_ += static_cast<int>(finished_.size());
    placer_.submit(std::exchange(finished_, {}));
}

// Marks the placed files done and fails the others; true when there were any.
bool Batch::settlePlaced(std::vector<Placer::Outcome> outcomes) {
    for (Placer::Outcome& outcome : outcomes) {
        --placing_;
        Transfer& t = *outcome.transfer;
        if (!outcome.placed) {
            fail(t, outcome.placed.error());
        } else {
            succeed(t, t.finishedSize);
        }
    }
    return !outcomes.empty();
}

// Moves a complete file into place, right here. One finished from kept bytes is first checked
// against the signed manifest: bytes kept from an earlier run may have been damaged since.
void Batch::settle(Transfer& t, curl_off_t modified, std::int64_t size) {
    if (t.kept > 0) {
        if (auto written = writeRest(t); !written) return fail(t, written.error());
        auto checked = integrity::CheckFile(t.tempPath, t.content->hash, t.content->hashAlgorithm,
                                            t.content->size);
        if (!checked) {
            return restart(t, fmt::format("the resumed file does not match the signed manifest "
                                          "({})",
                                          checked.error().message()));
        }
        t.contentChecked = true;
    }
    t.modified = modified;
    if (auto placed = place(t); !placed) return fail(t, placed.error());
    succeed(t, size);
}

namespace {

// Whether a body held whole in memory is exactly the expected content.
bool holdsContent(const Block& body, const ExpectedContent& content) {
    if (static_cast<std::int64_t>(body.size) != content.size) return false;
    auto hash = integrity::GenerateHash(
        integrity::readerOf(std::string_view(body.data.get(), body.size)), content.hashAlgorithm);
    return hash && *hash == content.hash;
}

// Gives a complete file the reply's Last-Modified time, through the open file.
core::Status stampModified(files::File& file, curl_off_t modified) {
    if (modified < 0) return {};
    auto when = std::chrono::system_clock::time_point(std::chrono::seconds(modified));
    return file.setTimes(when, when);
}

}  // namespace

// A body that arrived whole in memory, for a destination where nothing stands yet, is written
// straight to the destination: created exclusively, the file is this transfer's own, and it is
// made only now that the complete body is at hand. Should writing fail, it is removed again and
// the body stays for fail() to keep. False when the destination cannot be made that way
// (something stands there, its folder has gone): the body then takes the temporary file.
core::Result<bool> Batch::writeDestination(Transfer& t) {
    auto file = t.folder->openFile(t.name, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (!file) return false;
    auto written = [&]() -> core::Status {
        if (t.block.size > 0) TRY(file->writeAll(t.block.data.get(), t.block.size));
        TRY(stampModified(*file, t.modified));
        return file->close();
    }();
    if (!written) {
        (void)file->close();
        (void)files::Remove(t.destination);
        return std::unexpected(written.error());
    }
    writer_.giveBack(std::exchange(t.block, Block{}));
    return true;
}

// Writes what is left of a complete body, stamps it and moves its file into place. The time goes
// on through the open file once every byte is written, before the rename: no second walk of the
// path, and a failure leaves the destination as it was. A body of expected content that arrived
// whole in memory is hashed before it is written, so that the file it becomes need not be read
// again to be checked.
core::Status Batch::place(Transfer& t) {
    if (!t.file.isOpen()) {
        if (t.content && client_.contentConfirmed) {
            t.contentChecked = holdsContent(t.block, *t.content);
        }
        TRY_ASSIGN(const bool placed, writeDestination(t));
        if (placed) {
            confirmChecked(t);
            return {};
        }
        TRY(ensureFile(t));
    }
    TRY(writeRest(t));
    TRY(stampModified(t.file, t.modified));
    // A partial file is closed, and so unlocked, only once it has its final name.
    const bool locked = t.content.has_value();
    if (!locked) TRY(t.file.close());
    TRY(t.folder->rename(t.tempName, t.name));
    if (locked) {
        if (auto closed = t.file.close(); !closed) {
            (void)files::Remove(t.destination);
            t.tempPath.clear();
            return closed;
        }
    }
    confirmChecked(t);
    return {};
}

// Tells the client that a placed file holds exactly its expected content, when it was seen to.
void Batch::confirmChecked(const Transfer& t) {
    if (t.contentChecked && client_.contentConfirmed) {
        client_.contentConfirmed(t.relativePath, t.content->hash);
    }
}

// Marks the file done and drops its transfer: nothing may use `t` afterwards.
void Batch::succeed(Transfer& t, std::int64_t size) {
    moveTo(t, State::Succeeded);
    httpLog().debug("Downloaded: {}", t.relativePath);
    // Without a Content-Length the size is known only now; the record still marks the file done.
    sendProgress(t, size < 0 ? t.written : size);
    requests_[t.index].succeeded = true;
    transfers_[t.index].reset();
}

// A failed transfer of a resumable file keeps what it received for the next run, unless the
// file grew past its cap; any other transfer's temporary file goes.
void Batch::fail(Transfer& t, core::Error err) {
    releaseHandle(t);
    bool keep = t.content && t.state != State::OverCap;
    // Bytes that reached only memory are kept all the same, in the partial file made for them.
    if (keep && !t.file.isOpen() && t.written > 0) keep = ensureFile(t).has_value();
    keep = keep && t.file.isOpen();
    // What the file holds is what the next run continues from: on a full disk the last bytes
    // received may not have reached it.
    std::int64_t onDisk = 0;
    if (keep) {
        (void)writeRest(t);
        auto size = seekToEnd(t.file);
        onDisk = size ? *size : 0;
    } else {
        dropBody(t);
    }
    (void)t.file.close();
    const bool kept = keep && onDisk > 0;
    if (kept) {
        httpLog().info("Kept {} bytes of {} in {} for the next run", onDisk, t.relativePath,
                       t.tempPath);
    } else if (!t.tempPath.empty()) {
        (void)files::Remove(t.tempPath);
    }
    httpLog().warning("Error in response: {}", err.message());
    t.error = std::move(err);
    moveTo(t, kept ? State::Kept : State::Failed);
}

// Deletes what the started transfers of a cancelled batch wrote: the temporary files of those
// that were running, the partial files that failed ones kept and the destinations of those that
// had finished. Transfers that never started are left alone.
core::Status Batch::removeStarted() {
    for (std::size_t i = 0; i < requests_.size(); ++i) {
        const Transfer* t = transfers_[i].get();
        std::string path;
        if (requests_[i].sink) {
            continue;  // a run of bytes has no file of its own
        } else if (requests_[i].succeeded) {
            path = requests_[i].destination;
        } else if (t && (t->state == State::Cancelled || t->state == State::Kept) &&
                   !t->tempPath.empty()) {
            path = t->tempPath;
        } else {
            continue;
        }
        auto removed = files::Remove(path);
        if (!removed && !files::isNotExist(removed.error())) {
            httpLog().warning("Failed to delete {} while cancelling: {}", path,
                              removed.error().message());
            return std::unexpected(
                core::CleanupError(core::errorf("error deleting partially downloaded file ({}): {}",
                                                path, removed.error().message())));
        }
        httpLog().debug("Removed {}", path);
    }
    return {};
}

}  // namespace zarn_repository::download
