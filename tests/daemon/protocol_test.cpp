// The wire format: records, JSON writing rules, framing, reading with case-insensitive keys, and
// the error codes.

#include <gtest/gtest.h>

#include <string>

#include <botan/base64.h>

#include "zarn/daemon/errors.hpp"
#include "zarn/daemon/framing.hpp"
#include "zarn/daemon/incoming.hpp"
#include "zarn/daemon/json_fields.hpp"
#include "zarn/daemon/protocol.hpp"

namespace {

using namespace zarn_daemon;

// Encodes with Botan directly rather than with the framing code under test, so an error there
// cannot cancel itself out in the input.
std::string base64(std::string_view text) {
    return Botan::base64_encode(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Checks the framing of an encoded message and returns the text inside. The result still ends with
// the line feed that was encoded along with the JSON; only the raw one is removed here. The checks
// are EXPECT because ASSERT needs a function that returns void.
std::string decodedLine(const Message& message) {
    std::string line = EncodeLine(message);
    EXPECT_EQ(line.back(), '\n');
    line.pop_back();
    // The reader splits at raw line feeds, so one inside the Base64 would cut the message in two.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    auto bytes = Botan::base64_decode(line);
    return std::string(bytes.begin(), bytes.end());
}

TEST(Framing, AnOutgoingLineIsBase64OfTheJsonAndALineFeedThenARawLineFeed) {
    // The line feed expected here is the encoded one; decodedLine() has already checked and
    // removed the raw one.
    EXPECT_EQ(decodedLine(AcceptMessage("op-1")), "{\"opId\":\"op-1\",\"type\":\"accept\"}\n");
}

// Compares whole strings rather than parsed JSON, so a changed key order, a changed letter case or
// an extra key fails the test.
TEST(Records, KeysInWireOrder) {
    struct Case {
        std::string name;
        std::string json;
        std::string expected;
    };
    progress::PatchProgress stage;
    stage.StageCount = 7;
    stage.StageCurrent = 2;
    stage.StageName = "download-metadata";
    stage.FilesTotal = 3;
    stage.FilesInProgress = 1;
    stage.FilesDone = 2;
    // Nonzero, so its absence from the expected text cannot come from a rule that leaves out
    // zeros.
    stage.AmountOfBytes = 99;  // not sent
    // Besides the order, the cases pin that empty and null values are written, not left out:
    // Detail stays as "" and subrepos as null. The patch size 123456789012 is beyond 32 bits
    // (4294967295 at most), so a narrower integer on the way would change the number.
    const Case cases[] = {
        {"error with empty detail", WireJson(ErrorMessage("N/A", "invalid-command", "").ToJson()),
         R"({"opId":"N/A","type":"error","Code":"invalid-command","Detail":""})"},
        {"done", WireJson(DoneMessage("a").ToJson()), R"({"opId":"a","type":"done"})"},
        {"cancelled", WireJson(CancelledMessage("a").ToJson()),
         R"({"opId":"a","type":"cancelled"})"},
        {"patch progress", WireJson(PatchProgressMessage("p", stage).ToJson()),
         R"({"opId":"p","type":"progress","data":{"type":"patch","data":{"StageCount":7,)"
         R"("StageCurrent":2,"StageName":"download-metadata","FilesTotal":3,"FilesInProgress":1,)"
         R"("FilesDone":2}}})"},
        {"file progress",
         WireJson(FileProgressMessage("p", progress::FileProgress{"a.bin", 800, 400}).ToJson()),
         R"({"opId":"p","type":"progress","data":{"type":"file","data":{"Filename":"a.bin",)"
         R"("Size":800,"Downloaded":400}}})"},
        {"versions list",
         WireJson(
             InfoMessage("v", Payload{"versions", Json::array({
                                                      Json{{"name", "1.0"}, {"subrepos", nullptr}},
                                                      Json{{"name", "1.1"}, {"subrepos", nullptr}},
                                                  })})
                 .ToJson()),
         R"({"opId":"v","type":"info","data":{"type":"versions","data":[{"name":"1.0","subrepos":null},)"
         R"({"name":"1.1","subrepos":null}]}})"},
        {"patch size is a bare number",
         WireJson(InfoMessage("s", Payload{"patch-size", 123456789012}).ToJson()),
         R"({"opId":"s","type":"info","data":{"type":"patch-size","data":123456789012}})"},
        {"installed version is a bare string",
         WireJson(InfoMessage("i", Payload{"installed-version", "1.2"}).ToJson()),
         R"({"opId":"i","type":"info","data":{"type":"installed-version","data":"1.2"}})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.json, c.expected) << c.name;
}

TEST(Records, WritingEscapesHtmlLineSeparatorsAndInvalidUtf8) {
    const std::string detail = "<a> & \xE2\x80\xA8 \xE2\x80\xA9 \xFF ok \xC3\xA9";
    EXPECT_EQ(WireJson(ErrorMessage("x", "c", detail).ToJson()),
              R"({"opId":"x","type":"error","Code":"c","Detail":"\u003ca\u003e \u0026 \u2028 )"
              "\\u2029 \xEF\xBF\xBD ok \xC3\xA9\"}");
}

TEST(Records, ConnectCarriesAFreshVersion4Uuid) {
    const std::string a = ConnectMessage().OpId;
    const std::string b = ConnectMessage().OpId;
    EXPECT_NE(a, b);
    // ASSERT, as the checks below index into the string: 32 hex digits and 4 hyphens make 36
    // characters.
    ASSERT_EQ(a.size(), 36u);
    for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(a[i], '-');
    // The first digit of the third group holds the version.
    EXPECT_EQ(a[14], '4');
    // The first digit of the fourth group starts with the variant bits 10, which leaves 8 (1000)
    // to b (1011).
    EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
    for (char ch : a) EXPECT_TRUE(ch == '-' || (std::isxdigit(ch) && !std::isupper(ch))) << a;
    EXPECT_EQ(ConnectMessage().Type, "connect");
}

TEST(Framing, DecodingIncomingLines) {
    const std::string json = R"({"opId":"a","type":"ping"})";
    struct Case {
        std::string name;
        std::string line;
        std::string expected;  // "" with error set: a failure
        std::string error;
    };
    const std::string encoded = base64(json);
    // The position in an error counts from 0. "ab" encodes to YWI=, so without its padding the
    // input ends after three characters and byte 3 is the end itself. In YW*j the star is byte 2,
    // and in YQ==YWJj byte 4 is the first one after the padding. The line break case splits the
    // text at 8, between two groups of four.
    const Case cases[] = {
        {"plain", encoded, json, ""},
        {"line breaks inside are skipped", encoded.substr(0, 8) + "\r\n" + encoded.substr(8), json,
         ""},
        {"empty line gives no bytes", "", "", ""},
        {"missing padding", base64("ab").substr(0, 3), "", "illegal base64 data at input byte 3"},
        {"character outside the alphabet", "YW*j", "", "illegal base64 data at input byte 2"},
        {"url-safe alphabet is not the standard one", "YW_j", "",
         "illegal base64 data at input byte 2"},
        {"data after padding", "YQ==YWJj", "", "illegal base64 data at input byte 4"},
    };
    for (const auto& c : cases) {
        auto decoded = DecodeLine(c.line);
        if (c.error.empty()) {
            ASSERT_TRUE(decoded) << c.name << ": " << decoded.error().message();
            EXPECT_EQ(*decoded, c.expected) << c.name;
        } else {
            ASSERT_FALSE(decoded) << c.name;
            EXPECT_EQ(decoded.error().message(), c.error) << c.name;
        }
    }
}

// The second append completes a line begun in the first: "tw" and "o" become "two". Of the two
// carriage returns after "three" only the one next to the line feed goes, so the other stays in
// the text.
TEST(Framing, LinesEndWithALineFeedAndOptionalCarriageReturn) {
    LineBuffer lines;
    lines.append("one\r\ntw");
    lines.append("o\nthree\r\r\nlast");
    std::vector<std::string> got;
    while (auto line = lines.next()) {
        // next() answers in two layers: the outer one fails on an error, the inner one is empty
        // when no complete line is left. Both must hold before **line may be read.
        if (!*line) break;
        got.push_back(**line);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three\r"}));
    // The unfinished tail is handed out once; asking again gives nothing, not an empty string.
    EXPECT_EQ(lines.rest(), "last");
    EXPECT_EQ(lines.rest(), std::nullopt);
}

// Content of MAX_LINE_BYTES - 1 is the longest that passes; one byte more is refused.
TEST(Framing, LineLimit) {
    {
        LineBuffer lines;
        lines.append(std::string(MAX_LINE_BYTES - 1, 'A') + "\n");
        auto line = lines.next();
        ASSERT_TRUE(line && *line);
        EXPECT_EQ((*line)->size(), MAX_LINE_BYTES - 1);
    }
    // The unterminated case matters for memory: a line that grows without end is refused before
    // its line feed arrives, not buffered until then.
    for (const bool terminated : {true, false}) {
        LineBuffer lines;
        lines.append(std::string(MAX_LINE_BYTES, 'A') + (terminated ? "\n" : ""));
        auto line = lines.next();
        ASSERT_FALSE(line) << terminated;
        EXPECT_EQ(line.error().message(), "line longer than 65535 bytes");
    }
}

TEST(Reading, HeaderKeysMatchRegardlessOfCaseWithExactMatchesFirst) {
    struct Case {
        std::string json;
        std::string opId;
        std::string type;
    };
    // A missing key and a null both read as an empty string, and unknown keys such as "extra" are
    // ignored. In the last case "opid" comes first, yet the exact "opId" wins and gives "b".
    const Case cases[] = {
        {R"({"OPID":"a","TYPE":"ping"})", "a", "ping"},
        {R"({"opId":"a","type":"ping","extra":{"x":[1,2]}})", "a", "ping"},
        {R"({"type":"ping"})", "", "ping"},
        {R"({"opid":"a","opId":"b","type":null})", "b", ""},
    };
    for (const auto& c : cases) {
        // The parse result is dereferenced unchecked, so each case here must be valid JSON.
        auto header = ReadHeader(*ParseJson(c.json));
        ASSERT_TRUE(header) << c.json;
        EXPECT_EQ(header->OpId, c.opId) << c.json;
        EXPECT_EQ(header->Type, c.type) << c.json;
    }
}

TEST(Reading, Failures) {
    struct Case {
        std::string text;
        std::string error;
    };
    // The unfinished string is 24 bytes long, so byte 25, counted from 1, is just past its end.
    // That message gives a position and does not quote the input, which keeps the text of a
    // command out of it.
    const Case cases[] = {
        {"", "unexpected end of JSON input"},
        {"[1]", "expected a JSON object, found array"},
        {R"({"opId":5})", "field opId: expected string, found number"},
        {R"({"opId":"secret-password)", "invalid JSON at byte 25"},
        {std::string(MAX_JSON_NESTING + 1, '[') + std::string(MAX_JSON_NESTING + 1, ']'),
         "JSON nesting deeper than 16 levels"},
    };
    for (const auto& c : cases) {
        auto json = ParseJson(c.text);
        // Joins both steps into one result, so a case may fail in either: the empty text in
        // ParseJson(), but "[1]" only in ReadHeader(), since an array is valid JSON.
        auto header =
            json ? ReadHeader(*json) : core::Result<BareMessage>(std::unexpected(json.error()));
        ASSERT_FALSE(header) << c.text;
        EXPECT_EQ(header.error().message(), c.error) << c.text;
    }
    // Brackets inside strings do not count, and the limit itself is allowed.
    EXPECT_TRUE(ParseJson(R"({"a":"[[[[[[[[[[[[[[[[[[[[[[[[[[["})"));
    // Exactly MAX_JSON_NESTING levels pass; the case above with one more fails.
    EXPECT_TRUE(ParseJson(std::string(MAX_JSON_NESTING, '[') + std::string(MAX_JSON_NESTING, ']')));
}

TEST(Reading, CommandPayloadAndOptions) {
    // The command nests twice: its own data holds a payload, whose data holds the options. The
    // lower-case "appname" must still fill AppName, and "Unknown" must not make the read fail.
    auto command = ReadCommand(*ParseJson(
        R"({"opId":"c","type":"command","data":{"type":"patch","data":{"appname":"game",)"
        R"("NewestVersion":true,"Unknown":1}}})"));
    ASSERT_TRUE(command);
    auto payload = ReadPayload(command->Data);
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->Type, "patch");
    options::PatchOptions patch;
    ASSERT_TRUE(Read(*payload->Data, patch));
    EXPECT_EQ(patch.AppName, "game");
    EXPECT_TRUE(patch.NewestVersion);

    // A payload must be an object with a string as its type: no data at all, an array and a
    // numeric type each fail.
    EXPECT_FALSE(ReadPayload(std::nullopt));
    EXPECT_FALSE(ReadPayload(Json::array()));
    EXPECT_FALSE(ReadPayload(Json{{"type", 3}}));
    options::UninstallOptions uninstall;
    // The value is not converted: "yes" is refused for a boolean, and the message names the field.
    auto wrong = Read(Json{{"Clean", "yes"}}, uninstall);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "field Clean: expected boolean, found string");
}

TEST(ParseError, FirstMatchingRuleGivesTheCode) {
    struct Case {
        std::string message;
        std::string code;
    };
    // Several texts match more than one rule, and the order decides: a denied access wins over the
    // download around it, an expiry over the metadata download, and that download over the missing
    // file inside it. Near misses fall through to internal-error: "downloading patch 404" lacks
    // the colon, "Failed to delete: busy" has no name after "delete", and "access is denied"
    // differs in case.
    const Case cases[] = {
        {"The requested operation requires elevation.", "elevation-needed"},
        {"open C:\\x: Access is denied.", "access-denied"},
        {"open /x: permission denied", "access-denied"},
        {"downloading patch: open /x: Access is denied.", "access-denied"},
        {"Already at requested version: 1.2", "already-at-version"},
        {"downloading repo metadata: Couldn't fetch file: x", "error-downloading-metadata"},
        {"downloading repo metadata: repository.json expired at 2020-01-01T00:00:00Z (the time "
         "here is 2021-01-01T00:00:00Z)",
         "metadata-expired"},
        {"downloading patch: 404", "error-downloading-patch"},
        {"downloading patch 404", "internal-error"},
        {"could not download file permission data: gone", "error-downloading-file-permissions"},
        {"Couldn't fetch file: manifest", "could-not-fetch-file"},
        {"write x: not enough space on the disk", "insufficient-space"},
        {"write x: no space left on device", "insufficient-space"},
        {"Failed to delete a.txt: busy", "delete-failed"},
        {"Failed to delete: busy", "internal-error"},
        {"repository inaccessible: game/1.0", "repository-inaccessible"},
        {"open x: access is denied", "internal-error"},
        {"cleanup error: cannot cleanup partially applied patch", "internal-error"},
        {"", "internal-error"},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseError(c.message), c.code) << c.message;
}

// Every code that names a failure we write ourselves is reached both ways: by the failure kind set
// where the failure starts (whatever the text says), and by its phrase in a text that carries no
// failure kind (a text that reached us from elsewhere).
TEST(ClassifyError, EveryCodeIsReachedByItsFailureAndByItsPhrase) {
    using core::Failure;
    struct Case {
        Failure failure;
        std::string phrase;  // a text with the rule's phrase
        std::string code;
    };
    const Case cases[] = {
        {Failure::AlreadyAtVersion, "Already at requested version: 1.2", "already-at-version"},
        {Failure::MetadataExpired, "repository.json expired at 2020-01-01T00:00:00Z",
         "metadata-expired"},
        {Failure::DownloadingMetadata, "downloading repo metadata: x",
         "error-downloading-metadata"},
        {Failure::DownloadingPatch, "downloading patch: 404", "error-downloading-patch"},
        {Failure::DownloadingFilePermissions, "could not download file permission data: gone",
         "error-downloading-file-permissions"},
        {Failure::FetchingFile, "Couldn't fetch file: manifest", "could-not-fetch-file"},
        {Failure::Deleting, "Failed to delete a.txt: busy", "delete-failed"},
        {Failure::RepositoryInaccessible, "repository inaccessible: game/1.0",
         "repository-inaccessible"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // This text matches none of the phrases, so the code can come only from the kind.
        EXPECT_EQ(ClassifyError(core::Error(c.failure, "worded otherwise")), c.code);
        // The outer error is given no kind of its own, so the one inside must be found through the
        // wrapping.
        EXPECT_EQ(ClassifyError(core::Error::wrap("context: {}", core::Error(c.failure, "x"))),
                  c.code)
            << "a failure kind deep in the wrap chain counts";
        // Without a kind, the text alone decides, and the result must equal that of ParseError().
        EXPECT_EQ(ClassifyError(core::Error(c.phrase)), c.code);
        EXPECT_EQ(ParseError(c.phrase), c.code);
        // Where the text is the one we write, both ways agree.
        EXPECT_EQ(ClassifyError(core::Error(c.failure, c.phrase)), ParseError(c.phrase));
    }
}

// The rules keep their order when the failures come as kinds: the system's reason inside a
// wrapped failure still wins, an expiry inside a metadata download is named as such, and a phrase
// of ours in the text of an error that carries a kind no longer decides.
TEST(ClassifyError, KindsAndSystemTextsFollowTheRulesOrder) {
    using core::Error;
    using core::Failure;
    // Built from standard error codes, so the test needs neither a protected file nor a full disk.
    const Error denied =
        core::systemError("open /x", std::make_error_code(std::errc::permission_denied));
    const Error full =
        core::systemError("write x", std::make_error_code(std::errc::no_space_on_device));
    const Error expired(Failure::MetadataExpired, "it expired");
    const Error missing(Failure::FetchingFile, "no file");
    struct Case {
        std::string name;
        Error error;
        std::string code;
    };
    // The two cases with a full disk show where that rule stands: after the patch download, which
    // keeps its own code, but before the deletion, which gives way to insufficient-space. Denied
    // access and missing elevation stand before both. A new rule has to be placed with these pairs
    // in mind, because an error can satisfy several rules at once.
    const Case cases[] = {
        {"system reason inside a download",
         Error::wrap(Failure::DownloadingPatch, "downloading patch: {}", denied), "access-denied"},
        {"elevation inside a deletion",
         Error::wrap(Failure::Deleting, "remove: {}",
                     Error("The requested operation requires elevation.")),
         "elevation-needed"},
        {"no space inside a download", Error::wrap(Failure::DownloadingPatch, "d: {}", full),
         "error-downloading-patch"},
        {"no space inside a deletion", Error::wrap(Failure::Deleting, "d: {}", full),
         "insufficient-space"},
        {"expiry inside a metadata download",
         Error::wrap(Failure::DownloadingMetadata, "m: {}", expired), "metadata-expired"},
        {"missing file inside a metadata download",
         Error::wrap(Failure::DownloadingMetadata, "m: {}", missing), "error-downloading-metadata"},
        {"a cleanup error keeps the kind it wraps",
         core::CleanupError(Error(Failure::Deleting, "gone wrong")), "delete-failed"},
        {"our phrase in the text of an error with another kind",
         Error(Failure::RepositoryInaccessible, "Failed to delete game/1.0"),
         "repository-inaccessible"},
        {"a system text without any kind", denied, "access-denied"},
        {"no kind, no phrase", Error("something else"), "internal-error"},
    };
    for (const Case& c : cases) EXPECT_EQ(ClassifyError(c.error), c.code) << c.name;
}

}  // namespace
