// rotate: the publisher changes the repository key. An installation made under the old key
// follows the rotation and updates, a rerun changes nothing, and a new key that zarn would refuse
// (the published key itself, one the root certified no later, one the root does not certify) or
// an old secret key that is not the published one's is refused with the repository untouched.

#include <gtest/gtest.h>

#include "tests/commands/operation_fixture.hpp"
#include "tests/publisher/publish_support.hpp"
#include "tests/publisher/version_trees.hpp"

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

}  // namespace
