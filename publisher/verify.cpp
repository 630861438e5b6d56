/*
 * Checks a published repository from the key outwards and collects each difference as a line of
 * text, so that one run reports as many as it can. run() fixes the order: the key, the signed
 * repository document, each version's complete manifest with its dependencies and patches, and the
 * optional deep pass at the end. Each stage fills a member that the next one reads: checkKey()
 * sets the verifier behind signedText(), the document fills metadata_, the complete manifests go
 * into completes_, and runDeep() sets the engine that apply() uses. Helpers that return an empty
 * optional have already recorded the reason, so their callers just stop or move on.
 */
#include "publisher/verify.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "common/archive/archive.hpp"
#include "common/archive/operations.hpp"
#include "common/files/files.hpp"
#include "common/files/scratch_folder.hpp"
#include "common/integrity/clock.hpp"
#include "common/integrity/hash.hpp"
#include "common/integrity/pgp.hpp"
#include "common/repository/repository_info.hpp"
#include "common/xdelta/xdelta.hpp"
#include "publisher/certify.hpp"
#include "publisher/journal.hpp"
#include "publisher/published_patch.hpp"
#include "publisher/renew.hpp"
#include "publisher/tree.hpp"

namespace publisher {

namespace fs = std::filesystem;

namespace {

// Keeps references to the options and the progress callback, so both must outlive it. Made for one
// run: problems and completes_ are filled as the check proceeds and are not reset.
class Checker {
public:
    Checker(const VerifyOptions& options, const Progress& progress)
        : options_(options), progress_(progress) {}

    // Entries are only ever appended. run() reads an empty list as leave to start the deep pass,
    // and runDeep() compares the size before and after a tree comparison, so removing or merging
    // entries would break both.
    std::vector<std::string> problems;

    // The format string is checked against the argument types at compile time, so text known only
    // at run time has to be passed as an argument to "{}".
    template <class... Args>
    void problem(fmt::format_string<Args...> format, Args&&... args) {
        problems.push_back(fmt::format(format, std::forward<Args>(args)...));
    }

    // Returns false only when no signature can be checked afterwards. The member verifier is
    // assigned at the end, so a false return leaves signedText() without a key and run() must stop
    // there.
    bool checkKey() {
        auto rootKey = files::ReadFile(options_.rootPublicKey);
        if (!rootKey) {
            problem("{}: {}", options_.rootPublicKey.string(), rootKey.error().message());
            return false;
        }
        auto verifier = integrity::NewPGPVerifier(options_.root / "_keys" / "public.gpg");
        if (!verifier) {
            problem("_keys/public.gpg: {}", verifier.error().message());
            return false;
        }
        // The publishing key lies in the repository it vouches for, so it proves nothing alone.
        // The root key comes from its own path in the options, and this step ties the two
        // together.
        if (auto certified = verifier->VerifyKeyWith(*rootKey); !certified) {
            problem("_keys/public.gpg: the key is not accepted under the root key: {}",
                    certified.error().message());
            return false;
        }
        // Reported without returning false: the key can still verify signatures, so the remaining
        // checks go on and their findings appear beside this one.
        if (auto ending = CertificationProblem(*verifier, *rootKey, integrity::ClockNow())) {
            problem("_keys/public.gpg: {}", *ending);
        }
        verifier_ = std::move(*verifier);
        return true;
    }

    // Checks <relative>.asc and returns the file's content when the signature is good.
    std::optional<std::string> signedText(const std::string& relative) {
        auto text = files::ReadFile(options_.root / relative);
        if (!text) {
            problem("{}: {}", relative, text.error().message());
            return std::nullopt;
        }
        // The signature is detached and sits beside the file: "x/manifest" is checked against
        // "x/manifest.asc".
        auto signature = files::ReadFile(options_.root / (relative + ".asc"));
        if (!signature) {
            problem("{}.asc: {}", relative, signature.error().message());
            return std::nullopt;
        }
        // The file is read once, and the bytes verified here are the bytes returned. Reading it
        // again for the caller would let the parsed text differ from the verified text.
        if (auto ok = verifier_.Verify(integrity::readerOf(*text), integrity::readerOf(*signature));
            !ok) {
            problem("{}: the signature does not verify: {}", relative, ok.error().message());
            return std::nullopt;
        }
        return std::move(*text);
    }

    // Parsing starts only after the signature has verified, so a manifest returned from here is
    // both signed and well formed.
    std::optional<manifest::Manifest> signedManifest(const std::string& folder) {
        auto text = signedText(folder + "/manifest");
        if (!text) return std::nullopt;
        auto parsed = manifest::ParseText(*text);
        if (!parsed) {
            problem("{}/manifest: {}", folder, parsed.error().message());
            return std::nullopt;
        }
        return std::move(*parsed);
    }

    // A bad entry does not end the loop, so one run lists all the damaged files of a folder.
    void checkFiles(const manifest::Manifest& m, const std::string& folder) {
        for (const auto& entry : m.FileEntries) {
            if (entry.IsDir()) continue;
            // The entry's path comes from the manifest, so a path that JoinInside refuses is
            // reported against the manifest, and no file is opened for it.
            auto path = files::JoinInside(options_.root / folder, entry.Path());
            if (!path) {
                problem("{}/manifest: {}", folder, path.error().message());
                continue;
            }
            if (auto ok = integrity::CheckFile(*path, entry.Hash(), m.HashAlgorithm, entry.Size);
                !ok) {
                problem("{}/{}: {}", folder, entry.Path(), ok.error().message());
            }
        }
    }

    // The document stores sizes as text. Text that is not a size gets the same message as a wrong
    // number, which is why the text is quoted: with "120" written and 100 counted, the message
    // ends in is "120", but the files add up to 100.
    void checkSize(const std::string& where, const std::string& field, const std::string& written,
                   std::int64_t actual) {
        auto value = repository::TrySizeFromText(written);
        if (!value || *value != actual) {
            problem("repository.json: {} {} is \"{}\", but the files add up to {}", where, field,
                    written, actual);
        }
    }

    // All the dependencies of a version share one signed manifest, and their files are told apart
    // by path prefix. Without that manifest there is nothing to add up, so the dependencies are
    // not looked at.
    void checkDependencies(const std::string& name, const repository::Version& version) {
        const std::string folder = repository::GetDependencyURLPath(name);
        auto m = signedManifest(folder);
        if (!m) return;
        checkFiles(*m, folder);
        for (const auto& dependency : version.Dependencies) {
            // The result has two layers. An error means that the dependency did not decode and is
            // a problem; a success that holds nothing means that there is no installer to compare,
            // and it is skipped silently.
            auto info = repository::ExeInfoOf(dependency);
            if (!info) {
                problem("repository.json: version {}: a dependency does not decode: {}", name,
                        info.error().message());
                continue;
            }
            if (!*info) continue;
            std::int64_t size = 0;
            bool installer = false;
            for (const auto& e : m->FileEntries) {
                // The added slash keeps similar names apart: for the path "vc", "vc/a.exe" counts
                // and "vcx/b.exe" does not. ExePath is compared with the whole manifest path, so
                // it must include the dependency's own folder.
                if (!e.IsDir() && e.Path().starts_with((*info)->Path + "/")) size += e.Size;
                if (!e.IsDir() && e.Path() == (*info)->ExePath) installer = true;
            }
            if (!installer) {
                problem("{}/manifest: the installer {} of dependency {} is not listed", folder,
                        (*info)->ExePath, (*info)->Path);
            }
            checkSize(fmt::format("version {} dependency {}", name, (*info)->Path),
                      "dependencySize", (*info)->DependencySize, size);
        }
    }

    // The operations file and the payloads it needs.
    void checkArchive(const std::string& folder, const fs::path& archivePath,
                      const manifest::Manifest& target) {
        // The archive gets a folder of its own below the scratch folder. Closing a zip archive
        // removes the folder it was given, so handing over scratch() itself would take away what
        // later checks still need.
        auto temp = files::CreateTempDir(files::ToUtf8(scratch()), "archive-");
        if (!temp) {
            problem("{}: {}", folder, temp.error().message());
            return;
        }
        auto opened = archive::NewArchive(archivePath.string(), *temp);
        if (!opened) {
            problem("{}: {}", archivePath.lexically_relative(options_.root).string(),
                    opened.error().message());
            return;
        }
        // Refers into `opened`, which has to stay alive until Close. From here on, each way out
        // closes the archive first.
        auto& a = **opened;
        auto operations = readOperations(a);
        if (!operations) {
            problem("{}: {}", folder, operations.error().message());
            (void)a.Close();
            return;
        }
        // New files and symlinks have their payload under the path itself, patches under the path
        // plus ".vcdiff": a patch of "a/b.bin" needs the entry "a/b.bin.vcdiff". The other kinds
        // leave `entry` empty and need no payload. Opening a reader is the whole test; the payload
        // is not read.
        for (const auto& op : *operations) {
            std::string entry;
            if (op.Kind() == archive::OperationKind::NewFile ||
                op.Kind() == archive::OperationKind::Symlink) {
                entry = op.FilePath;
            }
            if (op.Kind() == archive::OperationKind::Patch) entry = op.FilePath + ".vcdiff";
            if (!entry.empty() && !a.GetFileReader(entry)) {
                problem("{}: the archive lacks `{}` for the line \"{}\"", folder, entry,
                        op.String());
            }
            if (op.Kind() == archive::OperationKind::NewFile) {
                // Zero stands for "not found": it stays when no entry of the target's manifest has
                // this path. The line is then reported, since the manifest gives no mode for the
                // new file.
                unsigned mode = 0;
                for (const auto& e : target.FileEntries) {
                    if (e.Path() == op.FilePath) mode = e.FileMode();
                }
                if (mode == 0) {
                    problem("{}: new file `{}` is not in the target's manifest", folder,
                            op.FilePath);
                }
            }
        }
        (void)a.Close();
    }

    // The operations file read as zarn reads it: what zarn would refuse is refused here too.
    static core::Result<std::vector<archive::FileOperation>> readOperations(archive::Archive& a) {
        auto reader = a.GetOperationsReader();
        if (!reader) return core::wrapped("the operations file: {}", reader.error());
        auto text = archive::ReadAll(**reader);
        if (!text) return core::wrapped("the operations file: {}", text.error());
        return archive::ParseOperations(*text);
    }

    // `target` is the complete manifest of version `to`, not the manifest of the patch. The patch
    // has its own signed manifest in its folder, and the sizes are taken from that one.
    void checkPatch(const std::string& from, const std::string& to, const repository::Patch& patch,
                    const manifest::Manifest& target) {
        const std::string folder = repository::GetPatchURLPath(from, to);
        // NO_VERSION marks a full install and is not expected among the versions. An unknown
        // source is reported, but the patch's own files are still checked.
        if (from != repository::NO_VERSION && !metadata_.Versions.contains(from)) {
            problem("repository.json: version {} has a patch from {}, which is not a version", to,
                    from);
        }
        auto m = signedManifest(folder);
        if (!m) return;
        checkFiles(*m, folder);
        const PatchSizes sizes = SizesOf(*m);
        checkSize(fmt::format("patch {}", folder), "sizePacked", patch.SizePacked, sizes.packed);
        checkSize(fmt::format("patch {}", folder), "sizeUnpacked", patch.SizeUnpacked,
                  sizes.unpacked);
        const fs::path archivePath = options_.root / repository::GetArchivePath(from, to);
        // A failed lookup counts as missing too. Returning here gives one clear message instead of
        // a second one from opening the archive.
        if (auto exists = files::Exists(archivePath); !exists || !*exists) {
            problem("{}: the archive {} is missing", folder, archivePath.filename().string());
            return;
        }
        checkArchive(folder, archivePath, target);
    }

    // Stops early only where nothing later could be checked: no usable key, no verified document,
    // or a document that does not decode. Other findings are recorded and the run continues.
    void run() {
        // The presence of the journal is enough; its content is not read. The check goes on, and
        // the mismatches that follow may come from the unfinished publication.
        if (auto pending = files::Lstat(options_.root / JOURNAL_FILE); pending) {
            problem(
                "{}: a publication was interrupted before all its files were in place; "
                "zarn-publish finish {} (or any other verb that writes) completes it",
                JOURNAL_FILE, options_.root.string());
        }
        progress_("checking the repository key");
        if (!checkKey()) return;
        auto document = signedText(std::string(repository::REPOSITORY_FILE));
        if (!document) return;
        auto metadata = repository::decodeRepositoryDocument(*document);
        if (!metadata) {
            problem("repository.json: {}", metadata.error().message());
            return;
        }
        metadata_ = std::move(*metadata);
        // An expired document is still decoded and signed, so its versions are checked all the
        // same.
        if (auto expiry = ExpiryProblem(metadata_, std::chrono::system_clock::now())) {
            problem("{}", *expiry);
        }
        // versionOrder and the version table must name the same versions. This loop finds names
        // without a version; the next one finds versions without a place in the order.
        for (const auto& name : metadata_.VersionOrder) {
            if (!metadata_.Versions.contains(name)) {
                problem("repository.json: versionOrder names {}, which is not a version", name);
            }
        }
        for (const auto& [name, version] : metadata_.Versions) {
            if (std::find(metadata_.VersionOrder.begin(), metadata_.VersionOrder.end(), name) ==
                metadata_.VersionOrder.end()) {
                problem("repository.json: version {} is missing from versionOrder", name);
            }
            progress_(fmt::format("checking version {}", name));
            const std::string completeFolder = repository::GetCompleteURLPath(name);
            auto complete = signedManifest(completeFolder);
            // The complete manifest is the reference for the rest of this version, so its
            // dependencies and patches are skipped without it. The problem is already recorded.
            if (!complete) continue;
            checkSize(fmt::format("version {}", name), "completeSize", version.CompleteSize,
                      complete->PatchSize());
            if (!version.ExePath.empty() && !complete->FindFileEntryByPath(version.ExePath)) {
                problem("repository.json: the executable {} of version {} is not in its manifest",
                        version.ExePath, name);
            }
            // Kept for the deep pass, which looks versions up with at(). A version that never
            // reaches this line has added a problem, and any problem keeps the deep pass from
            // starting, so the lookups find their entry.
            completes_[name] = *complete;
            checkDependencies(name, version);
            // A full install is a patch from NO_VERSION. The deep pass also relies on it, as it
            // builds each version's tree that way.
            if (!version.Patches.contains(std::string(repository::NO_VERSION))) {
                problem("repository.json: version {} has no full-install patch (from {})", name,
                        repository::NO_VERSION);
            }
            for (const auto& [from, patch] : version.Patches)
                checkPatch(from, name, patch, *complete);
        }
        // Applying patches is slow and would mostly repeat known faults, so the deep pass runs
        // only on a repository with no problem so far.
        if (options_.deep && problems.empty()) runDeep();
    }

    // Compares an applied tree with a version's complete manifest: every listed entry as zarn's
    // installation check sees it, and nothing that is not listed.
    void compareTree(const std::string& what, const fs::path& folder, const manifest::Manifest& m) {
        // Works in both directions: this loop finds listed entries that are missing or differ, and
        // the scan below finds what the patch left behind or added without listing.
        for (const auto& entry : m.FileEntries) {
            if (auto ok = m.VerifyFile(folder, entry.Path()); !ok) {
                problem("{}: {}", what, ok.error().message());
            }
        }
        auto tree = ScanTree(folder);
        if (!tree) {
            problem("{}: {}", what, tree.error().message());
            return;
        }
        std::set<std::string, std::less<>> listed;
        for (const auto& e : m.FileEntries) listed.emplace(e.Path());
        for (const auto& node : tree->nodes) {
            if (!listed.contains(node.path))
                problem("{}: `{}` is not in the manifest", what, node.path);
        }
    }

    // Changes `folder` in place, so it must already hold the tree of `from`: an empty folder for
    // NO_VERSION, a copy of the older version otherwise. Needs engine_ set and a manifest for `to`
    // in completes_.
    core::Status apply(std::string_view from, const std::string& to, const fs::path& folder) {
        return ApplyPublishedPatch(options_.root, from, to, folder, *engine_, completes_.at(to),
                                   scratch());
    }

    // Works in two passes, full installs first and then the updates between versions. A patch's
    // source may come later in the iteration than its target, so every source tree must be built
    // before the first update is tried.
    void runDeep() {
        fs::path xdelta = options_.xdelta;
        if (xdelta.empty()) {
            auto found = files::FindProgram("xdelta3");
            if (!found) {
                problem("--deep: {}", found.error().message());
                return;
            }
            xdelta = *found;
        }
        auto engine = xdelta::GetExecutorFunc(xdelta.string());
        if (!engine) {
            problem("--deep: {}", engine.error().message());
            return;
        }
        engine_ = std::move(*engine);
        // Names the versions whose full install matched their manifest. Only these trees serve as
        // a starting point for updates.
        std::set<std::string> built;
        for (const auto& [name, version] : metadata_.Versions) {
            progress_(fmt::format("installing version {} from {} in a scratch folder", name,
                                  repository::NO_VERSION));
            const fs::path folder = scratch() / ("full-" + name);
            if (auto made = files::MkdirAll(folder, 0755); !made) {
                problem("{}", made.error().message());
                continue;
            }
            const std::string what = repository::GetPatchURLPath(repository::NO_VERSION, name);
            if (auto applied = apply(repository::NO_VERSION, name, folder); !applied) {
                problem("{}: applying: {}", what, applied.error().message());
                continue;
            }
            // compareTree() reports only through `problems`, so an unchanged count is the sign
            // that the tree matched.
            const auto before = problems.size();
            compareTree(what, folder, completes_.at(name));
            if (problems.size() == before) built.insert(name);
        }
        for (const auto& [name, version] : metadata_.Versions) {
            for (const auto& [from, patch] : version.Patches) {
                // Full installs were applied in the first pass. A source that was not built is
                // skipped without a message, because its own failure is already listed and an
                // update from a wrong tree would only add misleading ones.
                if (from == repository::NO_VERSION || !built.contains(from)) continue;
                const std::string what = repository::GetPatchURLPath(from, name);
                progress_(fmt::format("applying {} in a scratch folder", what));
                const fs::path folder =
                    scratch() / ("patch-" + repository::GetPatchName(from, name));
                std::error_code ec;
                // Patches a copy, since the full tree of `from` may be the source of several
                // updates. copy_symlinks keeps links as links; without it the copy would hold the
                // files they point to and no longer match the older version.
                fs::copy(scratch() / ("full-" + from), folder,
                         fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
                if (ec) {
                    problem("{}: copying version {}: {}", what, from, ec.message());
                    continue;
                }
                if (auto applied = apply(from, name, folder); !applied) {
                    problem("{}: applying: {}", what, applied.error().message());
                } else {
                    compareTree(what, folder, completes_.at(name));
                }
                (void)files::RemoveAll(folder);
            }
        }
    }

private:
    // Created at the first call, so a run that stops at the key makes no folder. Later calls
    // return the same path, which the second deep pass needs to find the "full-" trees of the
    // first.
    const fs::path& scratch() {
        if (scratch_.empty()) {
            auto made = files::ScratchFolder::Create(fs::temp_directory_path(), "zarn-verify-");
            if (made) scratch_ = std::move(*made);
        }
        return scratch_.path();
    }

    const VerifyOptions& options_;
    const Progress& progress_;
    integrity::PGPVerifier verifier_;
    repository::Metadata metadata_;
    // Holds only versions whose complete manifest was both verified and parsed, by version name.
    std::map<std::string, manifest::Manifest> completes_;
    // Empty until runDeep() has found a working xdelta. apply() dereferences it without a test.
    std::optional<executor::ExecutorFactory> engine_;
    files::ScratchFolder scratch_;
};

}  // namespace

// A rejected key or an unreadable document arrives as an entry in the list, not as an error, so a
// caller must look at the list and not only at success.
core::Result<std::vector<std::string>> Verify(const VerifyOptions& options,
                                              const Progress& progress) {
    Checker checker(options, progress);
    checker.run();
    // A member of a local object is not moved implicitly on return; without std::move the list
    // would be copied.
    return std::move(checker.problems);
}

}  // namespace publisher
