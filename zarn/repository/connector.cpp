#include "zarn/repository/connector.hpp"

#include <filesystem>
#include <mutex>
#include <span>
#include <vector>

#include "common/core/try.hpp"
#include "common/files/atomic_file.hpp"
#include "common/files/files.hpp"
#include "common/integrity/pgp.hpp"
#include "zarn/repository/fetcher.hpp"

namespace zarn_repository {

namespace fs = std::filesystem;

namespace {

// The platform's own separator for a "/" written inside a part; a no-op where they agree.
std::string nativeSeparators(std::string_view part) {
    std::string text(part);
    for (char& c : text) {
        if (c == '/') c = static_cast<char>(fs::path::preferred_separator);
    }
    return text;
}

// Parts are joined as text, so that a part beginning with a separator is still a part below the
// folder and never replaces the path joined so far.
std::string joinMetadataPath(std::string_view targetPath, std::span<const std::string_view> parts) {
    std::string joined;
    auto add = [&](std::string_view part) {
        if (part.empty()) return;
        if (!joined.empty()) joined += static_cast<char>(fs::path::preferred_separator);
        joined += nativeSeparators(part);
    };
    add(targetPath);
    add(repository::METADATA_FOLDER);
    for (std::string_view part : parts) add(part);
    std::string text = fs::path(joined).lexically_normal().string();
    while (text.size() > 1 && text.back() == fs::path::preferred_separator) text.pop_back();
    return text.empty() ? std::string(".") : text;
}

// Everything below the metadata folder is this program's own; a symbolic link there (placed by
// a patch or anybody else) would send the version file and downloaded metadata elsewhere. The
// existing part of the path from the metadata folder down is checked; the target directory
// itself may well be a link the user chose.
core::Status checkNoLinkBelow(std::string_view targetPath, const fs::path& path) {
    TRY_ASSIGN(auto metadataRoot, files::Absolute(joinMetadataPath(targetPath, {})));
    const fs::path relative = path.lexically_relative(metadataRoot);
    if (relative.empty() || *relative.begin() == "..") return {};
    fs::path current = metadataRoot;
    // A part that cannot be examined (missing, or below a file) ends the check; the operation
    // on the path reports that itself.
    auto check = [&]() -> core::Result<bool> {
        auto info = files::Lstat(current);
        if (!info) return false;
        if (info->isSymlink()) {
            return core::fail("{} is a symbolic link; the metadata folder must not lead elsewhere",
                              current.string());
        }
        return true;
    };
    auto exists = check();
    if (!exists) return std::unexpected(exists.error());
    for (const auto& part : relative) {
        if (!*exists || part == ".") break;
        current /= part;
        exists = check();
        if (!exists) return std::unexpected(exists.error());
    }
    return {};
}

std::mutex rootKeyMutex;
std::string rootKeyOverride;

}  // namespace

void SetRootPublicKey(std::string armoredKey) {
    std::lock_guard lock(rootKeyMutex);
    rootKeyOverride = std::move(armoredKey);
}

std::string RootPublicKeyOverride() {
    std::lock_guard lock(rootKeyMutex);
    return rootKeyOverride;
}

// Every connector starts with an empty metadata record and a verifier without a key.
RepositoryConnector::RepositoryConnector()
    : info_(std::make_shared<repository::RepositoryInfo>()),
      verifier_(std::make_shared<integrity::PGPVerifier>()) {}
RepositoryConnector::~RepositoryConnector() = default;

void RepositoryConnector::SetFetcher(std::shared_ptr<zarn_repository::Fetcher> fetcher) {
    fetcher_ = std::move(fetcher);
    sizeCaps_.reset();
}

void RepositoryConnector::UseMetadata(repository::Metadata metadata) {
    info_->MetaData = std::move(metadata);
}

std::int64_t RepositoryConnector::BytesDownloaded() const {
    return fetcher_ ? fetcher_->BytesReceived() : 0;
}
RepositoryConnector::RepositoryConnector(RepositoryConnector&&) noexcept = default;
RepositoryConnector& RepositoryConnector::operator=(RepositoryConnector&&) noexcept = default;

std::string GetPath(std::string_view targetPath, std::initializer_list<std::string_view> parts) {
    return joinMetadataPath(targetPath, std::span(parts.begin(), parts.size()));
}

// The application name arrives from the command line or from a daemon peer and names a folder
// that uninstall removes as a whole, so it must stay one folder inside the metadata folder: a
// name with a separator, "." or ".." could point the application folder anywhere.
core::Result<std::string> RepositoryConnector::GetAbsolutePath(
    std::initializer_list<std::string_view> parts) const {
    if (appName_ == "." || appName_ == ".." || appName_.find_first_of("/\\") != std::string::npos) {
        return core::fail("invalid application name \"{}\": it must be a single folder name",
                          appName_);
    }
    std::vector<std::string_view> all;
    if (!appName_.empty()) all.push_back(appName_);
    all.insert(all.end(), parts.begin(), parts.end());
    TRY_ASSIGN(auto abs, files::Absolute(joinMetadataPath(targetPath_, all)));
    if (auto direct = checkNoLinkBelow(targetPath_, abs); !direct) {
        return std::unexpected(direct.error());
    }
    return abs.string();
}

core::Result<std::string> RepositoryConnector::ReadVersion() {
    TRY_ASSIGN(auto path, GetAbsolutePath({"version"}));
    auto file = files::Open(path);
    if (!file) {
        if (files::isNotExist(file.error())) {
            version_ = repository::NO_VERSION;
            return version_;
        }
        return core::wrapped("opening version file: {}", file.error());
    }
    std::string content;
    char buffer[4096];
    for (;;) {
        auto n = file->read(buffer, sizeof buffer);
        if (!n) return core::wrapped("reading version from file: {}", n.error());
        if (*n == 0) break;
        content.append(buffer, *n);
    }
    version_ = content;
    return content;
}

// The version file is replaced whole: fennick and later runs read it, and a crash while writing
// must leave the previous version or the new one, never an empty or half-written file.
core::Status RepositoryConnector::WriteVersion(std::string_view version) const {
    TRY_ASSIGN(auto path, GetAbsolutePath({"version"}));
    auto file = files::AtomicFile::Create(path);
    if (!file) return core::wrapped("creating version file: {}", file.error());
    if (auto written = file->Write(version); !written) {
        return core::wrapped("writing version file: {}", written.error());
    }
    if (auto committed = file->Commit(); !committed) {
        return core::wrapped("writing version file: {}", committed.error());
    }
    return {};
}

RepositoryConnector NewPlainRepository(std::string appName, std::string localPath) {
    RepositoryConnector connector;
    connector.appName_ = std::move(appName);
    connector.targetPath_ = std::move(localPath);
    return connector;
}

}  // namespace zarn_repository
