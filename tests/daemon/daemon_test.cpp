// The daemon in this process against the test launcher, with stand-in operations: connection,
// message loop, every handler's checks and replies, progress, cancellation and the token.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>

#include <botan/base64.h>

#include "common/xdelta/xdelta.hpp"
#include "tests/daemon/launcher.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "zarn/daemon/daemon.hpp"
#include "zarn/options/config.hpp"
#include "zarn/repository/rate_limit.hpp"

namespace {

using daemon_test::finalFor;
using daemon_test::Json;
using daemon_test::Launcher;
using daemon_test::Received;
using namespace std::chrono_literals;

// A latch the stand-in operations wait on.
class Gate {
public:
    // Opening is permanent: a wait that begins later returns at once. The notification goes to all
    // waiters because several operations may be held at the same time.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Waits until opened or `stop` fires; true when opened.
    bool wait(std::stop_token stop = {}) {
        // With the default token no stop can come, so the wait ends only on open(). If the gate is
        // open and the stop has fired as well, the result is still true, since open_ alone decides
        // it.
        std::unique_lock lock(mutex_);
        changed_.wait(lock, std::move(stop), [&] { return open_; });
        return open_;
    }
    // Called by an operation just before it waits, so that the test knows the operation is
    // running. The count only grows and is not reset by open().
    void arrive() {
        std::lock_guard lock(mutex_);
        ++arrived_;
        changed_.notify_all();
    }
    // Gives up after ten seconds and returns false, so an operation that never starts fails the
    // test instead of hanging it. More arrivals than asked for also count as success.
    bool waitForArrivals(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return arrived_ >= count; });
    }

private:
    // Guards open_ and arrived_, which the test thread and the operations' threads both use.
    std::mutex mutex_;
    // The `_any` variant is needed because std::condition_variable has no wait that takes a stop
    // token. It serves both conditions, opened and arrived, so every change has to notify all
    // waiters, who then check their own condition.
    std::condition_variable_any changed_;
    bool open_ = false;
    int arrived_ = 0;
};

// Reduces replies to their types, in order of arrival, for comparing a whole exchange at once. A
// line without a type becomes an empty string, so it still shows up in the comparison.
std::vector<std::string> types(const std::vector<Received>& lines) {
    std::vector<std::string> out;
    out.reserve(lines.size());
    for (const auto& l : lines) out.push_back(l.json.value("type", ""));
    return out;
}

// Runs the daemon on a thread of this process while the test body plays the launcher on the other
// end of the connection. A test fills in `ops` and the configuration it needs, calls start(), then
// exchanges messages. It may join `server` itself when it expects the daemon to end; otherwise
// TearDown shuts the daemon down.
class DaemonTest : public ::testing::Test {
protected:
    // Begins from the unavailable operations, so a test replaces just the ones its commands should
    // reach.
    void SetUp() override {
        log = testing_support::captureLog();
        ops = commands::unavailableOperations();
    }

    void TearDown() override {
        // A test that has already joined the thread leaves it not joinable, and then there is no
        // daemon to send a shutdown to. The join comes before the resets below, so the daemon is
        // no longer running when the configuration changes under it.
        if (server.joinable()) {
            launcher.send(Launcher::message("end", "shutdown"));
            server.join();
        }
        // The configuration and the log output are global to the process; without these resets one
        // test's defaults and capture would carry over into the next.
        options::Conf = options::Config{};
        orvane_log::setOutput(nullptr);
    }

    // Starts the daemon and consumes its opening "connect" message, so the next line a test
    // receives is a reply to its own message. The ASSERTs here end only this helper, not the
    // calling test.
    void start() {
        server = std::jthread([this] {
            // Start blocks until the daemon ends, hence the thread. `result` is written here
            // without a lock, so a test may read it only after joining `server`. The callback
            // records that the connection ended without a shutdown.
            result = zarn_daemon::Start(launcher.port(), ops, {[this] { connectionEnded = true; }});
        });
        ASSERT_TRUE(launcher.waitForConnection());
        auto first = launcher.receive();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->json.value("type", ""), "connect");
        EXPECT_EQ(first->json.value("opId", "").size(), 36u);
    }

    // Sends one message and collects the replies up to the final one for `opId`.
    std::vector<Received> exchange(const Json& message, const std::string& opId) {
        launcher.send(message);
        return launcher.receiveUntil(finalFor(opId));
    }

    // The one reply to a message that is answered by exactly one line.
    Json single(const Json& message) {
        launcher.send(message);
        auto reply = launcher.receive();
        // A missing reply becomes a null Json, which fails the caller's comparison instead of
        // dereferencing an empty optional.
        return reply ? reply->json : Json();
    }

    // Builds the full error reply expected from the daemon. Replies are compared as whole objects,
    // so Detail has to be there even when it is empty.
    static Json error(const std::string& opId, const std::string& code, const std::string& detail) {
        return Json{{"opId", opId}, {"type", "error"}, {"Code", code}, {"Detail", detail}};
    }

    std::shared_ptr<testing_support::LogCapture> log;
    commands::Operations ops;
    Launcher launcher;
    // Atomic because the daemon's callback sets it while the test thread may read it.
    std::atomic<bool> connectionEnded{false};
    // Begins as a failure, so a check for success can pass only if Start really returned and
    // reported success.
    core::Status result = core::fail("not returned");
    // Declared last and therefore destroyed first: the jthread joins in its destructor while the
    // members its function uses still exist.
    std::jthread server;
};

// Two pings are sent before any reply is read; each must be accepted under its own opId.
TEST_F(DaemonTest, PingsAreAcceptedWithTheirOwnOpIds) {
    start();
    launcher.send(Launcher::message("a", "ping"));
    launcher.send(Launcher::message("b", "ping"));
    // A set, because the order of the two replies is not part of what is checked. It also catches
    // the same opId being answered twice, as one entry would then be missing.
    std::set<std::string> accepted;
    for (int i = 0; i < 2; ++i) {
        auto reply = launcher.receive();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->json.value("type", ""), "accept");
        accepted.insert(reply->json.value("opId", ""));
        // The Base64 of a reply decodes to the JSON text and one line feed.
        EXPECT_EQ(reply->decoded, reply->json.dump() + "\n");
    }
    EXPECT_EQ(accepted, (std::set<std::string>{"a", "b"}));
}

// Sends raw lines that fail at different stages (Base64, JSON, message type) and expects one error
// for each, with the connection still usable afterwards.
TEST_F(DaemonTest, MessagesThatAreNotUnderstood) {
    start();
    // Three bytes encode to four characters without padding, so the line passes the Base64 check
    // and is refused only because its JSON is an array.
    const std::string notAnObject =
        Botan::base64_encode(reinterpret_cast<const std::uint8_t*>("[1]"), 3);
    struct Case {
        std::string name;
        std::string line;
        Json reply;
    };
    // Every reply carries the opId "N/A", even for the connect message, which has the opId "c".
    // The byte positions count from 0: in "not base64!" the space at index 3 is the first illegal
    // character, and "YQ" fails at 2, its own length, where padding would have to follow.
    const Case cases[] = {
        {"launcher's connect",
         Botan::base64_encode(
             reinterpret_cast<const std::uint8_t*>(R"({"opId":"c","type":"connect"})"), 29),
         error("N/A", "unrecognized-message", "type received: connect")},
        {"not Base64", "not base64!",
         error("N/A", "invalid-encoding", "illegal base64 data at input byte 3")},
        {"Base64 without padding", "YQ",
         error("N/A", "invalid-encoding", "illegal base64 data at input byte 2")},
        {"empty line", "",
         error("N/A", "invalid-command",
               "failed to parse message: unexpected end of JSON input (data: )")},
        {"not an object", notAnObject,
         error("N/A", "invalid-command",
               "failed to parse message: expected a JSON object, found array (data: [1])")},
    };
    for (const auto& c : cases) {
        // The lines end in a carriage return and a line feed. The carriage return must not count
        // as content: the empty line is reported with nothing after "data:".
        launcher.sendRaw(c.line + "\r\n");
        auto reply = launcher.receive();
        ASSERT_TRUE(reply) << c.name;
        EXPECT_EQ(reply->json, c.reply) << c.name;
    }
    // An "accept" from the launcher has no answer: the next line answers the ping after it.
    launcher.send(Launcher::message("x", "accept"));
    // If the "accept" had been answered, that answer would be read here in place of the ping's and
    // the comparison would fail.
    EXPECT_EQ(single(Launcher::message("p", "ping")), Launcher::message("p", "accept"));
    // Keys in capitals are read like the usual ones.
    EXPECT_EQ(single(Json{{"OPID", "q"}, {"TYPE", "ping"}}), Launcher::message("q", "accept"));
}

// A requested shutdown is a success and does not count as a lost connection, so the callback must
// not have run.
TEST_F(DaemonTest, ShutdownIsAcceptedAndEndsStart) {
    start();
    EXPECT_EQ(single(Launcher::message("s", "shutdown")), Launcher::message("s", "accept"));
    // No reply announces the end, so the join is what waits for it. Only afterwards may `result`
    // be read and the last log line be taken as final.
    server.join();
    EXPECT_TRUE(result);
    EXPECT_FALSE(connectionEnded);
    EXPECT_EQ(log->messages("daemon", orvane_log::Level::Info).back(), "Shutting down");
}

// The launcher going away is a normal end: unlike a shutdown it runs the callback, but nothing is
// logged as an error.
TEST_F(DaemonTest, TheLauncherClosingTheConnectionEndsTheDaemon) {
    start();
    launcher.close();
    server.join();
    EXPECT_TRUE(connectionEnded);
    EXPECT_EQ(log->messages("daemon", orvane_log::Level::Info).back(), "Closing connection");
    EXPECT_TRUE(log->messages("daemon", orvane_log::Level::Error).empty());
}

// Tests both sides of the line limit: 65,535 bytes before the line feed are accepted, one more
// ends the connection.
TEST_F(DaemonTest, LineLimit) {
    start();
    // A ping padded with white space to exactly 65,535 bytes before the line feed: the Base64 and
    // two carriage returns inside, one more before the line feed.
    std::string json = R"({"opId":"big","type":"ping"})";
    // Base64 turns 3 bytes into 4 characters, so 65532 / 4 * 3 = 49149 bytes of JSON give exactly
    // 65,532 characters and no padding. White space after the object is valid JSON and leaves the
    // message unchanged.
    json.append(65532 / 4 * 3 - json.size(), ' ');
    std::string line =
        Botan::base64_encode(reinterpret_cast<const std::uint8_t*>(json.data()), json.size());
    ASSERT_EQ(line.size(), 65532u);
    // Three carriage returns bring the line from 65,532 to 65,535 bytes. They count towards the
    // limit but must not disturb the decoding.
    line += "\r\r\r";
    launcher.sendRaw(line + "\n");
    EXPECT_EQ(launcher.receive()->json, Launcher::message("big", "accept"));

    // One more character in front makes 65,536 bytes. The daemon is expected to end by itself, so
    // the test joins it instead of waiting for a reply.
    launcher.sendRaw("A" + line + "\n");
    server.join();
    EXPECT_TRUE(connectionEnded);
    EXPECT_EQ(log->messages("daemon", orvane_log::Level::Error),
              std::vector<std::string>{"reading from server: line longer than 65535 bytes"});
    // An overlong line is logged as an error, yet the daemon still goes through its usual closing
    // of the connection, so this is the last info message.
    EXPECT_EQ(log->messages("daemon", orvane_log::Level::Info).back(), "Closing connection");
}

// Commands answered by one error, and nothing else, because they cannot be read or fail a check.
TEST_F(DaemonTest, CommandsRefusedBeforeTheyRun) {
    // No default backend, so the cdn patch and the login that name none fail their backend check.
    options::Conf.DefaultBackendUrl = std::nullopt;
    start();
    // Complete but for a backend. The "c6" case thus gets as far as the backend check, and the
    // "c3" case can be refused only for the spelling of its command type.
    const Json patchCdn{{"AppName", "game"},
                        {"RepositoryType", "cdn"},
                        {"Repository", "r"},
                        {"TargetDirectory", "/t"}};
    struct Case {
        std::string name;
        Json message;
        Json reply;
    };
    // A command message without any "data" key, which differs from a payload whose own data is
    // missing.
    Json noPayload = Launcher::message("c1", "command");
    // Absent data is not treated alike by all commands: patch, patch-size and cancel report it as
    // an encoding error, while versions and exe-path go on with empty options and fail at the
    // first missing field. Where several fields are missing only the first is reported, as in "c7"
    // and "c15". Parse errors quote the received data for patch and uninstall, but for login and
    // set-auth-token they leave it out, as it may hold a password or token.
    const Case cases[] = {
        {"payload absent", noPayload,
         error("c1", "invalid-command",
               "failed to parse: unexpected end of JSON input (command payload: )")},
        {"payload type not a string",
         Json{{"opId", "c2"}, {"type", "command"}, {"data", {{"type", 1}}}},
         error("c2", "invalid-command",
               "failed to parse: field Type: expected string, found number (command payload: "
               "{\"type\":1})")},
        {"command type is case-sensitive", Launcher::command("c3", "Patch", patchCdn),
         error("c3", "unrecognized-command", "command type received: Patch")},
        {"patch without data", Launcher::command("c4", "patch", std::nullopt),
         error("c4", "invalid-encoding",
               "failed to parse: unexpected end of JSON input (patch options: )")},
        {"patch with a wrong type",
         Launcher::command("c5", "patch", Json{{"NewestVersion", "yes"}}),
         error("c5", "invalid-encoding",
               "failed to parse: field NewestVersion: expected boolean, found string (patch "
               "options: {\"NewestVersion\":\"yes\"})")},
        {"cdn patch without backend", Launcher::command("c6", "patch", patchCdn),
         error("c6", "backend-url-missing", "")},
        {"checks stop at the first failure", Launcher::command("c7", "patch", Json::object()),
         error("c7", "app-name-missing", "")},
        {"versions without data or defaults", Launcher::command("c8", "versions", std::nullopt),
         error("c8", "repository-type-missing", "")},
        {"versions without location",
         Launcher::command("c9", "versions", Json{{"RepositoryType", "url"}}),
         error("c9", "repository-location-missing", "")},
        {"repository tree without app name",
         Launcher::command("c10", "repository-tree",
                           Json{{"RepositoryType", "url"}, {"Repository", "r"}}),
         error("c10", "app-name-missing", "")},
        {"patch size without data", Launcher::command("c11", "patch-size", std::nullopt),
         error("c11", "invalid-encoding",
               "failed to parse: unexpected end of JSON input (patch size options: )")},
        {"exe path without app name", Launcher::command("c12", "exe-path", std::nullopt),
         error("c12", "app-name-missing", "")},
        {"uninstall without app name", Launcher::command("c13", "uninstall", Json::object()),
         error("c13", "app-name-missing", "")},
        {"uninstall clean not a boolean", Launcher::command("c14", "uninstall", Json{{"Clean", 1}}),
         error("c14", "invalid-encoding",
               "failed to parse: field Clean: expected boolean, found number (uninstall options: "
               "{\"Clean\":1})")},
        {"login without user and password",
         Launcher::command("c15", "login", Json{{"Username", ""}, {"Password", ""}}),
         error("c15", "invalid-username-password", "Username not provided")},
        {"login without password",
         Launcher::command("c16", "login", Json{{"Username", "u"}, {"BackendUrl", "http://b"}}),
         error("c16", "invalid-username-password", "Password has 0 length")},
        {"login without backend",
         Launcher::command("c17", "login", Json{{"Username", "u"}, {"Password", "pw-123"}}),
         error("c17", "backend-url-missing", "")},
        {"login data of a wrong type is not repeated",
         Launcher::command("c18", "login", Json{{"Username", "u"}, {"Password", 12345}}),
         error("c18", "invalid-encoding",
               "failed to parse: field Password: expected string, found number (login options: )")},
        {"set auth token of a wrong type is not repeated",
         Launcher::command("c19", "set-auth-token", Json{{"AuthToken", 987654}}),
         error("c19", "invalid-encoding", "field AuthToken: expected string, found number")},
        {"cancel without data", Launcher::command("c20", "cancel", std::nullopt),
         error("c20", "invalid-encoding", "")},
        {"download limit without a speed",
         Launcher::command("c21", "set-download-limit", Json::object()),
         error("c21", "invalid-encoding", "{}")},
        {"download limit below 0",
         Launcher::command("c22", "set-download-limit", Json{{"BytesPerSecond", -5}}),
         error("c22", "invalid-encoding", "{\"BytesPerSecond\":-5}")},
        {"download limit as text",
         Launcher::command("c23", "set-download-limit", Json{{"BytesPerSecond", "2M"}}),
         error("c23", "invalid-encoding", "{\"BytesPerSecond\":\"2M\"}")},
    };
    for (const auto& c : cases) {
        // Reads exactly one line per command. Were there a second one, such as an "accept" before
        // the error, the next case would receive it and fail; the ping after the loop does the
        // same for the last case.
        EXPECT_EQ(single(c.message), c.reply) << c.name;
    }
    // Nothing else followed any of them.
    EXPECT_EQ(single(Launcher::message("p", "ping")), Launcher::message("p", "accept"));
    // The values searched for are the password of "c17" and the wrongly typed password and token
    // of "c18" and "c19". They must be absent from the log as well as from the replies.
    EXPECT_EQ(log->all().find("pw-123"), std::string::npos);
    EXPECT_EQ(log->all().find("12345"), std::string::npos);
    EXPECT_EQ(log->all().find("987654"), std::string::npos);
}

// Follows one successful patch from the command to "done": the configuration fills in missing
// options, and both kinds of progress reach the launcher under the command's opId.
TEST_F(DaemonTest, PatchForwardsProgressAndEndsWithDone) {
    // The command below gives only the app name and NewestVersion; the type, location and target
    // must come from these defaults.
    options::Conf.DefaultRepositoryType = "url";
    options::Conf.DefaultRepositoryLocation = "http://repo";
    options::Conf.DefaultTargetDirectory = "/games/x";
    options::PatchOptions seen;
    // Starts with a value the daemon would not pass, so the check for an empty token also proves
    // that the operation ran.
    std::string tokenSeen = "unset";
    ops.patch = [&](options::PatchOptions* o, const std::string& token,
                    const progress::RunContext& run) -> core::Status {
        // Copies the options, so the test can still read them after the command has ended.
        seen = *o;
        tokenSeen = token;
        EXPECT_TRUE(run.Cancel.stop_possible());
        progress::SendPatchProgress(run.Overall, {.StageId = progress::STAGE_INIT}, 7, 0);
        // The fields are name, size and downloaded bytes, so this is 400 of 800, which the log
        // shows as 50%.
        run.Files->send({"a.bin", 800, 400});
        progress::SendPatchProgress(run.Overall,
                                    {.StageId = progress::STAGE_DOWNLOAD_PATCH,
                                     .OperationsTotal = 3,
                                     .OperationsInProgress = 1,
                                     .OperationsDone = 2},
                                    7, 2);
        commands::closeQueues(run);
        return {};
    };
    start();
    auto lines = exchange(
        Launcher::command("op-7", "patch", Json{{"AppName", "game"}, {"NewestVersion", true}}),
        "op-7");
    // "done" has to come after all three progress lines, though the operation returns right after
    // sending them.
    ASSERT_EQ(types(lines),
              (std::vector<std::string>{"accept", "progress", "progress", "progress", "done"}));
    EXPECT_EQ(seen.AppName, "game");
    EXPECT_EQ(seen.RepositoryType, "url");
    EXPECT_EQ(seen.Repository, "http://repo");
    EXPECT_EQ(seen.TargetDirectory, "/games/x");
    EXPECT_EQ(seen.TargetVersion, "");
    EXPECT_TRUE(seen.NewestVersion);
    EXPECT_EQ(tokenSeen, "");

    // Patch and file progress are sorted apart first because they are sent through separate
    // queues; their order relative to each other is not checked, only the order within each kind.
    std::vector<Json> patchData, fileData;
    for (const auto& l : lines) {
        if (l.json["type"] != "progress") continue;
        EXPECT_EQ(l.json["opId"], "op-7");
        auto& bucket = l.json["data"]["type"] == "patch" ? patchData : fileData;
        bucket.push_back(l.json["data"]["data"]);
    }
    // An ASSERT, because the next check reads the second element.
    ASSERT_EQ(patchData.size(), 2u);
    // The stage is sent counting from 0 and reported counting from 1: the 2 given to
    // SendPatchProgress becomes StageCurrent 3. The operation counts appear as the Files fields.
    EXPECT_EQ(patchData[1], (Json{{"StageCount", 7},
                                  {"StageCurrent", 3},
                                  {"StageName", "download-patch"},
                                  {"FilesTotal", 3},
                                  {"FilesInProgress", 1},
                                  {"FilesDone", 2}}));
    EXPECT_EQ(fileData,
              std::vector<Json>{(Json{{"Filename", "a.bin"}, {"Size", 800}, {"Downloaded", 400}})});
    const auto debug = log->messages("daemon", orvane_log::Level::Debug);
    EXPECT_NE(std::find(debug.begin(), debug.end(), "a.bin: 400 / 800 (50%)"), debug.end());
    EXPECT_NE(std::find(debug.begin(), debug.end(), "download-patch: 2 out of 3 files done"),
              debug.end());
}

// Checks how the error a patch returns becomes its final message. Only the bare cancellation gives
// "cancelled"; every other error gives "error" with a code and the text after "Execute patch: ".
TEST_F(DaemonTest, PatchOutcomes) {
    struct Case {
        std::string name;
        core::Error error;
        Json reply;
    };
    // The last case holds a cancellation too, but wrapped in a download error, so it is reported
    // by the outer text as error-downloading-patch. An error for which no more specific code
    // applies, such as the cleanup error, gives internal-error.
    const Case cases[] = {
        {"cancelled", core::ErrCancelled(), Json{{"opId", "p"}, {"type", "cancelled"}}},
        {"cancelled while applying",
         core::CleanupError(core::Error("cannot cleanup partially applied patch")),
         error("p", "internal-error",
               "Execute patch: cleanup error: cannot cleanup partially applied patch")},
        {"already there", core::Error("Already at requested version: 1.0"),
         error("p", "already-at-version", "Execute patch: Already at requested version: 1.0")},
        {"wrapped cancellation is an error",
         core::Error::wrap("downloading patch: {}", core::ErrCancelled()),
         error("p", "error-downloading-patch", "Execute patch: downloading patch: cancelled")},
    };
    const Case* current = nullptr;
    ops.patch = [&](options::PatchOptions*, const std::string&,
                    const progress::RunContext& run) -> core::Status {
        commands::closeQueues(run);
        return std::unexpected(current->error);
    };
    start();
    const Json data{{"AppName", "a"}, {"RepositoryType", "local"}, {"Repository", "/r"}};
    for (const auto& c : cases) {
        current = &c;
        auto lines = exchange(Launcher::command("p", "patch", data), "p");
        ASSERT_EQ(lines.size(), 2u) << c.name;
        EXPECT_EQ(lines[0].json, Launcher::message("p", "accept")) << c.name;
        EXPECT_EQ(lines[1].json, c.reply) << c.name;
    }
    // A cancellation is no failure: nothing of it is logged as an error.
    const auto errors = log->messages("daemon", orvane_log::Level::Error);
    // Three of the four cases log an error; the bare cancellation is the one left out. The log
    // text begins with "patch: " where the reply has "Execute patch: ".
    EXPECT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors.front(), "patch: cleanup error: cannot cleanup partially applied patch");
}

// A command may name only the xdelta program the configuration allows (a folder names the one
// inside it); naming none gives the configured one.
TEST_F(DaemonTest, PatchRunsOnlyTheXDeltaProgramTheConfigurationAllows) {
    const testing_support::TempDir dir;
    const auto tools = dir.path() / "tools";
    // The allowed program is a file with the expected executable name inside the tools folder, so
    // the configuration can name either the file or its folder.
    const auto program = (tools / xdelta::XDELTA_EXECUTABLE).string();
    const auto other = (dir.path() / "planted").string();
    testing_support::writeFile(program, "x");
    // The other program exists as well, so its refusal cannot be put down to a missing file.
    testing_support::writeFile(other, "x");
    struct Case {
        std::optional<std::string> configured;
        std::string fromCommand;
        std::string received;  // empty: refused
        std::string detail;    // of the refusal
    };
    // In the fourth case the configuration names the folder and the command the program inside it.
    // They match, and the operation receives the configured text, here the folder, not the
    // command's. In the first case neither side names a program: the patch runs and receives an
    // empty path.
    const Case cases[] = {
        {std::nullopt, "", "", ""},
        {program, "", program, ""},
        {program, program, program, ""},
        {tools.string(), program, tools.string(), ""},
        {std::nullopt, other, "",
         "Execute patch: the command names the xdelta program " + other +
             ", but the configuration allows none (XDeltaPath)"},
        {program, other, "",
         "Execute patch: the command names the xdelta program " + other +
             ", not the one the configuration allows (" + program + ")"},
    };
    // Optional, to tell an operation that ran with an empty path from one that was not called. It
    // is reset before each case so that an earlier path cannot hide a refusal.
    std::optional<std::string> received;
    ops.patch = [&](options::PatchOptions* o, const std::string&,
                    const progress::RunContext& run) -> core::Status {
        received = o->XDeltaPath;
        commands::closeQueues(run);
        return {};
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.configured.value_or("(none)") + " / " + c.fromCommand);
        // Changed while the daemon runs, which works because the allowed program is looked up for
        // each command and not once at the start.
        options::Conf.XDeltaPath = c.configured;
        received.reset();
        const Json data{{"AppName", "a"},
                        {"RepositoryType", "local"},
                        {"Repository", "/r"},
                        {"XDeltaPath", c.fromCommand}};
        auto lines = exchange(Launcher::command("p", "patch", data), "p");
        // A refusal also has two lines: the command is accepted first and the xdelta check fails
        // afterwards, unlike the checks that refuse a command with a single error.
        ASSERT_EQ(lines.size(), 2u);
        // The detail decides whether a refusal is expected. The received path cannot, because it
        // is empty in the first case too, where the patch runs.
        if (c.detail.empty()) {
            EXPECT_EQ(lines[1].json, Launcher::message("p", "done"));
            EXPECT_EQ(received, c.received);
        } else {
            EXPECT_EQ(lines[1].json, error("p", "internal-error", c.detail));
            EXPECT_FALSE(received);
        }
    }
}

// Two patches at once on different targets, a ping answered while they run, and a cancel that
// reaches one of them only.
TEST_F(DaemonTest, CommandsRunAtOnceAndCancelReachesItsTarget) {
    // Holds both patches in their operation until the test cancels one and releases the other.
    Gate gate;
    std::mutex mutex;
    std::set<std::string> targets;
    ops.patch = [&](options::PatchOptions* o, const std::string&,
                    const progress::RunContext& run) -> core::Status {
        {
            // The two operations may insert at the same time. The lock ends with this block,
            // before the gate: if it were held while waiting, the second patch could not get past
            // it and would not arrive.
            std::lock_guard lock(mutex);
            targets.insert(o->TargetDirectory);
        }
        gate.arrive();
        // False only when the cancel ended the wait, which then becomes the cancellation error
        // below.
        const bool released = gate.wait(run.Cancel);
        commands::closeQueues(run);
        if (!released) return std::unexpected(core::ErrCancelled());
        return {};
    };
    start();
    const Json base{{"AppName", "a"}, {"RepositoryType", "local"}, {"Repository", "/r"}};
    Json one = base, two = base;
    one["TargetDirectory"] = "/one";
    two["TargetDirectory"] = "/two";
    launcher.send(Launcher::command("one", "patch", one));
    launcher.send(Launcher::command("two", "patch", two));
    // Nobody has opened the gate yet, so two arrivals prove that both patches are inside their
    // operation at once. Each inserts its target before arriving, so the set is complete when it
    // is read next.
    ASSERT_TRUE(gate.waitForArrivals(2));
    EXPECT_EQ(targets, (std::set<std::string>{"/one", "/two"}));

    // Collects lines until none has come for 200 ms. This clears both "accept" replies out of the
    // way, so that each later receive gets the line it is meant to check.
    auto received = [&] {
        std::vector<Json> all;
        while (auto r = launcher.receive(200ms)) all.push_back(r->json);
        return all;
    };
    auto accepts = received();
    EXPECT_EQ(accepts.size(), 2u);

    // Answered while both patches are still held, so a running command does not block the message
    // loop.
    EXPECT_EQ(single(Launcher::message("live", "ping")), Launcher::message("live", "accept"));
    // The cancel's own "done" comes before the "cancelled" of the patch it stops.
    EXPECT_EQ(single(Launcher::command("c", "cancel", Json{{"OpIdToCancel", "one"}})),
              Launcher::message("c", "done"));
    EXPECT_EQ(launcher.receive()->json, Launcher::message("one", "cancelled"));
    // Opened only after "one" has ended, so the "done" that follows can belong only to "two",
    // which the cancel must have left running.
    gate.open();
    EXPECT_EQ(launcher.receive()->json, Launcher::message("two", "done"));
    // A cancel for nothing running is answered by done too, with a warning.
    EXPECT_EQ(single(Launcher::command("c2", "cancel", Json{{"OpIdToCancel", "one"}})),
              Launcher::message("c2", "done"));
    auto warnings = log->messages("daemon", orvane_log::Level::Warning);
    // Where the system names no owner of the connection (Wine), the start says so as well.
    std::erase_if(warnings,
                  [](const std::string& w) { return w.starts_with("this system does not say"); });
    // Exactly one warning: the first cancel found its target, and the second came after "one" had
    // ended, when its opId was no longer known.
    EXPECT_EQ(warnings,
              std::vector<std::string>{"received cancel command for inexistent opId: one"});
}

// The limit of every download of the daemon, set and lifted by the launcher at any time.
TEST_F(DaemonTest, TheDownloadLimitIsSetAndLifted) {
    // A running daemon is all this needs: the limit can be set with no download under way.
    start();
    EXPECT_EQ(
        single(Launcher::command("l1", "set-download-limit", Json{{"BytesPerSecond", 300 * 1024}})),
        Launcher::message("l1", "done"));
    // Read from the limiter itself and not only from the reply, so a "done" without any effect
    // would fail. 300 * 1024 is the 307200 in the log message below.
    EXPECT_EQ(zarn_repository::DownloadRateLimiter().limit(), 300 * 1024);
    // A limit of 0 means none. The key begins with a small letter here and is still recognised.
    // Ending at 0 also leaves no limit behind for later tests in this process.
    EXPECT_EQ(single(Launcher::command("l2", "set-download-limit", Json{{"bytesPerSecond", 0}})),
              Launcher::message("l2", "done"));
    EXPECT_EQ(zarn_repository::DownloadRateLimiter().limit(), 0);
    EXPECT_TRUE(log->has("daemon", orvane_log::Level::Info,
                         "Download speed limit set to 307200 bytes per second"));
    EXPECT_TRUE(log->has("daemon", orvane_log::Level::Info, "Download speed limit lifted"));
}

TEST_F(DaemonTest, QueriesAnswerWithTheirPayloads) {
    options::Conf.DefaultTargetDirectory = "/default";
    ops.versions = [](options::VersionsOptions*, const std::string&,
                      const progress::RunContext& run) -> core::Result<Json> {
        commands::closeQueues(run);
        return Json::array({Json{{"name", "1.0"}, {"subrepos", nullptr}},
                            Json{{"name", "1.1"}, {"subrepos", nullptr}}});
    };
    ops.repositoryTree = [](options::RepositoryTreeOptions*, const std::string&,
                            const progress::RunContext& run) -> core::Result<Json> {
        commands::closeQueues(run);
        return std::unexpected(core::Error("downloading repo metadata: Couldn't fetch file: x"));
    };
    ops.patchSize = [](options::PatchSizeOptions*, const std::string&,
                       const progress::RunContext& run) -> core::Result<std::int64_t> {
        commands::closeQueues(run);
        // Larger than a 32-bit integer can hold (at most 4294967295 unsigned), so a size narrowed
        // on its way to the launcher would be noticed.
        return 5000000000;
    };
    // Records the target directory the operation received. The installed-version command is sent
    // without data, so only the configured default can supply it.
    std::string installedDir;
    ops.installedVersion = [&](options::InstalledVersionOptions* o) -> core::Result<std::string> {
        installedDir = o->TargetDirectory;
        return "1.1";
    };
    ops.exePath = [](options::ExePathOptions*) -> core::Result<std::string> {
        return std::unexpected(core::Error("no exe"));
    };
    ops.uninstall = [](options::UninstallOptions* o) -> core::Status {
        if (o->Clean) return std::unexpected(core::Error("Failed to delete /x: busy"));
        return {};
    };
    start();
    const Json repo{{"AppName", "a"}, {"RepositoryType", "url"}, {"Repository", "http://r"}};
    struct Case {
        std::string name;
        Json message;
        std::vector<Json> replies;
    };
    // installed-version and exe-path answer without an "accept"; the others accept first. A
    // successful query ends with its "info" message and no "done" follows, while an uninstall,
    // having nothing to return, ends with "done".
    const Case cases[] = {
        {"versions",
         Launcher::command("v", "versions",
                           Json{{"RepositoryType", "url"}, {"Repository", "http://r"}}),
         {Launcher::message("v", "accept"),
          Json{{"opId", "v"},
               {"type", "info"},
               {"data",
                {{"type", "versions"},
                 {"data", Json::array({Json{{"name", "1.0"}, {"subrepos", nullptr}},
                                       Json{{"name", "1.1"}, {"subrepos", nullptr}}})}}}}}},
        {"repository tree failing",
         Launcher::command("t", "repository-tree", repo),
         {Launcher::message("t", "accept"),
          error("t", "error-downloading-metadata",
                "Get repo tree: downloading repo metadata: Couldn't fetch file: x")}},
        {"patch size",
         Launcher::command("s", "patch-size", repo),
         {Launcher::message("s", "accept"),
          Json{{"opId", "s"},
               {"type", "info"},
               {"data", {{"type", "patch-size"}, {"data", 5000000000}}}}}},
        {"installed version without accept",
         Launcher::command("i", "installed-version", std::nullopt),
         {Json{{"opId", "i"},
               {"type", "info"},
               {"data", {{"type", "installed-version"}, {"data", "1.1"}}}}}},
        {"exe path failing",
         Launcher::command("e", "exe-path", Json{{"AppName", "a"}}),
         {error("e", "internal-error", "Get exe path: no exe")}},
        {"uninstall",
         Launcher::command("u", "uninstall", Json{{"AppName", "a"}}),
         {Launcher::message("u", "accept"), Launcher::message("u", "done")}},
        {"uninstall failing",
         Launcher::command("u2", "uninstall", Json{{"AppName", "a"}, {"Clean", true}}),
         {Launcher::message("u2", "accept"),
          error("u2", "delete-failed", "Execute uninstall: Failed to delete /x: busy")}},
    };
    for (const auto& c : cases) {
        std::vector<Json> replies;
        // The exchange stops at the final message for the opId, so a reply sent after it would
        // turn up at the start of the next case and fail that one.
        for (const auto& r : exchange(c.message, c.message["opId"])) replies.push_back(r.json);
        EXPECT_EQ(replies, c.replies) << c.name;
    }
    EXPECT_EQ(installedDir, "/default");
    const auto debug = log->messages("daemon", orvane_log::Level::Debug);
    EXPECT_NE(std::find(debug.begin(), debug.end(), "Installed version reported: 1.1"),
              debug.end());
}

// A login does not send the password to a plain http backend unless the configuration allows it.
TEST_F(DaemonTest, LoginOverPlainHttpIsRefusedUnlessAllowed) {
    // Counts calls of the login operation, to show that a refused login does not reach it. The
    // error reply alone would not prove that.
    int logins = 0;
    ops.login = [&](const options::LoginOptions&, const std::string&) {
        ++logins;
        return commands::LoginOutcome{"token", {}, ""};
    };
    start();
    // The same message is sent twice below; only the configuration changes in between. Its opId
    // can be used again because the first command has ended by then.
    const Json login = Launcher::command(
        "l", "login",
        Json{{"Username", "u"}, {"Password", "p"}, {"Namespace", "n"}, {"BackendUrl", "http://b"}});
    std::vector<Json> replies;
    for (const auto& r : exchange(login, "l")) replies.push_back(r.json);
    // The refusal follows an "accept", so this check belongs to running the command and not to
    // reading its options. The reply names the backend but not the password.
    EXPECT_EQ(replies, (std::vector<Json>{
                           Launcher::message("l", "accept"),
                           error("l", "internal-error",
                                 "Execute login: refusing to send the password over plain http "
                                 "to http://b: use an https backend, or set AllowInsecureLogin "
                                 "in the configuration")}));
    EXPECT_EQ(logins, 0);

    // Takes effect on the running daemon, as the setting is read anew for each login.
    options::Conf.AllowInsecureLogin = true;
    auto allowed = exchange(login, "l");
    ASSERT_FALSE(allowed.empty());
    EXPECT_EQ(allowed.back().json, Launcher::message("l", "done"));
    EXPECT_EQ(logins, 1);
}

// Login and set-auth-token set the token that later commands pass on; neither the password nor
// a token reaches the log.
TEST_F(DaemonTest, TheAccountToken) {
    // An https address, so the login is not refused for plain http. The commands below name no
    // backend and must receive this one.
    options::Conf.DefaultBackendUrl = "https://accounts";
    options::LoginOptions loginSeen;
    // The outcome holds the token, an error, and the text the server answered with. One password
    // succeeds; any other gives an error with a server text.
    ops.login = [&](const options::LoginOptions& o, const std::string&) {
        loginSeen = o;
        if (o.Password == "right-password")
            return commands::LoginOutcome{"token-from-login", {}, ""};
        return commands::LoginOutcome{{}, core::Error("401"), "{\"message\":\"denied\"}"};
    };
    // One entry for each versions query, which makes the token in force after each step visible.
    std::vector<std::string> tokens;
    ops.versions = [&](options::VersionsOptions*, const std::string& token,
                       const progress::RunContext& run) -> core::Result<Json> {
        tokens.push_back(token);
        commands::closeQueues(run);
        return Json::array();
    };
    start();
    const Json query = Launcher::command(
        "v", "versions", Json{{"RepositoryType", "url"}, {"Repository", "http://r"}});
    // Sends a login with the given password and returns all its replies, so success and failure
    // can be compared in full.
    auto login = [&](const std::string& password) {
        std::vector<Json> out;
        for (const auto& r : exchange(Launcher::command("l", "login",
                                                        Json{{"Username", "me@example.com"},
                                                             {"Password", password},
                                                             {"Namespace", "game"}}),
                                      "l")) {
            out.push_back(r.json);
        }
        return out;
    };
    EXPECT_EQ(login("right-password"), (std::vector<Json>{Launcher::message("l", "accept"),
                                                          Launcher::message("l", "done")}));
    EXPECT_EQ(loginSeen.BackendUrl, "https://accounts");
    exchange(query, "v");
    // The reply contains only the error; the server's text goes to the log, as checked below. The
    // failed login must leave the earlier token in place, which the next query shows.
    EXPECT_EQ(login("wrong-password"),
              (std::vector<Json>{Launcher::message("l", "accept"),
                                 error("l", "internal-error", "Execute login: 401")}));
    exchange(query, "v");
    EXPECT_EQ(single(Launcher::command("t", "set-auth-token", Json{{"AuthToken", "token-set"}})),
              Launcher::message("t", "done"));
    exchange(query, "v");
    // Setting the token without giving one clears it, so the last query passes an empty token.
    EXPECT_EQ(single(Launcher::command("t", "set-auth-token", Json::object())),
              Launcher::message("t", "done"));
    exchange(query, "v");
    // In order: after the successful login, after the failed one, which changes nothing, after
    // set-auth-token, and after the token was cleared.
    EXPECT_EQ(tokens,
              (std::vector<std::string>{"token-from-login", "token-from-login", "token-set", ""}));
    // Searches the whole captured log, not one level or source, because a password or token could
    // slip out anywhere.
    const std::string all = log->all();
    for (const char* secret : {"right-password", "wrong-password", "token-from-login", "token-set"})
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;
    const auto errors = log->messages("daemon", orvane_log::Level::Error);
    EXPECT_EQ(errors, std::vector<std::string>{"login: 401 - {\"message\":\"denied\"}"});
    const auto debug = log->messages("daemon", orvane_log::Level::Debug);
    // The login command is still logged, with its data replaced by a note, so that it can be
    // traced without its content.
    EXPECT_NE(std::find(debug.begin(), debug.end(), "CMD: login (data redacted)"), debug.end());
}

}  // namespace
