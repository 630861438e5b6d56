/*
 * Feeds command lines to the console's dispatch and checks the exit code, the lines logged under
 * "main" and what the operations were given. The fixture's run parses arguments into opts and
 * hands them to runVerb together with ops, whose fake operations note their inputs in members and
 * answer with values the test chose. The configuration, the hard link switch and the log output
 * are shared by the whole process, so SetUp and TearDown reset them. Several table tests call
 * SetUp again for each case. The start-up test goes through console::Main instead, without the
 * fixture.
 */
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "build_info.hpp"
#include "common/files/files.hpp"
#include "common/integrity/environment.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "zarn/options/config.hpp"
#include "zarn/zarn.console/command_line.hpp"
#include "zarn/zarn.console/dispatch.hpp"
#include "zarn/zarn.console/log_setup.hpp"

using orvane_log::Level;

namespace {

// Runs the dispatch with fake operations that record what they were given.
class DispatchTest : public testing_support::TempDirTest {
protected:
    // Also called from test bodies as a reset between cases. It clears the log, the calls and the
    // chosen failure, but not document, loginAnswer or the option records such as patchSeen: those
    // keep their last value until an operation writes them again, so check called before relying
    // on them.
    void SetUp() override {
        options::Conf = options::Config{};
        files::SetDisableHardLink(false);
        log = testing_support::captureLog();
        console::configureLogger(false);
        ops = recordingOperations();
        called.clear();
        failure.reset();
        tokenSeen.clear();
        targetSeen.clear();
        // Outside the range of ports the dispatch lets through, so a daemon that was not started
        // cannot be confused with one started on port 0.
        portSeen = -100;
        out.str("");
    }

    // The configuration and the hard link switch outlive the fixture, so they are put back for the
    // tests that follow, and the capture is taken off the log.
    void TearDown() override {
        options::Conf = options::Config{};
        files::SetDisableHardLink(false);
        orvane_log::setOutput(nullptr);
    }

    // Starts from the unavailable operations and replaces them one by one; verify is not replaced
    // here, so a test of it has to set its own. The lambdas hold this, which ties ops to the life
    // of the fixture.
    console::Operations recordingOperations() {
        console::Operations o = console::unavailableOperations();
        // The part shared by the fakes that report progress: it notes name and token, then closes
        // both queues as a finished operation would, so that a reader waiting for their end can
        // stop. The lambdas below copy it, since a reference to this local would dangle once the
        // method returns.
        auto withQueues = [this](const char* name, const std::string& token,
                                 const progress::RunContext& run) {
            called.push_back(name);
            tokenSeen = token;
            run.Overall->close();
            run.Files->close();
        };
        o.login = [this](const options::LoginOptions& request, const std::string& salt) {
            called.push_back("login");
            loginSeen = request;
            saltSeen = salt;
            // Answers with loginAnswer and does not look at failure, so a test can let the login
            // succeed and the operation after it fail.
            return loginAnswer;
        };
        o.patch = [this, withQueues](options::PatchOptions* p, const std::string& token,
                                     const auto& run) -> core::Status {
            withQueues("patch", token, run);
            // A copy, because the pointer leads to the options record in use, and run replaces
            // opts at its next call.
            patchSeen = *p;
            return answer();
        };
        o.versions = [this, withQueues](options::VersionsOptions* v, const std::string& token,
                                        const auto& run) -> core::Result<nlohmann::ordered_json> {
            withQueues("versions", token, run);
            versionsSeen = *v;
            // The failure goes first: with it set, a document left from before is not returned.
            if (failure) return std::unexpected(*failure);
            return document;
        };
        o.repositoryTree = [this, withQueues](
                               options::RepositoryTreeOptions*, const std::string& token,
                               const auto& run) -> core::Result<nlohmann::ordered_json> {
            withQueues("repository-tree", token, run);
            if (failure) return std::unexpected(*failure);
            return document;
        };
        o.patchSize = [this, withQueues](options::PatchSizeOptions* p, const std::string& token,
                                         const auto& run) -> core::Result<std::int64_t> {
            withQueues("patch-size", token, run);
            patchSizeSeen = *p;
            if (failure) return std::unexpected(*failure);
            return 1234;
        };
        o.uninstall = [this](options::UninstallOptions* u) -> core::Status {
            called.push_back("uninstall");
            // Only the wait is kept. The member is optional, so "uninstall was not called" differs
            // from a wait of zero.
            uninstallWait = u->Lock.timeout;
            return answer();
        };
        o.installedVersion =
            [this](options::InstalledVersionOptions* r) -> core::Result<std::string> {
            called.push_back("installed-version");
            // Shared with exe-path: targetSeen holds the folder of whichever of the two ran last.
            targetSeen = r->TargetDirectory;
            if (failure) return std::unexpected(*failure);
            return "1.2";
        };
        o.exePath = [this](options::ExePathOptions* r) -> core::Result<std::string> {
            called.push_back("exe-path");
            targetSeen = r->TargetDirectory;
            if (failure) return std::unexpected(*failure);
            return "bin/app.exe";
        };
        o.daemon = [this](int port) -> core::Status {
            called.push_back("daemon");
            portSeen = port;
            return answer();
        };
        return o;
    }

    core::Status answer() const {
        if (failure) return std::unexpected(*failure);
        return {};
    }

    // There is one file name per test folder, so a second call overwrites the first configuration,
    // and a path returned earlier then leads to the new content.
    std::string writeConfig(std::string_view json) {
        auto path = dir / "zarn.json";
        testing_support::writeFile(path, json);
        return path.string();
    }

    // Parses and dispatches one command line. Only the options start afresh; the log, called and
    // options::Conf are not reset here, so a test with several runs either looks at the last entry
    // or clears them itself.
    int run(const std::vector<std::string>& args) {
        opts = options::ZarnOptions{};
        auto parsed = console::parse(console::zarnCommandLine(opts), args);
        // A command line the parser refuses is a mistake in the test. The errors these tests
        // expect therefore come from runVerb, after parsing went well.
        EXPECT_TRUE(parsed.has_value()) << parsed.error().message();
        return console::runVerb(opts, ops, out);
    }

    // Messages of other loggers are left out, so an exact comparison covers what was logged as an
    // error under "main" and nothing else.
    std::vector<std::string> errors() const { return log->messages("main", Level::Error); }
    std::vector<std::string> infos() const { return log->messages("main", Level::Info); }

    std::shared_ptr<testing_support::LogCapture> log;
    console::Operations ops;
    options::ZarnOptions opts;
    std::ostringstream out;

    // When set, every fake except login returns it in place of its result.
    std::optional<core::Error> failure;
    nlohmann::ordered_json document;
    // Token, error and message of the login; without an error it counts as a success, and the
    // token is passed on to the operation.
    console::LoginOutcome loginAnswer{"tok-4711", std::nullopt, ""};

    std::vector<std::string> called;
    std::string tokenSeen, saltSeen, targetSeen;
    int portSeen = -100;
    options::LoginOptions loginSeen;
    options::PatchOptions patchSeen;
    options::VersionsOptions versionsSeen;
    options::PatchSizeOptions patchSizeSeen;
    std::optional<std::chrono::milliseconds> uninstallWait;
};

// Each case either names the one error that stops the run or the operation that has to be reached.
// Where several values are missing or wrong, the expected error shows which check comes first:
// versions with type "repo" and no destination complains about the destination, while patch-size
// with type "cdx" complains about the type.
TEST_F(DispatchTest, ChecksAndDefaultsInOrder) {
    struct Case {
        std::vector<std::string> args;
        const char* config;  // nullptr: no configuration file
        const char* error;   // nullptr: the operation runs
        const char* operation = nullptr;
    };
    // The type is compared by case, so "URL" is refused, and an empty default folder counts as
    // none. A backend is demanded for "cdn" only and may come from the configuration. For the
    // daemon both ends of the range are tried: 0 and 65535 pass, -1 and 65536 do not. Some
    // messages carry the prefix of another verb, as "patch:" for versions, and are compared as
    // they are.
    const Case cases[] = {
        {{"patch", "-a", "a", "-t", "repo", "-d", "d", "-r", "r"},
         nullptr,
         "repository type must be cdn, url or local: repo"},
        {{"patch", "-a", "a", "-d", "d", "-r", "r"},
         R"({"DefaultRepositoryType":"repo"})",
         "repository type must be cdn, url or local: repo"},
        {{"patch", "-a", "a", "-d", "d", "-r", "r"},
         nullptr,
         "repository type must be cdn, url or local: "},
        {{"patch", "-a", "a", "-t", "URL", "-d", "d", "-r", "r"},
         nullptr,
         "repository type must be cdn, url or local: URL"},
        {{"patch", "-a", "a", "-t", "url", "-r", "r"},
         nullptr,
         "patch: destination directory not provided"},
        {{"patch", "-a", "a", "-t", "url", "-r", "r"},
         R"({"DefaultTargetDirectory":""})",
         "patch: destination directory not provided"},
        {{"patch", "-a", "a", "-t", "url", "-d", "d"},
         nullptr,
         "patch: repository location not provided"},
        {{"patch", "-a", "a", "-t", "cdn", "-d", "d", "-r", "r"},
         nullptr,
         "patch: backend url not provided"},
        {{"patch", "-a", "a", "-t", "url", "-d", "d", "-r", "r"}, nullptr, nullptr, "patch"},
        {{"patch", "-a", "a", "-t", "local", "-d", "d", "-r", "r"}, nullptr, nullptr, "patch"},
        {{"patch", "-a", "a", "-t", "cdn", "-d", "d", "-r", "r"},
         R"({"DefaultBackendUrl":"http://b"})",
         nullptr,
         "patch"},
        // versions and repository-tree look at the destination before the type.
        {{"versions", "-a", "a", "-t", "repo", "-r", "r"},
         nullptr,
         "patch: destination directory not provided"},
        {{"versions", "-a", "a", "-t", "repo", "-d", "d", "-r", "r"},
         nullptr,
         "repository type must be cdn, url or local: repo"},
        {{"versions", "-a", "a", "-t", "url", "-d", "d"},
         nullptr,
         "versions: repository location not provided"},
        {{"versions", "-a", "a", "-t", "cdn", "-d", "d", "-r", "r"},
         nullptr,
         "patch: backend url not provided"},
        {{"repository-tree", "-a", "a", "-t", "url", "-r", "r"},
         nullptr,
         "patch: destination directory not provided"},
        {{"repository-tree", "-a", "a", "-t", "url", "-d", "d"},
         nullptr,
         "versions: repository location not provided"},
        {{"repository-tree", "-a", "a", "-t", "local", "-d", "d", "-r", "r"},
         nullptr,
         nullptr,
         "repository-tree"},
        {{"patch-size", "-a", "a", "-t", "cdx", "-d", "d", "-r", "r"},
         nullptr,
         "repository type must be cdn, url or local: cdx"},
        {{"patch-size", "-a", "a", "-t", "url", "-r", "r"},
         nullptr,
         "patch size: destination directory not provided"},
        {{"patch-size", "-a", "a", "-t", "url", "-d", "d"},
         nullptr,
         "patch size: repository location not provided"},
        {{"patch-size", "-a", "a", "-t", "cdn", "-d", "d", "-r", "r"},
         nullptr,
         "patch size: backend url not provided"},
        {{"patch-size", "-a", "a", "-t", "url", "-d", "d", "-r", "r"},
         nullptr,
         nullptr,
         "patch-size"},
        {{"daemon", "-p", "65536"}, nullptr, "daemon: please choose a port between 0 and 65535"},
        {{"daemon", "-p", "-1"}, nullptr, "daemon: please choose a port between 0 and 65535"},
        {{"daemon", "-p", "0"}, nullptr, nullptr, "daemon"},
        {{"daemon", "-p", "65535"}, nullptr, nullptr, "daemon"},
        {{"uninstall", "-a", "a"}, nullptr, nullptr, "uninstall"},
        {{"exe-path", "-a", "a"}, nullptr, nullptr, "exe-path"},
        {{"-U", "me", "patch", "-a", "a", "-t", "url", "-d", "d", "-r", "r"},
         nullptr,
         "login: giving a username implies login which also requires password and namespace"},
        {{"-U", "me", "-P", "pw", "versions", "-a", "a", "-t", "url", "-d", "d", "-r", "r"},
         nullptr,
         "login: giving a username implies login which also requires password and namespace"},
        {{"-U", "me", "-N", "ns", "patch-size", "-a", "a", "-t", "url", "-d", "d", "-r", "r"},
         nullptr,
         "login: giving a username implies login which also requires password and namespace"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} / {}", fmt::join(c.args, " "), c.config ? c.config : "-"));
        // Needed for each case, as the log and the calls are compared whole: an error left from
        // the case before would make the list too long.
        SetUp();
        std::vector<std::string> args = c.args;
        // Put in front of the verb, where -c names the configuration file; behind a verb such as
        // uninstall the same letter is a flag of that verb.
        if (c.config != nullptr) args.insert(args.begin(), {"-c", writeConfig(c.config)});
        const int code = run(args);
        if (c.error != nullptr) {
            EXPECT_EQ(code, 1);
            // Exactly one error: the first check that fails ends the run, and later ones add no
            // lines.
            EXPECT_EQ(errors(), std::vector<std::string>{c.error});
            EXPECT_TRUE(called.empty()) << fmt::format("{}", fmt::join(called, ","));
        } else {
            EXPECT_EQ(code, 0);
            EXPECT_TRUE(errors().empty()) << log->all();
            // Also shows that no login took place, since a login would stand in the list before
            // the operation.
            EXPECT_EQ(called, std::vector<std::string>{c.operation});
        }
    }
}

// Follows the four defaults from the file into the record the operation gets, then mixes them with
// values given as flags.
TEST_F(DispatchTest, DefaultsFromTheConfigurationReachTheOperation) {
    const std::string config = writeConfig(
        R"({"DefaultRepositoryLocation":"/repo","DefaultRepositoryType":"local",
            "DefaultTargetDirectory":"/games","DefaultBackendUrl":"http://backend"})");
    ASSERT_EQ(run({"-c", config, "patch", "-a", "a"}), 0) << log->all();
    EXPECT_EQ(patchSeen.Repository, "/repo");
    EXPECT_EQ(patchSeen.RepositoryType, "local");
    EXPECT_EQ(patchSeen.TargetDirectory, "/games");
    EXPECT_EQ(patchSeen.BackendUrl, "http://backend");
    // The record inside the options is completed in place.
    EXPECT_EQ(opts.Patch.TargetDirectory, "/games");

    // A value on the command line wins over the configured one.
    ASSERT_EQ(run({"-c", config, "versions", "-a", "a", "-d", "/mine", "-t", "url"}), 0);
    EXPECT_EQ(versionsSeen.TargetDirectory, "/mine");
    EXPECT_EQ(versionsSeen.RepositoryType, "url");
    // Only the values given as flags are replaced; the location, which this command line leaves
    // out, still comes from the file.
    EXPECT_EQ(versionsSeen.Repository, "/repo");

    // The verbs that only look at an installation take the default folder in the same way, and -d
    // wins there too.
    ASSERT_EQ(run({"-c", config, "exe-path", "-a", "a"}), 0);
    EXPECT_EQ(targetSeen, "/games");
    ASSERT_EQ(run({"-c", config, "installed-version", "-a", "a", "-d", "/x"}), 0);
    EXPECT_EQ(targetSeen, "/x");
}

// How long patch and uninstall wait for another run's lock: --wait, else the configuration's
// LockWaitSeconds, else not at all; a value that is no whole number of seconds is refused.
TEST_F(DispatchTest, LockWaitFromTheFlagOrTheConfiguration) {
    const std::vector<std::string> patchArgs{"patch", "-a", "a",  "-d",   "/g",
                                             "-r",    "/r", "-t", "local"};
    ASSERT_EQ(run(patchArgs), 0) << log->all();
    // Neither flag nor configuration: a wait of zero, so the operation is told not to wait at all.
    EXPECT_EQ(patchSeen.Lock.timeout, std::chrono::milliseconds(0));
    auto withWait = patchArgs;
    withWait.insert(withWait.end(), {"--wait", "90"});
    ASSERT_EQ(run(withWait), 0) << log->all();
    // The flag counts seconds; chrono compares across units, so 90 s equals 90000 ms whichever of
    // them the field stores.
    EXPECT_EQ(patchSeen.Lock.timeout, std::chrono::seconds(90));

    const std::string config = writeConfig(R"({"LockWaitSeconds": 30})");
    ASSERT_EQ(run({"-c", config, "uninstall", "-a", "a", "-d", "/g"}), 0) << log->all();
    EXPECT_EQ(uninstallWait, std::chrono::seconds(30));
    // A zero given as a flag is a value of its own and beats the 30 of the file; treating it as
    // "not given" would make this run wait.
    ASSERT_EQ(run({"-c", config, "uninstall", "-a", "a", "-d", "/g", "--wait", "0"}), 0);
    EXPECT_EQ(uninstallWait, std::chrono::milliseconds(0));

    // A negative number, a word and a fraction. They get through the parser, as run expects of
    // every command line, and are refused by the dispatch before uninstall is called.
    for (const std::string bad : {"-1", "soon", "1.5"}) {
        called.clear();
        EXPECT_EQ(run({"uninstall", "-a", "a", "-d", "/g", "--wait", bad}), 1);
        EXPECT_TRUE(called.empty()) << bad;
        ASSERT_FALSE(errors().empty());
        // The last error is taken, because the refusals of this loop gather in one log.
        EXPECT_EQ(errors().back(),
                  "Invalid value '" + bad + "' for flag --wait: not a whole number of seconds");
    }
}

// Walks a login through the run: the credentials go to login together with the backend of the verb
// and the salt of the build, and the token it returns goes to patch.
TEST_F(DispatchTest, LoginPassesTokenAndNeverLogsSecrets) {
    ASSERT_EQ(run({"-U", "me@example.com", "-P", "pw-secret", "-N", "game", "patch", "-a", "a",
                   "-t", "url", "-d", "d", "-r", "r", "-b", "https://backend"}),
              0)
        << log->all();
    // The order matters, as the operation needs the token that the login returns.
    EXPECT_EQ(called, (std::vector<std::string>{"login", "patch"}));
    EXPECT_EQ(loginSeen.Username, "me@example.com");
    EXPECT_EQ(loginSeen.Password, "pw-secret");
    EXPECT_EQ(loginSeen.Namespace, "game");
    EXPECT_EQ(loginSeen.BackendUrl, "https://backend");
    EXPECT_EQ(saltSeen, build_info::passwordSalt);
    EXPECT_EQ(tokenSeen, "tok-4711");
    const std::string all = log->all();
    EXPECT_NE(all.find("Login succeeded"), std::string::npos);
    // Searches the whole log, at every level, so that a debug line with one of the secrets would
    // fail the test as well.
    for (const std::string& secret : {std::string("pw-secret"), std::string("tok-4711"),
                                      std::string(build_info::passwordSalt)}) {
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;
    }
}

TEST_F(DispatchTest, LoginUsesTheConfiguredBackendAndNoTokenWithoutUser) {
    const std::string config = writeConfig(R"({"DefaultBackendUrl":"https://conf"})");
    ASSERT_EQ(run({"-c", config, "-U", "u", "-P", "p", "-N", "n", "versions", "-a", "a", "-t",
                   "local", "-d", "d", "-r", "r"}),
              0);
    EXPECT_EQ(loginSeen.BackendUrl, "https://conf");

    called.clear();
    // Set to a word no run passes on, so that the empty string below must have been written by the
    // patch call itself and is not left over from a reset.
    tokenSeen = "unset";
    ASSERT_EQ(run({"patch", "-a", "a", "-t", "url", "-d", "d", "-r", "r"}), 0);
    EXPECT_EQ(called, std::vector<std::string>{"patch"});
    EXPECT_EQ(tokenSeen, "");
}

// The password from the command line (with a warning that other accounts can read it), from
// standard input or from a file; a plain http backend only where the configuration allows it.
TEST_F(DispatchTest, LoginPasswordSourcesAndPlainHttp) {
    // Two lines with a carriage return after the first: the password is "from-file", without the
    // line end and without the second line.
    const std::string passwordFile = (dir / "password").string();
    testing_support::writeFile(passwordFile, "from-file\r\nsecond line\n");
    const std::string allowHttp = writeConfig(R"({"AllowInsecureLogin":true})");
    const std::string warning =
        "a password given with -P on the command line can be read by other accounts of this "
        "machine: give -P - to read it from standard input, or --password-file";
    // One way to give the password, with what login has to receive or the error that has to stop
    // the run.
    struct Case {
        std::string name;
        std::vector<std::string> globals;
        std::string input;
        std::string backend;
        std::string password;  // empty: the run fails with `error`
        std::string error;
        bool warns = false;
    };
    // Both sources of a line are cut in the same way: "piped\nrest\n" and "piped\r\n" each give
    // "piped". An empty input is an error and not an empty password. Two sources at once are
    // refused, and plain http is refused unless the configuration allows it.
    const Case cases[] = {
        {"command line", {"-P", "typed"}, "", "https://b", "typed", "", true},
        {"standard input", {"-P", "-"}, "piped\nrest\n", "https://b", "piped", ""},
        {"standard input with a carriage return",
         {"-P", "-"},
         "piped\r\n",
         "https://b",
         "piped",
         ""},
        {"file", {"--password-file", passwordFile}, "", "https://b", "from-file", ""},
        {"empty standard input",
         {"-P", "-"},
         "",
         "https://b",
         "",
         "login: -P -: no password line on standard input"},
        {"both",
         {"-P", "x", "--password-file", passwordFile},
         "",
         "https://b",
         "",
         "login: give the password with -P or with --password-file, not both"},
        {"missing file",
         {"--password-file", (dir / "absent").string()},
         "",
         "https://b",
         "",
         "login: reading the password file: "},
        {"plain http",
         {"-P", "-"},
         "piped\n",
         "http://b",
         "",
         "login: refusing to send the password over plain http to http://b: use an https "
         "backend, or set AllowInsecureLogin in the configuration"},
        {"plain http allowed", {"-c", allowHttp, "-P", "-"}, "piped\n", "HTTP://b", "piped", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::istringstream input(c.input);
        // Takes the place of the standard input. The stream lives for this turn of the loop only,
        // so the pointer has to be set again before each run.
        ops.input = &input;
        called.clear();
        loginSeen = {};
        // A fresh capture for each case, since the warnings are counted and the single error is
        // read from it.
        log = testing_support::captureLog();
        std::vector<std::string> args = c.globals;
        // The list ends with -b, so the backend added after the loop becomes its value.
        for (const char* arg :
             {"-U", "u", "-N", "n", "patch", "-a", "a", "-t", "url", "-d", "d", "-r", "r", "-b"}) {
            args.push_back(arg);
        }
        args.push_back(c.backend);
        const int code = run(args);
        // SetUp is not called in this loop, so the configuration is emptied here;
        // AllowInsecureLogin would otherwise stay in force for a case that follows.
        options::Conf = options::Config{};
        const auto warnings = log->messages("main", Level::Warning);
        // Once for the password typed after -P and not at all for the rest, which includes the
        // refused run with two sources.
        EXPECT_EQ(std::count(warnings.begin(), warnings.end(), warning), c.warns ? 1 : 0);
        if (c.password.empty()) {
            EXPECT_EQ(code, 1);
            EXPECT_TRUE(called.empty());
            ASSERT_EQ(errors().size(), 1u);
            // A search that may match at position 0 only, which makes it a test of the beginning:
            // the text after "reading the password file: " depends on the system.
            EXPECT_EQ(errors().front().rfind(c.error, 0), 0u) << errors().front();
            continue;
        }
        EXPECT_EQ(code, 0) << log->all();
        EXPECT_EQ(called, (std::vector<std::string>{"login", "patch"}));
        EXPECT_EQ(loginSeen.Password, c.password);
        // The password must not show up in the log after a successful login either, whichever way
        // it was given.
        EXPECT_EQ(log->all().find(c.password), std::string::npos);
    }
}

TEST_F(DispatchTest, LoginFailureStopsTheRun) {
    // An empty token, the error and the message of the backend; the log line joins the last two
    // with " - ".
    loginAnswer = {"", core::Error("401"), "bad credentials"};
    EXPECT_EQ(run({"-U", "u", "-P", "p", "-N", "n", "patch", "-a", "a", "-t", "url", "-d", "d",
                   "-r", "r"}),
              1);
    EXPECT_EQ(errors(), std::vector<std::string>{"login: 401 - bad credentials"});
    // The login was tried, and patch was not called after it failed.
    EXPECT_EQ(called, std::vector<std::string>{"login"});
}

// The operation itself says just "boom"; the rest of each line is added by the dispatch.
TEST_F(DispatchTest, OperationFailuresCarryTheVerbPrefix) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // The prefixes do not always match the verbs: repository-tree reports under "versions:",
    // patch-size and exe-path write theirs with a blank. The -c after uninstall has no value,
    // being a flag of that verb and not the configuration file.
    const Case cases[] = {
        {{"patch", "-a", "a", "-t", "url", "-d", "d", "-r", "r"}, "patch: boom"},
        {{"versions", "-a", "a", "-t", "url", "-d", "d", "-r", "r"},
         "versions: error getting versions: boom"},
        {{"repository-tree", "-a", "a", "-t", "url", "-d", "d", "-r", "r"},
         "versions: error getting repo tree: boom"},
        {{"patch-size", "-a", "a", "-t", "url", "-d", "d", "-r", "r"}, "patch size: boom"},
        {{"uninstall", "-a", "a", "-c"}, "uninstall: boom"},
        {{"installed-version", "-a", "a", "-d", "d"}, "installed-version: boom"},
        {{"exe-path", "-a", "a"}, "exe path: boom"},
        {{"daemon"}, "daemon: boom"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // Has to come before failure is set, because SetUp clears it again.
        SetUp();
        failure = core::Error("boom");
        EXPECT_EQ(run(c.args), 1);
        EXPECT_EQ(errors(), std::vector<std::string>{c.message});
    }
}

// What a successful run logs: the two queries write their document, installed-version and exe-path
// one line each, and daemon and patch-size nothing of their own.
TEST_F(DispatchTest, SuccessOutput) {
    // The ordered type keeps "name" before "deps" as written; one that sorts its keys would turn
    // them round, and the text could not be compared as it is.
    document = nlohmann::ordered_json::parse(R"([{"name":"1.0","deps":["a"]},{"name":"1.1"}])");
    const std::string indented = document.dump(4);
    ASSERT_EQ(run({"versions", "-a", "a", "-t", "url", "-d", "d", "-r", "r"}), 0);
    // The document arrives as a single message, line breaks included, and not as one message per
    // line.
    EXPECT_EQ(infos(), std::vector<std::string>{indented});
    ASSERT_EQ(run({"repository-tree", "-a", "a", "-t", "url", "-d", "d", "-r", "r"}), 0);
    EXPECT_EQ(infos().back(), indented);
    // The JSON spans several lines after one header.
    EXPECT_NE(indented.find("\n    {"), std::string::npos);

    // Empties the log, so that the lines of the four runs below can be compared as a whole list.
    SetUp();
    ASSERT_EQ(run({"installed-version", "-a", "a", "-d", "d"}), 0);
    ASSERT_EQ(run({"exe-path", "-a", "a"}), 0);
    ASSERT_EQ(run({"daemon"}), 0);
    // The port used when -p is not given.
    EXPECT_EQ(portSeen, 50000);
    // patch-size leaves the size report to the operation.
    ASSERT_EQ(run({"patch-size", "-a", "a", "-t", "url", "-d", "d", "-r", "r"}), 0);
    EXPECT_EQ(infos(),
              (std::vector<std::string>{"Installed version: '1.2'", "exe path: 'bin/app.exe'"}));
    // The stream passed to runVerb stays empty here, as these results go to the log.
    EXPECT_TRUE(out.str().empty());
}

TEST_F(DispatchTest, JsonThatCannotBeEncodedFails) {
    // The byte 0xff cannot occur in UTF-8, so the JSON library throws when it writes the text. The
    // dispatch has to turn that into a logged error and exit code 1. The blank after \xff also
    // ends the escape, which would swallow a following "b".
    document = nlohmann::ordered_json::array({std::string("bad \xff byte")});
    EXPECT_EQ(run({"versions", "-a", "a", "-t", "url", "-d", "d", "-r", "r"}), 1);
    ASSERT_EQ(errors().size(), 1u);
    // Only the beginning is compared; what follows is the wording of the library.
    EXPECT_TRUE(errors()[0].starts_with("versions: error converting data to JSON: "))
        << errors()[0];
}

// The one verb tested here that writes to the stream: its three lines carry no log header, and the
// log stays empty.
TEST_F(DispatchTest, VersionPrintsThreeLinesOnItsOutput) {
    ASSERT_EQ(run({"version"}), 0);
    EXPECT_EQ(out.str(),
              fmt::format("zarn version: {}\nzarn env: {}\nzarn build: {}\n", build_info::Version,
                          integrity::GetEnvironment(), build_info::Build));
    EXPECT_TRUE(log->lines().empty());
}

// Without a verb there is nothing to run, yet a bad configuration still has to fail. A value of
// the wrong type, "yes" for a switch, is reported as a parsing error just like text that is no
// JSON.
TEST_F(DispatchTest, NoVerbStillReadsTheConfiguration) {
    struct Case {
        const char* content;  // nullptr: the file does not exist
        int code;
        const char* errorPrefix;
    };
    const Case cases[] = {
        {R"({"DefaultTargetDirectory":"x"})", 0, nullptr},
        {nullptr, 1, "reading config: Error reading config: "},
        {R"({"DisableHardLink":"yes"})", 1, "reading config: Error parsing json: "},
        {"{not json", 1, "reading config: Error parsing json: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content ? c.content : "missing");
        SetUp();
        // The missing file has a name of its own, because zarn.json is already there from the case
        // before.
        const std::string path =
            c.content ? writeConfig(c.content) : (dir / "missing.json").string();
        EXPECT_EQ(run({"-c", path}), c.code);
        if (c.errorPrefix == nullptr) {
            // A good configuration without a verb is taken silently: no log line, exit code 0, and
            // the values are in options::Conf.
            EXPECT_TRUE(log->lines().empty());
            EXPECT_EQ(options::Conf.DefaultTargetDirectory, "x");
        } else {
            ASSERT_EQ(errors().size(), 1u);
            EXPECT_TRUE(errors()[0].starts_with(c.errorPrefix)) << errors()[0];
        }
        EXPECT_TRUE(out.str().empty());
    }
}

// Either source is enough to turn hard links off. A false in the file does not take back -H, so of
// the five cases only the two with neither -H nor a true in the file leave them on.
TEST_F(DispatchTest, HardLinkSwitch) {
    struct Case {
        bool flag;
        const char* config;
        bool disabled;
    };
    const Case cases[] = {
        {false, nullptr, false},
        {true, nullptr, true},
        {true, R"({"DisableHardLink":false})", true},
        {false, R"({"DisableHardLink":true})", true},
        {false, R"({"DisableHardLink":false})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("-H {} file {}", c.flag, c.config ? c.config : "-"));
        // Resets both places where the switch is kept; a true from the case before would hide a
        // run that fails to set it.
        SetUp();
        std::vector<std::string> args;
        if (c.flag) args.push_back("-H");
        if (c.config) args.insert(args.end(), {"-c", writeConfig(c.config)});
        ASSERT_EQ(run(args), 0);
        // The files module and the configuration have to agree, as the switch is kept in both.
        EXPECT_EQ(files::DisableHardLink(), c.disabled);
        EXPECT_EQ(options::Conf.DisableHardLink, c.disabled);
    }
}

TEST_F(DispatchTest, UnavailableOperationsSayso) {
    ops = console::unavailableOperations();
    EXPECT_EQ(run({"versions", "-a", "a", "-t", "url", "-d", "d", "-r", "r"}), 1);
    EXPECT_EQ(errors(), std::vector<std::string>{
                            "versions: error getting versions: the versions query is not "
                            "available in this build"});
}

// The whole start-up: parser errors and help go to the error stream with their exit codes.
TEST(ConsoleMain, ParserErrorsAndHelp) {
    // The arguments start with the program's name, as main receives them.
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string errPrefix;
    };
    // Made for the bare name: the first case starts the program by a full path, and its help still
    // has to say "zarn". Help asked for before the verb ends with 0; the same -h after a verb
    // counts as a stray argument and ends with 1.
    const std::string help = console::zarnHelp("zarn");
    const Case cases[] = {
        {{"/opt/bin/zarn", "-h"}, 0, help},
        {{"zarn", "--help", "patch"}, 0, help},
        {{"zarn", "patch", "-h"}, 1, "Error: Invalid trailing arguments: [-h]\n" + help},
        {{"zarn", "patch", "-a", "x", "-v", "1", "-n"},
         1,
         "Error: Exactly one of --version, --newest must be specified\n" + help},
        {{"zarn", "installed-version", "-a", "x"},
         1,
         "Error: --destination must be specified\n" + help},
    };
    for (const auto& c : cases) {
        std::ostringstream out, err;
        EXPECT_EQ(console::Main(c.args, console::unavailableOperations(), out, err), c.code);
        // Compared whole, although the field is called a prefix: the message, if there is one, and
        // then the help, with nothing after it.
        EXPECT_EQ(err.str(), c.errPrefix);
        EXPECT_TRUE(out.str().empty());
    }
    // This test has no fixture whose TearDown would put the log output back, so it does that
    // itself.
    orvane_log::setOutput(nullptr);
}

}  // namespace

namespace {

// verify lists every difference up to 50 lines, counts the rest, and sets the exit code.
TEST_F(DispatchTest, VerifyListsDifferencesAndSetsTheExitCode) {
    // What the fake verify finds, and the exit code and warnings the dispatch has to make of it.
    struct Case {
        std::string name;
        int differences;
        bool interrupted;
        int code;
        std::size_t warnings;  // lines at WARNING under "main"
        std::string last;      // the last WARNING line, or the INFO line when intact
    };
    // With 60 differences, 50 are listed and one more line counts the other 10, hence 51 warnings.
    // An update that was cut off makes the run fail even with no difference found, and adds one
    // warning of its own.
    const Case cases[] = {
        {"intact", 0, false, 0, 0, "The installation of a 1.1 in d is intact"},
        {"three differences", 3, false, 1, 3, "difference 2"},
        {"more than fifty", 60, false, 1, 51, "... and 10 more differences"},
        {"interrupted update", 0, true, 1, 1,
         "An update from 1.0 to 1.1 was cut off; the installation is damaged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The warnings are counted for each case, so each one gets an empty log.
        log = testing_support::captureLog();
        // Refers to the case of this turn, which is enough as run calls it before the turn ends;
        // the next turn sets a new one.
        ops.verify = [&c](options::VerifyOptions* o,
                          const progress::RunContext&) -> core::Result<commands::VerifyReport> {
            EXPECT_EQ(o->AppName, "a");
            commands::VerifyReport report;
            report.version = "1.1";
            for (int i = 0; i < c.differences; ++i) {
                // Numbered from 0, so the last line of three is "difference 2".
                report.differences.push_back(
                    {fmt::format("f{}", i), fmt::format("difference {}", i)});
            }
            if (c.interrupted) report.interrupted = commands::InProgressRecord{"1.0", "1.1"};
            return report;
        };
        EXPECT_EQ(run({"verify", "-a", "a", "-d", "d"}), c.code);
        const auto warnings = log->messages("main", Level::Warning);
        EXPECT_EQ(warnings.size(), c.warnings);
        if (c.code == 0) {
            ASSERT_FALSE(infos().empty());
            // An intact installation is confirmed at INFO, and the count above has shown that
            // there was no warning beside it.
            EXPECT_EQ(infos().back(), c.last);
        } else {
            ASSERT_FALSE(warnings.empty());
            EXPECT_EQ(warnings.back(), c.last);
            ASSERT_FALSE(errors().empty());
            // Besides the warnings there is one closing error that names the application, version
            // and folder; only its beginning is compared.
            EXPECT_TRUE(
                errors().back().starts_with("verify: the installation of a 1.1 in d is damaged"))
                << errors().back();
        }
    }
}

}  // namespace
