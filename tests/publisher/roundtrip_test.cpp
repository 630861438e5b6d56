// Seeded random version chains, published with zip and folder patches, checked by applying every
// patch with zarn's own engine (verify --deep), then installed and updated step by step by zarn's
// patch operation from a local repository and over HTTP: after every step the installation
// equals the version folder (content, owner permissions, links).

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>

#include "common/repository/repository_info.hpp"

#include "tests/commands/operation_fixture.hpp"
#include "tests/publisher/publish_support.hpp"
#include "tests/publisher/version_trees.hpp"
#include "tests/repo_builder/folder_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace publisher_test;

constexpr int VERSIONS = 4;

class RoundTripTest : public operation_test::OperationTest,
                      public testing::WithParamInterface<unsigned> {
protected:
    fs::path folder(int v) const { return dir / fmt::format("v{}", v); }
    std::string name(int v) const { return fmt::format("1.{}", v); }

    // Publishes VERSIONS versions; patch i-1 -> i alternates between zip and folder.
    void publishChain() {
        std::mt19937 rng(GetParam());
        Model model = randomVersion(rng);
        const std::string repository = repo().string();
        for (int v = 0; v < VERSIONS; ++v) {
            if (v > 0) model = nextVersion(model, rng);
            writeModel(model, folder(v));
            const char* form = (GetParam() + v) % 2 == 0 ? "zip" : "folder";
            auto r = publish(signedBy({"add-version", repository, name(v), folder(v).string(),
                                       "--form", form, "--jobs", "2"}));
            ASSERT_EQ(r.code, 0) << r.err;
            if (v == 0) continue;
            auto makePatch = [&](const char* patchForm) {
                return publish(
                    signedBy({"make-patch", repository, folder(v - 1).string(), name(v - 1),
                              folder(v).string(), name(v), "--form", patchForm, "--jobs", "2"}));
            };
            r = makePatch(form);
            // A link to a folder that becomes a folder with content needs the link's entry and
            // entries below it, which only a zip can hold; the tool says so.
            if (r.code != 0 && r.err.find("make it as a zip archive") != std::string::npos) {
                r = makePatch("zip");
            }
            ASSERT_EQ(r.code, 0) << r.err;
        }
    }

    // Installs 1.0 into an empty folder, then updates through every patch of the chain.
    void installAndUpdate(const std::string& repository, const std::string& type) {
        fs::remove_all(target());
        for (int v = 0; v < VERSIONS; ++v) {
            auto options = patchOptions(name(v));
            options.Repository = repository;
            options.RepositoryType = type;
            ASSERT_TRUE(patch(options)) << type << ": patching to " << name(v);
            EXPECT_EQ(installedVersion(target()), name(v));
            auto differences = compareFolders(folder(v), target());
            EXPECT_TRUE(differences.empty()) << type << ", version " << name(v) << ":\n"
                                             << fmt::format("{}", fmt::join(differences, "\n"));
        }
    }
};

TEST_P(RoundTripTest, PublishedChainsInstallAndUpdateExactly) {
    ASSERT_NO_FATAL_FAILURE(publishChain());
    auto r = publish({"verify", repo().string(), "--root", sandboxRootKey().string(), "--deep"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;

    ASSERT_NO_FATAL_FAILURE(installAndUpdate(repo().string(), "local"));
    repo_builder::FolderServer server(repo());
    ASSERT_NO_FATAL_FAILURE(installAndUpdate(server.url(), "url"));
}

INSTANTIATE_TEST_SUITE_P(Seeds, RoundTripTest, testing::Range(1u, 25u));

// Patches made with the encoder settings zarn-publish picks, decoded by zarn's own engine with
// its fixed xdelta3 command line, and direct patches from several earlier versions.
class DeltaRoundTripTest : public operation_test::OperationTest {
protected:
    fs::path folder(const std::string& version) const { return dir / ("v" + version); }

    void addVersion(const std::string& version, std::vector<std::string> extra = {}) {
        std::vector<std::string> args{
            "add-version", repo().string(), version, folder(version).string(), "--jobs", "2"};
        args.insert(args.end(), extra.begin(), extra.end());
        auto r = publish(signedBy(args));
        ASSERT_EQ(r.code, 0) << r.err;
    }
    void update(const std::string& version, const std::string& repository,
                const std::string& type) {
        auto options = patchOptions(version);
        options.Repository = repository;
        options.RepositoryType = type;
        ASSERT_TRUE(patch(options)) << log->all();
        EXPECT_EQ(installedVersion(target()), version);
        auto differences = compareFolders(folder(version), target());
        EXPECT_TRUE(differences.empty()) << fmt::format("{}", fmt::join(differences, "\n"));
    }
    std::string operationsOf(const std::string& from, const std::string& to) {
        const fs::path archive = repo() / to / (from + "_to_" + to) / (from + "_to_" + to + ".zip");
        if (fs::is_directory(archive)) return testing_support::readFile(archive / "operations");
        int code = 0;
        zip_t* zip = zip_open(archive.string().c_str(), ZIP_RDONLY, &code);
        if (zip == nullptr) return "cannot open " + archive.string();
        std::string text;
        if (zip_file_t* file = zip_fopen(zip, "operations", 0); file != nullptr) {
            char buffer[4096];
            for (zip_int64_t n; (n = zip_fread(file, buffer, sizeof buffer)) > 0;) {
                text.append(buffer, static_cast<std::size_t>(n));
            }
            zip_fclose(file);
        }
        zip_discard(zip);
        return text;
    }
};

// A file larger than xdelta3's default source window (64 MiB), mostly a hole, with content near
// its start and near its end that the next version changes: the delta must reach back to the
// old file's start from its end and still decode with the client's plain command line.
void writeLargeFile(const fs::path& path, unsigned seed) {
    constexpr std::uintmax_t SIZE = 72u << 20;
    constexpr std::size_t BLOCK = 256 * 1024;
    std::mt19937 base(7);
    std::string head(BLOCK, '\0');
    std::string tail(BLOCK, '\0');
    for (auto& c : head) c = static_cast<char>(base() & 0xff);
    for (auto& c : tail) c = static_cast<char>(base() & 0xff);
    // The next version edits a few bytes in both blocks and moves the tail block forward, so
    // that it sits where the old file had nothing.
    std::mt19937 edits(seed);
    for (int i = 0; i < 8 && seed != 0; ++i) {
        head[edits() % BLOCK] ^= 0x5a;
        tail[edits() % BLOCK] ^= 0x5a;
    }
    fs::create_directories(path.parent_path());
    {
        std::ofstream out(path, std::ios::binary);
        out.seekp(4096);
        out.write(head.data(), static_cast<std::streamsize>(head.size()));
        out.seekp(static_cast<std::streamoff>(SIZE - BLOCK - (seed != 0 ? (8u << 20) : 0)));
        out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
    }
    fs::resize_file(path, SIZE);
}

class LargeFileDeltaTest : public DeltaRoundTripTest,
                           public testing::WithParamInterface<const char*> {};

TEST_P(LargeFileDeltaTest, DecodesWithTheClientsCommandLine) {
    const std::string form = GetParam();
    writeModel({{"readme", {Item::File, "1.0", 0644, {}}}}, folder("1.0"));
    writeLargeFile(folder("1.0") / "data" / "pack.bin", 0);
    writeModel({{"readme", {Item::File, "1.1", 0644, {}}}}, folder("1.1"));
    writeLargeFile(folder("1.1") / "data" / "pack.bin", 1);
    ASSERT_NO_FATAL_FAILURE(addVersion("1.0", {"--form", form}));
    ASSERT_NO_FATAL_FAILURE(addVersion("1.1", {"--form", form, "--patch-from-last", "1"}));

    EXPECT_NE(operationsOf("1.0", "1.1").find("p: data/pack.bin\n"), std::string::npos);
    auto document =
        repository::decodeRepositoryDocument(testing_support::readFile(repo() / "repository.json"));
    ASSERT_TRUE(document);
    const auto& patches = document->Versions.at("1.1").Patches;
    ASSERT_TRUE(patches.contains("1.0"));
    // The changes and the moved block: far less than one block of the file.
    EXPECT_LT(std::stoll(patches.at("1.0").SizePacked), 64 * 1024) << patches.at("1.0").SizePacked;

    ASSERT_NO_FATAL_FAILURE(update("1.0", repo().string(), "local"));
    ASSERT_NO_FATAL_FAILURE(update("1.1", repo().string(), "local"));
}

INSTANTIATE_TEST_SUITE_P(Forms, LargeFileDeltaTest, testing::Values("zip", "folder"));

TEST_F(DeltaRoundTripTest, AUserTwoVersionsBehindTakesOneDirectPatch) {
    std::mt19937 rng(11);
    Model model = randomVersion(rng);
    const std::string versions[] = {"1.0", "1.1", "1.2"};
    for (const auto& version : versions) {
        if (version != "1.0") model = nextVersion(model, rng);
        writeModel(model, folder(version));
        ASSERT_NO_FATAL_FAILURE(addVersion(version, {"--patch-from-last", "2"}));
    }
    // Version 1.3 shares nothing with the others: no patch to it is clearly smaller than its
    // full install, so none is published.
    writeModel({{"all-new.bin", {Item::File, std::string(200000, 'x') + "end", 0644, {}}}},
               folder("1.3"));
    ASSERT_NO_FATAL_FAILURE(addVersion("1.3", {"--patch-from-last", "2"}));

    auto document =
        repository::decodeRepositoryDocument(testing_support::readFile(repo() / "repository.json"));
    ASSERT_TRUE(document);
    const auto& patches = document->Versions.at("1.2").Patches;
    EXPECT_TRUE(patches.contains("1.0") && patches.contains("1.1") && patches.contains("-1"));
    EXPECT_EQ(document->Versions.at("1.3").Patches.size(), 1u);
    EXPECT_FALSE(fs::exists(repo() / "1.3" / "1.2_to_1.3"));
    auto r = publish({"verify", repo().string(), "--root", sandboxRootKey().string(), "--deep"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;

    repo_builder::FolderServer server(repo());
    ASSERT_NO_FATAL_FAILURE(update("1.0", server.url(), "url"));
    const auto before = server.requests().size();
    ASSERT_NO_FATAL_FAILURE(update("1.2", server.url(), "url"));
    const auto requests = server.requests();
    bool direct = false;
    for (std::size_t i = before; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].find("-1_to_1.2"), std::string::npos) << requests[i];
        direct = direct || requests[i].find("/1.2/1.0_to_1.2/") != std::string::npos;
    }
    EXPECT_TRUE(direct);
}

}  // namespace
