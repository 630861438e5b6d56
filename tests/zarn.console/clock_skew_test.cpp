// A whole zarn run on a computer whose clock is off against the publisher's (libfaketime shifts
// the clock of the zarn process alone): a document signed just now is taken by a clock up to the
// allowed skew behind and by any clock ahead; a clock further behind is named as the problem,
// with both times.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "tests/commands/operation_fixture.hpp"
#include "tests/daemon/zarn_process.hpp"

namespace operation_test {
namespace {

using namespace std::chrono_literals;
using testing_support::readFile;

constexpr const char* FAKETIME = "/usr/bin/faketime";

class ClockSkew : public OperationTest {
protected:
    // `versions` under a clock shifted by `offset` (faketime's form: "-30s", "+1d").
    int versions(const std::string& offset) {
        const std::vector<std::string> args = {
            "-f", offset,          ZARN_HOST, "versions", "-a", APP, "-d", target().string(),
            "-r", repo().string(), "-t",      "local"};
        daemon_test::ZarnProcess process(FAKETIME, args, output().string());
        return process.wait(120s).value_or(-2);
    }
    fs::path output() const { return dir / "run.out"; }
};

TEST_F(ClockSkew, AJustSignedDocumentIsTakenWithinTheAllowedSkew) {
    if (::access(FAKETIME, X_OK) != 0) GTEST_SKIP() << "faketime is not installed";
    struct Case {
        const char* offset;
        bool accepted;
    };
    const Case cases[] = {
        {"-30s", true},  // a client half a minute behind
        {"-2m", true},   // a publisher two minutes fast
        {"+1d", true},   // a client ahead
        {"-1h", false},  // further behind than the allowed five minutes
    };
    auto layout = exampleSpec();
    layout.lastUpdated = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    build(layout);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        fs::remove_all(target());
        const int code = versions(c.offset);
        const std::string out = readFile(output());
        if (c.accepted) {
            EXPECT_EQ(code, 0) << out;
            continue;
        }
        EXPECT_EQ(code, 1) << out;
        EXPECT_NE(out.find("the clock of this computer is off: the signature was made at "),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("more than the 300 seconds allowed (the setting AllowedClockSkew)"),
                  std::string::npos)
            << out;
    }
}

}  // namespace
}  // namespace operation_test
