/*
 * Checks the order of launcher versions at three levels: the comparison of two version strings,
 * the parts a string is split into, and the sorting of a list of found launchers. The first two
 * run through tables of examples, so a new rule is best pinned down by a new row. The sort is
 * checked through the folder paths, which stay distinct where versions compare equal.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fennick/launcher/discovery.hpp"
#include "fennick/launcher/version.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using fennick::launcher::CompareVersions;

struct Comparison {
    const char* a;
    const char* b;
    int expected;  // sign of CompareVersions(a, b)
};

// Maps any result to -1, 0 or 1, since only the sign of CompareVersions matters here: 5 gives 1 -
// 0 = 1 and -3 gives 0 - 1 = -1.
int sign(int value) {
    return (value > 0) - (value < 0);
}

TEST(VersionCompareTest, OrdersVersionsBothWays) {
    const Comparison cases[] = {
        {"2020.10", "2020.9", 1},
        {"10", "9", 1},
        {"1.0", "1.0.0", 0},
        {"2020.06", "2020.6", 0},
        {"1.0rc1", "1.0", -1},
        {"1.0-alpha", "1.0-beta", -1},
        {"1.0-beta", "1.0-rc", -1},
        {"1.0-dev", "1.0-alpha", -1},
        {"1.0.1", "1.0", 1},
        {"1.0.0.0.1", "1", 1},
        {"1.0-a", "1.0-alpha", 0},
        {"1.0b", "1.0beta", 0},
        {"1.0RC1", "1.0rc1", 0},
        {"1.0.rc.1", "1.0rc1", 0},
        {"1.0#", "1.0rc", 1},
        {"1.0-pl1", "1.0", 1},
        {"1.0p", "1.0-pl", 0},
        {"1_0", "1.0", 0},
        {"1+0", "1-0", 0},
        {"1..2", "1.2", 0},
        // Words in other letter cases and unknown words weigh less than "dev".
        {"1.0-Beta", "1.0-dev", -1},
        {"1.0x", "1.0", -1},
        {"1.0-x", "1.0-y", 0},
        // The largest signed 64-bit number still counts as a number, one more does not.
        {"1.9223372036854775807", "1.9223372036854775806", 1},
        {"1.9223372036854775808", "1.0", -1},
        {"1.99999999999999999999", "1.1", -1},
        {"", "", 0},
        {"", "0", 0},
        {"", "1", -1},
    };
    // Each pair is also compared the other way round, which must give the opposite sign. An equal
    // pair must stay 0 both ways.
    for (const Comparison& c : cases) {
        EXPECT_EQ(sign(CompareVersions(c.a, c.b)), c.expected) << c.a << " vs " << c.b;
        EXPECT_EQ(sign(CompareVersions(c.b, c.a)), -c.expected) << c.b << " vs " << c.a;
    }
}

TEST(VersionCompareTest, CanonicalParts) {
    struct Case {
        const char* version;
        std::vector<std::string> parts;
    };
    // A version that starts with a word or a separator gets an empty first part, and one that ends
    // in a word gets an empty last part. Repeated separators between numbers leave no empty part.
    const Case cases[] = {
        {"1.0rc1", {"1", "0", "rc", "1"}},
        {"1.0-alpha", {"1", "0", "alpha", ""}},
        {"rc1", {"", "rc", "1"}},
        {".1", {"", "1"}},
        {"1..2", {"1", "2"}},
        {"1_2+3-4", {"1", "2", "3", "4"}},
        {"", {""}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fennick::launcher::versionParts(c.version), c.parts) << c.version;
    }
}

TEST(VersionCompareTest, SortByVersionPutsNewestFirstAndKeepsEqualOnesInOrder) {
    auto quiet = testing_support::captureLog();
    std::vector<fennick::launcher::Details> details;
    for (const char* v : {"1.0", "2020.5", "1.0.0", "2020.10", "2020.9", "1.0rc1"}) {
        details.push_back({v, "", std::string("dir-") + v});
    }
    fennick::launcher::SortByVersion(details);
    std::vector<std::string> order;
    order.reserve(details.size());
    for (const auto& d : details) order.push_back(d.Path.string());
    // "1.0" and "1.0.0" compare equal and keep their input order, which takes a stable sort.
    // "1.0rc1" comes before its release and so ends up last.
    EXPECT_EQ(order, (std::vector<std::string>{"dir-2020.10", "dir-2020.9", "dir-2020.5", "dir-1.0",
                                               "dir-1.0.0", "dir-1.0rc1"}));
}

}  // namespace
