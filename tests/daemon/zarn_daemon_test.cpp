// The real zarn program in daemon mode against the test launcher: how the process starts and
// ends, and what its log file holds.

#include <gtest/gtest.h>

#include <fmt/format.h>

#ifndef _WIN32
#include <unistd.h>

#include "tests/daemon/child_listener.hpp"
#endif

#include "tests/daemon/launcher.hpp"
#include "tests/daemon/zarn_daemon_fixture.hpp"

namespace {

using daemon_test::Json;
using daemon_test::Launcher;
using namespace std::chrono_literals;

using ZarnDaemon = daemon_test::ZarnDaemonTest;

// A bad line is answered and the session goes on: the same connection still takes the shutdown,
// which the daemon accepts before it ends with 0.
TEST_F(ZarnDaemon, ShutdownEndsTheProcessWithZero) {
    ASSERT_TRUE(startZarn());
    // "%" lies outside the Base64 alphabet, so decoding fails at byte 0. No opId can be read from
    // such a line, hence the "N/A" in the expected error.
    launcher.sendRaw("%%%\n");
    EXPECT_EQ(launcher.receive()->json, (Json{{"opId", "N/A"},
                                              {"type", "error"},
                                              {"Code", "invalid-encoding"},
                                              {"Detail", "illegal base64 data at input byte 0"}}));
    launcher.send(Launcher::message("s", "shutdown"));
    EXPECT_EQ(zarn->wait(60s), 0);
    // The reply is read after the exit on purpose: the launcher collects lines as they come, so
    // the accept is still there once the process is gone.
    EXPECT_EQ(launcher.receive()->json, Launcher::message("s", "accept"));
    EXPECT_NE(logText().find("[daemon] [INFO] Shutting down"), std::string::npos);
}

TEST_F(ZarnDaemon, AnOversizedLineEndsTheProcessWithZero) {
    ASSERT_TRUE(startZarn());
    // 70000 characters before the line feed exceed the 65535 bytes that the log message names. The
    // daemon ends the session over it, yet the exit code stays 0, unlike a failed connect, which
    // gives 1.
    launcher.sendRaw(std::string(70000, 'A') + "\n");
    EXPECT_EQ(zarn->wait(60s), 0);
    const std::string log = logText();
    const auto error =
        log.find("[daemon] [ERROR] reading from server: line longer than 65535 bytes");
    ASSERT_NE(error, std::string::npos) << log;
    // The search starts at the offset of the read error, so the closing line counts only when it
    // was logged after it.
    EXPECT_NE(log.find("[daemon] [INFO] Closing connection", error), std::string::npos) << log;
}

TEST_F(ZarnDaemon, NobodyListeningEndsWithOne) {
    // The port was bound only long enough to learn its number, so a connect to it is refused.
    const int port = freePort();
    // The process is started directly because startZarn() also waits for a connection to the
    // fixture's launcher, which never comes here: it would use up its 60 seconds and report a
    // failed start.
    zarn.emplace(
        ZARN_EXE,
        std::vector<std::string>{"-l", logFile().string(), "daemon", "-p", std::to_string(port)},
        (dir / "output").string());
    EXPECT_EQ(zarn->wait(60s), 1);
    EXPECT_NE(logText().find(fmt::format(
                  "[main] [ERROR] daemon: dial tcp 127.0.0.1:{}: connection refused", port)),
              std::string::npos)
        << logText();
}

#ifndef _WIN32
// zarn run by root refuses a launcher of another account that took the port.
TEST_F(ZarnDaemon, AListenerOfAnotherAccountIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "switching to another account needs root";
    daemon_test::ChildListener other(65534);
    ASSERT_NE(other.port(), 0);
    zarn.emplace(ZARN_EXE,
                 std::vector<std::string>{"-l", logFile().string(), "daemon", "-p",
                                          std::to_string(other.port())},
                 (dir / "output").string());
    EXPECT_EQ(zarn->wait(60s), 1);
    EXPECT_NE(logText().find(fmt::format("[main] [ERROR] daemon: the listener on 127.0.0.1:{} "
                                         "belongs to another account (user 65534, process {}), "
                                         "not to the one that started zarn: refusing its commands",
                                         other.port(), other.pid())),
              std::string::npos)
        << logText();
    // The refusal has to come before zarn counts itself as connected; a "Connected to" line would
    // mean the check ran too late.
    EXPECT_EQ(logText().find("Connected to"), std::string::npos);
}
#endif

// The debug log of a whole session holds neither the password nor a token.
TEST_F(ZarnDaemon, SecretsStayOutOfTheLog) {
    ASSERT_TRUE(startZarn());
    // Nothing listens at the backend's address: the login fails.
    const std::string backend = fmt::format("http://127.0.0.1:{}", freePort());
    // The failing login puts the password on the error path too, where a message could quote the
    // request. Both the reply's Detail and the log are searched for it.
    launcher.send(Launcher::command("l", "login",
                                    Json{{"Username", "me@example.com"},
                                         {"Password", "hunter2-secret"},
                                         {"Namespace", "game"},
                                         {"BackendUrl", backend}}));
    auto login = launcher.receiveUntil(daemon_test::finalFor("l"));
    // back() needs at least one line. After a timeout the last line may be some other message than
    // the final one, which the check of its type then catches.
    ASSERT_FALSE(login.empty());
    EXPECT_EQ(login.back().json.value("type", ""), "error");
    EXPECT_EQ(login.back().json.value("Detail", "").find("hunter2"), std::string::npos);
    launcher.send(Launcher::command("t", "set-auth-token", Json{{"AuthToken", "tok-0123456789"}}));
    // The very next line has to be the "done": this command sends no "accept" ahead of it.
    EXPECT_EQ(launcher.receive()->json, Launcher::message("t", "done"));
    // With the token set, a command that has to contact the backend runs and fails, so a token
    // quoted in a download error would show up in the log.
    launcher.send(Launcher::command("v", "versions",
                                    Json{{"RepositoryType", "url"},
                                         {"Repository", backend},
                                         {"TargetDirectory", (dir / "game").string()}}));
    auto versions = launcher.receiveUntil(daemon_test::finalFor("v"));
    ASSERT_FALSE(versions.empty());
    EXPECT_EQ(versions.back().json.value("Code", ""), "error-downloading-metadata");
    launcher.send(Launcher::message("s", "shutdown"));
    // The log is read only after the exit, when nothing more can be added to it.
    EXPECT_EQ(zarn->wait(60s), 0);
    const std::string log = logText();
    // These two lines prove that the commands were logged at all. Without them the searches for
    // the secrets below would also pass on an empty log.
    EXPECT_NE(log.find("CMD: login (data redacted)"), std::string::npos) << log;
    EXPECT_NE(log.find("CMD: set-auth-token (data redacted)"), std::string::npos) << log;
    EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
    EXPECT_EQ(log.find("tok-0123456789"), std::string::npos) << log;
}

}  // namespace
