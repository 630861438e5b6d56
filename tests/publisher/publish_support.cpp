#include "tests/publisher/publish_support.hpp"

#include <sstream>

#include "publisher/cli.hpp"

namespace publisher_test {

namespace fs = std::filesystem;

CliResult publish(const std::vector<std::string>& args) {
    std::ostringstream out;
    std::ostringstream err;
    int code = publisher::RunCommandLine(args, out, err);
    return {code, out.str(), err.str()};
}

fs::path repositorySecretKey() {
    return fs::path(ZARN_FIXTURES_DIR) / "keys" / "repository.secret.asc";
}
fs::path repositoryPublicKey() {
    return fs::path(ZARN_FIXTURES_DIR) / "keys" / "repository.public.asc";
}
fs::path sandboxRootKey() {
    return fs::path(ZARN_SOURCE_DIR) / "common" / "integrity" / "keys" / "sandbox-root.asc";
}

std::vector<std::string> signedBy(std::vector<std::string> args) {
    args.insert(args.end(), {"--key", repositorySecretKey().string(), "--public",
                             repositoryPublicKey().string()});
    return args;
}

}  // namespace publisher_test
