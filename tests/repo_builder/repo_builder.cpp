/*
 * Turns an in-memory repository description into a signed repository on disk, supplies two
 * ready-made descriptions, and damages finished repositories in chosen ways. Build first replaces
 * patches that ask for a real archive by its bytes, then publishes the key, writes each version's
 * manifests and patch folders, and finishes with the signed repository.json. Manifest entries and
 * default sizes come from the contents held in the description, not from the disk. The functions
 * after the samples edit the output of Build without signing it again, so they have to run after
 * it.
 */
#include "tests/repo_builder/repo_builder.hpp"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/integrity/hash.hpp"
#include "common/manifest/manifest.hpp"
#include "common/repository/manifest_list.hpp"
#include "common/repository/repository_info.hpp"
#include "tests/repo_builder/patch_archive.hpp"
#include "tests/repo_builder/signer.hpp"
#include "tests/repo_builder/stand_in.hpp"

namespace repo_builder {

namespace fs = std::filesystem;

namespace {

// Replaces any existing file and creates missing parent folders, so callers can write in any
// order.
core::Status writeBytes(const fs::path& path, std::string_view content) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return core::fail("create {}: {}", path.parent_path().string(), ec.message());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Closing before the check matters: buffered bytes may reach the disk only now, and a failed
    // flush shows up in the stream state afterwards.
    out.close();
    if (!out) return core::fail("write {}", path.string());
    return {};
}

core::Result<std::string> readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return core::fail("read {}", path.string());
    std::ostringstream text;
    // For an empty file this sets the fail bit of `text`, not of `in`. The result is still an
    // empty string, so an empty file reads as a success.
    text << in.rdbuf();
    return text.str();
}

// Folders count as whatever content they carry, which is nothing in the samples: the files of
// SampleRepo's version 1.0 give 0 + 8 + 4 = 12.
std::int64_t sizeOf(const std::vector<FileSpec>& files) {
    std::int64_t sum = 0;
    for (const auto& f : files) sum += static_cast<std::int64_t>(f.content.size());
    return sum;
}

// An explicit size wins even if it disagrees with the files, so a description can announce any
// size text. Only an empty string falls back to the sum.
std::string orSum(const std::string& given, const std::vector<FileSpec>& files) {
    return given.empty() ? std::to_string(sizeOf(files)) : given;
}

// The prefix is joined as plain text and has to bring its own "/": "vcredist/" and "readme.txt"
// become "vcredist/readme.txt".
manifest::FileEntry entryFor(const FileSpec& file, std::string_view prefix) {
    manifest::FileEntry entry;
    entry.setPath(std::string(prefix) + file.path);
    if (file.directory) {
        // A folder returns early and carries neither size, hash nor access flags.
        entry.Flags[manifest::FileFlag::DIRECTORY] = true;
        return entry;
    }
    entry.Size = static_cast<std::int64_t>(file.content.size());
    // The hash is taken from the described content, so an entry can be made for a file that is
    // never written to disk.
    entry.setHash(integrity::HashBytes(file.content));
    entry.Flags[manifest::FileFlag::READ] = true;
    entry.Flags[manifest::FileFlag::WRITE] = true;
    if (file.executable) entry.Flags[manifest::FileFlag::EXECUTE] = true;
    return entry;
}

// Writes `folder`/manifest listing `entries` and signs it.
core::Status writeManifest(const Signer& signer, const std::string& name, const fs::path& folder,
                           std::string_view version, std::vector<manifest::FileEntry> entries) {
    manifest::Manifest m;
    m.RepositoryName = name;
    m.Version = version;
    m.HashAlgorithm = std::string(integrity::HASH_SHA256);
    for (auto& e : entries) m.AddFileEntry(std::move(e));
    fs::path path = folder / "manifest";
    // The manifest has to be on disk before signing, because the signer is given only its path. It
    // does not list itself: the entries were collected by the caller.
    if (auto st = writeBytes(path, m.String()); !st) return st;
    return signer.signFile(path);
}

// Writes the files of a folder and returns their manifest entries.
core::Result<std::vector<manifest::FileEntry>> writeFiles(const fs::path& folder,
                                                          const std::vector<FileSpec>& files,
                                                          std::string_view prefix = {}) {
    std::vector<manifest::FileEntry> entries;
    for (const auto& file : files) {
        fs::path target = folder / (std::string(prefix) + file.path);
        // A link to a folder is listed as a folder (directory and linkTarget both set).
        if (!file.linkTarget.empty()) {
            std::error_code ec;
            fs::create_directories(target.parent_path(), ec);
            // Fails if the path already exists, so a description with links can't be built twice
            // into the same folder. The error of the line before is overwritten, but without a
            // parent folder this call fails too.
            fs::create_symlink(file.linkTarget, target, ec);
            if (ec) return core::fail("link {}: {}", target.string(), ec.message());
        } else if (file.directory) {
            std::error_code ec;
            fs::create_directories(target, ec);
            if (ec) return core::fail("create {}: {}", target.string(), ec.message());
        } else if (auto st = writeBytes(target, file.content); !st) {
            return std::unexpected(st.error());
        }
        // The entry gets the same prefix as the target path, so that the manifest path, taken from
        // `folder`, leads to the file just written.
        entries.push_back(entryFor(file, prefix));
    }
    return entries;
}

// Expects the description after withArchives: patch sizes are summed from the patch files, which
// for a real archive are known only then.
repository::Metadata metadataOf(const RepoLayout& repoSpec) {
    repository::Metadata metadata;
    metadata.LastUpdated.unixSeconds = repoSpec.lastUpdated;
    // Without an expiry the optional field stays unset, rather than holding a zero date.
    if (repoSpec.expires) {
        metadata.Expires = repository::DateTime{};
        metadata.Expires->unixSeconds = *repoSpec.expires;
    }
    for (const auto& v : repoSpec.versions) {
        repository::Version version;
        version.CompleteSize = orSum(v.completeSize, v.files);
        version.ExePath = v.exePath;
        for (const auto& s : v.subRepositories) {
            version.SubRepositories.push_back(
                {s.repositoryName, s.compatibleVersions, s.relativePath});
        }
        for (const auto& d : v.dependencies) {
            repository::Dependency dependency{{"name", d.path}};
            // Only a dependency with an installer gets the "exe" object; otherwise its name stands
            // alone.
            if (d.hasExe) {
                dependency["exe"] = {{"dependencySize", orSum(d.dependencySize, d.files)},
                                     {"path", d.path},
                                     {"exePath", d.exePath},
                                     {"parameters", d.parameters},
                                     {"acceptedCodes", d.acceptedCodes}};
            }
            version.Dependencies.push_back(std::move(dependency));
        }
        for (const auto& p : repoSpec.patches) {
            // Patches are stored under their target version and keyed by their source. A second
            // patch with the same pair would replace the first, and one whose target is not among
            // the versions does not appear in the metadata.
            if (p.to != v.name) continue;
            repository::Patch patch;
            patch.Timestamp = metadata.LastUpdated;
            patch.SizePacked = orSum(p.sizePacked, p.files);
            patch.SizeUnpacked = orSum(p.sizeUnpacked, p.files);
            version.Patches[p.from] = patch;
        }
        metadata.Versions[v.name] = std::move(version);
    }
    if (repoSpec.versionOrder) {
        // A given order is used unchecked, so it may differ from the versions described. Otherwise
        // the order of the description counts.
        metadata.VersionOrder = *repoSpec.versionOrder;
    } else {
        for (const auto& v : repoSpec.versions) metadata.VersionOrder.push_back(v.name);
    }
    return metadata;
}

}  // namespace

namespace {

// "-1" stands for installing from nothing and yields an empty list, while a null pointer means an
// unknown version. The pointer leads into `repoSpec`, which has to outlive it.
const std::vector<FileSpec>* filesOf(const RepoLayout& repoSpec, const std::string& version) {
    static const std::vector<FileSpec> nothing;
    if (version == "-1") return &nothing;
    for (const auto& v : repoSpec.versions) {
        if (v.name == version) return &v.files;
    }
    return nullptr;
}

// Replaces every patch that asks for a real archive by one holding it, written into its folder.
core::Result<RepoLayout> withArchives(const RepoLayout& repoSpec, const fs::path& root) {
    RepoLayout result = repoSpec;
    for (auto& p : result.patches) {
        if (!p.archive) continue;
        const auto* from = filesOf(repoSpec, p.from);
        const auto* to = filesOf(repoSpec, p.to);
        if (from == nullptr || to == nullptr) {
            return core::fail("patch {} to {}: unknown version", p.from, p.to);
        }
        const std::string name = p.from + "_to_" + p.to + ".zip";
        const fs::path zip = root / "_archives" / name;
        std::error_code ec;
        fs::create_directories(zip.parent_path(), ec);
        if (auto st = WritePatchArchive(*from, *to, zip, p.folderArchive); !st) {
            return std::unexpected(st.error());
        }
        // Files described by hand are dropped for a patch with a real archive; the folder case
        // below appends to this now empty list.
        p.files.clear();
        if (!p.folderArchive) {
            auto bytes = readBytes(zip);
            if (!bytes) return std::unexpected(bytes.error());
            p.files = {FileSpec{name, std::move(*bytes)}};
            continue;
        }
        // A folder archive: every payload is a file of the patch folder below "<name>/".
        for (auto it = fs::recursive_directory_iterator(zip); it != fs::end(it); ++it) {
            if (!it->is_regular_file()) continue;
            auto bytes = readBytes(it->path());
            if (!bytes) return std::unexpected(bytes.error());
            // The archive's own name stays in front, so a payload "x/y" of the patch from 1.0 to
            // 1.1 is listed as "1.0_to_1.1.zip/x/y".
            p.files.push_back(
                FileSpec{name + "/" + it->path().lexically_relative(zip).generic_string(),
                         std::move(*bytes)});
        }
    }
    std::error_code ec;
    // The bytes are in memory by now, and Build writes them into the patch folders. The working
    // folder goes so that it doesn't end up in the repository.
    fs::remove_all(root / "_archives", ec);
    return result;
}

}  // namespace

core::Status Build(const RepoLayout& givenSpec, const fs::path& root) {
    auto expanded = withArchives(givenSpec, root);
    if (!expanded) return std::unexpected(expanded.error());
    // Everything below has to use the expanded description; `givenSpec` still lacks the archive
    // bytes.
    const RepoLayout& repoSpec = *expanded;
    auto signer = Signer::load(keysDir() / (repoSpec.signingKey + ".secret.asc"));
    if (!signer) return std::unexpected(signer.error());

    // `publishedKey` is a complete file name, whereas `signingKey` gets its suffix here. Setting
    // it publishes a key other than the one that signs.
    auto key =
        readBytes(keysDir() / (repoSpec.publishedKey.empty() ? repoSpec.signingKey + ".public.asc"
                                                             : repoSpec.publishedKey));
    if (!key) return std::unexpected(key.error());
    if (auto st = writeBytes(root / "_keys" / "public.gpg", *key); !st) return st;

    for (const auto& v : repoSpec.versions) {
        std::vector<manifest::FileEntry> complete;
        complete.reserve(v.files.size());
        // Only the manifest goes into "complete". The version's files themselves are not written
        // there; their content reaches the repository through the patches.
        for (const auto& f : v.files) complete.push_back(entryFor(f, {}));
        if (auto st = writeManifest(*signer, repoSpec.name, root / v.name / "complete",
                                    repoSpec.namesVersions ? v.name : "", complete);
            !st) {
            return st;
        }
        // Every version has a dependency folder with its signed manifest, empty when the version
        // has no dependencies: the patch operation always fetches it.
        fs::path depFolder = root / v.name / "_dependencies";
        std::vector<manifest::FileEntry> entries;
        for (const auto& d : v.dependencies) {
            // All dependencies of a version share one manifest, so each one's files are kept apart
            // by its path, as in "1.1/_dependencies/vcredist/readme.txt".
            auto written = writeFiles(depFolder, d.files, d.path + "/");
            if (!written) return std::unexpected(written.error());
            entries.insert(entries.end(), written->begin(), written->end());
        }
        if (auto st = writeManifest(*signer, repoSpec.name, depFolder,
                                    repoSpec.namesVersions ? v.name : "", entries);
            !st)
            return st;
    }

    for (const auto& p : repoSpec.patches) {
        // The folder lies below the target version, for example "1.1/1.0_to_1.1".
        fs::path folder = root / p.to / (p.from + "_to_" + p.to);
        auto written = writeFiles(folder, p.files);
        if (!written) return std::unexpected(written.error());
        if (auto st = writeManifest(*signer, repoSpec.name, folder,
                                    repoSpec.namesVersions ? p.to : "", *written);
            !st)
            return st;
    }

    repository::RepositoryInfo info;
    info.MetaData = metadataOf(repoSpec);
    if (repoSpec.listsManifests) {
        // Runs after the loops above, when the manifests are on disk, and before the repository
        // information is generated from the metadata.
        if (auto st = repository::ListManifests(root, info.MetaData); !st) return st;
    }
    if (auto st = info.GenerateRepositoryInfo(root); !st) return st;
    // Signing comes last, since any later change to repository.json would no longer match the
    // signature.
    return signer->signFile(root / "repository.json");
}

// The "zip" files hold short plain texts: they can be hashed, signed and fetched, but not
// unpacked. The patch from 1.0 to 1.1 also carries a folder and a second file beside its archive.
RepoLayout SampleRepo() {
    RepoLayout repoSpec;
    VersionSpec v10{
        .name = "1.0",
        .files = {{"bin", "", true}, {"bin/game.exe", "game 1.0"}, {"data/a.bin", "aaaa"}},
        .exePath = "bin/game.exe"};
    VersionSpec v11{
        .name = "1.1",
        .files = {{"bin", "", true}, {"bin/game.exe", "game 1.1!"}, {"data/a.bin", "aaaa"}},
        .exePath = "bin/game11.exe"};
    v11.dependencies.push_back(DependencySpec{
        .path = "vcredist",
        .exePath = "vcredist/vc_redist.x64.exe",
        .parameters = {"/quiet", "/norestart"},
        .acceptedCodes = {3010},
        .files = {{"vc_redist.x64.exe", "installer bytes"}, {"readme.txt", "read me"}}});
    v11.dependencies.push_back(DependencySpec{.path = "directx",
                                              .exePath = "directx/dxsetup.exe",
                                              .parameters = {"/silent"},
                                              .files = {{"dxsetup.exe", "dx installer"}}});
    repoSpec.versions = {v10, v11};
    repoSpec.patches = {
        PatchSpec{.from = "-1", .to = "1.0", .files = {{"-1_to_1.0.zip", "zip of 1.0"}}},
        PatchSpec{.from = "-1", .to = "1.1", .files = {{"-1_to_1.1.zip", "zip of 1.1 contents"}}},
        PatchSpec{
            .from = "1.0",
            .to = "1.1",
            .files = {{"data", "", true}, {"1.0_to_1.1.zip", "delta"}, {"data/extra.bin", "xx"}}},
    };
    return repoSpec;
}

// Unlike SampleRepo, this asks for real archives, so Build has to encode deltas. Between the
// versions bin/game and level1.dat change, level2.dat is new and readme.txt stays the same.
RepoLayout ExampleRepo() {
    // Level data of a realistic shape: mostly the same between versions, so the delta is small.
    std::string level(64 * 1024, '\0');
    for (std::size_t i = 0; i < level.size(); ++i)
        level[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
    std::string level11 = level;
    // Twenty characters replace twenty, so the file keeps its 65536 bytes and only its content
    // differs.
    level11.replace(1000, 20, "changed in version11");

    RepoLayout repoSpec;
    repoSpec.name = "example";
    VersionSpec v10{.name = "1.0",
                    .files = {{"bin", "", true},
                              {"bin/game", "#!/bin/sh\necho 'example game 1.0'\n", false, true},
                              {"data", "", true},
                              {"data/level1.dat", level},
                              {"data/readme.txt", "The example game.\n"}},
                    .exePath = "bin/game"};
    VersionSpec v11{.name = "1.1",
                    .files = {{"bin", "", true},
                              {"bin/game", "#!/bin/sh\necho 'example game 1.1'\n", false, true},
                              {"data", "", true},
                              {"data/level1.dat", level11},
                              {"data/level2.dat", "a new level\n"},
                              {"data/readme.txt", "The example game.\n"}},
                    .exePath = "bin/game"};
    v11.dependencies.push_back(DependencySpec{
        .path = "runtime",
        .exePath = "runtime/" + programName("install"),
        .parameters = {"--quiet"},
        .files = standInFiles("install", step({"print", "example runtime installed ($*)"}))});
    repoSpec.versions = {v10, v11};
    repoSpec.patches = {PatchSpec{.from = "-1", .to = "1.0", .archive = true},
                        PatchSpec{.from = "-1", .to = "1.1", .archive = true},
                        PatchSpec{.from = "1.0", .to = "1.1", .archive = true}};
    return repoSpec;
}

// Swaps just the published key and leaves manifests and signatures as they are. Build writes the
// same file, so a later Build undoes this.
core::Status UseUncertifiedKey(const fs::path& root) {
    auto key = readBytes(uncertifiedPublicKey());
    if (!key) return std::unexpected(key.error());
    return writeBytes(root / "_keys" / "public.gpg", *key);
}

core::Status ChangeMetadataAfterSigning(const fs::path& root) {
    auto doc = readBytes(root / "repository.json");
    if (!doc) return std::unexpected(doc.error());
    // With exceptions turned off, bad input gives a discarded value, tested below. The ordered
    // type keeps the keys in their original order.
    auto json = nlohmann::ordered_json::parse(*doc, nullptr, false);
    if (json.is_discarded()) return core::fail("repository.json is no JSON");
    json["content"]["lastUpdated"] = "2021-01-01T00:00:00Z";
    return writeBytes(root / "repository.json", json.dump() + "\n");
}

core::Status RemoveSignature(const fs::path& root, std::string_view relativeFile) {
    fs::path path = root / (std::string(relativeFile) + ".asc");
    std::error_code ec;
    // A signature that isn't there counts as a failure as well, because remove then returns false;
    // a test can't go on believing it removed one.
    if (!fs::remove(path, ec)) return core::fail("remove {}: {}", path.string(), ec.message());
    return {};
}

core::Status TamperFile(const fs::path& root, std::string_view relativeFile) {
    fs::path path = root / std::string(relativeFile);
    auto content = readBytes(path);
    if (!content) return std::unexpected(content.error());
    // An empty file has no byte to flip and would stay unchanged, so it is refused.
    if (content->empty()) return core::fail("cannot tamper with the empty file {}", path.string());
    // Flipping one bit changes every byte but not the length, so the size still matches and only
    // the hash can tell: 'a' (0x61) becomes 'A' (0x41). A second call restores the file.
    for (char& c : *content) c = static_cast<char>(c ^ 0x20);
    return writeBytes(path, *content);
}

}  // namespace repo_builder
