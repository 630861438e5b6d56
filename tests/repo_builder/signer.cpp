/*
 * Finds the committed test keys under the source tree and signs files with one of them. Signer
 * wraps integrity::Signer: load() must succeed before anything can be signed, and signFile() then
 * stores the armoured signature beside the file. Failures return as error results.
 */
#include "tests/repo_builder/signer.hpp"

#include <fstream>
#include <sstream>

namespace repo_builder {

namespace fs = std::filesystem;

fs::path keysDir() {
    return fs::path(ZARN_FIXTURES_DIR) / "keys";
}
fs::path repositorySecretKey() {
    return keysDir() / "repository.secret.asc";
}
fs::path repositoryPublicKey() {
    return keysDir() / "repository.public.asc";
}
fs::path uncertifiedPublicKey() {
    return keysDir() / "self-signed.public.asc";
}

core::Result<std::string> sandboxRootKey() {
    fs::path path =
        fs::path(ZARN_SOURCE_DIR) / "common" / "integrity" / "keys" / "sandbox-root.asc";
    std::ifstream in(path, std::ios::binary);
    if (!in) return core::fail("cannot read {}", path.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

core::Result<Signer> Signer::load(const fs::path& secretKeyFile) {
    auto signer = integrity::Signer::load(secretKeyFile);
    if (!signer) return std::unexpected(signer.error());
    return Signer(std::move(*signer));
}

core::Status Signer::signFile(const fs::path& file) const {
    auto signature = signer_.signFile(file);
    if (!signature) return std::unexpected(signature.error());
    fs::path target = file;
    // Appended to the whole name, so a.json gives a.json.asc; replacing the extension would lose
    // the .json.
    target += ".asc";
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out << *signature;
    // Closing flushes the buffer, so the one check below covers a failed open, write or flush.
    out.close();
    if (!out) return core::fail("write {}", target.string());
    return {};
}

}  // namespace repo_builder
