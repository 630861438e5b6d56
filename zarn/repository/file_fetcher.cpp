#include "zarn/repository/file_fetcher.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include "common/core/try.hpp"
#include "common/files/files.hpp"
#include "common/files/own_files.hpp"

namespace zarn_repository {

namespace {

core::Status notRegularFile(const std::filesystem::path& path) {
    return core::fail("{} is not a regular file; a local repository holds only files and folders",
                      files::ToUtf8(path));
}

}  // namespace

// The source path is joined inside the repository directory too, so that a manifest entry can
// never make the fetcher read a file outside the repository.
core::Status FileFetcher::copyFile(const std::string& relativePath,
                                   const std::string& absDestinationFolder,
                                   const progress::FileQueue& progress) {
    TRY_ASSIGN(auto sourcePath, files::JoinInside(files::FromUtf8(location), relativePath));
    // Opened without waiting, so that a named pipe cannot hold the fetch; only a regular file
    // is copied (a device such as /dev/zero would never end).
    auto source = files::OpenFile(sourcePath, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
    if (!source) {
        // Windows refuses to open a folder as a file at all ("Access is denied"): a folder gets
        // the same error there as where it opens and fails the check below.
        if (auto info = files::Stat(sourcePath); info && info->isDir()) {
            return notRegularFile(sourcePath);
        }
        return std::unexpected(source.error());
    }
    struct stat st {};
    if (::fstat(source->fd(), &st) != 0 || !S_ISREG(st.st_mode)) return notRegularFile(sourcePath);
    const std::int64_t cap = sizeCapFor(relativePath);

    TRY_ASSIGN(auto destination, destinationPath(absDestinationFolder, relativePath));
    const std::filesystem::path destinationFile = files::FromUtf8(destination);
    // The destination folder may be one that others can write into: a link planted at the
    // file's name or on the way to it is removed, never written through.
    if (auto made = files::MkdirOwn(files::FromUtf8(absDestinationFolder),
                                    destinationFile.parent_path(), 0755);
        !made) {
        return made;
    }
    if (auto info = files::Lstat(destinationFile); info && info->isSymlink()) {
        TRY(files::RemovePlantedLink(destinationFile));
    }
    // A repository folder that is itself the local mirror would otherwise have each file
    // truncated by its own copy: a file that already is its destination is left as it is.
    std::error_code sameError;
    if (std::filesystem::equivalent(sourcePath, destinationFile, sameError)) {
        auto size = std::filesystem::file_size(sourcePath, sameError);
        if (sameError)
            return std::unexpected(
                core::systemError("stat " + files::ToUtf8(sourcePath), sameError));
        if (progress) {
            auto copied = static_cast<std::int64_t>(size);
            progress->send(progress::FileProgress{relativePath, copied, copied});
        }
        return {};
    }
    TRY_ASSIGN(auto target, files::OpenOwn(destinationFile, O_RDWR | O_CREAT | O_TRUNC, 0666));

    std::vector<char> buffer(1 << 20);
    std::int64_t copied = 0;
    for (;;) {
        TRY_ASSIGN(auto n, source->read(buffer.data(), buffer.size()));
        if (n == 0) break;
        if (cap >= 0 && copied + static_cast<std::int64_t>(n) > cap) {
            (void)target.close();
            (void)files::Remove(destinationFile);
            return core::fail("{}: larger than {} bytes, the most this file may have", relativePath,
                              cap);
        }
        TRY(target.writeAll(buffer.data(), n));
        copied += static_cast<std::int64_t>(n);
        receivedCounter() += static_cast<std::int64_t>(n);
    }
    TRY(target.close());
    if (progress) progress->send(progress::FileProgress{relativePath, copied, copied});
    return {};
}

core::Status FileFetcher::FetchFiles(const std::string& /*basePath*/,
                                     const std::vector<std::string>& relativePaths,
                                     const std::string& absDestinationFolder,
                                     const progress::RunContext& run) {
    for (const auto& relativePath : relativePaths) {
        TRY(copyFile(relativePath, absDestinationFolder, run.Files));
    }
    return {};
}

}  // namespace zarn_repository
