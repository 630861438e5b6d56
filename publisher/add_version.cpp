/*
 * Adds a version to a repository: its complete manifest, dependency folders, full-install patch
 * and direct patches from recent versions. AddVersion first settles whether the version is new,
 * already published or in conflict, and only then begins to write. The files are made in a pending
 * version folder while the record grows in the store's in-memory document; saving the store is the
 * last step. The full-install patch must exist before the direct ones, because their worth is
 * measured against it, and the new name joins the version order only after them. The readers turn
 * JSON description files into the dependency and sub-repository parts of a request.
 */
#include "publisher/add_version.hpp"

#include <algorithm>
#include <set>

#include "common/core/parallel.hpp"
#include "common/core/text.hpp"
#include "common/files/files.hpp"
#include "common/files/scratch_folder.hpp"
#include "common/manifest/text.hpp"
#include "common/repository/paths.hpp"
#include "common/repository/repository_info.hpp"
#include "common/xdelta/xdelta.hpp"
#include "publisher/describe.hpp"
#include "publisher/journal.hpp"
#include "publisher/published_patch.hpp"
#include "publisher/tree.hpp"

namespace publisher {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// 1048576 bytes; a text of exactly that size still passes.
constexpr std::size_t MAX_DESCRIPTION_SIZE = 1u << 20;

core::Result<json> readJsonArray(const fs::path& file) {
    auto text = files::ReadFile(file);
    if (!text) return std::unexpected(text.error());
    if (text->size() > MAX_DESCRIPTION_SIZE) {
        return core::fail("{} is larger than {} bytes", file.string(), MAX_DESCRIPTION_SIZE);
    }
    // With exceptions off, malformed text comes back as a discarded value, so it shares the error
    // below with valid JSON that is not an array.
    auto value = json::parse(*text, nullptr, false);
    if (value.is_discarded() || !value.is_array()) {
        return core::fail("{}: expected a JSON array", file.string());
    }
    return value;
}

// True for a path strictly below the folder. The check for "/" keeps siblings apart:
// "redist/setup.exe" lies in "redist", "redist2/setup.exe" does not.
bool insideFolder(std::string_view path, std::string_view folder) {
    return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// Copies the dependency folders into <version>/_dependencies and describes them.
core::Result<std::vector<repository::Dependency>> writeDependencies(
    Store& store, const VersionRequest& request, const fs::path& dependencyFolder,
    unsigned workers) {
    // One manifest covers all the dependencies together, with each path prefixed by its
    // dependency's own path.
    manifest::Manifest all;
    all.RepositoryName = store.name();
    all.HashAlgorithm = "sha256";
    std::vector<repository::Dependency> records;
    std::set<std::string> seen;
    for (const auto& dependency : request.dependencies) {
        // Runs before the path is joined to any target folder below.
        if (auto ok = checkInstallablePath(dependency.path); !ok)
            return std::unexpected(ok.error());
        // Two dependencies with one path would be copied into the same folder and give the
        // manifest the same entries twice.
        if (!seen.insert(dependency.path).second) {
            return core::fail("dependency path {} is given twice", dependency.path);
        }
        if (!insideFolder(dependency.exePath, dependency.path)) {
            return core::fail("the installer {} of dependency {} must lie in its folder {}/",
                              dependency.exePath, dependency.path, dependency.path);
        }
        auto tree = ScanTree(dependency.folder);
        if (!tree) return std::unexpected(tree.error());
        auto described = DescribeTree(*tree, store.name(), workers);
        if (!described) return std::unexpected(described.error());
        // Drops the folder and its slash, since the tree knows paths relative to its root:
        // "redist/setup.exe" in "redist" becomes "setup.exe". The check with insideFolder above
        // guarantees that the slash is there.
        const std::string installer = dependency.exePath.substr(dependency.path.size() + 1);
        const auto* exe = tree->find(installer);
        if (exe == nullptr || exe->kind != NodeKind::File) {
            return core::fail("the installer {} is not a file of {}", installer,
                              dependency.folder.string());
        }
        const fs::path target = dependencyFolder / dependency.path;
        if (auto made = files::MkdirAll(target, 0755); !made) return std::unexpected(made.error());
        std::int64_t size = 0;
        // The scanned nodes get an entry each in the loop below; this one stands for the
        // dependency's folder itself.
        manifest::FileEntry top;
        top.setPath(dependency.path);
        top.Flags[manifest::FileFlag::DIRECTORY] = true;
        all.AddFileEntry(top);
        // Nodes and described entries are matched by index, so DescribeTree must give one entry
        // per node in the same order. Filtering or sorting only one of the two would pair a file
        // with another's description.
        for (std::size_t i = 0; i < tree->nodes.size(); ++i) {
            const auto& node = tree->nodes[i];
            auto entry = described->FileEntries[i];
            entry.setPath(dependency.path + "/" + std::string(entry.Path()));
            if (node.kind == NodeKind::Directory) {
                if (auto made = files::MkdirAll(target / node.path, 0755); !made) {
                    return std::unexpected(made.error());
                }
            } else if (entry.IsDir()) {
                // The node is not a directory but its description is, which means a link that
                // leads to a folder. CopyFile below is for single files, so the version is
                // refused.
                return core::fail("{}: a link to a folder cannot be part of a dependency",
                                  (dependency.folder / node.path).string());
            } else if (auto copied =
                           files::CopyFile(dependency.folder / node.path, target / node.path);
                       !copied) {
                return std::unexpected(copied.error());
            }
            size += entry.Size;
            all.AddFileEntry(std::move(entry));
        }
        repository::Dependency record;
        // The extra keys go in first so that the "exe" object set afterwards wins over any extra
        // key of that name.
        for (const auto& [key, value] : dependency.extra.items()) record[key] = value;
        // The size is stored as decimal text: files of 300 and 200 bytes give "500".
        record["exe"] = json{{"dependencySize", std::to_string(size)},
                             {"path", dependency.path},
                             {"exePath", dependency.exePath},
                             {"parameters", dependency.parameters},
                             {"acceptedCodes", dependency.acceptedCodes}};
        records.push_back(std::move(record));
    }
    // Written even when the request has no dependencies; the manifest then has no entries.
    if (auto written = store.writeManifest(dependencyFolder, request.version, all); !written) {
        return std::unexpected(written.error());
    }
    return records;
}

// A direct patch is published only when it is clearly smaller than the full install: at most
// this share of it (in tenths). Otherwise the client's fallback costs the user no more.
constexpr std::int64_t WORTHWHILE_PATCH_TENTHS = 9;

// Sizes are held as decimal text in the document; text that does not parse counts as 0.
std::int64_t packedSize(const repository::Patch& patch) {
    return core::ParseDecimal<std::int64_t>(patch.SizePacked).value_or(0);
}

// Direct patches to the new version from each of the last `patchFromLast` versions of the order.
// Each earlier version is rebuilt in a scratch folder from its own full-install patch (and
// checked against its complete manifest there), so no old build folder is needed.
core::Status addPatchesFromEarlier(Store& store, const VersionRequest& request,
                                   const DescribedVersion& described, unsigned workers,
                                   const Progress& progress) {
    auto& metadata = store.metadata();
    const auto& order = metadata.VersionOrder;
    // Capped by the number of versions so that the start index below cannot wrap. With five
    // versions and patchFromLast 2, the loop visits indexes 3 and 4. The new version must not be
    // in the order yet, or it would be taken as a source for itself.
    const std::size_t count = std::min<std::size_t>(request.patchFromLast, order.size());
    // Returns before the xdelta program is looked up, so a request without direct patches cannot
    // fail here for want of it.
    if (count == 0) return {};
    auto found = XdeltaProgram(request.xdelta);
    if (!found) return std::unexpected(found.error());
    const fs::path xdelta = *found;
    auto engine = xdelta::GetExecutorFunc(xdelta.string());
    if (!engine) return std::unexpected(engine.error());
    const fs::path versionFolder = store.versionFolder(request.version);
    // Needs the new version's record and its full-install patch in the document already; at()
    // throws when either is absent.
    const std::int64_t fullSize = packedSize(
        metadata.Versions.at(request.version).Patches.at(std::string(repository::NO_VERSION)));

    for (std::size_t i = order.size() - count; i < order.size(); ++i) {
        const std::string from = order[i];
        // Without a full-install patch there is nothing to rebuild the old version from. That is
        // reported and skipped, whereas a rebuild that fails further down ends the whole addition
        // with an error.
        if (!metadata.Versions.at(from).Patches.contains(std::string(repository::NO_VERSION))) {
            progress(fmt::format("version {} has no full-install patch: no patch from it", from));
            continue;
        }
        // Each source version gets a scratch folder of its own inside the store's pending folder,
        // so files of one rebuild do not mix with those of the next.
        auto scratch = files::ScratchFolder::Create(store.root() / PENDING_FOLDER, "rebuild-");
        if (!scratch) return std::unexpected(scratch.error());
        const fs::path folder = scratch->path() / "version";
        if (auto made = files::MkdirAll(folder, 0755); !made) return made;
        auto complete = ReadPublishedManifest(store.root(), repository::GetCompleteURLPath(from));
        if (!complete) return std::unexpected(complete.error());
        progress(fmt::format("rebuilding version {} from its full-install patch", from));
        // Starts from an empty folder, with the published complete manifest as the state to arrive
        // at. The result then serves as the old side of the patch.
        if (auto applied = ApplyPublishedPatch(store.root(), repository::NO_VERSION, from, folder,
                                               *engine, *complete, scratch->path());
            !applied) {
            return core::wrapped("rebuilding version {}: {}", from, applied.error());
        }
        PatchRequest patch{.from = from,
                           .fromFolder = folder,
                           .to = request.version,
                           .toFolder = described.tree.root,
                           .form = request.form,
                           .xdelta = xdelta,
                           .workers = workers,
                           .deltaMemory = request.deltaMemory,
                           .described = &described};
        // A patch from an earlier version only saves downloads; one that cannot be made (a
        // change that only an intermediate version can carry) leaves that version's users to
        // the full install.
        if (auto made = MakePatch(store, patch, progress); !made) {
            progress(fmt::format("no patch from {}: {}", from, made.error().message()));
            continue;
        }
        // MakePatch has entered the new patch in the document under the version it starts from;
        // its packed size is read back from there.
        auto& patches = metadata.Versions.at(request.version).Patches;
        const std::int64_t size = packedSize(patches.at(from));
        // Whole-number form of size > 0.9 * fullSize, without rounding. With a full install of
        // 1000 bytes, a patch of 900 is kept (9000 against 9000) and one of 901 is dropped.
        if (size * 10 > fullSize * WORTHWHILE_PATCH_TENTHS) {
            progress(
                fmt::format("left out the patch from {}: {} bytes against {} for the full "
                            "install",
                            from, size, fullSize));
            // Both the document's entry and the patch folder must go: an entry alone would point
            // clients to files that are gone, and a folder alone would be published without being
            // listed.
            patches.erase(from);
            if (auto removed = files::RemoveAll(versionFolder /
                                                repository::GetPatchName(from, request.version));
                !removed) {
                return removed;
            }
        }
    }
    return {};
}

}  // namespace

// Reads a JSON array of dependency objects. "path", "folder" and "exePath" are required,
// "parameters" and "acceptedCodes" are optional. A missing key or a wrong type throws inside the
// loop and becomes one error that names the file; no partial list is returned.
core::Result<std::vector<DependencyInput>> ReadDependencies(const fs::path& file) {
    auto array = readJsonArray(file);
    if (!array) return std::unexpected(array.error());
    std::vector<DependencyInput> result;
    try {
        for (const auto& item : *array) {
            DependencyInput d;
            d.path = item.at("path").get<std::string>();
            // A relative folder is taken from where the description file lies, not from the
            // working directory; an absolute one replaces that base.
            d.folder = file.parent_path() / item.at("folder").get<std::string>();
            d.exePath = item.at("exePath").get<std::string>();
            // The test is needed because operator[] on a const JSON object has no defined result
            // for an absent key.
            if (item.contains("parameters"))
                d.parameters = item["parameters"].get<std::vector<std::string>>();
            if (item.contains("acceptedCodes")) {
                // Kept as JSON, so the numbers reach the repository document in the form they were
                // given.
                d.acceptedCodes = item["acceptedCodes"];
                if (!d.acceptedCodes.is_array() ||
                    !std::all_of(d.acceptedCodes.begin(), d.acceptedCodes.end(),
                                 [](const json& code) { return code.is_number(); })) {
                    return core::fail("{}: acceptedCodes of {} must be an array of numbers",
                                      file.string(), d.path);
                }
            }
            for (const auto& [key, value] : item.items()) {
                // Unknown keys are carried through to the published record. "exe" is left out
                // because writeDependencies builds that object itself.
                if (key != "path" && key != "folder" && key != "exePath" && key != "parameters" &&
                    key != "acceptedCodes" && key != "exe") {
                    d.extra[key] = value;
                }
            }
            result.push_back(std::move(d));
        }
    } catch (const json::exception& e) {
        return core::fail("{}: {}", file.string(), e.what());
    }
    return result;
}

// The names and relative paths are required; absent compatible versions give an empty list, while
// a value of the wrong type is an error like a missing key.
core::Result<std::vector<repository::SubRepository>> ReadSubRepositories(const fs::path& file) {
    auto array = readJsonArray(file);
    if (!array) return std::unexpected(array.error());
    std::vector<repository::SubRepository> result;
    try {
        for (const auto& item : *array) {
            repository::SubRepository s;
            s.RepositoryName = item.at("repositoryName").get<std::string>();
            s.CompatibleVersions = item.value("compatibleVersions", std::vector<std::string>{});
            s.RelativePath = item.at("relativePath").get<std::string>();
            result.push_back(std::move(s));
        }
    } catch (const json::exception& e) {
        return core::fail("{}: {}", file.string(), e.what());
    }
    return result;
}

// The name becomes a folder directly under the repository root, so anything that could lead
// elsewhere or clash with reserved names is refused. Blanks at either end are refused as well, not
// trimmed.
core::Status checkVersionName(std::string_view version) {
    if (version.empty() || version == "." || version == ".." || version == repository::NO_VERSION ||
        version.starts_with("_") || version.starts_with(".") ||
        version.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos ||
        version != manifest::trimSpace(version) || repository::REPOSITORY_FILE == version) {
        return core::fail(
            "version name \"{}\" cannot be used: it must name a single folder, may not begin with "
            "\"_\" or \".\" or be \"{}\", and may not hold \"/\", \"\\\" or \":\"",
            version, repository::NO_VERSION);
    }
    // Read as unsigned so that the bytes of UTF-8 letters, 0x80 and above, are not taken for
    // negative values below 0x20.
    for (unsigned char c : version) {
        if (c < 0x20 || c == 0x7f)
            return core::fail("version name \"{}\" holds a control character", version);
    }
    return {};
}

// Returns Added after publishing, or Published when the same content is already there, so
// repeating a finished call succeeds and changes nothing. Other content under a published name is
// an error, whether or not replace is set.
core::Result<AddOutcome> AddVersion(Store& store, const VersionRequest& request,
                                    const Progress& progress) {
    if (auto ok = checkVersionName(request.version); !ok) return std::unexpected(ok.error());
    auto& metadata = store.metadata();
    const bool published = metadata.Versions.contains(request.version);
    const fs::path publishedFolder = store.root() / request.version;
    // A folder that the document does not list stops the addition unless replace is set. The test
    // comes before the version is read, so the refusal does not wait for that work.
    if (!published && !request.replace) {
        if (auto exists = files::Lstat(publishedFolder); exists) {
            return core::fail(
                "{} exists but the document does not list version {} (a withdrawn version's "
                "folder); remove it (prune does) before adding the version again, or give "
                "--replace to publish over it",
                publishedFolder.string(), request.version);
        }
    }
    // 0 workers means that the number is chosen by core::workerCount.
    const unsigned workers = request.workers != 0 ? request.workers : core::workerCount();
    auto read = ReadVersion(store, request.folder, request.followOutsideLinks, workers, progress);
    if (!read) return std::unexpected(read.error());
    if (published) {
        auto complete =
            ReadPublishedManifest(store.root(), repository::GetCompleteURLPath(request.version));
        if (!complete) return std::unexpected(complete.error());
        // firstDifference gives an empty text for equal manifests; otherwise its text goes into
        // the message.
        if (auto diff = firstDifference(*complete, read->manifest); !diff.empty()) {
            return core::fail(
                "version {} is already in the repository with other content ({} in {}); a "
                "published version does not change: add it under a new version name",
                request.version, diff, request.folder.string());
        }
        return AddOutcome::Published;
    }
    // Only the last version in the order is compared. Going back to older content, as in A, B, A,
    // is therefore allowed without the option.
    if (!metadata.VersionOrder.empty() && !request.allowIdentical) {
        const std::string& last = metadata.VersionOrder.back();
        auto previous = ReadPublishedManifest(store.root(), repository::GetCompleteURLPath(last));
        if (!previous) return std::unexpected(previous.error());
        if (firstDifference(*previous, read->manifest).empty()) {
            return core::fail(
                "{} is identical to version {}, the last one published: its patch would change "
                "nothing (give --allow-identical to publish it anyway)",
                request.folder.string(), last);
        }
    }
    if (!request.exePath.empty()) {
        const Node* exe = read->tree.find(request.exePath);
        // Only a directory is refused, so a link is accepted here, while a dependency's installer
        // must be a plain file node.
        if (exe == nullptr || exe->kind == NodeKind::Directory) {
            return core::fail("the executable {} is not a file of {}", request.exePath,
                              request.folder.string());
        }
    }

    // The version is made in the pending folder and goes in place whole with the document.
    auto made = store.makeVersionFolder(request.version);
    if (!made) return std::unexpected(made.error());
    const fs::path versionFolder = *made;
    if (auto written =
            store.writeManifest(versionFolder / "complete", request.version, read->manifest);
        !written)
        return std::unexpected(written.error());
    auto dependencies = writeDependencies(store, request, versionFolder / "_dependencies", workers);
    if (!dependencies) return std::unexpected(dependencies.error());

    // From here on read is moved from and must not be used. The description has to stay in place
    // until both patch steps end, as the patch requests hold its address.
    const DescribedVersion described = std::move(*read);
    repository::Version version;
    version.CompleteSize = std::to_string(described.manifest.PatchSize());
    version.ExePath = request.exePath;
    version.SubRepositories = request.subRepositories;
    version.Dependencies = std::move(*dependencies);
    // The record goes in before any patch is made, because the patches are looked up under it. If
    // a later step fails, the in-memory document still holds this record, although save has not
    // run here.
    metadata.Versions[request.version] = version;
    // The source is NO_VERSION and no source folder is given: this patch builds the version from
    // nothing, and later additions rebuild the version from it.
    PatchRequest full{.from = std::string(repository::NO_VERSION),
                      .to = request.version,
                      .toFolder = described.tree.root,
                      .form = request.form,
                      .xdelta = request.xdelta,
                      .workers = workers,
                      .deltaMemory = request.deltaMemory,
                      .described = &described};
    if (auto patched = MakePatch(store, full, progress); !patched)
        return std::unexpected(patched.error());
    if (auto patched = addPatchesFromEarlier(store, request, described, workers, progress);
        !patched)
        return std::unexpected(patched.error());
    // Appended only now, since addPatchesFromEarlier takes its sources from the end of this list.
    metadata.VersionOrder.push_back(request.version);
    if (auto saved = store.save(); !saved) return std::unexpected(saved.error());
    return AddOutcome::Added;
}

}  // namespace publisher
