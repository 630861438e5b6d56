// Whole zarn runs under injected faults: for each scenario (patch from a zip, a folder archive,
// over HTTP, through deltas and as a reinstall; heal; uninstall and uninstall -c) and each class of
// file-system call, the library fails the Nth call with EIO or ENOSPC, or kills the process right
// there, for every N of a seeded sample of the calls that the run makes. After every such run:
// - exit 0 only with the whole result (the files byte for byte, their modes and the links, as a
//   run without faults leaves them) and no ERROR line;
// - any other end that was no kill has an ERROR line;
// - nothing outside the target changed (the repository, the temporary folder, a folder beside);
// - a rerun without faults completes with the whole result, which verify finds intact.
//
// ZARN_FAULT_SAMPLE: values of N per class and action besides the first and the last call
// (default 1; 0: every N). The uninstalls, which make few calls, always try every N.
// ZARN_FAULT_SEED: the seed of the sample (default: a fixed one; printed).
// Each scenario prints its counts on a line starting with "faultinject:".

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "tests/commands/operation_fixture.hpp"
#include "tests/repo_builder/folder_server.hpp"
#include "tests/repo_builder/patch_archive.hpp"
#include "tests/support/shell.hpp"
#include "zarn/commands/heal.hpp"

namespace operation_test {
namespace {

using testing_support::readFile;

constexpr const char* CLASSES[] = {"write",  "pwrite",  "fsync",   "rename", "unlink",
                                   "openat", "mkdirat", "symlink", "link",   "chmod"};
constexpr const char* ACTIONS[] = {"eio", "enospc", "kill"};

enum class Source { Local, Http };

struct Scenario {
    const char* name;
    const char* installed;  // the version in place before the run; nullptr: an empty target
    bool folderArchives;    // the patches are folders of files instead of zips
    Source source;
    const char* verb;           // "patch", "heal", "uninstall" or "uninstall -c"
    bool everyCall = false;     // every N, whatever the sample size: the run makes few calls
    bool withoutDelta = false;  // no patch from 1.0 to 1.1: an update reinstalls through "-1"
};

std::ostream& operator<<(std::ostream& out, const Scenario& s) {
    return out << s.name;
}

// Files, folders and links below `root` with the owner's permission bits of each file and folder;
// the metadata folder only by its version file.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> found;
    std::error_code ec;
    if (!fs::exists(root, ec)) return found;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::end(it); ++it) {
        const std::string name = it->path().lexically_relative(root).generic_string();
        if (name == ".zarn" || name.starts_with(".zarn/")) {
            if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
            continue;
        }
        if (it->is_symlink()) {
            found[name] = "-> " + fs::read_symlink(it->path()).string();
            it.disable_recursion_pending();
            continue;
        }
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        const std::string mode = fmt::format("{:o} ", st.st_mode & 0700);
        found[name] = mode + (it->is_directory() ? "<dir>" : readFile(it->path()));
    }
    return found;
}

std::size_t sampleSize() {
    const char* text = std::getenv("ZARN_FAULT_SAMPLE");
    return text ? std::strtoull(text, nullptr, 10) : 1;
}

unsigned seed() {
    const char* text = std::getenv("ZARN_FAULT_SEED");
    return text ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : 20270104u;
}

// The values of N to fail at among `count` calls: `size` of them drawn from `random`, always
// with the first and the last call; every one when `size` is 0 or covers them all.
std::vector<std::size_t> sampleOf(std::size_t count, std::size_t size, std::mt19937& random) {
    std::set<std::size_t> chosen;
    if (size == 0 || size + 2 >= count) {
        for (std::size_t n = 1; n <= count; ++n) chosen.insert(n);
    } else {
        chosen = {1, count};
        std::uniform_int_distribution<std::size_t> pick(2, count - 1);
        while (chosen.size() < size + 2) chosen.insert(pick(random));
    }
    return {chosen.begin(), chosen.end()};
}

struct Counts {
    std::size_t runs = 0, succeeded = 0, failed = 0, killed = 0, violations = 0;
};

class FaultDriver : public OperationTest, public ::testing::WithParamInterface<Scenario> {
protected:
    void SetUp() override {
        OperationTest::SetUp();
        const Scenario& s = GetParam();
        layout = exampleSpec();
        for (auto& p : layout.patches) p.folderArchive = s.folderArchives;
        if (s.withoutDelta) {
            std::erase_if(layout.patches, [](const auto& p) { return p.from == "1.0"; });
        }
        build(layout);
        fs::create_directories(tmp());
        fs::create_directories(beside());
        testing_support::writeFile(beside() / "kept.txt", "a file beside the target");
        if (s.source == Source::Http) server = std::make_unique<repo_builder::FolderServer>(repo());
    }

    fs::path tmp() const { return dir / "tmp"; }
    fs::path beside() const { return dir / "beside"; }
    fs::path pristine() const { return dir / "pristine"; }
    fs::path runLog() const { return dir / "run.log"; }

    std::string repositoryArgs() const {
        if (server) return fmt::format("-r '{}' -t url", server->url());
        return fmt::format("-r '{}' -t local", repo().string());
    }

    // The scenario's command line; a patch goes to the newest version unless given one.
    std::string command(const std::string& verb, const std::string& version = "") const {
        std::string line =
            fmt::format("'{}' {} -a {} -d '{}'", ZARN_HOST, verb, APP, target().string());
        if (verb == "patch") {
            line += fmt::format(" {} -x '{}' {}", repositoryArgs(), repo_builder::xdeltaProgram(),
                                version.empty() ? "-n" : "-v " + version);
        } else if (verb == "heal") {
            line += " " + repositoryArgs();
        }
        return line;
    }

    // Runs the scenario's command with the fault settings given; the exit status (128 + the
    // signal for a killed run).
    int run(const std::string& verb, const std::string& faults, const std::string& version = "") {
        const std::string line =
            fmt::format("cd '{}' && env TMPDIR='{}' {} {} > '{}' 2>&1", dir.path().string(),
                        tmp().string(), faults, command(verb, version), runLog().string());
        const int status = testing_support::sh(line);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    int runClean(const std::string& verb) { return run(verb, ""); }

    // The state before the run, made once by clean runs and copied back before every try.
    void prepare() {
        const Scenario& s = GetParam();
        fs::remove_all(target());
        if (s.installed) {
            ASSERT_EQ(run("patch", "", s.installed), 0) << readFile(runLog());
        }
        if (std::string(s.verb) == "heal") {
            testing_support::writeFile(target() / "data/readme.txt", "damaged");
        }
        if (s.installed) {
            fs::copy(target(), pristine(),
                     fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        }
    }
    void reset() {
        fs::remove_all(target());
        if (fs::exists(pristine())) {
            fs::copy(pristine(), target(),
                     fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        }
        fs::remove_all(tmp());
        fs::create_directories(tmp());
    }

    bool removes() const { return std::string(GetParam().verb).starts_with("uninstall"); }

    // What a run without faults leaves, to compare every other run with.
    void learnWholeResult() {
        reset();
        ASSERT_EQ(runClean(GetParam().verb), 0) << readFile(runLog());
        whole = snapshot(target());
    }

    // An uninstall whose very last removal, that of the target folder itself, fails leaves that
    // folder empty: nothing of any installation is left, and a rerun has nothing to remove.
    bool removed() const {
        std::error_code ec;
        return !fs::exists(target(), ec) || fs::is_empty(target(), ec);
    }

    // What keeps the target from being the whole result; empty when it is. Working folders and
    // downloaded patches left in the metadata folder are allowed when `leftoversAllowed`: the
    // next run removes them, and verify reports them until then.
    std::string notWhole(bool leftoversAllowed) {
        if (removes()) return removed() ? "" : "the target is still there";
        if (!fs::exists(target())) return "the target is gone";
        const auto now = snapshot(target());
        for (const auto& [name, content] : whole) {
            auto it = now.find(name);
            if (it == now.end()) return name + " is missing";
            if (it->second != content) return name + " differs";
        }
        for (const auto& [name, content] : now) {
            if (!whole.contains(name)) return name + " is there besides";
        }
        if (installedVersion(target()) != "1.1") return "the version file does not say 1.1";
        options::VerifyOptions o{APP, target().string()};
        auto report = commands::VerifyInstallation(&o);
        if (!report) return "verify failed: " + report.error().message();
        if (!report->differences.empty()) return "verify: " + report->differences[0].message;
        if (report->interrupted) return "verify: the installation is marked as interrupted";
        if (!leftoversAllowed && !report->leftovers.empty()) {
            return "verify: leftover " + report->leftovers[0];
        }
        return "";
    }

    std::map<std::string, std::string> outside() const {
        std::map<std::string, std::string> found;
        for (const fs::path& root : {repo(), tmp(), beside()}) {
            for (auto& [name, content] : tree(root, true)) {
                found[root.filename().string() + "/" + name] = content;
            }
        }
        return found;
    }

    std::size_t countCalls(const std::string& callClass) {
        reset();
        const fs::path countFile = dir / "count";
        fs::remove(countFile);
        const int status = run(
            GetParam().verb,
            fmt::format("LD_PRELOAD='{}' ZARN_FAULT_CALLS={} ZARN_FAULT_UNDER='{}' "
                        "ZARN_FAULT_COUNT_FILE='{}'",
                        FAULTINJECT_LIBRARY, callClass, dir.path().string(), countFile.string()));
        EXPECT_EQ(status, 0) << readFile(runLog());
        return fs::exists(countFile) ? std::strtoull(readFile(countFile).c_str(), nullptr, 10) : 0;
    }

    // One faulted run and its rerun; adds what broke an invariant to `problems`.
    void tryFault(const std::string& callClass, std::size_t n, const std::string& action,
                  Counts& counts, std::vector<std::string>& problems) {
        reset();
        const auto before = outside();
        const int status =
            run(GetParam().verb,
                fmt::format("LD_PRELOAD='{}' ZARN_FAULT_CALLS={} ZARN_FAULT_UNDER='{}' "
                            "ZARN_FAULT_AT={} ZARN_FAULT_ACTION={}",
                            FAULTINJECT_LIBRARY, callClass, dir.path().string(), n, action));
        const std::string output = readFile(runLog());
        const bool errorLine = output.find("] [ERROR] ") != std::string::npos;
        const std::string where = fmt::format("{} #{} {}: exit {}", callClass, n, action, status);
        ++counts.runs;
        auto problem = [&](const std::string& what) {
            ++counts.violations;
            const std::string tail =
                output.size() > 1500 ? output.substr(output.size() - 1500) : output;
            problems.push_back(fmt::format("{}: {}\n{}", where, what, tail));
        };
        if (status == 0) {
            ++counts.succeeded;
            if (auto why = notWhole(true); !why.empty()) {
                problem("exit 0 without the whole result: " + why);
            }
            if (errorLine) problem("exit 0 after an ERROR line");
        } else if (action == "kill" && status == 128 + SIGKILL) {
            ++counts.killed;
        } else {
            ++counts.failed;
            if (!errorLine) problem("failed without an ERROR line");
        }
        if (outside() != before) problem("something outside the target changed");
        fs::remove_all(tmp());  // what a killed run left there is reported above
        fs::create_directories(tmp());

        if (runClean(GetParam().verb) != 0) {
            // A removal whose first run removed everything leaves nothing to uninstall.
            const bool nothingLeft = removes() && removed();
            if (!nothingLeft) problem("the rerun failed: " + readFile(runLog()));
        }
        if (auto why = notWhole(false); !why.empty()) {
            problem("the rerun did not leave the whole result: " + why);
        }
    }

    repo_builder::RepoLayout layout;
    std::unique_ptr<repo_builder::FolderServer> server;
    std::map<std::string, std::string> whole;
};

TEST_P(FaultDriver, EveryCutOffEndsHonestlyAndARerunCompletes) {
    const Scenario& s = GetParam();
    prepare();
    if (HasFatalFailure()) return;
    learnWholeResult();
    if (HasFatalFailure()) return;
    ASSERT_EQ(notWhole(false), "") << "a run without faults must leave an intact result";

    std::mt19937 random(seed() ^ static_cast<unsigned>(std::hash<std::string>{}(s.name)));
    Counts counts;
    std::vector<std::string> problems;
    for (const char* callClass : CLASSES) {
        const std::size_t calls = countCalls(callClass);
        for (const char* action : ACTIONS) {
            for (std::size_t n : sampleOf(calls, s.everyCall ? 0 : sampleSize(), random)) {
                tryFault(callClass, n, action, counts, problems);
            }
        }
    }
    std::cout << fmt::format(
        "faultinject: {} (seed {}, sample {}): {} runs, {} exit 0, {} failed, {} killed, "
        "{} invariant violations\n",
        s.name, seed(), sampleSize(), counts.runs, counts.succeeded, counts.failed, counts.killed,
        counts.violations);
    for (const std::string& p : problems) ADD_FAILURE() << p;
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, FaultDriver,
    ::testing::Values(Scenario{"FirstInstallFromAZip", nullptr, false, Source::Local, "patch"},
                      Scenario{"FirstInstallFromAFolder", nullptr, true, Source::Local, "patch"},
                      Scenario{"FirstInstallOverHttp", nullptr, false, Source::Http, "patch"},
                      Scenario{"DeltaUpdate", "1.0", false, Source::Local, "patch"},
                      Scenario{"DeltaUpdateFromFolders", "1.0", true, Source::Local, "patch"},
                      Scenario{"Reinstall", "1.0", false, Source::Local, "patch", false, true},
                      Scenario{"Heal", "1.1", false, Source::Local, "heal"},
                      Scenario{"Uninstall", "1.1", false, Source::Local, "uninstall", true},
                      Scenario{"CleanUninstall", "1.1", false, Source::Local, "uninstall -c",
                               true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace operation_test
