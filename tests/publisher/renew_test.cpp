// Expiring documents from the publisher's side: --expires-in writes the field, later verbs keep
// the period, renew signs the document again with a new expiry, and verify reports a document
// that has expired or expires within a day.

#include <chrono>

#include <gtest/gtest.h>

#include "common/repository/repository_info.hpp"
#include "publisher/renew.hpp"
#include "tests/publisher/publish_support.hpp"
#include "tests/publisher/version_trees.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace publisher_test;
using testing_support::readFile;

// Seconds, the unit of `unixSeconds`, so periods given in days compare directly: 7 * DAY is
// 604800.
constexpr std::int64_t DAY = 24 * 3600;

class RenewTest : public testing_support::TempDirTest {
protected:
    fs::path repo() const { return dir / "repo"; }
    // `extra` goes behind the verb and its positional arguments, and `signedBy` then completes the
    // command for signing. A test that needs a call without the key has to use `publish` directly.
    CliResult run(std::vector<std::string> args, std::vector<std::string> extra = {}) {
        args.insert(args.end(), extra.begin(), extra.end());
        return publish(signedBy(std::move(args)));
    }
    // The version's folder stays at `dir / "v<version>"` after publishing, so a later make-patch
    // can name it as its old or new side.
    CliResult addVersion(const std::string& version, const Model& model,
                         std::vector<std::string> extra = {}) {
        writeModel(model, dir / ("v" + version));
        return run({"add-version", repo().string(), version, (dir / ("v" + version)).string()},
                   std::move(extra));
    }
    // Decodes the file on disk at each call, so a test sees what the last command wrote. If
    // decoding fails, the failure is recorded and an empty document is returned, which lets the
    // test run on.
    repository::Metadata document() {
        auto m = repository::decodeRepositoryDocument(readFile(repo() / "repository.json"));
        EXPECT_TRUE(m) << m.error().message();
        return m.value_or(repository::Metadata{});
    }
    // expires minus lastUpdated of the current document; -1 when it carries no expiry.
    std::int64_t period() {
        // Measured between two dates of the same document and not against the clock, so the result
        // is exact however long the test takes.
        auto m = document();
        return m.Expires ? m.Expires->unixSeconds - m.LastUpdated.unixSeconds : -1;
    }
    CliResult verify() {
        return publish({"verify", repo().string(), "--root", sandboxRootKey().string()});
    }
};

// The steps build on one another: each command starts from the document the previous one left, so
// their order is part of the test.
TEST_F(RenewTest, ThePeriodIsWrittenKeptAndRenewed) {
    auto r = addVersion("1.0", V1, {"--expires-in", "7"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(period(), 7 * DAY);
    EXPECT_EQ(verify().code, 0);

    // Later verbs that sign the document keep the period without being told.
    ASSERT_EQ(addVersion("1.1", V2).code, 0);
    EXPECT_EQ(period(), 7 * DAY);
    r = run({"make-patch", repo().string(), (dir / "v1.0").string(), "1.0", (dir / "v1.1").string(),
             "1.1"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(period(), 7 * DAY);

    // Renew changes only the dates; a new period may be given.
    const auto before = document();
    r = run({"renew", repo().string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("it expires at "), std::string::npos) << r.out;
    auto after = document();
    // Not strictly greater, because both signings can fall within the same second.
    EXPECT_GE(after.LastUpdated.unixSeconds, before.LastUpdated.unixSeconds);
    EXPECT_EQ(after.Versions, before.Versions);
    EXPECT_EQ(after.VersionOrder, before.VersionOrder);
    EXPECT_EQ(period(), 7 * DAY);
    r = run({"renew", repo().string()}, {"--expires-in", "30"});
    ASSERT_EQ(r.code, 0) << r.err;
    // The given period replaces the stored 7 days and is not added to them, so the result is 30 *
    // DAY and not 37 * DAY.
    EXPECT_EQ(period(), 30 * DAY);
    EXPECT_EQ(verify().code, 0) << verify().out;

    // 0 removes the expiry; a renew without any period then has nothing to do.
    r = run({"sign", repo().string()}, {"--expires-in", "0"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(period(), -1);
    // The sign command above left no expiry, so there is no period to carry over and none is given
    // here.
    r = run({"renew", repo().string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("carries no expiry; give --expires-in DAYS"), std::string::npos) << r.err;
}

TEST_F(RenewTest, RefusedValues) {
    ASSERT_EQ(addVersion("1.0", V1).code, 0);
    // A negative number, a word, a fraction and an empty value are refused, and so is 3651, which
    // is well formed but too large.
    for (const char* days : {"-1", "seven", "3651", "1.5", ""}) {
        auto r = run({"renew", repo().string()}, {"--expires-in", days});
        EXPECT_EQ(r.code, 1) << days;
        EXPECT_NE(r.err.find("--expires-in takes a number of days"), std::string::npos) << r.err;
    }
    // Bypasses `run`, and so `signedBy`, with a valid number of days: the only thing this command
    // lacks is the key.
    auto r = publish({"renew", repo().string(), "--expires-in", "7"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("renew needs --key"), std::string::npos) << r.err;
    // The version was added without a period, so -1 shows that none of the refused commands wrote
    // an expiry.
    EXPECT_EQ(period(), -1);
}

TEST(ExpiryProblem, ReportsOnlyAnExpiredDocumentOrOneThatExpiresWithinADay) {
    // A fixed time, 2023-11-14T22:13:20Z, lets the cases below spell out exact dates.
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
    struct Case {
        std::optional<std::int64_t> expiresIn;  // seconds from now
        const char* reported;                   // empty: nothing
    };
    // The limits: at 0 seconds left the document already counts as expired, from there to DAY - 1
    // it is reported as expiring, and at exactly DAY nothing is said. DAY - 1 gives 22:13:19 on
    // the next day, one second short of a full day after `now`.
    const Case cases[] = {
        {std::nullopt, ""},
        {2 * DAY, ""},
        {DAY, ""},
        {DAY - 1, "expires within a day, at 2023-11-15T22:13:19Z"},
        {60, "expires within a day"},
        {0, "expired at 2023-11-14T22:13:20Z"},
        {-DAY, "expired at"},
    };
    for (const Case& c : cases) {
        repository::Metadata metadata;
        if (c.expiresIn) {
            // The optional has to hold a value before its seconds can be set through `->`.
            metadata.Expires = repository::DateTime{};
            metadata.Expires->unixSeconds = 1'700'000'000 + *c.expiresIn;
        }
        auto problem = publisher::ExpiryProblem(metadata, now);
        if (std::string(c.reported).empty()) {
            EXPECT_FALSE(problem) << *problem;
        } else {
            // Stops the test here when nothing is reported, since the next line dereferences
            // `problem`.
            ASSERT_TRUE(problem) << c.reported;
            EXPECT_NE(problem->find(c.reported), std::string::npos) << *problem;
        }
    }
}

}  // namespace
