/*
 * Makes key pairs with the integrity library in memory, and lets gpg, run as a child program, add
 * or revoke the root's certification of a repository key. Both gpg operations pass through one
 * helper that sets up a temporary home, imports the two keys, runs the given action and exports
 * the results as armored text. Keys travel between the steps as text blocks, and the files inside
 * the home exist only for gpg to read. MakeKeys writes to the output folder last, so a failure
 * while generating, certifying or encrypting leaves no key file there.
 */
#include "publisher/keys.hpp"

#include <algorithm>
#include <charconv>

#include "common/core/try.hpp"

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
    // gpg starts an agent for the home on demand, and it outlives the command that started it, so
    // it is stopped before its folder goes. Failures are ignored because a destructor has no way
    // to report them; without gpgconf only the folder is removed.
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
    // The destructor deletes the folder, so a copy going out of scope would take the home away
    // from the object still using it.
    GpgHome(const GpgHome&) = delete;
    GpgHome& operator=(const GpgHome&) = delete;

    // The passphrase of the keys imported next goes into a file of the home (owner only), never
    // onto a command line that other users can read.
    core::Status usePassphrase(const std::string& passphrase) {
        // A non-empty path is what makes run() pass the file instead of an empty passphrase, so
        // this must happen before the import.
        passphraseFile_ = home_ / "passphrase";
        return writeAtomically(passphraseFile_, passphrase, 0600);
    }

    // Returns what gpg wrote to standard output; its standard error appears only in the message of
    // a failure. `args` must not be empty, since its first element names the command in that
    // message.
    core::Result<std::string> run(std::vector<std::string> args) const {
        std::vector<std::string> all{"--homedir", home_.string(),    "--batch",
                                     "--yes",     "--pinentry-mode", "loopback"};
        if (passphraseFile_.empty()) {
            // An unprotected key still gets an explicit empty passphrase, so that gpg has an
            // answer in loopback mode and need not ask.
            all.insert(all.end(), {"--passphrase", ""});
        } else {
            all.insert(all.end(), {"--passphrase-file", passphraseFile_.string()});
        }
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
    fs::path passphraseFile_;
};

// The fingerprint of the one secret key in the home, from gpg's colon listing.
core::Result<std::string> secretKeyFingerprint(const GpgHome& home) {
    TRY_ASSIGN(auto listing, home.run({"--with-colons", "--list-secret-keys"}));
    // An fpr line belongs to the sec or ssb line before it. The flag remembers which came last, so
    // a subkey's fingerprint is not taken for the primary key's.
    bool primary = false;
    for (std::string_view rest = listing; !rest.empty();) {
        // A last line without a newline ends at rest.size(); the step over the newline is clamped
        // too, as removing more than is left is undefined.
        const std::size_t end = std::min(rest.find('\n'), rest.size());
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (line.starts_with("sec:")) primary = true;
        if (line.starts_with("ssb:")) primary = false;
        if (primary && line.starts_with("fpr:")) {
            // fpr:::::::::FINGERPRINT:
            std::size_t at = 0;
            // Stops at the ninth colon, the one before field ten. In "fpr:::::::::AB:" the colons
            // found are at 3 to 11, so the fingerprint starts at 12 and ends before the colon at
            // 14.
            for (int field = 0; field < 9 && at != std::string_view::npos; ++field)
                at = line.find(':', at + 1);
            if (at == std::string_view::npos) break;
            const std::size_t last = line.find(':', at + 1);
            return std::string(line.substr(at + 1, last - at - 1));
        }
    }
    return core::fail("the root secret key block holds no secret key");
}

core::Status writeNew(const fs::path& path, const std::string& content, unsigned permission) {
    // A check that itself fails refuses as well. MakeKeys has looked already, but generating and
    // certifying take place in between.
    if (auto exists = files::Exists(path); !exists || *exists) {
        return core::fail("{} exists already; keys are never overwritten", path.string());
    }
    return writeAtomically(path, content, permission);
}

}  // namespace

core::Result<int> ParseCertificationDays(std::string_view text) {
    int days = -1;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), days);
    // The whole text must be the number: "365" passes, while "365d" stops before its end and is
    // refused, as are an empty text, "-1", "3651" and a number too large for int.
    if (ec != std::errc() || end != text.data() + text.size() || days < 0 ||
        days > MAX_CERTIFICATION_DAYS) {
        return core::fail(
            "--valid-for takes a number of days from 0 (a certification that never ends) to {}, "
            "not \"{}\"",
            MAX_CERTIFICATION_DAYS, text);
    }
    return days;
}

core::Result<fs::path> GpgProgram(const fs::path& given) {
    // A given path is returned unchecked, so a wrong one shows only when gpg is first run.
    if (!given.empty()) return given;
    return files::FindProgram("gpg");
}

namespace {

// Runs gpg's `action` (the root's fingerprint, then the repository key's) in a home of its own
// that holds the root's secret half and the repository's public key, and exports both
// afterwards.
template <typename Action>
core::Result<Certified> withRootAndRepositoryKey(const fs::path& gpg,
                                                 const std::string& rootSecretBlock,
                                                 const std::optional<std::string>& rootPassphrase,
                                                 const std::string& repositoryPublicBlock,
                                                 const std::string& repositoryFingerprint,
                                                 Action action) {
    TRY_ASSIGN(auto homePath,
               files::CreateTempDir(fs::temp_directory_path().string(), "zarn-gpg-"));
    // From here on the home has an owner, and every return below, early or not, removes it.
    GpgHome home(gpg, homePath);
    if (rootPassphrase) TRY(home.usePassphrase(*rootPassphrase));
    const fs::path rootFile = home.home() / "root.asc";
    const fs::path repoFile = home.home() / "repository.asc";
    TRY(writeAtomically(rootFile, rootSecretBlock, 0600));
    TRY(writeAtomically(repoFile, repositoryPublicBlock, 0600));
    for (const auto& file : {rootFile, repoFile}) TRY(home.run({"--import", file.string()}));
    // Only the root's block is expected to hold a secret half, so the one secret key listed is the
    // root, and callers need not supply its fingerprint.
    TRY_ASSIGN(auto rootFingerprint, secretKeyFingerprint(home));
    TRY(action(home, rootFingerprint));
    Certified out;
    TRY_ASSIGN(out.repositoryPublicBlock, home.run({"--armor", "--export", repositoryFingerprint}));
    // An empty export would otherwise be handed back as if it were a key block.
    if (out.repositoryPublicBlock.empty())
        return core::fail("gpg exported no key for {}", repositoryFingerprint);
    TRY_ASSIGN(out.rootPublicBlock, home.run({"--armor", "--export", rootFingerprint}));
    return out;
}

}  // namespace

core::Result<Certified> CertifyWithGpg(const CertificationRequest& request) {
    // gpg reads "0" as no expiry and a trailing d as days, so 365 becomes "365d".
    const std::string period = request.days == 0 ? "0" : std::to_string(request.days) + "d";
    return withRootAndRepositoryKey(
        request.gpg, request.rootSecretBlock, request.rootPassphrase, request.repositoryPublicBlock,
        request.repositoryFingerprint,
        [&](const GpgHome& home, const std::string& rootFingerprint) -> core::Status {
            // --force-sign-key: a renewal certifies a key that the root certified before.
            TRY(home.run({"--default-cert-expire", period, "--force-sign-key", "--default-key",
                          rootFingerprint, "--quick-sign-key", request.repositoryFingerprint}));
            return {};
        });
}

core::Result<Certified> RevokeCertificationWithGpg(const CertificationRequest& request) {
    return withRootAndRepositoryKey(
        request.gpg, request.rootSecretBlock, request.rootPassphrase, request.repositoryPublicBlock,
        request.repositoryFingerprint,
        [&](const GpgHome& home, const std::string& rootFingerprint) -> core::Status {
            // The key that carries the certification comes first, then the key that made it; the
            // export afterwards includes the revocation.
            TRY(home.run({"--quick-revoke-sig", request.repositoryFingerprint, rootFingerprint}));
            return {};
        });
}

core::Result<KeyFiles> MakeKeys(const KeyRequest& request) {
    // Looked up first, so that a missing gpg is reported before any key is generated.
    TRY_ASSIGN(auto gpg, GpgProgram(request.gpg));
    KeyFiles out{request.out / "root.public.asc", request.out / "root.secret.asc",
                 request.out / "repository.secret.asc", request.out / "public.gpg"};
    // All four names are checked before the work starts, so one leftover file stops the run
    // without writing the other three.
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
    // No root passphrase is passed because the secret block is still unencrypted here; encrypting
    // it must therefore wait until gpg is done.
    auto certified = CertifyWithGpg({.gpg = gpg,
                                     .rootSecretBlock = root->secretBlock,
                                     .repositoryPublicBlock = repository->publicBlock,
                                     .repositoryFingerprint = repository->fingerprint,
                                     .days = request.certificationDays});
    if (!certified) return std::unexpected(certified.error());

    if (request.passphrase) {
        // Replaces each block in place, so the writes below store the encrypted form.
        for (auto* block : {&root->secretBlock, &repository->secretBlock}) {
            auto protectedBlock = integrity::ProtectSecretKey(*block, *request.passphrase);
            if (!protectedBlock) return std::unexpected(protectedBlock.error());
            *block = std::move(*protectedBlock);
        }
    }
    if (auto made = files::MkdirAll(request.out, 0700); !made) return std::unexpected(made.error());
    // A write that fails leaves the files before it in place, and another run into the same folder
    // then refuses to start until they are moved.
    if (auto ok = writeNew(out.rootSecret, root->secretBlock, 0600); !ok)
        return std::unexpected(ok.error());
    if (auto ok = writeNew(out.repositorySecret, repository->secretBlock, 0600); !ok) {
        return std::unexpected(ok.error());
    }
    if (auto ok = writeNew(out.rootPublic, root->publicBlock, 0644); !ok)
        return std::unexpected(ok.error());
    // This is the block gpg exported, which carries the root's certification; the one from the
    // generator does not.
    if (auto ok = writeNew(out.repositoryPublic, certified->repositoryPublicBlock, 0644); !ok)
        return std::unexpected(ok.error());
    return out;
}

}  // namespace publisher
