// The signed documents of a repository: the metadata document with the repository key, and the
// manifests of versions, patches and dependencies, fetched into the application folder and
// verified there before anything is read from them.

#include <unistd.h>

#include <array>
#include <istream>
#include <optional>
#include <streambuf>
#include <utility>

#include "common/archive/archive.hpp"
#include "common/core/scope_exit.hpp"
#include "common/files/files.hpp"
#include "common/integrity/pgp.hpp"
#include "orvane-log/log.hpp"
#include "zarn/repository/connector.hpp"
#include "zarn/repository/fetcher.hpp"
#include "zarn/repository/limits.hpp"

namespace zarn_repository {

namespace fs = std::filesystem;

namespace {

const orvane_log::Logger& log() {
    return orvane_log::get("repository");
}

// An input stream over an open file of the file helpers, for the manifest reader.
class FileStreamBuf : public std::streambuf {
public:
    explicit FileStreamBuf(files::File& file) : file_(file) {}
    bool failed() const { return failed_; }

protected:
    int_type underflow() override {
        auto n = file_.read(buffer_.data(), buffer_.size());
        if (!n) {
            failed_ = true;
            return traits_type::eof();
        }
        if (*n == 0) return traits_type::eof();
        setg(buffer_.data(), buffer_.data(), buffer_.data() + *n);
        return traits_type::to_int_type(buffer_[0]);
    }

    // Seeking lets the manifest reader count the lines first and size its entry list once.
    pos_type seekoff(off_type off, std::ios_base::seekdir dir,
                     std::ios_base::openmode which) override {
        if (dir == std::ios_base::end) return pos_type(off_type(-1));
        off_type base = 0;
        if (dir == std::ios_base::cur) {
            off_type filePosition = ::lseek(file_.fd(), 0, SEEK_CUR);
            if (filePosition < 0) return pos_type(off_type(-1));
            base = filePosition - (egptr() - gptr());
            if (off == 0) return pos_type(base);  // tellg: the buffer stays
        }
        return seekpos(pos_type(base + off), which);
    }

    pos_type seekpos(pos_type position, std::ios_base::openmode) override {
        if (::lseek(file_.fd(), off_type(position), SEEK_SET) < 0) return pos_type(off_type(-1));
        setg(buffer_.data(), buffer_.data(), buffer_.data());
        return position;
    }

private:
    files::File& file_;
    std::array<char, 64 * 1024> buffer_{};
    bool failed_ = false;
};

core::Status rewind(files::File& file) {
    if (::lseek(file.fd(), 0, SEEK_SET) < 0) {
        return std::unexpected(core::systemError("seek " + file.path().string(),
                                                 std::error_code(errno, std::generic_category())));
    }
    return {};
}

// Reads a manifest from the start of an open file. The file was verified through the same
// handle, so the bytes that are parsed are the bytes whose signature was checked.
core::Result<manifest::Manifest> parseFromStart(files::File& file) {
    if (auto st = rewind(file); !st) return std::unexpected(st.error());
    FileStreamBuf buffer(file);
    std::istream input(&buffer);
    auto parsed = manifest::Parse(&input);
    if (buffer.failed()) return core::fail("reading {}: read failed", file.path().string());
    return parsed;
}

// The signature of `data` checked with the connector's verifier.
core::Status verifyWith(integrity::PGPVerifier& verifier, files::File& data,
                        files::File& signature) {
    return verifier.Verify(integrity::readerOf(data), integrity::readerOf(signature));
}

// The stored copy's lastUpdated, when a verified copy is stored and still reads.
std::optional<repository::DateTime> storedLastUpdated(const fs::path& document) {
    auto text = files::ReadFile(document, repository::MAX_DOCUMENT_BYTES);
    if (!text) return std::nullopt;
    auto metadata = repository::decodeRepositoryDocument(*text);
    if (!metadata) return std::nullopt;
    return metadata->LastUpdated;
}

// A signed document older than the stored one is an old document replayed, unless the
// configuration allows a deliberate rollback.
core::Status checkNotRolledBack(const fs::path& storedDocument, const repository::Metadata& fresh) {
    if (CurrentDownloadSettings().allowRollback) return {};
    auto stored = storedLastUpdated(storedDocument);
    auto instant = [](const repository::DateTime& t) {
        return std::pair(t.unixSeconds, t.nanoseconds);
    };
    if (!stored || !(instant(fresh.LastUpdated) < instant(*stored))) return {};
    return core::fail(
        "repository.json was last updated {}, before the stored copy ({}); refusing to roll "
        "back (the setting AllowRollback permits it)",
        repository::FormatDateTime(fresh.LastUpdated), repository::FormatDateTime(*stored));
}

// Moves the verified files over the stored copies, the document last.
// Destinations are formed by the connector, which refuses a link on the way (a "_keys" that
// leads elsewhere, for instance).
core::Status placeVerified(const RepositoryConnector& connector, const fs::path& staging,
                           std::initializer_list<std::string_view> paths) {
    for (std::string_view path : paths) {
        auto from = files::JoinInside(staging, path);
        if (!from) return std::unexpected(from.error());
        auto to = connector.GetAbsolutePath({path});
        if (!to) return std::unexpected(to.error());
        if (auto made = files::MkdirAll(fs::path(*to).parent_path(), 0755); !made) return made;
        if (auto moved = files::Rename(*from, *to); !moved) return moved;
    }
    return {};
}

}  // namespace

// The key, the document and its signature are fetched at once into a staging folder inside the
// application folder; each fetch reports on its own done queue, and the results are taken in a
// fixed order so that the stage records always read (3,0), (2,1), (1,2), (0,3). Only files whose
// chain checked out replace the stored copies, so a failed download leaves the previous verified
// copy in place and never something a later exe-path would read.
core::Status RepositoryConnector::DownloadMetadata(const progress::FileQueue& fileProgress,
                                                   const progress::StageQueue& stageProgress,
                                                   const std::stop_token& token) {
    if (!fetcher) return core::fail("this connector has no fetcher and cannot download");
    auto root = GetAbsolutePath({""});
    if (!root) return std::unexpected(root.error());
    if (auto made = files::MkdirAll(*root, 0755); !made) return made;
    auto stagingDir = archive::CreateTempDir(*root, METADATA_STAGING_PREFIX);
    if (!stagingDir) return std::unexpected(stagingDir.error());
    const core::ScopeExit removeStaging([&] { (void)files::RemoveAll(*stagingDir); });
    const fs::path staging(*stagingDir);

    const std::string keyPath = "_keys/public.gpg";
    const std::string documentPath(repository::REPOSITORY_FILE);
    const std::string signaturePath = repository::SignatureFor(repository::REPOSITORY_FILE);
    const std::array<std::string, 3> paths = {keyPath, documentPath, signaturePath};
    std::array<DoneQueue, 3> done;
    // The fetches write into the staging folder, which goes when this returns: declared after the
    // remover, the threads are joined before it runs on every way out.
    std::array<std::jthread, 3> fetches;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        done[i] = core::makeQueue<core::Status>(1);
        fetches[i] =
            fetcher->FetchFileAsync(paths[i], staging.string(), fileProgress, done[i], token);
    }

    auto stage = [&](int inProgress, int finished) {
        if (stageProgress) {
            stageProgress->send(
                progress::StageProgress{.StageId = progress::STAGE_DOWNLOAD_METADATA,
                                        .OperationsTotal = 3,
                                        .OperationsInProgress = inProgress,
                                        .OperationsDone = finished});
        }
    };
    stage(3, 0);
    for (std::size_t i = 0; i < done.size(); ++i) {
        auto result = done[i]->receive();
        if (!result) return core::fail("fetching {}: the fetch ended without a result", paths[i]);
        if (!*result) return std::unexpected(result->error());
        stage(2 - static_cast<int>(i), static_cast<int>(i) + 1);
    }

    auto stagedKey = files::JoinInside(staging, keyPath);
    if (!stagedKey) return std::unexpected(stagedKey.error());
    auto loaded = integrity::NewPGPVerifier(*stagedKey);
    if (!loaded) return std::unexpected(loaded.error());
    auto candidate = std::make_shared<integrity::PGPVerifier>(std::move(*loaded));

    std::string rootKey = RootPublicKeyOverride();
    auto certified = rootKey.empty() ? candidate->VerifyKey() : candidate->VerifyKeyWith(rootKey);
    if (!certified)
        return core::wrapped("failed to verify public key signature: {}", certified.error());
    log().debug("public key signature verified");

    // The document is read once, and the bytes whose signature was checked are the bytes that
    // are parsed: reading the file a second time would parse whatever it holds by then.
    auto documentText = files::ReadFile(staging / documentPath, repository::MAX_DOCUMENT_BYTES);
    if (!documentText) return std::unexpected(documentText.error());
    {
        auto signature = files::Open(staging / signaturePath);
        if (!signature) return std::unexpected(signature.error());
        if (auto st = candidate->Verify(integrity::readerOf(std::string_view(*documentText)),
                                        integrity::readerOf(*signature));
            !st) {
            return core::wrapped("failed to verify repository.json signature: {}", st.error());
        }
    }
    log().debug("repository.json signature verified, parsing");

    auto metadata = repository::decodeRepositoryDocument(*documentText);
    if (!metadata) return std::unexpected(metadata.error());
    const fs::path absDocument = fs::path(*root) / documentPath;
    if (auto fresh = checkNotRolledBack(absDocument, *metadata); !fresh) return fresh;
    if (auto placed = placeVerified(*this, staging, {keyPath, signaturePath, documentPath});
        !placed) {
        return placed;
    }
    verifier = std::move(candidate);

    const fs::path absSignature = fs::path(*root) / signaturePath;
    const fs::path absKey = fs::path(*root) / keyPath;
    if (auto st = makeWritable(absDocument.string()); !st) {
        log().warning("failed to make metadata path {} world writable: {}", documentPath,
                      st.error());
    }
    if (auto st = makeWritable(absSignature.string()); !st) {
        log().warning("failed to make metadata signature {} world writable: {}", signaturePath,
                      st.error());
    }
    if (auto st = makeWritable(absKey.string()); !st) {
        log().warning("failed to make keypath {} world writable: {}", keyPath, st.error());
    }
    log().debug("made repository files world writable");

    RepositoryInfo->MetaData = std::move(*metadata);
    return {};
}

core::Result<manifest::Manifest> RepositoryConnector::GetCompleteManifest(
    std::string_view version, const progress::StageQueue& stageProgress) {
    return fetchManifest(repository::GetCompleteURLPath(version), stageProgress);
}

core::Result<manifest::Manifest> RepositoryConnector::fetchManifest(
    std::string_view folderPath, const progress::StageQueue& /*stageProgress*/) {
    if (!fetcher) return core::fail("this connector has no fetcher and cannot download");
    auto root = GetAbsolutePath({""});
    if (!root) return std::unexpected(root.error());

    const std::string manifestPath = fmt::format("{}/manifest", folderPath);
    const std::string signaturePath =
        fmt::format("{}/{}", folderPath, repository::ManifestSignaturePath());
    for (const std::string& path : {manifestPath, signaturePath}) {
        // The local copy must stay inside the application folder whatever the folder path says.
        if (auto inside = files::JoinInside(*root, path); !inside)
            return std::unexpected(inside.error());
        if (auto st = fetcher->FetchFile(path, *root, nullptr); !st) {
            return core::fail("Couldn't fetch file: {} ( {} )\n", path, st.error());
        }
    }

    auto absManifest = files::JoinInside(*root, manifestPath);
    auto absSignature = files::JoinInside(*root, signaturePath);
    if (!absManifest) return std::unexpected(absManifest.error());
    if (!absSignature) return std::unexpected(absSignature.error());
    auto file = files::Open(*absManifest);
    if (!file) return std::unexpected(file.error());
    auto signature = files::Open(*absSignature);
    if (!signature) return std::unexpected(signature.error());
    if (auto st = verifyWith(*verifier, *file, *signature); !st) {
        return core::wrapped("failed to verify manifest signature: {}", st.error());
    }
    return parseFromStart(*file);
}

core::Result<manifest::Manifest> RepositoryConnector::GetLocalManifest() {
    auto version = ReadVersion();
    if (!version) return std::unexpected(version.error());
    return GetStoredManifest(*version);
}

core::Result<manifest::Manifest> RepositoryConnector::GetStoredManifest(std::string_view version) {
    auto root = GetAbsolutePath({""});
    if (!root) return std::unexpected(root.error());

    const std::string folder = repository::GetCompleteURLPath(version);
    auto absManifest = files::JoinInside(*root, folder + "/manifest");
    if (!absManifest) return std::unexpected(absManifest.error());
    auto absSignature =
        files::JoinInside(*root, folder + "/" + repository::ManifestSignaturePath());
    if (!absSignature) return std::unexpected(absSignature.error());
    auto file = files::Open(*absManifest);
    if (!file) return std::unexpected(file.error());
    auto signature = files::Open(*absSignature);
    if (!signature) return std::unexpected(signature.error());

    auto absKey = files::JoinInside(*root, "_keys/public.gpg");
    if (!absKey) return std::unexpected(absKey.error());
    auto loaded = integrity::NewPGPVerifier(*absKey);
    if (!loaded) return std::unexpected(loaded.error());
    verifier = std::make_shared<integrity::PGPVerifier>(std::move(*loaded));

    if (auto st = verifyWith(*verifier, *file, *signature); !st) {
        return core::fail("failed to verify manifest signature at {}: {}", absSignature->string(),
                          st.error());
    }
    return parseFromStart(*file);
}

core::Result<std::string> RepositoryConnector::ReadExePath(std::string_view version) {
    auto root = GetAbsolutePath({""});
    if (!root) return std::unexpected(root.error());
    // Both files must be there, as after a metadata download; the signature is not checked here.
    for (std::string_view name :
         {repository::REPOSITORY_FILE, std::string_view("repository.json.asc")}) {
        auto file = files::Open(fs::path(*root) / name);
        if (!file) return std::unexpected(file.error());
    }
    if (auto st = RepositoryInfo->ParseRepositoryInfo(*root); !st)
        return std::unexpected(st.error());
    auto it = RepositoryInfo->MetaData.Versions.find(std::string(version));
    if (it == RepositoryInfo->MetaData.Versions.end()) {
        return core::fail("Version does not exist: {}", version);
    }
    // The executable is started from inside the installation, so its path obeys the same rule
    // as every other path a repository gives.
    if (auto inside = files::JoinInside(targetPath.empty() ? "." : targetPath, it->second.ExePath);
        !inside) {
        return core::fail("executable path of version {}: {}", version, inside.error());
    }
    return it->second.ExePath;
}

}  // namespace zarn_repository
