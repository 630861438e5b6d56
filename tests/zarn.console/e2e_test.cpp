// Runs the real zarn program as a child process.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "build_info.hpp"
#include "common/integrity/environment.hpp"
#include "tests/daemon/zarn_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

// Holds what one run of the program left behind. The code stays -1 if the child never started or
// did not end in time, a value no test here expects.
struct Outcome {
    int code = -1;
    std::string out;
    std::string err;
};

// Every run writes to the same two files under dir, so a test must take what it needs from one
// Outcome before or apart from the next run.
class ZarnProgram : public testing_support::TempDirTest {
protected:
    // Uses EXPECT and an early return because the ASSERT macros only work in functions that return
    // void. A failed start or wait is recorded, and the caller still gets an Outcome.
    Outcome run(const std::vector<std::string>& args) {
        const std::string outPath = (dir / "stdout").string();
        const std::string errPath = (dir / "stderr").string();
        Outcome outcome;
        {
            // The inner block ends the process object's lifetime before the output files are read.
            daemon_test::ZarnProcess zarn(ZARN_EXE, args, outPath, errPath);
            EXPECT_TRUE(zarn.started());
            if (!zarn.started()) return outcome;
            const auto code = zarn.wait(std::chrono::seconds(60));
            EXPECT_TRUE(code.has_value()) << "zarn did not end";
            outcome.code = code.value_or(-1);
        }
        outcome.out = lines(testing_support::readFile(outPath));
        outcome.err = lines(testing_support::readFile(errPath));
        return outcome;
    }

    // The text with line feeds only: Windows' standard streams write "\r\n" in text mode.
    static std::string lines(std::string text) {
        // Erasing the "\r" leaves at on the "\n", where the next search resumes: "a\r\nb" is
        // matched at 1 and becomes "a\nb". A "\r" without a line feed after it stays.
        for (auto at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at))
            text.erase(at, 1);
        return text;
    }

    // The name zarn gives itself in its usage text ("zarn.exe" on Windows).
    static std::string programName() { return std::filesystem::path(ZARN_EXE).filename().string(); }

    // Built from the same constants and environment call that the test binary is compiled with, so
    // a new version number needs no edit here. The final line feed counts, since the whole output
    // is compared.
    static std::string versionText() {
        return fmt::format("zarn version: {}\nzarn env: {}\nzarn build: {}\n", build_info::Version,
                           integrity::GetEnvironment(), build_info::Build);
    }
};

TEST_F(ZarnProgram, VersionGoesToStandardOutputEvenWithALogFile) {
    for (bool withLog : {false, true}) {
        std::vector<std::string> args;
        // The log option is global and therefore has to stand before the verb, which is why
        // "version" is appended last.
        if (withLog) args = {"-l", (dir / "logs" / "zarn.log").string()};
        args.push_back("version");
        Outcome o = run(args);
        EXPECT_EQ(o.code, 0);
        EXPECT_EQ(o.out, versionText());
        EXPECT_EQ(o.err, "");
    }
}

TEST_F(ZarnProgram, ExitCodesAndStreams) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string outHas;  // text expected on standard output ("" : nothing at all)
        // Only the beginning is compared, so long usage text need not be repeated; "" means
        // standard error must be empty.
        std::string errStarts;
    };
    // Command line errors and help arrive on standard error, while errors found after parsing are
    // log lines on standard output. Help ends with 0, and so does an empty command line, which
    // prints nothing. Port 65536 is the first value above the accepted range.
    const Case cases[] = {
        {{}, 0, "", ""},
        {{"-h"}, 0, "", "Usage: " + programName() + " [global options] <verb> [verb options]\n"},
        {{"bogus"}, 1, "", "Error: Invalid trailing arguments: [bogus]\nUsage: " + programName()},
        {{"version", "-h"}, 1, "", "Error: Invalid trailing arguments: [-h]\n"},
        {{"daemon", "-p", "65536"},
         1,
         "[main] [ERROR] daemon: please choose a port between 0 and 65535\n",
         ""},
        {{"-c", "/nonexistent/zarn.json"},
         1,
         "[main] [ERROR] reading config: Error reading config: ",
         ""},
        {{"patch", "-a", "a", "-t", "repo", "-d", "d", "-r", "r"},
         1,
         "[main] [ERROR] repository type must be cdn, url or local: repo\n",
         ""},
    };
    for (const auto& c : cases) {
        Outcome o = run(c.args);
        EXPECT_EQ(o.code, c.code);
        if (c.outHas.empty()) {
            EXPECT_EQ(o.out, "");
        } else {
            EXPECT_NE(o.out.find(c.outHas), std::string::npos) << o.out;
        }
        EXPECT_TRUE(o.err.starts_with(c.errStarts)) << o.err;
        // Every string starts with "", so the check above passes for such rows whatever was
        // printed; this one demands real silence.
        if (c.errStarts.empty()) {
            EXPECT_EQ(o.err, "");
        }
    }
}

TEST_F(ZarnProgram, FailuresGoToTheLogFile) {
    const auto logPath = dir / "logs" / "zarn.log";
    // The lower edge of the port range. "-1" is read as the value of -p, not as an option. Without
    // -l this message would be on standard output, which must now stay empty.
    Outcome o = run({"-l", logPath.string(), "daemon", "-p", "-1"});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    const std::string log = testing_support::readFile(logPath);
    EXPECT_NE(log.find("[main] [ERROR] daemon: please choose a port between 0 and 65535\n"),
              std::string::npos)
        << log;
}

TEST_F(ZarnProgram, InstalledVersion) {
    const auto target = dir / "game";
    std::filesystem::create_directories(target);
    // The directory exists but holds no version file: that is reported as '-1' and still ends with
    // 0.
    Outcome o = run({"installed-version", "-a", "app", "-d", target.string()});
    EXPECT_EQ(o.code, 0);
    EXPECT_NE(o.out.find("[main] [INFO] Installed version: '-1'\n"), std::string::npos) << o.out;

    // The version file's bytes exactly, blanks and all.
    for (const std::string version : {"1.2", " 2.0 beta ", "3.1-rc1"}) {
        testing_support::writeFile(target / ".zarn" / "app" / "version", version);
        o = run({"installed-version", "-a", "app", "-d", target.string()});
        EXPECT_EQ(o.code, 0);
        EXPECT_NE(o.out.find(fmt::format("[main] [INFO] Installed version: '{}'\n", version)),
                  std::string::npos)
            << o.out;
    }
    // Another application in the same directory has nothing installed.
    o = run({"installed-version", "-a", "other", "-d", target.string()});
    EXPECT_NE(o.out.find("Installed version: '-1'"), std::string::npos) << o.out;
}

TEST_F(ZarnProgram, LoginFailureEndsTheRunWithoutShowingThePassword) {
    // Nothing listens on port 1 of the loopback interface, so the login cannot succeed.
    Outcome o = run({"-U", "me@example.com", "-P", "pw-secret-1", "-N", "game", "versions", "-a",
                     "app", "-t", "url", "-d", (dir / "t").string(), "-r", "http://127.0.0.1:1/r",
                     "-b", "http://127.0.0.1:1"});
    EXPECT_EQ(o.code, 1);
    // Pins the failure to the login step. Had the arguments been rejected earlier, the password
    // checks below would prove little.
    EXPECT_NE(o.out.find("[main] [ERROR] login: "), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("pw-secret-1"), std::string::npos);
    EXPECT_EQ(o.err.find("pw-secret-1"), std::string::npos);
}

}  // namespace
