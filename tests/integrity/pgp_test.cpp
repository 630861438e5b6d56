/*
 * Checks signature verification, key loading and the root key's verdict on a key, by running
 * PGPVerifier over key, document and signature fixtures read from disk. Most tests build a
 * verifier from a key fixture, then either verify a document with it or ask whether a root key
 * certifies the key it holds. Parameterised tables supply the combinations, with one test body for
 * each table. The clock, the allowed skew and the log output are shared by the whole process, so
 * tests that change them put them back before later tests run. Signatures for the clock tests are
 * made on the spot, because their age against the current time matters.
 */
#include "common/integrity/pgp.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "build_info.hpp"
#include "common/integrity/clock.hpp"
#include "common/integrity/signer.hpp"
#include "orvane-log/log.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using integrity::PGPVerifier;
using integrity::readerOf;
using testing_support::readFile;
using testing_support::TempDirTest;

std::filesystem::path keyFixture(const std::string& name) {
    return testing_support::fixturesDir() / "keys" / name;
}

// Serves documents and signature files as well as keys: any fixture in the keys directory comes
// back as its raw text.
std::string keyText(const std::string& name) {
    return readFile(keyFixture(name));
}

// The sandbox root key as the program has it built in.
std::string sandboxRoot() {
    return std::string(build_info::sandboxRootKey);
}

// Uses EXPECT and not ASSERT because gtest's fatal assertions work only in functions that return
// void. When loading fails, the test is already marked as failed and goes on with an empty
// verifier, so callers can use the result without a check of their own.
PGPVerifier verifierFor(const std::string& keyFile) {
    auto verifier = integrity::NewPGPVerifier(keyFixture(keyFile));
    EXPECT_TRUE(verifier) << keyFile << ": " << verifier.error().message();
    return verifier ? std::move(*verifier) : PGPVerifier();
}

// Takes the document as text, so that a test can alter it first, but the signature by fixture
// name. Both readers are made anew on each call, which lets one verifier be asked several times in
// a test.
core::Status verify(PGPVerifier& verifier, const std::string& document,
                    const std::string& signatureFile) {
    const std::string signature = keyText(signatureFile);
    return verifier.Verify(readerOf(document), readerOf(signature));
}

// Puts a carriage return before every newline, so "a\nb" becomes "a\r\nb". Text that already has
// CRLF line ends would get a second carriage return, so the input must use bare newlines.
std::string toCrlf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// Flips the lowest bit, which changes the byte whatever its value and keeps the length: 'a' (0x61)
// becomes '`' (0x60). The position must lie inside the text. The text is taken by value, so the
// caller's string stays as it was.
std::string flipOneByte(std::string text, std::size_t at) {
    text[at] = static_cast<char>(text[at] ^ 0x01);
    return text;
}

// The states in which the signed document is handed to the verifier. Crlf is apart from the
// others: it changes bytes but not the text as OpenPGP sees it in a text signature, so its outcome
// depends on the kind of signature.
enum class Doc { Original, Crlf, ChangedFirstByte, ChangedLastByte, Appended, Empty };

std::string document(Doc kind) {
    const std::string original = keyText("document.txt");
    switch (kind) {
        case Doc::Original: return original;
        case Doc::Crlf: return toCrlf(original);
        case Doc::ChangedFirstByte: return flipOneByte(original, 0);
        // Needs a fixture that is not empty: with size 0 the subtraction would wrap around to the
        // largest std::size_t.
        case Doc::ChangedLastByte: return flipOneByte(original, original.size() - 1);
        case Doc::Appended: return original + "\n";
        case Doc::Empty: return "";
    }
    // Reached only if kind holds a value outside the enumerators, as each of them returns above.
    // The switch has no default, so compilers can warn when a new enumerator is left out.
    return original;
}

// One row of the table below. The name becomes part of the gtest test name, so it must be unique
// in the table and made of letters and digits.
struct VerifyCase {
    const char* name;
    const char* keyFile;
    Doc doc;
    const char* signatureFile;
    bool accepted;
};

class VerifyTest : public ::testing::TestWithParam<VerifyCase> {};

// OpenPGP hashes a text signature with line ends turned into CRLF and a binary signature over the
// bytes as they stand, hence the opposite results for the CRLF document. The signer must be in the
// ring that was loaded: the root key's signature on a document is refused because certifying a key
// does not make the root a signer of documents. A ring may hold two entities here, although
// VerifyKey refuses such a ring.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, VerifyTest,
    ::testing::Values(VerifyCase{"BinarySignature", "repository.public.asc", Doc::Original,
                                 "document.txt.binary.asc", true},
                      VerifyCase{"TextSignature", "repository.public.asc", Doc::Original,
                                 "document.txt.text.asc", true},
                      VerifyCase{"TextSignatureOverCrlfText", "repository.public.asc", Doc::Crlf,
                                 "document.txt.text.asc", true},
                      VerifyCase{"BinarySignatureOverCrlfText", "repository.public.asc", Doc::Crlf,
                                 "document.txt.binary.asc", false},
                      VerifyCase{"BinaryFirstByteChanged", "repository.public.asc",
                                 Doc::ChangedFirstByte, "document.txt.binary.asc", false},
                      VerifyCase{"BinaryLastByteChanged", "repository.public.asc",
                                 Doc::ChangedLastByte, "document.txt.binary.asc", false},
                      VerifyCase{"TextLastByteChanged", "repository.public.asc",
                                 Doc::ChangedLastByte, "document.txt.text.asc", false},
                      VerifyCase{"BinaryAppended", "repository.public.asc", Doc::Appended,
                                 "document.txt.binary.asc", false},
                      VerifyCase{"EmptyDocument", "repository.public.asc", Doc::Empty,
                                 "document.txt.binary.asc", false},
                      VerifyCase{"SignedByTheRootKey", "repository.public.asc", Doc::Original,
                                 "document.txt.root.asc", false},
                      VerifyCase{"SignedByKeyOutsideRing", "repository.public.asc", Doc::Original,
                                 "document.txt.self-signed.asc", false},
                      VerifyCase{"SignedBySigningSubkey", "signing-subkey.public.asc",
                                 Doc::Original, "document.txt.subkey.asc", true},
                      VerifyCase{"SubkeySignatureAgainstOtherKey", "repository.public.asc",
                                 Doc::Original, "document.txt.subkey.asc", false},
                      VerifyCase{"SignedByRevokedKey", "revoked.public.asc", Doc::Original,
                                 "document.txt.revoked.asc", false},
                      VerifyCase{"EitherEntityOfATwoEntityRing", "two-entities.public.asc",
                                 Doc::Original, "document.txt.binary.asc", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Refused cases look at the status alone, so the wording of these errors can change without
// touching the table.
TEST_P(VerifyTest, AcceptsOnlyGoodSignaturesByTheRing) {
    const VerifyCase& c = GetParam();
    PGPVerifier verifier = verifierFor(c.keyFile);
    auto status = verify(verifier, document(c.doc), c.signatureFile);
    if (c.accepted) {
        EXPECT_TRUE(status) << status.error().message();
    } else {
        EXPECT_FALSE(status);
    }
}

// The same document and signature pass in the BinarySignature case above, so the missing key is
// the only reason for the refusal.
TEST(Verify, AnEmptyRingAcceptsNothing) {
    PGPVerifier verifier;
    EXPECT_FALSE(verify(verifier, document(Doc::Original), "document.txt.binary.asc"));
}

TEST(Verify, RejectsWhatIsNotASignature) {
    PGPVerifier verifier = verifierFor("repository.public.asc");
    const std::string doc = document(Doc::Original);
    // From plainly wrong to nearly right: nothing at all, plain text, well-formed armour of
    // another block type, and a real signature with the byte at offset 100 altered. The last one
    // needs a signature file longer than 100 bytes.
    for (const std::string& signature :
         {std::string(), std::string("not a signature"), keyText("repository.public.asc"),
          flipOneByte(keyText("document.txt.binary.asc"), 100)}) {
        EXPECT_FALSE(verifier.Verify(readerOf(doc), readerOf(signature))) << signature;
    }
}

TEST(Verify, ReturnsTheInputsReadFailure) {
    PGPVerifier verifier = verifierFor("repository.public.asc");
    // Fails on its first call and delivers no bytes. The signature is a good one, so the error can
    // come only from reading the document, and it must arrive word for word so that a read failure
    // is not mistaken for a bad signature.
    const integrity::Reader failing = [](void*, std::size_t) -> core::Result<std::size_t> {
        return core::fail("read /doc: input/output error");
    };
    const std::string signature = keyText("document.txt.binary.asc");
    auto status = verifier.Verify(failing, readerOf(signature));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "read /doc: input/output error");
}

TEST_F(TempDirTest, NewPGPVerifierFailsOnAnythingButAPublicKeyBlock) {
    struct Case {
        const char* name;
        std::string content;
    };
    // The signature and the secret key are real OpenPGP data in intact armour, so looking for
    // valid armour is not enough: the block must be a public key. The damaged case has the right
    // header and footer around a body that is not Base64.
    const std::vector<Case> cases = {
        {"empty", ""},
        {"plain text", "this is no key\n"},
        {"signature", keyText("document.txt.binary.asc")},
        {"secret key block", keyText("repository.secret.asc")},
        {"damaged armour",
         "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nnot base64 at all\n-----END PGP PUBLIC KEY "
         "BLOCK-----\n"},
    };
    for (const auto& c : cases) {
        // All cases share this path, so the loop relies on each write replacing the content of the
        // one before.
        const auto path = dir / "key.asc";
        testing_support::writeFile(path, c.content);
        EXPECT_FALSE(integrity::NewPGPVerifier(path)) << c.name;
    }
    EXPECT_FALSE(integrity::NewPGPVerifier(dir / "missing.asc"));
}

// A new ring may take the place of the old one only after it has been read in full. Clearing the
// ring first would make the last check fail.
TEST(ReadKey, AFailedReadKeepsTheRing) {
    PGPVerifier verifier = verifierFor("repository.public.asc");
    EXPECT_FALSE(verifier.ReadKey(readerOf("garbage")));
    EXPECT_TRUE(verify(verifier, document(Doc::Original), "document.txt.binary.asc"));
}

// Both checks are needed: if the new key were merely added to the ring, its subkey's signature
// would pass, but so would the old key's.
TEST(ReadKey, ReplacesTheRing) {
    PGPVerifier verifier = verifierFor("repository.public.asc");
    const std::string other = keyText("signing-subkey.public.asc");
    ASSERT_TRUE(verifier.ReadKey(readerOf(other)));
    EXPECT_FALSE(verify(verifier, document(Doc::Original), "document.txt.binary.asc"));
    EXPECT_TRUE(verify(verifier, document(Doc::Original), "document.txt.subkey.asc"));
}

struct VerifyKeyCase {
    const char* name;
    const char* keyFile;
    const char* rootFile;  // nullptr: the built-in sandbox root key
    const char* message;   // nullptr: accepted
};

class VerifyKeyTest : public ::testing::TestWithParam<VerifyKeyCase> {};

// A damaged certification, a missing one and one by a stranger all end in the same message, as
// none of them counts as a signature by the root. TwoEntities is refused for the number of
// entities, before any certification could decide, because a verdict has to be about one key.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, VerifyKeyTest,
    ::testing::Values(VerifyKeyCase{"CertifiedByRoot", "repository.public.asc", nullptr, nullptr},
                      VerifyKeyCase{"CertifiedKeyWithSigningSubkey", "signing-subkey.public.asc",
                                    nullptr, nullptr},
                      VerifyKeyCase{"DamagedRootCertification", "damaged-certification.public.asc",
                                    nullptr, "found no signature from the root key"},
                      VerifyKeyCase{"OnlySelfSignatures", "self-signed.public.asc", nullptr,
                                    "found no signature from the root key"},
                      VerifyKeyCase{"CertifiedByAnotherKey", "other-certified.public.asc", nullptr,
                                    "found no signature from the root key"},
                      VerifyKeyCase{"TwoEntities", "two-entities.public.asc", nullptr,
                                    "expected public key to contain only one entity"},
                      VerifyKeyCase{"RootBlockWithTwoEntities", "repository.public.asc",
                                    "two-entities.public.asc",
                                    "root public key contains no entities"},
                      // The repository key itself as root: its self-signatures do not count.
                      VerifyKeyCase{"RepositoryKeyAsRoot", "repository.public.asc",
                                    "repository.public.asc",
                                    "found no signature from the root key"}),
    [](const auto& info) { return std::string(info.param.name); });

// The message is compared as a whole, so a change of wording in the verifier has to be made in the
// table too.
TEST_P(VerifyKeyTest, AcceptsOnlyACertificationByTheRoot) {
    const VerifyKeyCase& c = GetParam();
    PGPVerifier verifier = verifierFor(c.keyFile);
    const std::string root = c.rootFile == nullptr ? sandboxRoot() : keyText(c.rootFile);
    auto status = verifier.VerifyKeyWith(root);
    if (c.message == nullptr) {
        EXPECT_TRUE(status) << status.error().message();
    } else {
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().message(), c.message);
    }
}

// The repository key passes against the sandbox root in the table above, so these failures come
// from the root block alone.
TEST(VerifyKey, AnEmptyRootBlockOrGarbageFails) {
    PGPVerifier verifier = verifierFor("repository.public.asc");
    EXPECT_FALSE(verifier.VerifyKeyWith(""));
    EXPECT_FALSE(verifier.VerifyKeyWith(
        "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n!!\n-----END PGP PUBLIC KEY BLOCK-----\n"));
}

// A signature by the root key that revokes a certification is no certification: a repository
// key whose user ID carries only such a revocation from the root is not trusted.
TEST(VerifyKey, ARevocationByTheRootIsNoCertification) {
    // This fixture lies in the integrity directory and not in keys, so verifierFor cannot load it.
    auto verifier = integrity::NewPGPVerifier(testing_support::fixturesDir() / "integrity" /
                                              "root-revocation-only.public.asc");
    ASSERT_TRUE(verifier) << verifier.error().message();
    auto status = verifier->VerifyKeyWith(sandboxRoot());
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "found no signature from the root key");
}

// No entity gives the same message as two: the verifier asks for exactly one.
TEST(VerifyKey, AnEmptyVerifierHasNoEntity) {
    PGPVerifier verifier;
    auto status = verifier.VerifyKeyWith(sandboxRoot());
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "expected public key to contain only one entity");
}

// The key chosen by the build settings: in a normal build (production, no replacement key) the
// sandbox-certified test key is not accepted.
TEST(VerifyKey, UsesTheRootKeyOfTheBuild) {
    // Compares with the exact text "false". A build set to "0" or "FALSE" also picks the
    // production key, as the table below shows, but skips this test.
    if (!build_info::rootPublicKey.empty() || std::string_view(build_info::sandbox) != "false") {
        GTEST_SKIP() << "built with other root key settings";
    }
    // This key is accepted when the sandbox root is passed in by hand, so its refusal here shows
    // that VerifyKey took another root from the build settings.
    PGPVerifier verifier = verifierFor("repository.public.asc");
    auto status = verifier.VerifyKey();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "found no signature from the root key");
}

// "override" is a keyword only after a member function's declarator, so it can name a field. The
// enumerators belong to the struct's scope and are written ChooseCase::Override and so on.
struct ChooseCase {
    const char* override;
    const char* sandbox;
    enum { Override, Sandbox, Production } chosen;
    bool warns;
};

TEST(ChooseRootKey, FollowsTheBuildSettings) {
    // A replacement key that is not empty wins without a look at the sandbox setting: "yes" beside
    // it gives no warning. Otherwise the setting must match one of the listed spellings exactly.
    // Case and spaces count, so "TRUE" is understood while "tRUE" and " true" are not, and what is
    // not understood falls back to the sandbox key with a warning.
    const std::vector<ChooseCase> cases = {
        {"OVERRIDE", "false", ChooseCase::Override, false},
        {"OVERRIDE", "yes", ChooseCase::Override, false},
        {"", "1", ChooseCase::Sandbox, false},
        {"", "t", ChooseCase::Sandbox, false},
        {"", "T", ChooseCase::Sandbox, false},
        {"", "TRUE", ChooseCase::Sandbox, false},
        {"", "true", ChooseCase::Sandbox, false},
        {"", "True", ChooseCase::Sandbox, false},
        {"", "0", ChooseCase::Production, false},
        {"", "f", ChooseCase::Production, false},
        {"", "F", ChooseCase::Production, false},
        {"", "FALSE", ChooseCase::Production, false},
        {"", "false", ChooseCase::Production, false},
        {"", "False", ChooseCase::Production, false},
        {"", "yes", ChooseCase::Sandbox, true},
        {"", " true", ChooseCase::Sandbox, true},
        {"", "", ChooseCase::Sandbox, true},
        {"", "tRUE", ChooseCase::Sandbox, true},
    };
    for (const auto& c : cases) {
        auto capture = testing_support::captureLog();
        const std::string key = integrity::chooseRootKeyFor(c.override, c.sandbox);
        // Takes the capture out of the log before any check, since a failing ASSERT below leaves
        // the test at once and would otherwise skip this step. The captured lines stay readable
        // through the pointer.
        orvane_log::setOutput(nullptr);

        const std::string expected = c.chosen == ChooseCase::Override ? std::string(c.override)
                                     : c.chosen == ChooseCase::Sandbox
                                         ? std::string(build_info::sandboxRootKey)
                                         : std::string(build_info::productionRootKey);
        EXPECT_EQ(key, expected) << "sandbox=\"" << c.sandbox << "\"";
        const auto lines = capture->lines();
        if (c.warns) {
            // Fatal, because lines[0] is read next and must exist.
            ASSERT_EQ(lines.size(), 1u) << c.sandbox;
            EXPECT_NE(lines[0].find("[integrity] [WARNING] sandbox setting incorrect, defaulting "
                                    "to true. You might "
                                    "want to rebuild this application: "),
                      std::string::npos)
                << lines[0];
            // The setting is shown in quotes, so that an empty value or a leading space can be
            // seen in the log.
            EXPECT_NE(lines[0].find(std::string("\"") + c.sandbox + "\""), std::string::npos)
                << lines[0];
        } else {
            EXPECT_TRUE(lines.empty()) << c.sandbox;
        }
    }
}

TEST(BuiltInRootKeys, AreTwoDistinctSingleEntityKeys) {
    EXPECT_NE(build_info::sandboxRootKey, build_info::productionRootKey);
    // A root block must hold exactly one entity to be usable in VerifyKeyWith. The armour header
    // of a secret key contains the word PRIVATE, so the search makes sure that no secret key was
    // built into the program.
    for (std::string_view key : {build_info::sandboxRootKey, build_info::productionRootKey}) {
        PGPVerifier verifier;
        ASSERT_TRUE(verifier.ReadKey(readerOf(key))) << key;
        EXPECT_EQ(verifier.entityCount(), 1u);
        EXPECT_EQ(key.find("PRIVATE"), std::string_view::npos);
    }
}

// The clock of this process set for one test, and the allowed skew with it.
class ClockSet {
public:
    // The lambda holds a copy of the time, so the clock stands still while the object lives. Work
    // out the time from ClockNow before construction, as afterwards it returns the fixed value. Do
    // not nest two of these: the inner one's destructor sets the defaults, not the outer one's
    // values.
    ClockSet(std::int64_t now, std::int64_t skew) {
        integrity::SetClock([now] { return now; });
        integrity::SetAllowedClockSkew(skew);
    }
    // Runs also when a failing ASSERT returns early, so a failed test does not leave its clock to
    // the next one.
    ~ClockSet() {
        integrity::SetClock({});
        integrity::SetAllowedClockSkew(integrity::DEFAULT_CLOCK_SKEW_SECONDS);
    }
};

struct SkewCase {
    const char* name;
    std::int64_t clockOffset;  // this computer's clock against the signer's, in seconds
    std::int64_t allowedSkew;
    bool accepted;
};

class ClockSkewTest : public ::testing::TestWithParam<SkewCase> {};

// A negative offset puts this computer behind the signer, so the signature seems to come from the
// future. At -120 the gap of 120 seconds fits into 300, at -600 it does not, and with no skew
// allowed even 30 seconds are too many. A clock that is ahead sees only a signature from the past,
// so 3600 passes although it is larger than the allowed skew.
INSTANTIATE_TEST_SUITE_P(Clocks, ClockSkewTest,
                         ::testing::Values(SkewCase{"InStep", 0, 300, true},
                                           SkewCase{"HalfAMinuteBehind", -30, 300, true},
                                           SkewCase{"TwoMinutesBehind", -120, 300, true},
                                           SkewCase{"AheadOfTheSigner", 3600, 300, true},
                                           SkewCase{"TenMinutesBehind", -600, 300, false},
                                           SkewCase{"BehindWithNoSkewAllowed", -30, 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A signature made on a clock ahead of this one is taken up to the allowed skew; a larger gap
// is named as the clock being off, with both times.
TEST_P(ClockSkewTest, SignaturesFromTheNearFutureAreAccepted) {
    const SkewCase& c = GetParam();
    auto signer = integrity::Signer::load(keyFixture("repository.secret.asc"));
    ASSERT_TRUE(signer) << signer.error().message();
    const std::string data = "signed just now\n";
    auto signature = signer->signText(data);
    ASSERT_TRUE(signature) << signature.error().message();
    // Read after signing, so it can be slightly later than the time inside the signature, and the
    // gap the verifier sees is then slightly smaller than the offset. The offsets in the table
    // stay well away from the limit for this to make no difference.
    const std::int64_t signedAt = integrity::ClockNow();

    PGPVerifier verifier = verifierFor("repository.public.asc");
    const std::int64_t here = signedAt + c.clockOffset;
    // Has to be a named object: an unnamed temporary would be destroyed at the end of the
    // statement, and the clock would be back to normal before Verify runs.
    const ClockSet clock(here, c.allowedSkew);
    auto status = verifier.Verify(readerOf(data), readerOf(*signature));
    if (c.accepted) {
        EXPECT_TRUE(status) << status.error().message();
        return;
    }
    ASSERT_FALSE(status);
    const std::string message = status.error().message();
    // The message must give this computer's time and name the setting to change, so that a user
    // can tell a wrong clock from a bad signature.
    EXPECT_NE(message.find("the clock of this computer is off"), std::string::npos) << message;
    EXPECT_NE(message.find(integrity::FormatUnixTime(here)), std::string::npos) << message;
    EXPECT_NE(message.find("AllowedClockSkew"), std::string::npos) << message;
}

// The signature is fresh and intact but covers another text. Its error must not mention the clock,
// or users would look for the fault in the wrong place.
TEST(ClockSkew, AnyOtherBadSignatureKeepsItsOwnError) {
    auto signer = integrity::Signer::load(keyFixture("repository.secret.asc"));
    ASSERT_TRUE(signer) << signer.error().message();
    auto signature = signer->signText("the signed text");
    ASSERT_TRUE(signature) << signature.error().message();
    PGPVerifier verifier = verifierFor("repository.public.asc");
    auto status = verifier.Verify(readerOf(std::string_view("another text")), readerOf(*signature));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message().find("clock"), std::string::npos)
        << status.error().message();
}

constexpr std::int64_t DAY = 24 * 3600;

// In the table below messagePart is nullptr exactly where trust is Certified, because
// ExamineKeyWith and VerifyKeyWith are expected to agree on each key.
struct StandingCase {
    const char* name;
    const char* keyFile;
    std::int64_t clockAhead;  // seconds the clock is put ahead of now
    integrity::KeyTrust trust;
    const char* messagePart;  // nullptr: accepted
};

class KeyStandingTest : public ::testing::TestWithParam<StandingCase> {};

// The cases with a clock offset come in pairs on both sides of an end. The short certification
// lasts 30 days, so 29 days ahead is inside and 31 outside. Offsets count from the moment of the
// test, not from the certification, so the 29-day case needs a fixture certified less than one day
// earlier. In the same way the expiring key must end between 300 and 400 days from now.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, KeyStandingTest,
    ::testing::Values(
        StandingCase{"Certified", "repository.public.asc", 0, integrity::KeyTrust::Certified,
                     nullptr},
        StandingCase{"CertificationRevokedByTheRoot", "repository-certification-revoked.public.asc",
                     0, integrity::KeyTrust::CertificationRevoked,
                     "the root key revoked its certification of the repository key"},
        // A revocation whose signature does not check out withdraws nothing.
        StandingCase{"ForgedCertificationRevocation", "forged-certification-revocation.public.asc",
                     0, integrity::KeyTrust::Certified, nullptr},
        StandingCase{"RevokedByItself", "revoked.public.asc", 0, integrity::KeyTrust::KeyRevoked,
                     "is revoked"},
        StandingCase{"ShortCertificationWithinItsTime", "short-certification.public.asc", 29 * DAY,
                     integrity::KeyTrust::Certified, nullptr},
        StandingCase{"ShortCertificationAfterItsTime", "short-certification.public.asc", 31 * DAY,
                     integrity::KeyTrust::CertificationEnded, "ended at"},
        StandingCase{"ExpiringKeyWithinItsTime", "expiring.public.asc", 300 * DAY,
                     integrity::KeyTrust::Certified, nullptr},
        StandingCase{"ExpiringKeyAfterItsTime", "expiring.public.asc", 400 * DAY,
                     integrity::KeyTrust::KeyExpired, "expired at"}),
    [](const auto& info) { return std::string(info.param.name); });

// Revocations, the key's own expiry and the end of the root's certification all take the trust
// away, each with a message that says which.
TEST_P(KeyStandingTest, TheRootsVerdictOnTheKey) {
    const StandingCase& c = GetParam();
    PGPVerifier verifier = verifierFor(c.keyFile);
    // ClockNow is evaluated as an argument, before the constructor fixes the clock, so the offset
    // counts from the real time.
    const ClockSet clock(integrity::ClockNow() + c.clockAhead,
                         integrity::DEFAULT_CLOCK_SKEW_SECONDS);
    // Examining succeeds even for a key that is not trusted: the verdict is in the trust field,
    // and an error would mean that no verdict was reached. VerifyKeyWith below turns the same
    // verdict into success or failure.
    auto standing = verifier.ExamineKeyWith(sandboxRoot());
    ASSERT_TRUE(standing) << standing.error().message();
    EXPECT_EQ(standing->trust, c.trust);
    EXPECT_EQ(standing->fingerprint, verifier.fingerprint());
    auto status = verifier.VerifyKeyWith(sandboxRoot());
    if (c.messagePart == nullptr) {
        EXPECT_TRUE(status) << status.error().message();
        EXPECT_GT(standing->certifiedAt, 0);
        return;
    }
    ASSERT_FALSE(status);
    EXPECT_NE(status.error().message().find(c.messagePart), std::string::npos)
        << status.error().message();
    // The fingerprint in the message tells the user which key was refused.
    EXPECT_NE(status.error().message().find(standing->fingerprint), std::string::npos);
}

TEST(KeyStanding, TellsWhenTheCertificationWasMadeAndWhenItEnds) {
    auto first = verifierFor("repository.public.asc").ExamineKeyWith(sandboxRoot());
    auto rotated = verifierFor("rotated.public.asc").ExamineKeyWith(sandboxRoot());
    auto shortLived = verifierFor("short-certification.public.asc").ExamineKeyWith(sandboxRoot());
    ASSERT_TRUE(first && rotated && shortLived);
    // The comparison is strict and in whole seconds, so the rotated key's fixture must be
    // certified at least one second after the first.
    EXPECT_LT(first->certifiedAt, rotated->certifiedAt);
    EXPECT_NE(first->fingerprint, rotated->fingerprint);
    // A certification without an end leaves this field empty, so it has to be tested before it is
    // read, as is done for the short one.
    EXPECT_FALSE(first->certificationEnds);
    ASSERT_TRUE(shortLived->certificationEnds);
    EXPECT_EQ(*shortLived->certificationEnds, shortLived->certifiedAt + 30 * DAY);
}

TEST(ClockSkew, UnixTimesAreWrittenInUtc) {
    EXPECT_EQ(integrity::FormatUnixTime(0), "1970-01-01T00:00:00Z");
    // 1585821600 is 18354 whole days of 86400 seconds, which reach 2 April 2020, plus 36000
    // seconds, which are 10 hours. A result in local time would differ on any computer not set to
    // UTC.
    EXPECT_EQ(integrity::FormatUnixTime(1585821600), "2020-04-02T10:00:00Z");
}

}  // namespace
