// The repository key an installation trusts: a change of key only goes forward (to a key the
// root certified later), a revoked key stays refused when it is served again without its
// revocation, expired keys and certifications are refused, a rotation starts the rollback floor
// afresh, and the manifests stored under the key before still check out.

#include <gtest/gtest.h>

#include "common/files/files.hpp"
#include "common/integrity/clock.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/zarn_repository/connector_test_support.hpp"
#include "zarn/repository/pinned_keys.hpp"

namespace connector_test {
namespace {

using testing_support::readFile;
using zarn_repository::DecodePins;
using zarn_repository::EncodePins;
using zarn_repository::KeyPins;

constexpr std::int64_t DAY = 24 * 3600;

// This process's clock put ahead for one test.
class ClockAhead {
public:
    explicit ClockAhead(std::int64_t seconds) {
        const std::int64_t now = integrity::ClockNow() + seconds;
        integrity::SetClock([now] { return now; });
    }
    ~ClockAhead() { integrity::SetClock({}); }
};

class PinnedKeys : public RepositoryTest {
protected:
    // Publishes the sample repository signed with the test key `key`, last updated at `when`.
    void publish(const std::string& key, std::int64_t when, std::string publishedKey = "") {
        fs::remove_all(repo());
        repoSpec.signingKey = key;
        repoSpec.publishedKey = std::move(publishedKey);
        repoSpec.lastUpdated = when;
        build();
    }
    core::Status download() { return downloadInto(target()); }
    core::Status downloadInto(const fs::path& installation) {
        auto connector =
            zarn_repository::NewFileRepository(repo().string(), "app", installation.string());
        if (!connector) return std::unexpected(connector.error());
        auto st = connector->DownloadMetadata();
        if (st) lastUpdated = connector->Info().MetaData.LastUpdated.unixSeconds;
        return st;
    }
    KeyPins pins() const {
        auto decoded = DecodePins(readFile(appFolder() / zarn_repository::PINS_PATH));
        EXPECT_TRUE(decoded) << decoded.error().message();
        return decoded ? *decoded : KeyPins{};
    }
    std::string fingerprintOf(const std::string& keyFile) const {
        auto verifier = integrity::NewPGPVerifier(repo_builder::keysDir() / keyFile);
        EXPECT_TRUE(verifier);
        return verifier ? verifier->fingerprint() : "";
    }

    // Stores the metadata and the 1.0 manifest under the first key as an installation of 1.0
    // has them, then takes the rotation to the second key.
    void installThenRotate() {
        publish("repository", start);
        {
            auto connector =
                zarn_repository::NewFileRepository(repo().string(), "app", target().string());
            ASSERT_TRUE(connector);
            ASSERT_TRUE(connector->DownloadMetadata());
            ASSERT_TRUE(connector->GetCompleteManifest("1.0", nullptr));
            ASSERT_TRUE(connector->WriteVersion("1.0"));
        }
        publish("rotated", start + 10);
        ASSERT_TRUE(download());
    }

    std::int64_t lastUpdated = 0;
    const std::int64_t start = 1700000000;
};

TEST(PinsFile, ReadsWhatItWritesAndRefusesAnythingElse) {
    KeyPins pins;
    pins.pinned = zarn_repository::PinnedKey{std::string(40, 'A'), 1799000000};
    pins.previous = {std::string(40, 'B')};
    pins.distrust(std::string(64, 'C'));
    pins.distrust(std::string(64, 'C'));
    auto again = DecodePins(EncodePins(pins));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->pinned->fingerprint, pins.pinned->fingerprint);
    EXPECT_EQ(again->pinned->certifiedAt, 1799000000);
    EXPECT_EQ(again->previous, pins.previous);
    EXPECT_EQ(again->distrusted, (std::vector<std::string>{std::string(64, 'C')}));

    for (const char* bad : {"key ABC 1\n", "key AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA x\n",
                            "retired AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n",
                            "previous aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n"}) {
        auto decoded = DecodePins(bad);
        ASSERT_FALSE(decoded) << bad;
        EXPECT_NE(decoded.error().message().find("line 1 is not a pinned key"), std::string::npos);
    }
}

// A thief of the first key serves a newer document signed with it after the rotation: refused,
// and the genuine repository goes on working. The key change is logged once.
TEST_F(PinnedKeys, AKeyCertifiedBeforeThePinnedOneIsRefused) {
    publish("repository", start);
    ASSERT_TRUE(download());
    ASSERT_TRUE(pins().pinned);
    EXPECT_EQ(pins().pinned->fingerprint, fingerprintOf("repository.public.asc"));

    auto log = testing_support::captureLog();
    publish("rotated", start + 10);
    ASSERT_TRUE(download());
    publish("rotated", start + 20);
    ASSERT_TRUE(download());
    EXPECT_EQ(log->messages("repository", orvane_log::Level::Warning).size(), 1u) << log->all();
    EXPECT_TRUE(log->contains("the repository key changed from " +
                              fingerprintOf("repository.public.asc") + " to " +
                              fingerprintOf("rotated.public.asc")))
        << log->all();
    EXPECT_EQ(pins().previous, (std::vector<std::string>{fingerprintOf("repository.public.asc")}));

    publish("repository", start + 30);  // the thief
    auto st = download();
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("the repository key was replaced by an older one"),
              std::string::npos)
        << st.error().message();
    EXPECT_EQ(readFile(appFolder() / "_keys/public.gpg"),
              readFile(repo_builder::keysDir() / "rotated.public.asc"));

    publish("rotated", start + 40);
    ASSERT_TRUE(download());
    EXPECT_EQ(lastUpdated, start + 40);
}

// An installation made before keys were pinned trusts the key it has stored.
TEST_F(PinnedKeys, AnInstallationWithoutPinsTrustsItsStoredKey) {
    publish("rotated", start);
    ASSERT_TRUE(download());
    fs::remove(appFolder() / zarn_repository::PINS_PATH);
    publish("repository", start + 10);
    auto st = download();
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("the repository key was replaced by an older one"),
              std::string::npos);
}

// The root's revocation of its certification, once seen, is remembered: the same key served
// without the revocation stays refused. A new installation never saw it.
TEST_F(PinnedKeys, ARevokedKeyStaysRefusedWhenItsRevocationIsLeftOut) {
    publish("repository", start);
    ASSERT_TRUE(download());
    publish("repository", start + 10, "repository-certification-revoked.public.asc");
    auto st = download();
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("the root key revoked its certification"),
              std::string::npos)
        << st.error().message();
    EXPECT_TRUE(pins().distrusts(fingerprintOf("repository.public.asc")));

    publish("repository", start + 20);
    st = download();
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("was seen revoked before"), std::string::npos)
        << st.error().message();

    // The rotation to the new key goes on working.
    publish("rotated", start + 30);
    ASSERT_TRUE(download());
}

struct ExpiryCase {
    const char* name;
    const char* key;
    std::int64_t clockAhead;
    const char* messagePart;  // nullptr: accepted
};

TEST_F(PinnedKeys, ExpiredKeysAndCertificationsAreRefused) {
    const ExpiryCase cases[] = {
        {"key within its time", "expiring", 300 * DAY, nullptr},
        {"key past its expiry", "expiring", 400 * DAY, "expired at"},
        {"certification within its time", "short-certification", 29 * DAY, nullptr},
        {"certification past its end", "short-certification", 31 * DAY,
         "the root key's certification of the repository key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(target());
        publish(c.key, start);
        const ClockAhead clock(c.clockAhead);
        auto st = download();
        if (c.messagePart == nullptr) {
            EXPECT_TRUE(st) << st.error().message();
            continue;
        }
        ASSERT_FALSE(st);
        EXPECT_NE(st.error().message().find(c.messagePart), std::string::npos)
            << st.error().message();
        EXPECT_FALSE(fs::exists(appFolder() / "repository.json"));
    }
}

// A document dated further ahead than the allowed skew is refused, with or without an expiry;
// one stored before that rule (by an older program) is no floor for the genuine documents.
TEST_F(PinnedKeys, NoDocumentFromTheFutureBecomesTheFloor) {
    const std::int64_t now = integrity::ClockNow();
    for (bool withExpiry : {false, true}) {
        SCOPED_TRACE(withExpiry ? "with expires" : "without expires");
        fs::remove_all(target());
        repoSpec.expires = withExpiry ? std::optional<std::int64_t>(now + 400 * DAY) : std::nullopt;
        publish("repository", now + 300 * DAY);
        auto st = download();
        ASSERT_FALSE(st);
        EXPECT_NE(st.error().message().find("the clock of this computer is"), std::string::npos)
            << st.error().message();
    }
    repoSpec.expires.reset();

    // The stored copy of a far-future document, as an older program kept it.
    publish("repository", now + 300 * DAY);
    {
        const ClockAhead clock(301 * DAY);
        fs::remove_all(target());
        ASSERT_TRUE(download());
    }
    publish("repository", now - 10);
    ASSERT_TRUE(download());
    EXPECT_EQ(lastUpdated, now - 10);
    EXPECT_EQ(readFile(appFolder() / "repository.json"), readFile(repo() / "repository.json"));
}

// A rotation starts afresh: the new key's first document is taken even when it is dated before
// the stored one (the publisher's way out after a thief dated documents ahead).
TEST_F(PinnedKeys, ARotationResetsTheRollbackFloor) {
    publish("repository", start + 100);
    ASSERT_TRUE(download());

    publish("repository", start + 50);
    ASSERT_TRUE(download());
    EXPECT_EQ(lastUpdated, start + 100) << "an older document of the same key is passed over";

    publish("rotated", start + 50);
    ASSERT_TRUE(download());
    EXPECT_EQ(lastUpdated, start + 50);
    EXPECT_EQ(readFile(appFolder() / "repository.json"), readFile(repo() / "repository.json"));
}

// After a rotation the stored manifest of the installed version, signed with the key before,
// still checks out; once that key is seen revoked it no longer does.
TEST_F(PinnedKeys, StoredManifestsOfThePreviousKeyStillCheckOut) {
    ASSERT_NO_FATAL_FAILURE(installThenRotate());

    auto plain = zarn_repository::NewPlainRepository("app", target().string());
    auto manifest = plain.GetLocalManifest();
    ASSERT_TRUE(manifest) << manifest.error().message();
    EXPECT_FALSE(manifest->FileEntries.empty());

    // A manifest changed since is still refused.
    const fs::path stored = appFolder() / "1.0/complete/manifest";
    testing_support::writeFile(stored, readFile(stored) + "\n");
    EXPECT_FALSE(plain.GetLocalManifest());
}

TEST_F(PinnedKeys, StoredManifestsOfARevokedKeyAreRefused) {
    ASSERT_NO_FATAL_FAILURE(installThenRotate());
    publish("repository", start + 20, "repository-certification-revoked.public.asc");
    ASSERT_FALSE(download());

    auto manifest =
        zarn_repository::NewPlainRepository("app", target().string()).GetLocalManifest();
    ASSERT_FALSE(manifest);
    EXPECT_NE(manifest.error().message().find("failed to verify manifest signature at"),
              std::string::npos);
}

// The whole procedure. A thief of the first key publishes a document dated after the genuine
// ones; the publisher rotates to a new key and withdraws the root's certification of the stolen
// one. A client that took the thief's document recovers with the genuine repository, a client
// that took the rotation refuses the thief, and one that sees only the revocation refuses the
// stolen key and then takes the new one.
TEST_F(PinnedKeys, TheftRotationAndRevocation) {
    const fs::path metThief = target();
    const fs::path rotatedFirst = dir / "rotated-first";
    const fs::path revokedFirst = dir / "revoked-first";
    publish("repository", start);
    for (const auto& client : {metThief, rotatedFirst, revokedFirst})
        ASSERT_TRUE(downloadInto(client));

    publish("repository", start + 500);  // the thief
    ASSERT_TRUE(downloadInto(metThief));
    EXPECT_EQ(lastUpdated, start + 500);

    publish("rotated", start + 100);  // the genuine rotation, dated before the thief's document
    ASSERT_TRUE(downloadInto(metThief));
    EXPECT_EQ(lastUpdated, start + 100);
    ASSERT_TRUE(downloadInto(rotatedFirst));

    publish("repository", start + 900);  // the thief again, without the revocation
    for (const auto& client : {metThief, rotatedFirst}) {
        auto st = downloadInto(client);
        ASSERT_FALSE(st);
        EXPECT_NE(st.error().message().find("the repository key was replaced by an older one"),
                  std::string::npos)
            << st.error().message();
    }

    publish("repository", start + 900, "repository-certification-revoked.public.asc");
    ASSERT_FALSE(downloadInto(revokedFirst));
    publish("repository", start + 950);
    ASSERT_FALSE(downloadInto(revokedFirst)) << "the revocation is remembered";
    publish("rotated", start + 200);
    for (const auto& client : {metThief, rotatedFirst, revokedFirst}) {
        ASSERT_TRUE(downloadInto(client)) << client;
        EXPECT_EQ(lastUpdated, start + 200);
    }
}

}  // namespace
}  // namespace connector_test
