/*
 * Creates a root key and a repository key, has gpg sign the repository key with the root key, and
 * writes the results as four files. MakeKeys drives the sequence: check the targets, generate,
 * certify, protect with a passphrase if one is given, then write. CertifyWithGpg does the signing
 * inside a temporary GpgHome, whose destructor cleans up. Nothing is written to the output folder
 * until certification and protection have succeeded.
 */
#include "publisher/keys.hpp"

#include "common/executor/executor.hpp"
#include "common/files/files.hpp"
#include "common/files/scratch_folder.hpp"
#include "common/integrity/signer.hpp"
#include "publisher/atomic_write.hpp"

namespace publisher {

namespace fs = std::filesystem;

namespace {

// A gpg home of our own, so the user's keyring is never read or changed; its agent is stopped
// and the folder removed on every way out.
class GpgHome {
public:
    GpgHome(fs::path gpg, fs::path home) : gpg_(std::move(gpg)), home_(std::move(home)) {}
    // The agent is stopped before its folder is deleted, as it keeps its files there. Failures are
    // ignored because a destructor cannot report them; without gpgconf only the removal is done.
    ~GpgHome() {
        auto gpgconf = files::FindProgram("gpgconf");
        if (gpgconf) {
            executor::Command kill(gpgconf->string(),
                                   {"--homedir", home_.string(), "--kill", "gpg-agent"});
            std::string ignored;
            kill.Stdout = &ignored;
            kill.Stderr = &ignored;
            (void)kill.Run();
        }
        (void)files::RemoveAll(home_);
    }
    // A copy would delete the folder while the other object still uses it.
    GpgHome(const GpgHome&) = delete;
    GpgHome& operator=(const GpgHome&) = delete;

    // Runs gpg on this home without prompting and returns its standard output; standard error
    // shows up only in the failure message. `args` must not be empty, since that message names its
    // first element.
    core::Result<std::string> run(std::vector<std::string> args) const {
        std::vector<std::string> all{"--homedir",       home_.string(), "--batch",      "--yes",
                                     "--pinentry-mode", "loopback",     "--passphrase", ""};
        all.insert(all.end(), args.begin(), args.end());
        executor::Command command(gpg_.string(), all);
        std::string out;
        std::string err;
        command.Stdout = &out;
        command.Stderr = &err;
        if (auto ran = command.Run(); !ran) {
            return core::fail("gpg {}: {}: {}", args.front(), ran.error().message(), err);
        }
        return out;
    }
    const fs::path& home() const { return home_; }

private:
    fs::path gpg_;
    fs::path home_;
};

// A failed existence check counts as "exists", so the write goes ahead only when the path is known
// to be free.
core::Status writeNew(const fs::path& path, const std::string& content, unsigned permission) {
    if (auto exists = files::Exists(path); !exists || *exists) {
        return core::fail("{} exists already; keys are never overwritten", path.string());
    }
    return writeAtomically(path, content, permission);
}

}  // namespace

// Returns the repository's public key with the root's signature added. The root's secret block is
// needed because gpg itself makes the signature.
core::Result<std::string> CertifyWithGpg(const fs::path& gpg, const std::string& rootSecretBlock,
                                         const std::string& repositoryPublicBlock,
                                         const std::string& rootFingerprint,
                                         const std::string& repositoryFingerprint) {
    auto homePath = files::CreateTempDir(fs::temp_directory_path().string(), "zarn-gpg-");
    if (!homePath) return std::unexpected(homePath.error());
    // Owns the folder from here on, so the copy of the root secret key written below is removed on
    // each return path.
    GpgHome home(gpg, *homePath);
    const fs::path rootFile = home.home() / "root.asc";
    const fs::path repoFile = home.home() / "repository.asc";
    if (auto ok = writeAtomically(rootFile, rootSecretBlock, 0600); !ok)
        return std::unexpected(ok.error());
    if (auto ok = writeAtomically(repoFile, repositoryPublicBlock, 0600); !ok) {
        return std::unexpected(ok.error());
    }
    for (const auto& file : {rootFile, repoFile}) {
        if (auto imported = home.run({"--import", file.string()}); !imported) {
            return std::unexpected(imported.error());
        }
    }
    // Both keys have to be imported by now: --default-key picks the root as signer, and the
    // repository key is the one being signed.
    if (auto signedKey =
            home.run({"--default-key", rootFingerprint, "--quick-sign-key", repositoryFingerprint});
        !signedKey) {
        return std::unexpected(signedKey.error());
    }
    auto exported = home.run({"--armor", "--export", repositoryFingerprint});
    if (!exported) return std::unexpected(exported.error());
    // gpg can succeed with nothing exported, so an empty output is turned into an error here.
    if (exported->empty()) return core::fail("gpg exported no key for {}", repositoryFingerprint);
    return exported;
}

core::Result<KeyFiles> MakeKeys(const KeyRequest& request) {
    fs::path gpg = request.gpg;
    if (gpg.empty()) {
        auto found = files::FindProgram("gpg");
        if (!found) return std::unexpected(found.error());
        gpg = *found;
    }
    KeyFiles out{request.out / "root.public.asc", request.out / "root.secret.asc",
                 request.out / "repository.secret.asc", request.out / "public.gpg"};
    // All four targets are checked up front, so one leftover file stops the run before any key is
    // generated or written.
    for (const auto& path :
         {out.rootPublic, out.rootSecret, out.repositorySecret, out.repositoryPublic}) {
        if (auto exists = files::Exists(path); !exists || *exists) {
            return core::fail("{} exists already; keys are never overwritten", path.string());
        }
    }
    auto root = integrity::GenerateKey(request.rootUserId, integrity::KeyUsage::Certify);
    if (!root) return std::unexpected(root.error());
    auto repository = integrity::GenerateKey(request.repositoryUserId, integrity::KeyUsage::Sign);
    if (!repository) return std::unexpected(repository.error());
    auto certified = CertifyWithGpg(gpg, root->secretBlock, repository->publicBlock,
                                    root->fingerprint, repository->fingerprint);
    if (!certified) return std::unexpected(certified.error());

    // Protection follows certification because gpg has to use the root's secret block above. Each
    // block is replaced in place, so the writes below store the protected form.
    if (request.passphrase) {
        for (auto* block : {&root->secretBlock, &repository->secretBlock}) {
            auto protectedBlock = integrity::ProtectSecretKey(*block, *request.passphrase);
            if (!protectedBlock) return std::unexpected(protectedBlock.error());
            *block = std::move(*protectedBlock);
        }
    }
    if (auto made = files::MkdirAll(request.out, 0700); !made) return std::unexpected(made.error());
    // The secret files are readable by their owner only, the public ones by everyone as far as the
    // folder's own mode allows.
    if (auto ok = writeNew(out.rootSecret, root->secretBlock, 0600); !ok)
        return std::unexpected(ok.error());
    if (auto ok = writeNew(out.repositorySecret, repository->secretBlock, 0600); !ok) {
        return std::unexpected(ok.error());
    }
    if (auto ok = writeNew(out.rootPublic, root->publicBlock, 0644); !ok)
        return std::unexpected(ok.error());
    // Writes the certified block rather than repository->publicBlock, which lacks the root's
    // signature. It is armored text, as exported with --armor.
    if (auto ok = writeNew(out.repositoryPublic, *certified, 0644); !ok)
        return std::unexpected(ok.error());
    return out;
}

}  // namespace publisher
