#pragma once
// Runs the real zarn program (ZARN_EXE), or another daemon program, connected to a test launcher,
// with its log in a file of the test's temporary folder.

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/daemon/launcher.hpp"
#include "tests/daemon/zarn_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace daemon_test {

class ZarnDaemonTest : public testing_support::TempDirTest {
protected:
    // Starts `program` with `args` (its output in the file "output") and takes its "connect".
    // A process start under Wine on a busy machine can take many seconds: the wait is generous
    // (it only bounds a failing run).
    bool startDaemon(const std::string& program, const std::vector<std::string>& args) {
        zarn.emplace(program, args, (dir / "output").string());
        if (!zarn->started() || !launcher.waitForConnection(std::chrono::seconds(60))) {
            return false;
        }
        auto first = launcher.receive();
        return first && first->json.value("type", "") == "connect";
    }

#ifdef ZARN_EXE
    // Starts `zarn -l <log> daemon -p <launcher port>`.
    bool startZarn() {
        return startDaemon(
            ZARN_EXE, {"-l", logFile().string(), "daemon", "-p", std::to_string(launcher.port())});
    }
#endif

    std::filesystem::path logFile() const {
        return dir / "zarn.log";
    }
    std::string logText() const {
        return testing_support::readFile(logFile());
    }

    // A port on 127.0.0.1 that nothing listens on (at the moment of asking).
    static int freePort() {
        asio::io_context io;
        asio::ip::tcp::acceptor acceptor(
            io, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
        return acceptor.local_endpoint().port();
    }

    Launcher launcher;
    std::optional<ZarnProcess> zarn;
};

}  // namespace daemon_test
