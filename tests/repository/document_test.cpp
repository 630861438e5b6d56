// Reading and writing the repository metadata document: the byte form of a written document,
// round trips, the failure messages, and the decoding of dependencies and sizes.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "common/files/files.hpp"
#include "common/repository/manifest_list.hpp"
#include "common/repository/repository_info.hpp"
#include "tests/support/temp_dir.hpp"

namespace repository {
namespace {

namespace fs = std::filesystem;

using testing_support::readFile;
using testing_support::TempDirTest;
using testing_support::writeFile;

// Pins down how repository.json is written and read back, and how the values inside it are
// decoded. The fixture tests work in a temporary folder: they either write a record and compare
// its exact bytes, or feed JSON text through parse() and look at the resulting record or error
// message. Failure tests compare the start of a message, which tells a wrong version, unreadable
// JSON and wrongly typed or named content apart. The plain tests after them check the helpers that
// turn stored text and loose JSON into installer data, sizes and times. Tables of cases drive many
// of the tests, with SCOPED_TRACE naming the case that failed.
class RepositoryDocument : public TempDirTest {
protected:
    // Overwrites repository.json in the test folder and reads it into the caller's record. Calling
    // it twice with the same record shows what the second document does to the content of the
    // first.
    core::Status parse(RepositoryInfo& info, const std::string& text) {
        writeFile(dir / "repository.json", text);
        return info.ParseRepositoryInfo(dir.path());
    }
};

// A record with nothing in it still produces a complete document: empty containers come out as
// null instead of {} or [], the unset time as the first day of year 1, and a line feed ends the
// text.
TEST_F(RepositoryDocument, EmptyRecordIsWrittenAsOneLine) {
    RepositoryInfo info;
    ASSERT_TRUE(info.GenerateRepositoryInfo(dir.path()));
    EXPECT_EQ(readFile(dir / "repository.json"),
              "{\"version\":\"0.3\",\"content\":{\"lastUpdated\":\"0001-01-01T00:00:00Z\","
              "\"versions\":null,\"versionOrder\":null}}\n");
#ifndef _WIN32
    // Only POSIX files carry these permission bits.
    struct stat st {};
    // Masking with 0777 drops the file type bits, so the comparison sees permissions only: read
    // and write for the owner, nothing for group and others.
    ASSERT_EQ(::stat((dir / "repository.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

// Compares the whole text, so a change in key order, escaping, null handling or time format shows
// up here. Such a change alters the bytes that a signature over the document covers.
TEST_F(RepositoryDocument, ByteFormOfRecords) {
    Metadata m;
    // The fraction loses its trailing zero (.250 becomes .25), while the offset +01:30 is kept and
    // not converted to UTC.
    m.LastUpdated = *ParseDateTime("2020-01-02T03:04:05.250+01:30");
    Version v;
    v.CompleteSize = "10";
    v.ExePath = "a<b>&c";
    v.SubRepositories = {{"sub", {}, "rel"}};
    // The keys are given out of order on purpose. They are written in byte order, so upper case
    // comes first: "B", "exe", "z". The same holds one level down, where "dependencySize" precedes
    // "path".
    v.Dependencies = {
        {{"z", 1}, {"exe", {{"path", "p"}, {"dependencySize", "5"}}}, {"B", nullptr}}};
    v.Patches = {{"2", {*ParseDateTime("2020-01-01T00:00:00Z"), "1", "2"}},
                 {"-1", {DateTime{}, "", ""}}};
    // "b" is entered before "a" yet written after it, because versions are sorted by name. The
    // order that a repository intends is carried by versionOrder alone, which is a list and keeps
    // its sequence.
    m.Versions = {{"b", v}, {"a", Version{}}};
    m.VersionOrder = {"a", "b"};
    auto text = encodeRepositoryDocument(m);
    ASSERT_TRUE(text);
    EXPECT_EQ(
        *text,
        "{\"version\":\"0.3\",\"content\":{\"lastUpdated\":\"2020-01-02T03:04:05.25+01:30\","
        "\"versions\":{\"a\":{\"completeSize\":\"\",\"exePath\":\"\",\"subRepositories\":null,"
        "\"dependencies\":null,\"patches\":null},\"b\":{\"completeSize\":\"10\",\"exePath\":"
        "\"a\\u003cb\\u003e\\u0026c\",\"subRepositories\":[{\"repositoryName\":\"sub\","
        "\"compatibleVersions\":null,\"relativePath\":\"rel\"}],\"dependencies\":[{\"B\":null,"
        "\"exe\":{\"dependencySize\":\"5\",\"path\":\"p\"},\"z\":1}],\"patches\":{\"-1\":{"
        "\"timestamp\":\"0001-01-01T00:00:00Z\",\"sizePacked\":\"\",\"sizeUnpacked\":\"\"},"
        "\"2\":{\"timestamp\":\"2020-01-01T00:00:00Z\",\"sizePacked\":\"1\",\"sizeUnpacked\":"
        "\"2\"}}}},\"versionOrder\":[\"a\",\"b\"]}}\n");
}

// The manifest list follows the version order, is written only when it holds something (so a
// document without one keeps its old bytes), and reads back equal.
TEST_F(RepositoryDocument, ManifestListIsWrittenOnlyWhereThereIsOne) {
    Metadata m;
    m.VersionOrder = {"1"};
    auto without = encodeRepositoryDocument(m);
    ASSERT_TRUE(without);
    EXPECT_EQ(without->find("manifests"), std::string::npos) << *without;

    m.Manifests = {{"1/complete/manifest", {"12", "hash="}}};
    auto with = encodeRepositoryDocument(m);
    ASSERT_TRUE(with);
    // The four closing braces end the entry, the list, the content and the document, so this also
    // proves that the manifest list is the last member of the content.
    EXPECT_NE(with->find(R"("versionOrder":["1"],"manifests":{"1/complete/manifest":{"size":)"
                         R"("12","hash":"hash="}}}})"),
              std::string::npos)
        << *with;
    RepositoryInfo info;
    ASSERT_TRUE(parse(info, *with));
    EXPECT_EQ(info.MetaData, m);

    // The list must be an object keyed by manifest path. An array of paths is refused as wrong
    // content, not skipped as an unknown form.
    auto wrong = parse(info, R"({"version":"0.3","content":{"manifests":["a"]}})");
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(wrong.error().message().starts_with("Invalid content format: "));
}

// The list holds every manifest folder the document names, with the size and hash of the
// manifest found there; a folder without one is left out.
TEST_F(RepositoryDocument, ListManifestsDigestsEveryManifestTheDocumentNames) {
    // The paths come from the document alone, as no folder exists yet. Patch folders are named
    // <from>_to_<version>, so the source "1.0" under version "1.1" gives 1.0_to_1.1.
    Metadata m;
    m.Versions["1.1"].Patches = {{"-1", {}}, {"1.0", {}}};
    EXPECT_EQ(ManifestPathsOf(m),
              (std::vector<std::string>{"1.1/complete/manifest", "1.1/_dependencies/manifest",
                                        "1.1/-1_to_1.1/manifest", "1.1/1.0_to_1.1/manifest"}));
    // Only two of the four named manifests are created. The dependency folder and the full-install
    // patch have none and must be missing from the result without causing an error.
    fs::create_directories(dir / "1.1/complete");
    fs::create_directories(dir / "1.1/1.0_to_1.1");
    writeFile(dir / "1.1/complete/manifest", "Name: n\n\n");
    writeFile(dir / "1.1/1.0_to_1.1/manifest", "");
    // An entry left from an earlier state must disappear: the list is built anew, not merged. If
    // it stayed, the size check below would find 3 entries instead of 2.
    m.Manifests = {{"stale/manifest", {"1", "x"}}};
    ASSERT_TRUE(ListManifests(dir.path(), m));
    ASSERT_EQ(m.Manifests.size(), 2u);
    // Seven characters and two line feeds make the 9 bytes expected as Size. The text is a named
    // variable because the reader gets only a view of it, which must stay valid while the digest
    // is made.
    const std::string text = "Name: n\n\n";
    auto expected = DigestOf(integrity::readerOf(std::string_view(text)));
    ASSERT_TRUE(expected);
    EXPECT_EQ(m.Manifests["1.1/complete/manifest"], *expected);
    EXPECT_EQ(expected->Size, "9");
    // An empty manifest counts as present and is listed with size 0, unlike a manifest that does
    // not exist.
    EXPECT_EQ(m.Manifests["1.1/1.0_to_1.1/manifest"].Size, "0");
}

TEST_F(RepositoryDocument, FixtureParsesAndRoundTrips) {
    RepositoryInfo info;
    ASSERT_TRUE(info.ParseRepositoryInfo(testing_support::fixturesDir() / "repository"));
    const Metadata& m = info.MetaData;
    ASSERT_EQ(m.VersionOrder, (std::vector<std::string>{"1.0", "1.1"}));
    ASSERT_EQ(m.Versions.size(), 2u);
    EXPECT_EQ(FormatDateTime(m.LastUpdated), "2020-04-02T10:11:12.5+02:00");
    const Version& v10 = m.Versions.at("1.0");
    EXPECT_EQ(SizeFromText(v10.CompleteSize), 1048576);
    EXPECT_TRUE(v10.SubRepositories.empty());
    ASSERT_EQ(v10.Dependencies.size(), 2u);
    EXPECT_EQ(v10.Dependencies[0].at("zeta"),
              nlohmann::json::parse(R"({"a":[true,null,1.5],"b":1})"));
    // Two levels are checked: the outer result says whether decoding worked, the inner optional
    // whether the dependency has an "exe" entry. Testing only the outer one would let the
    // dereferences below run on an empty optional.
    auto exe = ExeInfoOf(v10.Dependencies[0]);
    ASSERT_TRUE(exe && *exe);
    EXPECT_EQ((*exe)->Path, "vcredist");
    EXPECT_EQ((*exe)->Parameters, (std::vector<std::string>{"/quiet", "/norestart"}));
    EXPECT_EQ((*exe)->AcceptedCodes, (std::vector<double>{3010, 1638}));
    EXPECT_EQ(SizeFromText((*exe)->DependencySize), 2048);
    // A dependency without "exe" is a valid one: decoding succeeds and yields an empty optional,
    // not an error.
    auto none = ExeInfoOf(v10.Dependencies[1]);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    const Version& v11 = m.Versions.at("1.1");
    ASSERT_EQ(v11.SubRepositories.size(), 1u);
    EXPECT_EQ(v11.SubRepositories[0].RepositoryName, "content <&> pack");
    EXPECT_EQ(v11.SubRepositories[0].CompatibleVersions, (std::vector<std::string>{"3.0", "3.1"}));
    // All nine digits of the fraction survive, so times are held to the nanosecond and not rounded
    // on reading.
    EXPECT_EQ(FormatDateTime(v11.Patches.at("1.0").Timestamp), "2020-04-02T00:00:00.123456789Z");
    EXPECT_EQ(SizeFromText(v11.Patches.at("-1").SizePacked), 1100);

    // What is written reads back equal, and keeps the dependency's unknown keys, sorted.
    ASSERT_TRUE(info.GenerateRepositoryInfo(dir.path()));
    std::string written = readFile(dir / "repository.json");
    // The searched text runs into "exe" as far as its "comment" key, which shows that unknown keys
    // nested inside a known entry are kept as well, not only those beside it.
    EXPECT_NE(
        written.find(R"({"alpha":"first","exe":{"acceptedCodes":[3010,1638],"comment":"kept",)"),
        std::string::npos)
        << written;
    EXPECT_NE(written.find(R"("zeta":{"a":[true,null,1.5],"b":1}})"), std::string::npos);
    EXPECT_NE(written.find("content \\u003c\\u0026\\u003e pack"), std::string::npos);
    // The first line feed found is also the last character, so the document is one line whatever
    // its content.
    EXPECT_EQ(written.find('\n'), written.size() - 1);
    RepositoryInfo again;
    ASSERT_TRUE(again.ParseRepositoryInfo(dir.path()));
    EXPECT_EQ(again.MetaData, info.MetaData);
    // Writing the re-read record gives the very same bytes.
    testing_support::TempDir other;
    // A second folder keeps the new file apart from the one it was read from, so the comparison is
    // between two separate writes.
    ASSERT_TRUE(again.GenerateRepositoryInfo(other.path()));
    EXPECT_EQ(readFile(other / "repository.json"), written);
}

TEST_F(RepositoryDocument, FailuresKeepThePreviousContent) {
    struct Case {
        std::string text;
        std::string messageStart;
    };
    const std::string ok = R"("lastUpdated":"2020-01-01T00:00:00Z")";
    // The version is judged before the content: the 0.2 document is refused although its content
    // is well formed. A missing version, or a document that is just null, reports an empty
    // version, while a version of the wrong type, such as the number 0.3, is a parsing error. With
    // the right version, absent content is an error too, whereas LenientReading accepts content
    // that is explicitly null.
    const Case cases[] = {
        {R"({"version":"0.2","content":{"versions":{"1":{"completeSize":"1"}}}})",
         "Incompatible repository version: 0.2"},
        {R"({"content":{}})", "Incompatible repository version: "},
        {"null", "Incompatible repository version: "},
        {R"({"version":0.3,"content":{}})", "parsing repository: "},
        {R"(["version","0.3"])", "parsing repository: "},
        {R"({"version":"0.3","content":{)", "parsing repository: "},
        {"", "parsing repository: "},
        {R"({"version":"0.3"})", "Invalid content format: "},
        {R"({"version":"0.3","content":[]})", "Invalid content format: "},
        {R"({"version":"0.3","content":{"versions":{"1.0":{"completeSize":1024}}}})",
         "Invalid content format: "},
        {R"({"version":"0.3","content":{"versions":{"1.0":{"patches":{"-1":{"sizePacked":5}}}}}})",
         "Invalid content format: "},
        {R"({"version":"0.3","content":{"lastUpdated":"yesterday"}})", "Invalid content format: "},
        {R"({"version":"0.3","content":{"versionOrder":"1.0"}})", "Invalid content format: "},
        {R"({"version":"0.3","content":{"versions":{"1":{"dependencies":["x"]}}}})",
         "Invalid content format: "},
        // Version names end up as folder names and must stay one path element.
        {R"({"version":"0.3","content":{"versions":{"..":{}}}})", "Invalid content format: "},
        {R"({"version":"0.3","content":{"versionOrder":["1.0","../x"]}})",
         "Invalid content format: "},
        {R"({"version":"0.3","content":{"versions":{"1":{"patches":{"a\\b":{}}}}}})",
         "Invalid content format: "},
        {R"({"version":"0.3","content":{"versions":{"":{}}}})", "Invalid content format: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        RepositoryInfo info;
        // Loads a good document first, so that the failing one has something it could destroy.
        ASSERT_TRUE(
            parse(info, R"({"version":"0.3","content":{)" + ok + R"(,"versionOrder":["keep"]}})"));
        auto status = parse(info, c.text);
        ASSERT_FALSE(status);
        EXPECT_TRUE(status.error().message().starts_with(c.messageStart))
            << status.error().message();
        // These messages are compared in full, because a prefix check would let the empty version
        // cases pass with any version text after the colon.
        if (c.messageStart.starts_with("Incompatible")) {
            EXPECT_EQ(status.error().message(), c.messageStart);
        }
        // A failed read must not leave a half filled record: the order from the good document is
        // still there, even where the bad one had a versionOrder of its own.
        EXPECT_EQ(info.MetaData.VersionOrder, (std::vector<std::string>{"keep"}));
    }
    RepositoryInfo info;
    // A missing file has to stay recognisable through files::isNotExist, so callers can tell it
    // from a damaged document.
    auto missing = info.ParseRepositoryInfo(dir / "nowhere");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(files::isNotExist(missing.error())) << missing.error().message();
}

// Version names become folder names on Windows too; each refused name is named in the error.
TEST_F(RepositoryDocument, VersionNamesThatCannotBeWindowsFolders) {
    // Covers the separate reasons for refusal: "-1" is taken as a patch source, device names count
    // in any case and with an extension (nul.txt), a trailing dot or blank, control characters
    // including 0x7f, and punctuation that Windows reserves.
    const std::string refused[] = {"-1",   "1:0",   "con",  "NUL",  "nul.txt", "Com1",
                                   "lpt9", "1.0.",  "1.0 ", "a\tb", "a\x7f",   "a?b",
                                   "a*b",  "a<b>c", "a|b",  "a\"b"};
    for (const std::string& name : refused) {
        nlohmann::json versions = {{name, nlohmann::json::object()}};
        nlohmann::json order = nlohmann::json::array({name});
        // Each name is tried as a key of versions and as an entry of versionOrder, since both are
        // checked. Letting dump() build the text escapes tabs and quotes, so the JSON is valid and
        // the name itself is what gets refused.
        for (const std::string& content : {nlohmann::json{{"versions", versions}}.dump(),
                                           nlohmann::json{{"versionOrder", order}}.dump()}) {
            SCOPED_TRACE(content);
            RepositoryInfo info;
            auto status = parse(info, R"({"version":"0.3","content":)" + content + "}");
            ASSERT_FALSE(status);
            EXPECT_TRUE(status.error().message().starts_with("Invalid content format: "));
            // The trip through json gives the name back unchanged, so the message must hold it
            // raw: a real tab, not the escaped \t of the document.
            EXPECT_NE(status.error().message().find(nlohmann::json(name).get<std::string>()),
                      std::string::npos)
                << status.error().message();
        }
    }
    // "-1" stays the source of the full-install patch; ordinary names with dots and blanks inside
    // are fine, and so are names that only begin like a device name.
    RepositoryInfo info;
    // "console" starts with "con" and "com10" with "com1", so a check by prefix instead of by
    // whole name would wrongly refuse them.
    ASSERT_TRUE(parse(info, R"({"version":"0.3","content":{"versions":{"1.0 beta":{"patches":)"
                            R"({"-1":{}}},"console":{},"com10":{}}}})"))
        << "valid names refused";
    EXPECT_EQ(info.MetaData.Versions.at("1.0 beta").Patches.count("-1"), 1u);
}

// 400,000 nested arrays used to overflow the stack in the recursive copy of a dependency.
TEST_F(RepositoryDocument, DeepNestingIsRefusedBeforeAnyRecursion) {
    const std::size_t depth = 400000;
    std::string nested = std::string(depth, '[') + std::string(depth, ']');
    RepositoryInfo info;
    auto status = parse(info, R"({"version":"0.3","content":{"versions":{"1.0":{"dependencies":)"
                              R"([{"x":)" +
                                  nested + "}]}}}}");
    ASSERT_FALSE(status);
    // The complete message shows that the depth limit itself stopped the document, not some later
    // check of the dependency's content.
    EXPECT_EQ(status.error().message(), "parsing repository: JSON nesting deeper than 64 levels");

    // Nesting up to the limit reads; brackets inside strings do not count.
    std::string deepButAllowed = std::string(58, '[') + std::string(58, ']');
    ASSERT_TRUE(
        parse(info, R"({"version":"0.3","content":{"versions":{"1.0":{"dependencies":)"
                    R"([{"x":)" +
                        deepButAllowed +
                        R"(,"y":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[)"
                        R"([[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["}]}}}})"));
}

TEST_F(RepositoryDocument, LenientReading) {
    struct Case {
        std::string text;
        std::size_t versions;
        std::size_t order;
    };
    // Absent and null members read as empty, and a version that is null still counts as a version.
    // Unknown keys are skipped at every level shown. Reading stops after the first complete JSON
    // value, so neither trailing text nor a second document with another version matters.
    const Case cases[] = {
        {R"({"version":"0.3","content":{}})", 0, 0},
        {R"({"version":"0.3","content":null})", 0, 0},
        {R"({"version":"0.3","content":{"versions":null,"versionOrder":null}})", 0, 0},
        {R"({"version":"0.3","content":{"versions":{"1":null,"2":{"patches":null}},"versionOrder":["1","2"]}})",
         2, 2},
        {R"({"x":1,"version":"0.3","content":{"y":[1,2],"versions":{"1":{"z":{}}}}} {"version":"0.1"})",
         1, 0},
        {R"({"version":"0.3","content":{"versionOrder":["1"]}}garbage that is never read)", 0, 1},
        {"\n  {\"version\":\"0.3\",\"content\":{\"versionOrder\":[\"1\",\"2\",\"3\"]}}", 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        RepositoryInfo info;
        auto status = parse(info, c.text);
        ASSERT_TRUE(status) << status.error().message();
        EXPECT_EQ(info.MetaData.Versions.size(), c.versions);
        EXPECT_EQ(info.MetaData.VersionOrder.size(), c.order);
    }
}

TEST(DependencyExeInfo, Decoding) {
    struct Case {
        std::string dependency;
        bool ok;
        bool present;
    };
    // Where ok is false, present is not looked at. A null "exe" counts as present with default
    // values, while a missing one is absent. A wrong type under a key other than "exe" does no
    // harm, as that key is not decoded. Accepted codes may be fractional or negative, but not
    // text.
    const Case cases[] = {
        {R"({"exe":{"path":"p","exePath":"p/s.exe","parameters":["/q"],"acceptedCodes":[1,2]}})",
         true, true},
        {R"({"exe":{}})", true, true},
        {R"({"exe":null})", true, true},
        {R"({"other":{"path":1}})", true, false},
        {R"({"exe":{"path":5}})", false, true},
        {R"({"exe":{"dependencySize":12}})", false, true},
        {R"({"exe":{"acceptedCodes":["1"]}})", false, true},
        {R"({"exe":{"acceptedCodes":[1.5, -1]}})", true, true},
        {R"({"exe":{"parameters":"/q"}})", false, true},
        {R"({"exe":"setup.exe"})", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dependency);
        auto json = nlohmann::json::parse(c.dependency);
        Dependency dependency;
        for (auto& [key, value] : json.items()) dependency[key] = value;
        auto info = ExeInfoOf(dependency);
        ASSERT_EQ(info.has_value(), c.ok);
        if (info) {
            EXPECT_EQ(info->has_value(), c.present);
        }
    }
}

TEST(Sizes, FromText) {
    struct Case {
        std::string text;
        std::optional<std::int64_t> value;
    };
    // The whole text must be a number with at most one sign: units, blanks and decimals make it
    // unreadable. The last two cases sit on either side of the 64-bit limit, where one more is
    // refused instead of wrapping round.
    const Case cases[] = {
        {"0", 0},
        {"1024", 1024},
        {"+7", 7},
        {"-1", -1},
        {"", {}},
        {"1.5", {}},
        {"10KB", {}},
        {" 1", {}},
        {"+-1", {}},
        {"abc", {}},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(TrySizeFromText(c.text), c.value);
        // SizeFromText turns unreadable text into 0, so its result cannot tell "10KB" from "0".
        // TrySizeFromText keeps the two apart.
        EXPECT_EQ(SizeFromText(c.text), c.value.value_or(0));
    }
}

TEST(DateTimes, ParseAndFormat) {
    struct Case {
        std::string text;
        std::string written;  // empty: invalid
    };
    // Accepted times are written in one normal form: zero fractions vanish, trailing zeros are cut
    // and +00:00 becomes Z, while other offsets stay. Refused are impossible dates (29 February
    // 2023), hour 24, second 60, a blank instead of T, a missing offset or one without a colon, a
    // fraction of no digits or of ten, and anything after the end.
    const Case cases[] = {
        {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
        {"2020-04-02T10:11:12Z", "2020-04-02T10:11:12Z"},
        {"2020-04-02T10:11:12.000Z", "2020-04-02T10:11:12Z"},
        {"2020-04-02T10:11:12.120Z", "2020-04-02T10:11:12.12Z"},
        {"2020-04-02T10:11:12.000000001Z", "2020-04-02T10:11:12.000000001Z"},
        {"2020-04-02T10:11:12+00:00", "2020-04-02T10:11:12Z"},
        {"2020-04-02T00:30:00+05:45", "2020-04-02T00:30:00+05:45"},
        {"1969-12-31T23:59:59.5-08:00", "1969-12-31T23:59:59.5-08:00"},
        {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
        {"2023-02-29T00:00:00Z", ""},
        {"2020-13-01T00:00:00Z", ""},
        {"2020-01-01T24:00:00Z", ""},
        {"2020-01-01T00:00:60Z", ""},
        {"2020-01-01 00:00:00Z", ""},
        {"2020-01-01T00:00:00", ""},
        {"2020-01-01T00:00:00.Z", ""},
        {"2020-01-01T00:00:00.1234567890Z", ""},
        {"2020-01-01T00:00:00+0100", ""},
        {"2020-01-01T00:00:00Zjunk", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto time = ParseDateTime(c.text);
        ASSERT_EQ(time.has_value(), !c.written.empty());
        if (time) {
            EXPECT_EQ(FormatDateTime(*time), c.written);
        }
    }
    // The same instant written in two offsets stays two different values.
    EXPECT_NE(*ParseDateTime("2020-01-01T01:00:00+01:00"), *ParseDateTime("2020-01-01T00:00:00Z"));
    // unixSeconds already has the offset taken out: 01:00 at +01:00 is 00:00 UTC, so both give
    // 1577836800. Compare this field, not the whole value, to ask whether two times are the same
    // moment.
    EXPECT_EQ(ParseDateTime("2020-01-01T01:00:00+01:00")->unixSeconds,
              ParseDateTime("2020-01-01T00:00:00Z")->unixSeconds);
    EXPECT_TRUE(DateTime{}.isZero());
}

// What a document records as written now: whole seconds in UTC, read back as it was written.
TEST(DateTimes, NowIsTheCurrentSecondInUtc) {
    // The clock is read before and after the call and cut to whole seconds, so the bounds hold
    // even when the second changes in between.
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const DateTime now = Now();
    const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    EXPECT_GE(now.unixSeconds, before);
    EXPECT_LE(now.unixSeconds, after);
    EXPECT_EQ(now.nanoseconds, 0);
    EXPECT_EQ(now.offsetMinutes, 0);
    const std::string written = FormatDateTime(now);
    EXPECT_TRUE(written.ends_with("Z")) << written;
    EXPECT_EQ(written.find('.'), std::string::npos) << written;
    // Equality covers the offset as well as the instant, so the written form loses nothing of the
    // value.
    EXPECT_EQ(ParseDateTime(written), now);
}

}  // namespace
}  // namespace repository
