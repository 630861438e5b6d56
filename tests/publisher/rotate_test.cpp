// rotate and revoke: the publisher changes the repository key and withdraws the root's
// certification of a stolen one. An installation made under the old key follows the rotation and
// updates, a rerun changes nothing, and a new key that zarn would refuse (the published key
// itself, one the root certified no later, one the root does not certify) or an old secret key
// that is not the published one's is refused with the repository untouched. A revocation
// published with the key makes an installation that trusts the key refuse it, also when the key
// is served again without it, until the rotation; one of a key no longer published changes
// nothing in the repository.

#include <gtest/gtest.h>

#include "common/integrity/pgp.hpp"
#include "tests/commands/operation_fixture.hpp"
#include "tests/publisher/publish_support.hpp"
#include "tests/publisher/version_trees.hpp"
#include "zarn/repository/connector.hpp"

namespace {

namespace fs = std::filesystem;
using namespace publisher_test;
using testing_support::readFile;

std::string keyFixture(const std::string& name) {
    return (fs::path(ZARN_FIXTURES_DIR) / "keys" / name).string();
}

class RotateTest : public operation_test::OperationTest {
protected:
    fs::path folder(const std::string& version) const { return dir / ("v" + version); }

    // Versions 1.0 and 1.1 published under the first repository key.
    void publishTwoVersions() {
        writeModel(V1, folder("1.0"));
        writeModel(V2, folder("1.1"));
        for (const std::string version : {"1.0", "1.1"}) {
            auto r = publish(signedWithPaths(repo(), dir.path(),
                                             {"add-version", "REPO", version, "V" + version}));
            ASSERT_EQ(r.code, 0) << r.err;
        }
    }
    CliResult rotate(const std::string& oldSecret, const std::string& newSecret,
                     const std::string& newPublic) {
        return publish({"rotate", repo().string(), "--key", keyFixture(oldSecret), "--new-key",
                        keyFixture(newSecret), "--public", keyFixture(newPublic), "--root",
                        sandboxRootKey().string()});
    }
    // The revocation of the first repository key's certification, made in a copy of its file.
    CliResult revokeFirstKey() {
        fs::copy_file(repositoryPublicKey(), revokedCopy(), fs::copy_options::overwrite_existing);
        return publish({"revoke", repo().string(), "--root-key",
                        keyFixture("sandbox-root.secret.asc"), "--revoked-public",
                        revokedCopy().string()});
    }
    fs::path revokedCopy() const { return dir / "first-key.asc"; }
    CliResult verify() {
        return publish({"verify", repo().string(), "--root", sandboxRootKey().string()});
    }
};

TEST_F(RotateTest, AnInstallationUnderTheOldKeyUpdatesAfterTheRotation) {
    ASSERT_NO_FATAL_FAILURE(publishTwoVersions());
    ASSERT_TRUE(patch(patchOptions("1.0"))) << log->all();
    ASSERT_EQ(readFile(appFolder(target()) / "_keys/public.gpg"), readFile(repositoryPublicKey()));

    auto r = rotate("repository.secret.asc", "rotated.secret.asc", "rotated.public.asc");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("repository key rotated"), std::string::npos) << r.out;
    EXPECT_EQ(readFile(repo() / "_keys/public.gpg"), readFile(keyFixture("rotated.public.asc")));
    auto verified = verify();
    EXPECT_EQ(verified.code, 0) << verified.out << verified.err;

    ASSERT_TRUE(patch(patchOptions("1.1"))) << log->all();
    EXPECT_EQ(installedVersion(target()), "1.1");
    EXPECT_EQ(readFile(appFolder(target()) / "_keys/public.gpg"),
              readFile(keyFixture("rotated.public.asc")));

    const auto served = servedFiles(repo());
    auto rerun = rotate("repository.secret.asc", "rotated.secret.asc", "rotated.public.asc");
    ASSERT_EQ(rerun.code, 0) << rerun.err;
    EXPECT_NE(rerun.out.find("already; nothing was changed"), std::string::npos) << rerun.out;
    EXPECT_EQ(servedFiles(repo()), served);
}

TEST_F(RotateTest, RefusesAKeyZarnWouldRefuseAndChangesNothing) {
    ASSERT_NO_FATAL_FAILURE(publishTwoVersions());
    // The repository on the rotated key, so that the first key is certified earlier than it.
    auto rotated = rotate("repository.secret.asc", "rotated.secret.asc", "rotated.public.asc");
    ASSERT_EQ(rotated.code, 0) << rotated.err;
    struct Case {
        const char* name;
        const char* oldSecret;
        const char* newSecret;
        const char* newPublic;
        const char* message;
    };
    const Case cases[] = {
        {"certified earlier", "rotated.secret.asc", "repository.secret.asc",
         "repository.public.asc", "the repository key was replaced by an older one"},
        {"the published key", "rotated.secret.asc", "rotated.secret.asc", "rotated.public.asc",
         "already; nothing was changed"},
        {"not certified", "rotated.secret.asc", "repository.secret.asc", "self-signed.public.asc",
         "is not accepted under the root key"},
        {"old secret of another key", "repository.secret.asc", "short-certification.secret.asc",
         "short-certification.public.asc", "--key must be the secret half of the published key"},
        {"new secret of another key", "rotated.secret.asc", "repository.secret.asc",
         "short-certification.public.asc", "does not belong to the repository's public key"},
    };
    const auto served = servedFiles(repo());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = rotate(c.oldSecret, c.newSecret, c.newPublic);
        EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << r.out << r.err;
        if (std::string_view(c.name) != "the published key") {
            EXPECT_NE(r.code, 0);
        }
        EXPECT_EQ(servedFiles(repo()), served);
    }
}

// revoke makes the revocation with gpg.
class Revocation : public RotateTest {};

TEST_F(Revocation, ARevokedKeyIsRefusedByAnInstallationThatTrustsIt) {
    ASSERT_NO_FATAL_FAILURE(publishTwoVersions());
    ASSERT_TRUE(patch(patchOptions("1.0"))) << log->all();

    auto r = revokeFirstKey();
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("published as _keys/public.gpg"), std::string::npos) << r.out;
    EXPECT_EQ(readFile(repo() / "_keys/public.gpg"), readFile(revokedCopy()));
    EXPECT_NE(readFile(revokedCopy()), readFile(repositoryPublicKey()));

    auto refused = patch(patchOptions("1.1"));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("the root key revoked its certification"),
              std::string::npos)
        << refused.error().message();
    // A thief serves the key without its revocation, with the documents signed by it.
    fs::copy_file(repositoryPublicKey(), repo() / "_keys/public.gpg",
                  fs::copy_options::overwrite_existing);
    refused = patch(patchOptions("1.1"));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("was seen revoked before"), std::string::npos)
        << refused.error().message();
    EXPECT_EQ(installedVersion(target()), "1.0");

    // After the rotation the installation takes the new key.
    fs::copy_file(revokedCopy(), repo() / "_keys/public.gpg", fs::copy_options::overwrite_existing);
    auto rotated = rotate("repository.secret.asc", "rotated.secret.asc", "rotated.public.asc");
    ASSERT_EQ(rotated.code, 0) << rotated.err;
    auto connector =
        zarn_repository::NewFileRepository(repo().string(), operation_test::APP, target().string());
    ASSERT_TRUE(connector) << connector.error().message();
    auto taken = connector->DownloadMetadata();
    ASSERT_TRUE(taken) << taken.error().message();
    EXPECT_EQ(readFile(appFolder(target()) / "_keys/public.gpg"),
              readFile(keyFixture("rotated.public.asc")));
}

TEST_F(Revocation, TheRevocationOfAKeyNoLongerPublishedChangesNothingInTheRepository) {
    ASSERT_NO_FATAL_FAILURE(publishTwoVersions());
    auto rotated = rotate("repository.secret.asc", "rotated.secret.asc", "rotated.public.asc");
    ASSERT_EQ(rotated.code, 0) << rotated.err;
    const auto served = servedFiles(repo());

    auto r = revokeFirstKey();
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("nothing was published"), std::string::npos) << r.out;
    EXPECT_EQ(servedFiles(repo()), served);
    auto key = integrity::NewPGPVerifier(revokedCopy());
    ASSERT_TRUE(key) << key.error().message();
    auto verdict = key->ExamineKeyWith(readFile(sandboxRootKey()));
    ASSERT_TRUE(verdict) << verdict.error().message();
    EXPECT_EQ(verdict->trust, integrity::KeyTrust::CertificationRevoked);
}

TEST_F(Revocation, RevokeRefusesWhatIsNotARevocationAndChangesNothing) {
    ASSERT_NO_FATAL_FAILURE(publishTwoVersions());
    const auto served = servedFiles(repo());
    struct Case {
        const char* name;
        std::string rootKey;
        std::string revoked;
        const char* message;
    };
    const Case cases[] = {
        {"not the root's secret key", keyFixture("repository.public.asc"),
         keyFixture("rotated.public.asc"), "holds no secret key"},
        {"two keys in one file", keyFixture("sandbox-root.secret.asc"),
         keyFixture("two-entities.public.asc"), "only one entity"},
        {"no key file", keyFixture("sandbox-root.secret.asc"), (dir / "missing.asc").string(),
         "missing.asc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = fs::exists(c.revoked) ? readFile(c.revoked) : "";
        auto r = publish(
            {"revoke", repo().string(), "--root-key", c.rootKey, "--revoked-public", c.revoked});
        EXPECT_NE(r.code, 0);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(servedFiles(repo()), served);
        if (!before.empty()) {
            EXPECT_EQ(readFile(c.revoked), before);
        }
    }
}

}  // namespace
