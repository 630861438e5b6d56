// The live progress line: the view built from progress records, the terminal output that keeps
// the line below the log lines (checked on a small model of a terminal screen), and a real
// zarn patch under tmux whose screen is read during and after the run.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "common/terminal/status_line.hpp"
#include "tests/repo_builder/folder_server.hpp"
#include "tests/repo_builder/patch_archive.hpp"
#include "tests/repo_builder/repo_builder.hpp"
#include "tests/support/shell.hpp"
#include "tests/support/temp_dir.hpp"
#include "zarn/zarn.console/progress_line.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using console::ProgressView;
using progress::FileProgress;
using progress::PatchProgress;

TEST(ProgressView, FieldsAppearAsTheyBecomeKnown) {
    ProgressView view;
    const auto t0 = ProgressView::Clock::now();
    EXPECT_EQ(view.text(), "") << "nothing before the first stage";
    view.onStage(PatchProgress{7, 1, "init", 0, 0, 0}, t0);
    EXPECT_EQ(view.text(), "init (1/7)");

    PatchProgress download{7, 3, "download-patch", 4, 1, 1, 4 * 1024 * 1024, 1024 * 1024};
    view.onStage(download, t0);
    EXPECT_EQ(view.text(), "download-patch (3/7) | 1/4 files | 1.0 MiB / 4.0 MiB");
    // Bytes of files under way count before their file is done; the speed needs time.
    view.onFile(FileProgress{"a", 1024 * 1024, 1024 * 1024}, t0);
    view.onFile(FileProgress{"b", 1024 * 1024, 0}, t0);
    view.onFile(FileProgress{"b", 1024 * 1024, 512 * 1024}, t0 + 500ms);
    view.onFile(FileProgress{"b", 1024 * 1024, 1024 * 1024}, t0 + 1s);
    EXPECT_EQ(view.text(),
              "download-patch (3/7) | 1/4 files | 2.0 MiB / 4.0 MiB | 1.0 MiB/s | 2.0 s left");
    EXPECT_NEAR(view.speed(), 1024.0 * 1024.0, 1.0);

    // A new stage starts its byte count afresh.
    view.onStage(PatchProgress{7, 6, "apply-patch", 10, 0, 0, 100, 0}, t0 + 1s);
    EXPECT_TRUE(view.text().starts_with("apply-patch (6/7) | 0/10 files | 0 B / 100 B |"))
        << view.text();
}

TEST(StatusLine, FitsTheWidth) {
    EXPECT_EQ(terminal::fitToWidth("abcdef", 80), "abcdef");
    EXPECT_EQ(terminal::fitToWidth("abcdef", 4), "abc");
    EXPECT_EQ(terminal::fitToWidth("abcdef", 0), "a");
}

// The visible lines of a terminal that received `bytes`: a carriage return goes back to the start
// of the line, a line feed to the next line, other bytes overwrite the cell under the cursor.
std::vector<std::string> screen(const std::string& bytes) {
    std::vector<std::string> lines(1);
    std::size_t column = 0;
    for (char c : bytes) {
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            lines.emplace_back();
            column = 0;
        } else {
            std::string& line = lines.back();
            if (line.size() <= column) line.resize(column + 1, ' ');
            line[column++] = c;
        }
    }
    for (auto& line : lines) line.erase(line.find_last_not_of(' ') + 1);
    return lines;
}

TEST(StatusLine, LogLinesGoAboveAndTheLineIsGoneAtTheEnd) {
    std::FILE* stream = std::tmpfile();
    ASSERT_NE(stream, nullptr);
    auto read = [&] {
        std::fflush(stream);
        std::string bytes(static_cast<std::size_t>(std::ftell(stream)), '\0');
        std::rewind(stream);
        EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), stream), bytes.size());
        std::fseek(stream, 0, SEEK_END);  // writing goes on at the end
        return bytes;
    };
    int columns = 30;
    {
        terminal::StatusLineOutput out(stream, [&] { return columns; });
        out.write("first log line\n");
        out.show("download-patch (3/7) | 1/4 files | 1.0 MiB / 4.0 MiB");
        out.write("second log line\n");
        out.show("apply (6/7)");  // shorter: the rest of the longer line is blanked
        EXPECT_EQ(screen(read()),
                  (std::vector<std::string>{"first log line", "second log line", "apply (6/7)"}));
        columns = 100;
        out.show("download-patch (3/7) | 1/4 files");
        out.write("third\n");
        EXPECT_EQ(screen(read()),
                  (std::vector<std::string>{"first log line", "second log line", "third",
                                            "download-patch (3/7) | 1/4 files"}));
        out.clear();
        out.write("last\n");
    }
    const std::string bytes = read();
    EXPECT_EQ(screen(bytes),
              (std::vector<std::string>{"first log line", "second log line", "third", "last", ""}));
    // Cut to 29 columns while the terminal was 30 wide.
    EXPECT_NE(bytes.find("download-patch (3/7) | 1/4 fi\r"), std::string::npos);
    EXPECT_EQ(bytes.find("download-patch (3/7) | 1/4 files | 1.0"), std::string::npos);
    std::fclose(stream);
}

#ifndef _WIN32

using testing_support::linesOf;
using testing_support::output;
using testing_support::sh;

// A log line begins with its date: "2026-12-17 10:00:00 [module] [LEVEL] ...".
bool isLogLine(const std::string& line) {
    return line.size() > 20 && line[4] == '-' && line[7] == '-' && line.find(" [") == 19;
}

class LiveLine : public testing_support::TempDirTest {
protected:
    void SetUp() override {
        if (sh("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
        // One file of 1.5 MiB that zip cannot squeeze: at 512 KiB/s the download takes seconds.
        std::mt19937 random(1);
        std::string content(1536 * 1024, '\0');
        for (char& c : content) c = static_cast<char>(random());
        repo_builder::RepoLayout layout;
        layout.name = "live";
        layout.versions = {{.name = "1.0", .files = {{"big.bin", content}}, .exePath = "big.bin"}};
        layout.patches = {{.from = "-1", .to = "1.0", .archive = true}};
        ASSERT_TRUE(repo_builder::Build(layout, dir / "repo"));
        server_ = std::make_unique<repo_builder::FolderServer>(dir / "repo");
    }
    void TearDown() override {
        if (!socket_.empty()) sh(tmux("kill-server") + " 2>/dev/null");
    }

    std::string tmux(const std::string& args) const {
        return fmt::format("tmux -S '{}' {}", socket_, args);
    }

    // The zarn command line of a first install at 512 KiB/s.
    std::string patchCommand() const {
        return fmt::format(
            "'{}' --limit-rate 512K patch -a game -r '{}' -t url -d '{}' -v 1.0 -x '{}'", ZARN_HOST,
            server_->url(), (dir / "game").string(), repo_builder::xdeltaProgram());
    }

    std::unique_ptr<repo_builder::FolderServer> server_;
    std::string socket_;
};

TEST_F(LiveLine, ShownWhileThePatchRunsAndGoneAtTheEnd) {
    socket_ = (dir / "tmux.sock").string();
    const std::string done = (dir / "exit-code").string();
    ASSERT_EQ(sh(tmux(fmt::format("new-session -d -x 120 -y 50 \"{}; echo \\$? > '{}'; sleep 60\"",
                                  patchCommand(), done))),
              0);
    std::vector<std::string> statusSeen;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(done) && std::chrono::steady_clock::now() < deadline) {
        for (const auto& line : linesOf(output(tmux("capture-pane -p -J")))) {
            if (line.starts_with("download-patch (")) statusSeen.push_back(line);
        }
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(fs::exists(done)) << "zarn did not end";
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(testing_support::readFile(done), "0\n");
    const auto finalScreen = linesOf(output(tmux("capture-pane -p -J")));

    ASSERT_FALSE(statusSeen.empty()) << "no live line seen";
    bool complete = false;
    for (const auto& line : statusSeen) {
        EXPECT_LE(line.size(), 119u) << line;
        complete |= line.find(" files | ") != std::string::npos &&
                    line.find(" MiB / 1.5 MiB | ") != std::string::npos &&
                    line.find(" KiB/s | ") != std::string::npos &&
                    line.find(" left") != std::string::npos;
    }
    EXPECT_TRUE(complete) << "no line with files, bytes, speed and time left: "
                          << statusSeen.back();
    // Afterwards only log lines remain: the status line is gone, and no per-record lines were
    // printed.
    bool summary = false;
    for (const auto& line : finalScreen) {
        if (line.empty()) continue;
        EXPECT_TRUE(isLogLine(line)) << "not a log line: '" << line << "'";
        EXPECT_EQ(line.find("bytes ("), std::string::npos) << line;
        summary |= line.find("[INFO] Patch complete: game 1.0 in ") != std::string::npos;
    }
    EXPECT_TRUE(summary);
}

// Output to a pipe (not a terminal) keeps the per-record log lines and no carriage return.
TEST_F(LiveLine, APipeGetsTheLogLines) {
    const std::string text = output(patchCommand() + " | cat");
    EXPECT_EQ(text.find('\r'), std::string::npos);
    bool fileLine = false, stageLine = false;
    for (const auto& line : linesOf(text)) {
        EXPECT_TRUE(isLogLine(line)) << line;
        fileLine |= line.find("[main] [DEBUG] 1.0/-1_to_1.0/-1_to_1.0.zip: ") != std::string::npos;
        stageLine |= line.find("[main] [DEBUG] download-patch (") != std::string::npos;
    }
    EXPECT_TRUE(fileLine && stageLine) << text;
}

#endif

}  // namespace
