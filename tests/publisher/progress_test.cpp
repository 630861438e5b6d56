// zarn-publish's status line: under tmux the counts of the deltas being made are shown below the
// progress lines and gone at the end; to a pipe the output is the plain lines, as the command
// line writes them when no terminal is there. The meter's own text is checked in the process.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/terminal/status_line.hpp"
#include "publisher/encoding_watch.hpp"
#include "publisher/library_lines.hpp"
#include "publisher/progress.hpp"
#include "tests/publisher/publish_support.hpp"
#include "tests/publisher/version_trees.hpp"
#include "tests/repo_builder/patch_archive.hpp"
#include "tests/support/shell.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace publisher_test;

// Everything a stream received.
std::string contentOf(std::FILE* stream) {
    std::fflush(stream);
    std::string bytes(static_cast<std::size_t>(std::ftell(stream)), '\0');
    std::rewind(stream);
    EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), stream), bytes.size());
    std::fseek(stream, 0, SEEK_END);
    return bytes;
}

TEST(Meter, CountsOnTheStatusLineAndClearsIt) {
    std::FILE* stream = std::tmpfile();
    ASSERT_NE(stream, nullptr);
    auto status = std::make_shared<terminal::StatusLineOutput>(stream, [] { return 80; });
    const publisher::Progress progress(status);
    {
        publisher::Meter meter(progress, "hashing files", 3, 3 * 1024 * 1024);
        EXPECT_EQ(meter.text(), "hashing files 0/3 | 0 B / 3.0 MiB");
        meter.done(1024 * 1024);
        meter.done(2 * 1024 * 1024);
        EXPECT_EQ(meter.text(), "hashing files 2/3 | 3.0 MiB / 3.0 MiB");
        progress("a progress line");
        meter.done(0);  // the last one is always drawn
        EXPECT_EQ(meter.text(), "hashing files 3/3 | 3.0 MiB / 3.0 MiB");
        meter.detail("encoding a.bin 1.0 MiB / 2.0 MiB");
        EXPECT_EQ(meter.text(),
                  "hashing files 3/3 | 3.0 MiB / 3.0 MiB | encoding a.bin 1.0 MiB / 2.0 MiB");
        meter.detail("");
    }
    const std::string bytes = contentOf(stream);
    EXPECT_NE(bytes.find("\rhashing files 0/3 | 0 B / 3.0 MiB"), std::string::npos) << bytes;
    EXPECT_NE(bytes.find("a progress line\n\rhashing files"), std::string::npos) << bytes;
    EXPECT_NE(bytes.find("\rhashing files 3/3 | 3.0 MiB / 3.0 MiB"), std::string::npos) << bytes;
    // Cleared at the end: blanks over the line and the cursor back at its start.
    EXPECT_TRUE(bytes.ends_with(std::string(37, ' ') + "\r")) << bytes;
    std::fclose(stream);

    // Without a status line the meter draws nothing and the lines go to their function.
    std::string lines;
    const publisher::Progress plain([&](std::string_view line) { (lines += line) += '\n'; });
    {
        publisher::Meter meter(plain, "making deltas", 1, 10);
        meter.done(10);
        plain("kept 1 of 1 deltas");
    }
    EXPECT_EQ(lines, "kept 1 of 1 deltas\n");
}

// librnp's diagnostics are told from every other line of standard error by their form alone.
TEST(LibraryLines, AreToldByTheirForm) {
    struct Case {
        const char* line;
        bool library;
    };
    for (const Case& c : {
             Case{"[signature_validate() ./src/lib/crypto/signatures.cpp:227] wrong lbits\n", true},
             Case{"[signed_validate_signature() src/librepgp/stream-sig.cpp:1412] signer's key "
                  "not found\n",
                  true},
             Case{"[rnp::Key::validate() key.cpp:9] x", true},
             Case{"zarn-publish: verify: 1 problems found\n", false},
             Case{"[1.0] a version\n", false},
             Case{"[f() file:] no line\n", false},
             Case{"[f() file:12x] not a number\n", false},
             Case{"[two words() f.cpp:1] x\n", false},
             Case{"xdelta3: target window checksum mismatch\n", false},
         }) {
        EXPECT_EQ(publisher::IsLibraryLine(c.line), c.library) << c.line;
    }
}

#ifndef _WIN32

using testing_support::linesOf;
using testing_support::output;
using testing_support::sh;

std::string quoted(const std::string& text) {
    return "'" + text + "'";
}

class PublishProgressLine : public testing_support::TempDirTest {
protected:
    void SetUp() override {
        if (sh("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
        // Five changed files make five deltas; an xdelta3 that starts slowly makes them take
        // a few seconds with one job at a time.
        Model v1;
        Model v2;
        for (int i = 0; i < 5; ++i) {
            std::string content;
            for (int line = 0; line < 2000; ++line) content += fmt::format("{} {}\n", i, line);
            v1[fmt::format("data/file{}.txt", i)] = Item{.content = content};
            v2[fmt::format("data/file{}.txt", i)] = Item{.content = content + "changed\n"};
        }
        writeModel(v1, dir / "v1.0");
        writeModel(v2, dir / "v1.1");
        for (const char* version : {"1.0", "1.1"}) {
            auto r = publish(signedBy(
                {"add-version", repo(), version, (dir / (std::string("v") + version)).string()}));
            ASSERT_EQ(r.code, 0) << r.err;
        }
        slowXdelta_ = (dir / "slow-xdelta3").string();
        testing_support::writeFile(
            slowXdelta_,
            fmt::format("#!/bin/sh\nsleep 0.2\nexec '{}' \"$@\"\n", repo_builder::xdeltaProgram()));
        fs::permissions(slowXdelta_, fs::perms::owner_all);
    }
    void TearDown() override {
        if (!socket_.empty()) sh(tmux("kill-server") + " 2>/dev/null");
    }

    std::string repo() const { return (dir / "repo").string(); }
    std::string tmux(const std::string& args) const {
        return fmt::format("tmux -S '{}' {}", socket_, args);
    }
    // The make-patch command line, with the slow xdelta3 or the real one.
    std::vector<std::string> makePatchArgs(bool slow) const {
        return signedBy({"make-patch", repo(), (dir / "v1.0").string(), "1.0",
                         (dir / "v1.1").string(), "1.1", "--jobs", "1", "--xdelta",
                         slow ? slowXdelta_ : repo_builder::xdeltaProgram()});
    }
    std::string makePatchCommand(bool slow) const {
        std::string command = quoted(ZARN_PUBLISH);
        for (const auto& arg : makePatchArgs(slow)) command += " " + quoted(arg);
        return command;
    }

    std::string slowXdelta_;
    std::string socket_;
};

TEST_F(PublishProgressLine, CountsTheDeltasOnATerminalAndIsGoneAtTheEnd) {
    socket_ = (dir / "tmux.sock").string();
    const std::string done = (dir / "exit-code").string();
    // The command runs from a script, so that tmux's own command line needs no quoting.
    const std::string script = (dir / "run.sh").string();
    testing_support::writeFile(
        script, fmt::format("{}\necho $? > '{}'\nsleep 60\n", makePatchCommand(true), done));
    ASSERT_EQ(sh(tmux(fmt::format("new-session -d -x 120 -y 50 \"sh '{}'\"", script))), 0);
    std::vector<std::string> statusSeen;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(done) && std::chrono::steady_clock::now() < deadline) {
        for (const auto& line : linesOf(output(tmux("capture-pane -p -J")))) {
            if (line.starts_with("making deltas ")) statusSeen.push_back(line);
        }
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(fs::exists(done)) << "zarn-publish did not end";
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(testing_support::readFile(done), "0\n");
    const auto finalScreen = linesOf(output(tmux("capture-pane -p -J")));

    ASSERT_FALSE(statusSeen.empty()) << "no status line seen";
    bool counted = false;
    for (const auto& line : statusSeen) {
        EXPECT_LE(line.size(), 119u) << line;
        counted |=
            line.find("/5 | ") != std::string::npos && line.find(" KiB / ") != std::string::npos;
    }
    EXPECT_TRUE(counted) << statusSeen.back();
    bool kept = false;
    bool written = false;
    for (const auto& line : finalScreen) {
        EXPECT_FALSE(line.starts_with("making deltas ")) << "left on the screen: " << line;
        EXPECT_FALSE(line.starts_with("hashing files ")) << "left on the screen: " << line;
        kept |= line.starts_with("kept ") && line.find(" of 5 deltas") != std::string::npos;
        written |= line == "patch 1.0 to 1.1 written";
    }
    EXPECT_TRUE(kept && written) << fmt::format("{}", fmt::join(finalScreen, "\n"));
}

// To a pipe: the lines the command line writes without a terminal, and no carriage return.
TEST_F(PublishProgressLine, APipeGetsThePlainLines) {
    // The same run twice on the same repository: the second finds the patch made already.
    fs::copy(repo(), dir / "before", fs::copy_options::recursive);
    const std::string piped = output(makePatchCommand(false) + " | cat");
    EXPECT_EQ(piped.find('\r'), std::string::npos);
    fs::remove_all(repo());
    fs::rename(dir / "before", repo());
    auto r = publish(makePatchArgs(false));
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(piped, r.out);
    EXPECT_TRUE(piped.ends_with("patch 1.0 to 1.1 written\n")) << piped;
}

// A verify that finds a signature over another document: librnp reports it on standard error
// from inside the check, and only zarn-publish's own line reaches it.
TEST(CiLog, StandardErrorHoldsOnlyTheVerbsOwnLines) {
    testing_support::TempDir dir;
    writeModel(V1, dir / "v1.0");
    const fs::path repo = dir / "repo";
    auto r = publish(signedBy({"add-version", repo.string(), "1.0", (dir / "v1.0").string()}));
    ASSERT_EQ(r.code, 0) << r.err;
    testing_support::writeFile(repo / "repository.json",
                               testing_support::readFile(repo / "repository.json") + " ");
    const fs::path err = dir / "err";
    EXPECT_NE(sh(fmt::format("{} verify {} --root {} >/dev/null 2>{}", quoted(ZARN_PUBLISH),
                             quoted(repo.string()), quoted(sandboxRootKey().string()),
                             quoted(err.string()))),
              0);
    EXPECT_EQ(testing_support::readFile(err), "zarn-publish: verify: 1 problems found\n");
}

#ifdef __linux__
// A child process that has read 5000 bytes of a file and keeps it open: the watch finds the file
// among the child's open files with its position, and nothing for a file it does not look for.
TEST(EncodingWatch, SeesHowFarAChildHasReadAFile) {
    testing_support::TempDir dir;
    const fs::path file = fs::weakly_canonical(dir / "big.bin");
    testing_support::writeFile(file, std::string(100000, 'x'));
    const fs::path done = dir / "done";
    std::thread child([&] {
        sh(
            fmt::format("exec 3<{}; dd bs=1000 count=5 <&3 >/dev/null 2>&1; while [ ! -e {} ]; "
                        "do sleep 0.05; done",
                        quoted(file.string()), quoted(done.string())));
    });
    std::vector<publisher::FileBeingRead> seen;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        seen = publisher::FilesChildrenRead({{file.string(), 100000}, {"/nonexistent", 1}});
        if (!seen.empty() && seen.front().position == 5000) break;
        std::this_thread::sleep_for(20ms);
    }
    testing_support::writeFile(done, "");
    child.join();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen.front().path, file.string());
    EXPECT_EQ(seen.front().position, 5000u);
    EXPECT_EQ(seen.front().size, 100000u);
}
#endif

#endif

}  // namespace
