#pragma once
// Running zarn-publish's command line in the test process, with the committed test keys (made
// by gpg; the repository key is certified by the sandbox root key).

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace publisher_test {

struct CliResult {
    int code = 0;
    std::string out;
    std::string err;
};

CliResult publish(const std::vector<std::string>& args);

std::filesystem::path repositorySecretKey();
std::filesystem::path repositoryPublicKey();
std::filesystem::path sandboxRootKey();

// What a repository serves: every path under `root` (but the publisher's own .zarn-publish
// folder) with a file's bytes, a link's target ("-> target") or "<dir>".
std::map<std::string, std::string> servedFiles(const std::filesystem::path& root);

// `args` with "REPO" replaced by `repo` and "V<version>" by the version folder `folders`/v<version>
// where there is one, followed by --key and --public with the test repository key (unless
// `args` name a --key of their own).
std::vector<std::string> signedWithPaths(const std::filesystem::path& repo,
                                         const std::filesystem::path& folders,
                                         const std::vector<std::string>& args);

// `text` in single quotes for /bin/sh.
std::string shellQuoted(const std::string& text);

// `args` followed by --key and --public with the test repository key.
std::vector<std::string> signedBy(std::vector<std::string> args);

}  // namespace publisher_test
