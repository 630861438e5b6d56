// The root's certification of the repository key holds for a limited time: keys certifies for a
// year by default (--valid-for changes it), verify warns a month before the end, and certify
// renews the certification with the root's secret half.

#include <gtest/gtest.h>

#include "common/integrity/clock.hpp"
#include "common/integrity/pgp.hpp"
#include "tests/publisher/publish_support.hpp"
#include "tests/publisher/version_trees.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace publisher_test;
using testing_support::readFile;
using testing_support::writeFile;

// One day in seconds, the unit in which certification times and ClockNow are compared here.
constexpr std::int64_t DAY = 24 * 3600;

class Certification : public testing_support::TempDirTest {
protected:
    fs::path keys() const { return dir / "keys"; }
    fs::path repo() const { return dir / "repo"; }

    // A fatal assertion in a helper returns only from the helper, so callers wrap this in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    void makeKeys(std::vector<std::string> extra) {
        std::vector<std::string> args{"keys", keys().string()};
        args.insert(args.end(), extra.begin(), extra.end());
        auto r = publish(args);
        ASSERT_EQ(r.code, 0) << r.err;
    }
    // The root's verdict on the repository key in `file`.
    integrity::KeyCertification standing(const fs::path& file) {
        auto key = integrity::NewPGPVerifier(file);
        EXPECT_TRUE(key) << key.error().message();
        // ASSERT macros need a void function, so a key that fails to load is recorded above and an
        // empty verdict is returned instead of dereferencing it.
        if (!key) return {};
        auto verdict = key->ExamineKeyWith(readFile(keys() / "root.public.asc"));
        EXPECT_TRUE(verdict) << verdict.error().message();
        return verdict.value_or(integrity::KeyCertification{});
    }
    CliResult verify() {
        return publish(
            {"verify", repo().string(), "--root", (keys() / "root.public.asc").string()});
    }
};

TEST_F(Certification, KeysCertifiesForTheGivenTime) {
    struct Case {
        const char* validFor;  // nullptr: the default
        // std::nullopt expects a certification without an end, which is what "--valid-for 0" asks
        // for.
        std::optional<std::int64_t> days;
    };
    for (const Case& c : {Case{nullptr, 365}, Case{"30", 30}, Case{"0", std::nullopt}}) {
        SCOPED_TRACE(c.validFor ? c.validFor : "default");
        // The cases share one directory, so the keys of the previous case are removed before new
        // ones are made.
        fs::remove_all(keys());
        std::vector<std::string> extra{"--no-passphrase"};
        if (c.validFor) extra.insert(extra.end(), {"--valid-for", c.validFor});
        ASSERT_NO_FATAL_FAILURE(makeKeys(extra));
        const auto verdict = standing(keys() / "public.gpg");
        EXPECT_EQ(verdict.trust, integrity::KeyTrust::Certified);
        if (!c.days) {
            EXPECT_FALSE(verdict.certificationEnds);
            continue;
        }
        ASSERT_TRUE(verdict.certificationEnds);
        // The end is counted from the moment of certification, not from now, so the check is exact
        // however long key generation took: 30 days is certifiedAt + 2592000.
        EXPECT_EQ(*verdict.certificationEnds, verdict.certifiedAt + *c.days * DAY);
    }
    // 3651 is a whole number and still refused, so the option has an upper limit besides its
    // format.
    for (const char* bad : {"x", "-1", "3651", "1.5", ""}) {
        auto r = publish({"keys", (dir / "other").string(), "--no-passphrase", "--valid-for", bad});
        EXPECT_EQ(r.code, 1) << bad;
        EXPECT_NE(r.err.find("--valid-for takes a number of days"), std::string::npos) << r.err;
        // A bad value must be refused before the key directory is created.
        EXPECT_FALSE(fs::exists(dir / "other"));
    }
}

// A certification that is about to end is named by verify; certify renews it with the root's
// protected secret half, the renewed key is published with sign, and verify is content again.
TEST_F(Certification, CertifyRenewsACertificationBeforeItEnds) {
    writeFile(dir / "passphrase", "correct horse battery staple\n");
    writeFile(dir / "wrong", "wrong\n");
    const std::string passphrase = (dir / "passphrase").string();
    // Twenty days lie within the month in which verify warns, so the warning appears at once
    // without moving the clock.
    ASSERT_NO_FATAL_FAILURE(makeKeys({"--passphrase-file", passphrase, "--valid-for", "20"}));
    const fs::path pub = keys() / "public.gpg";
    const std::string secret = (keys() / "repository.secret.asc").string();
    writeModel(V1, dir / "v1.0");
    auto r = publish({"add-version", repo().string(), "1.0", (dir / "v1.0").string(), "--key",
                      secret, "--public", pub.string(), "--passphrase-file", passphrase});
    ASSERT_EQ(r.code, 0) << r.err;
    // Kept for later: the renewal must preserve this fingerprint, and the clock is moved past this
    // end date.
    const auto before = standing(pub);

    r = verify();
    // The warning alone makes verify exit with 1, even though the certification still holds.
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("the root's certification of the repository key " + before.fingerprint +
                         " ends at"),
              std::string::npos)
        << r.out;

    const std::string unchanged = readFile(pub);
    r = publish({"certify", pub.string(), "--root-key", (keys() / "root.secret.asc").string(),
                 "--passphrase-file", (dir / "wrong").string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(readFile(pub), unchanged) << "a failed renewal leaves the key file as it was";

    r = publish({"certify", pub.string(), "--root-key", (keys() / "root.secret.asc").string(),
                 "--passphrase-file", passphrase});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("now holds until"), std::string::npos) << r.out;
    const auto after = standing(pub);
    EXPECT_EQ(after.fingerprint, before.fingerprint);
    EXPECT_EQ(after.trust, integrity::KeyTrust::Certified);
    ASSERT_TRUE(after.certificationEnds);
    // The renewal lasts the default 365 days from its own time; asking for 364 leaves a day for
    // the time that passes before this line.
    EXPECT_GE(*after.certificationEnds, integrity::ClockNow() + 364 * DAY);

    // certify was given only the key file, so sign has to bring the renewed key into the
    // repository before verify can see it.
    r = publish({"sign", repo().string(), "--key", secret, "--public", pub.string(),
                 "--passphrase-file", passphrase});
    ASSERT_EQ(r.code, 0) << r.err;
    r = verify();
    EXPECT_EQ(r.code, 0) << r.out;

    // The key stays trusted after the first certification's end.
    integrity::SetClock([end = *before.certificationEnds] { return end + DAY; });
    r = verify();
    // The replaced clock would stay in force for later tests, so it is reset before the result is
    // checked.
    integrity::SetClock({});
    EXPECT_EQ(r.code, 0) << r.out;
}

// Both refusals must say what is wrong: the first names the unusable file, the second the missing
// option, although the key file it was given is good.
TEST_F(Certification, CertifyRefusesWhatIsNotARepositoryKey) {
    ASSERT_NO_FATAL_FAILURE(makeKeys({"--no-passphrase"}));
    writeFile(dir / "garbage.asc", "not a key");
    auto r = publish({"certify", (dir / "garbage.asc").string(), "--root-key",
                      (keys() / "root.secret.asc").string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("garbage.asc"), std::string::npos) << r.err;
    r = publish({"certify", (keys() / "public.gpg").string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("--root-key"), std::string::npos) << r.err;
}

}  // namespace
