/*
 * Runs the publisher's command line inside the test process and prepares what goes into it and
 * what is read back. Arguments are completed with the fixture keys, and with real paths where a
 * test uses placeholders, then passed to the run, which returns the exit code and both output
 * streams as text. A repository can afterwards be read into a map, so that two states of it
 * compare with a plain equality.
 */
#include "tests/publisher/publish_support.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <sstream>

#include "publisher/cli.hpp"
#include "tests/repo_builder/patch_archive.hpp"
#include "tests/support/environment.hpp"
#include "tests/support/temp_dir.hpp"

namespace publisher_test {

namespace fs = std::filesystem;

namespace {

// Windows has no xdelta3 on its PATH: the folder of the one the Windows libraries come with is
// put in front, so that zarn-publish looks it up as it would on a user's machine.
void putXdeltaOnPath() {
#ifdef _WIN32
    // Each publish() call comes through here; without the flag PATH would grow by the same folder
    // every time.
    static std::once_flag once;
    std::call_once(once, [] {
        const char* path = std::getenv("PATH");
        const std::string folder = fs::path(repo_builder::xdeltaProgram()).parent_path().string();
        testing_support::setEnvironment("PATH", path != nullptr ? folder + ";" + path : folder);
    });
#endif
}

}  // namespace

// No child process is started for the publisher itself, so its memory counts towards the test
// process, which the large file test relies on when it checks the peak.
CliResult publish(const std::vector<std::string>& args) {
    putXdeltaOnPath();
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

// Maps each path relative to root to a file's bytes, a link's target or a folder marker. A root
// that does not exist gives an empty map.
std::map<std::string, std::string> servedFiles(const fs::path& root) {
    std::map<std::string, std::string> found;
    std::error_code ec;
    if (!fs::exists(root, ec)) return found;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::end(it); ++it) {
        const std::string name = it->path().lexically_relative(root).generic_string();
        // The name is the whole relative path, so only the entry directly under root is left out,
        // along with everything below it.
        if (name == ".zarn-publish") {
            it.disable_recursion_pending();
            continue;
        }
        // Links must be tested first: is_directory follows them, and a link to a folder would be
        // recorded as "<dir>".
        if (it->is_symlink()) {
            found[name] = "-> " + fs::read_symlink(it->path()).string();
            it.disable_recursion_pending();
        } else if (it->is_directory()) {
            found[name] = "<dir>";
        } else {
            found[name] = testing_support::readFile(it->path());
        }
    }
    return found;
}

std::vector<std::string> signedBy(std::vector<std::string> args) {
    args.insert(args.end(), {"--key", repositorySecretKey().string(), "--public",
                             repositoryPublicKey().string()});
    return args;
}

}  // namespace publisher_test

namespace publisher_test {

// "REPO" becomes the repository and "V1.0" becomes folders/v1.0 if that exists; every other
// argument passes unchanged.
std::vector<std::string> signedWithPaths(const fs::path& repo, const fs::path& folders,
                                         const std::vector<std::string>& args) {
    std::vector<std::string> out;
    for (const auto& a : args) {
        // The min keeps substr in range for an empty argument, where position 1 would throw.
        const fs::path folder = folders / ("v" + a.substr(std::min<std::size_t>(1, a.size())));
        if (a == "REPO") {
            out.push_back(repo.string());
        } else if (a.starts_with("V") && fs::exists(folder)) {
            out.push_back(folder.string());
        } else {
            out.push_back(a);
        }
    }
    // A verb given its own keys (rotate) keeps them.
    if (std::ranges::find(args, std::string("--key")) != args.end()) return out;
    return signedBy(out);
}

// A single quote cannot be escaped inside single quotes, so the string is closed, an escaped quote
// added and the string reopened: it's becomes 'it'\''s'.
std::string shellQuoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace publisher_test
