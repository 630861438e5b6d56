#pragma once
// The repository connector: what an operation holds while it works with one repository for one
// application in one target directory. It chooses the fetcher for the repository type, downloads
// the repository's signed metadata into the application folder and verifies it against the root
// key, fetches and verifies manifests, downloads patch and dependency folders, and answers
// questions about versions, patches and sizes from the parsed metadata document.
//
// The local side is the metadata folder ".zarn" inside the target directory, with one application
// folder per application name that mirrors what was fetched from the repository and holds the
// version file of the installation:
//
//   T/.zarn/A/version              the installed version name, bytes as written, no line end
//   T/.zarn/A/repository.json(.asc), T/.zarn/A/_keys/public.gpg, T/.zarn/A/V/complete/manifest...

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/core/error.hpp"
#include "common/manifest/manifest.hpp"
#include "common/progress/progress.hpp"
#include "common/repository/repository_info.hpp"

namespace integrity {
class PGPVerifier;
}

namespace zarn_repository {

class Fetcher;
class SizeCaps;
struct KeyPins;

// The name prefix of the folder a metadata download is staged in, inside the application folder.
inline constexpr std::string_view METADATA_STAGING_PREFIX = "staging";

// What a CDN connector is made with: least remaining signature validity and transfers at once.
inline constexpr std::int64_t CDN_SIGN_THRESHOLD_SECONDS = 60;
inline constexpr int CDN_WORKERS = 4;

// Joins targetPath, ".zarn" and the parts, and cleans the result: empty parts are dropped,
// repeated separators collapse, "." and ".." are resolved, and a "/" inside a part stands for
// the platform separator. Touches no file.
std::string GetPath(std::string_view targetPath, std::initializer_list<std::string_view> parts);

// The root key that repository keys must be certified by. Empty (the default) means the key built
// into the program; tests and special builds set another ASCII-armoured key block here.
void SetRootPublicKey(std::string armoredKey);
std::string RootPublicKeyOverride();

// The three files of a repository's metadata, byte for byte as their signatures were checked.
struct SignedMetadata {
    std::string key;        // _keys/public.gpg
    std::string document;   // repository.json
    std::string signature;  // repository.json.asc
};

// Prefixes that select entries of a folder: absent downloads everything, a list (possibly empty)
// downloads the entries whose path begins with one of them.
using PathPrefixes = std::optional<std::vector<std::string>>;

class RepositoryConnector {
public:
    RepositoryConnector();
    ~RepositoryConnector();
    RepositoryConnector(RepositoryConnector&&) noexcept;
    RepositoryConnector& operator=(RepositoryConnector&&) noexcept;
    RepositoryConnector(const RepositoryConnector&) = delete;
    RepositoryConnector& operator=(const RepositoryConnector&) = delete;

    // Repository name (CDN repositories only) and parsed metadata.
    const repository::RepositoryInfo& Info() const { return *info_; }
    // May be empty: the application folder is then T/.zarn itself.
    const std::string& AppName() const { return appName_; }
    // As the caller passed it; may be relative.
    const std::string& TargetPath() const { return targetPath_; }
    // The version last read by ReadVersion; empty until then.
    const std::string& LastReadVersion() const { return version_; }
    // The caps of the fetcher's downloads; folder downloads add the sizes their signed manifest
    // gives. None when the fetcher was set by hand.
    zarn_repository::SizeCaps* DownloadCaps() const { return sizeCaps_.get(); }

    // Sets the fetcher by hand: its downloads are not capped.
    void SetFetcher(std::shared_ptr<zarn_repository::Fetcher> fetcher);
    // Answers the questions below from `metadata`, as DownloadMetadata does from the document it
    // verified.
    void UseMetadata(repository::Metadata metadata);

    // The path below the application folder, absolute against the current directory. A single
    // empty part names the application folder itself.
    core::Result<std::string> GetAbsolutePath(std::initializer_list<std::string_view> parts) const;

    // The installed version: the version file's content byte for byte, or "-1" when there is no
    // version file. Stores the result in Version.
    core::Result<std::string> ReadVersion();
    // Replaces the version file's content with `version`. The application folder must exist.
    core::Status WriteVersion(std::string_view version) const;

    // Downloads the repository key, repository.json and its signature at once into a staging
    // folder, verifies the key against the root key and the document against the repository
    // key (a document and signature that do not match are fetched once more past any cache),
    // and only then moves the three files over the stored copies and parses the document. A
    // document older than the stored one (unless rollbacks are allowed) is not used: the stored
    // copy serves instead. Reports four stage records (stage 1). `run.Cancel` stops the
    // downloads like any other.
    core::Status DownloadMetadata(const progress::RunContext& run = {});
    // Writes the metadata that DownloadMetadata verified into the application folder again, for
    // a run that removed the folder after the download (the reinstall of another version).
    core::Status StoreVerifiedMetadata() const;
    // Reads the stored key, document and signature and checks them along the same chain as a
    // download (the key certified by the root key, the document signed by the key), then parses
    // the document into RepositoryInfo. A stored file that fails is refused with an error that
    // names it. Expiry is not checked: the stored copy was accepted when it was fetched.
    core::Status LoadStoredMetadata();
    // LoadStoredMetadata when a document is stored; nothing when none is (an installation whose
    // metadata was never fetched).
    core::Status CheckStoredDocument();
    // The complete manifest of a version, fetched and verified.
    core::Result<manifest::Manifest> GetCompleteManifest(std::string_view version,
                                                         const progress::StageQueue& stageProgress);
    // The manifest of the installed version as stored in the application folder, verified
    // against the stored repository key, which must be certified by the root key.
    core::Result<manifest::Manifest> GetLocalManifest();
    // The stored complete manifest of any version, verified the same way as GetLocalManifest.
    core::Result<manifest::Manifest> GetStoredManifest(std::string_view version);

    // The folder downloads report stage `stageId` (or stage 2 for patches and 3 for dependencies)
    // on `run.Stages`, forward the file records to `run.Files`, and stop when `run.Cancel` fires.
    //
    // Downloads the entries of a repository folder listed in its signed manifest.
    core::Status DownloadFolder(std::string_view urlPath, const PathPrefixes& pathPrefixes,
                                int stageId, const progress::RunContext& run);
    // Downloads a patch folder and checks every file against the folder's signed manifest.
    core::Status DownloadPatch(std::string_view sourceVersion, std::string_view targetVersion,
                               const progress::RunContext& run);
    // Downloads exactly the listed entries of a patch folder (paths relative to the folder, each
    // listed in its signed manifest) and checks each against that manifest.
    core::Status DownloadPatchFiles(std::string_view sourceVersion, std::string_view targetVersion,
                                    const std::vector<std::string>& paths,
                                    const progress::RunContext& run);
    // Downloads the installers below the given dependency folders of a version and checks each
    // against the signed dependency manifest.
    core::Status DownloadDependencies(std::string_view version,
                                      const std::vector<std::string>& dependencyPaths,
                                      const progress::RunContext& run);

    // After a failed run, keeps what the download of the folder `urlPath` brought, for the next
    // run to continue: the partial files of cut-off transfers, and every finished file that
    // matches the folder's signed manifest (checked again here), put back under its partial name
    // so that the next download of it checks it against its own signed manifest and takes it
    // without a request. Everything else in the folder goes, and the folder too once empty.
    core::Status KeepDownloadsForNextRun(std::string_view urlPath) const;

    // Checks the stored metadata document (CheckStoredDocument), then every
    // file of the installed version's manifest in the target directory.
    core::Status ValidateInstallationIntegrity();
    // The executable path of a version, from the stored metadata document (LoadStoredMetadata).
    core::Result<std::string> ReadExePath(std::string_view version);

    // Questions answered from the parsed metadata (no file or network access).
    std::int64_t GetDependenciesSize(std::string_view version) const;
    std::int64_t GetCompleteSize(std::string_view version) const;
    std::pair<std::int64_t, std::int64_t> GetPatchSize(std::string_view source,
                                                       std::string_view target) const;
    bool DoesVersionExist(std::string_view version) const;
    core::Result<bool> DoesPatchExist(std::string_view source, std::string_view target) const;

    zarn_repository::Fetcher* Fetcher() const { return fetcher_.get(); }
    // The bytes the connector's fetcher has downloaded (or copied) so far.
    std::int64_t BytesDownloaded() const;

    // Fetches <folderPath>/manifest and its signature, verifies them with the repository key and
    // checks the manifest against the document's list of manifests and the version it names.
    core::Result<manifest::Manifest> fetchManifest(std::string_view folderPath,
                                                   const progress::StageQueue& stageProgress);

private:
    friend RepositoryConnector NewPlainRepository(std::string appName, std::string localPath);
    // Gives the connector `fetcher`, which fetches from `source`, with fresh caps on its
    // downloads (limits.hpp).
    friend void capDownloads(RepositoryConnector& connector,
                             std::shared_ptr<zarn_repository::Fetcher> fetcher, std::string source);
    friend core::Result<RepositoryConnector> NewHighwindsRepository(
        const std::string& repository, const std::string& appName, const std::string& localPath,
        const std::string& backend, const std::string& authToken, std::int64_t threshold,
        int nrWorkers);

    std::shared_ptr<repository::RepositoryInfo> info_;
    std::string appName_;
    std::string targetPath_;
    std::shared_ptr<zarn_repository::Fetcher> fetcher_;  // none for a plain (local-only) connector
    std::shared_ptr<zarn_repository::SizeCaps> sizeCaps_;
    // Where the fetcher fetches from (directory, address or name), for messages.
    std::string source_;
    // Holds no key until DownloadMetadata or GetLocalManifest loads the repository key.
    std::shared_ptr<integrity::PGPVerifier> verifier_;
    std::string version_;
    // What DownloadMetadata verified and placed; none before.
    std::shared_ptr<const SignedMetadata> verifiedMetadata_;
    // The keys the installation trusts, as DownloadMetadata left them; none before.
    std::shared_ptr<const KeyPins> pins_;
};

// The three kinds of repository, named "cdn" (a repository name on the content network, whose
// addresses the account backend signs), "url" (an HTTP(S) address) and "local" (a directory) on
// the command line, in the configuration and in the daemon's commands.
enum class RepositoryType { Cdn, Url, Local };

// Reads a repository type's name, exactly as written above; any other text (an empty one too)
// fails with "unknown repository type <text>".
core::Result<RepositoryType> ParseRepositoryType(std::string_view name);

// Where an operation's repository is and how to reach it.
struct RepositorySource {
    std::string location;  // the directory, the address or the repository name on the network
    RepositoryType type = RepositoryType::Local;
    std::string backend;    // the account backend, for type Cdn
    std::string authToken;  // the logged-in user's session token, for type Cdn; never logged
};

// Opens a connector to `source` for the application `appName` installed in `destination`.
core::Result<RepositoryConnector> NewRepository(const RepositorySource& source,
                                                const std::string& appName,
                                                const std::string& destination);
core::Result<RepositoryConnector> NewUrlRepository(const std::string& repository,
                                                   const std::string& appName,
                                                   const std::string& localPath);
core::Result<RepositoryConnector> NewFileRepository(const std::string& remoteLocation,
                                                    const std::string& appName,
                                                    const std::string& localPath);
core::Result<RepositoryConnector> NewHighwindsRepository(const std::string& repository,
                                                         const std::string& appName,
                                                         const std::string& localPath,
                                                         const std::string& backend,
                                                         const std::string& authToken,
                                                         std::int64_t threshold, int nrWorkers);

// A connector for work on the local side only (installed version, executable path, uninstall);
// it must not be asked to download.
RepositoryConnector NewPlainRepository(std::string appName, std::string localPath);

}  // namespace zarn_repository
