// A failed patch or heal run keeps what its downloads brought: the bytes of a cut-off transfer and
// every finished file that matches the signed manifest stay in the application folder, first
// installs included, and the next run continues from them instead of downloading them again.

#include <gtest/gtest.h>

#include <atomic>

#include "tests/commands/operation_fixture.hpp"
#include "tests/support/test_server.hpp"
#include "zarn/commands/heal.hpp"
#include "zarn/commands/patch.hpp"

namespace operation_test {
namespace {

using testing_support::readFile;

// A repository server that counts what it sends of the patch zips and can cut one off after a
// number of bytes, or fail the complete manifest of a version.
class FlakyServer {
public:
    explicit FlakyServer(fs::path folder) : folder_(std::move(folder)) {
        http_.server.Get(R"(/base/(.*))", [this](const httplib::Request& req,
                                                 httplib::Response& res) { answer(req, res); });
        http_.start();
    }
    std::string url() const { return http_.url("/base"); }
    std::int64_t zipBytesSent() const { return zipSent_; }
    // The next body of a zip ends after `bytes` (0: never).
    void cutZipAfter(std::int64_t bytes) { cutAfter_ = bytes; }
    // Answers 500 to the complete manifest of every version while set, once `answered` requests
    // of it have been answered as usual.
    void failCompleteManifest(bool fail, int answered = 0) {
        manifestsAnswered_ = 0;
        answerFirst_ = answered;
        failManifest_ = fail;
    }

private:
    void answer(const httplib::Request& req, httplib::Response& res) {
        const std::string relative = req.matches[1];
        if (failManifest_ && relative.ends_with("/complete/manifest") &&
            manifestsAnswered_++ >= answerFirst_) {
            res.status = 500;
            return;
        }
        const fs::path path = folder_ / relative;
        if (!fs::is_regular_file(path)) {
            res.status = 404;
            return;
        }
        const bool zip = path.extension() == ".zip";
        auto body = std::make_shared<std::string>(readFile(path));
        const std::int64_t cut = zip ? cutAfter_.exchange(0) : 0;
        auto sent = std::make_shared<std::int64_t>(0);
        res.set_content_provider(
            body->size(), "application/octet-stream",
            [this, body, zip, cut, sent](size_t offset, size_t length, httplib::DataSink& sink) {
                std::size_t n = std::min<std::size_t>(length, 16 * 1024);
                if (cut > 0) {
                    if (*sent >= cut) return false;  // the connection drops
                    n = std::min<std::size_t>(n, static_cast<std::size_t>(cut - *sent));
                }
                *sent += static_cast<std::int64_t>(n);
                if (zip) zipSent_ += static_cast<std::int64_t>(n);
                return sink.write(body->data() + offset, n);
            });
    }

    fs::path folder_;
    std::atomic<std::int64_t> zipSent_{0};
    std::atomic<std::int64_t> cutAfter_{0};
    std::atomic<bool> failManifest_{false};
    std::atomic<int> manifestsAnswered_{0};
    std::atomic<int> answerFirst_{0};
    testing_support::TestServer http_;  // last: stopped first
};

class KeptDownloads : public OperationTest {
protected:
    // The example repository with a large file of bytes that do not compress in every version,
    // so that the zips are large enough to be cut off in the middle.
    repo_builder::RepoLayout bulkyLayout() const {
        auto layout = exampleSpec();
        std::uint32_t state = 777;
        for (auto& v : layout.versions) {
            std::string content(600 * 1024, '\0');
            for (char& c : content) {
                state = state * 1664525u + 1013904223u;
                c = static_cast<char>(state >> 24);
            }
            v.files.push_back({.path = "data/bulk.bin", .content = std::move(content)});
        }
        return layout;
    }

    std::int64_t zipSize(const std::string& from, const std::string& to) const {
        const std::string name = from + "_to_" + to;
        return static_cast<std::int64_t>(fs::file_size(repo() / to / name / (name + ".zip")));
    }

    options::PatchOptions overHttp(const FlakyServer& server, const std::string& version) const {
        auto o = patchOptions(version);
        o.Repository = server.url();
        o.RepositoryType = "url";
        return o;
    }

    // The files kept for the next run below the patch folder of the pair.
    std::vector<fs::path> keptFiles(const std::string& from, const std::string& to) const {
        std::vector<fs::path> found;
        const fs::path folder = appFolder(target()) / to / (from + "_to_" + to);
        if (!fs::exists(folder)) return found;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            if (entry.is_regular_file()) found.push_back(entry.path());
        }
        return found;
    }
};

// A first install cut off in the middle of its zip keeps the bytes it logged as kept, though it
// removes everything else it made, and the rerun asks only for the rest.
TEST_F(KeptDownloads, AFirstInstallCutOffContinuesWhereItStopped) {
    const auto layout = bulkyLayout();
    build(layout);
    FlakyServer server(repo());
    const std::int64_t size = zipSize("-1", "1.0");
    const std::int64_t cut = size / 2;
    server.cutZipAfter(cut);
    ASSERT_FALSE(patch(overHttp(server, "1.0")));
    EXPECT_TRUE(log->contains(fmt::format("Kept {} bytes", cut))) << log->all();
    const auto kept = keptFiles("-1", "1.0");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(kept[0].filename().string().ends_with(".partial")) << kept[0];
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(kept[0])), cut);
    EXPECT_FALSE(fs::exists(appFolder(target()) / "repository.json"));
    EXPECT_EQ(installedVersion(target()), "-1");

    const std::int64_t before = server.zipBytesSent();
    ASSERT_TRUE(patch(overHttp(server, "1.0"))) << log->all();
    EXPECT_EQ(server.zipBytesSent() - before, size - cut);
    EXPECT_EQ(tree(target()), filesOf(layout, "1.0"));
    EXPECT_TRUE(keptFiles("-1", "1.0").empty());
}

// An update whose patch arrived whole but whose run failed afterwards keeps the checked patch,
// for a first install as for an update, and the rerun downloads none of it again. A kept file
// that no longer matches its signed entry is downloaded again whole.
TEST_F(KeptDownloads, APatchThatArrivedIsNotDownloadedAgain) {
    const auto layout = bulkyLayout();
    build(layout);
    FlakyServer server(repo());
    struct Case {
        const char* name;
        const char* from;
        const char* to;
        bool damageKept;
    };
    const Case cases[] = {
        {"first install", "-1", "1.0", false},
        {"update", "1.0", "1.1", false},
        {"kept file damaged since", "1.0", "1.1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.from) == "1.0") {
            fs::remove_all(target());
            installByHand(layout, "1.0", target());
        }
        // The room check before the download asks for the manifest first.
        server.failCompleteManifest(true, 1);
        ASSERT_FALSE(patch(overHttp(server, c.to)));
        server.failCompleteManifest(false);
        const auto kept = keptFiles(c.from, c.to);
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(kept[0])), zipSize(c.from, c.to));
        if (c.damageKept) {
            std::string bytes = readFile(kept[0]);
            bytes[bytes.size() / 2] ^= 1;
            testing_support::writeFile(kept[0], bytes);
        }

        const std::int64_t before = server.zipBytesSent();
        ASSERT_TRUE(patch(overHttp(server, c.to))) << log->all();
        EXPECT_EQ(server.zipBytesSent() - before, c.damageKept ? zipSize(c.from, c.to) : 0);
        EXPECT_EQ(tree(target()), filesOf(layout, c.to));
        EXPECT_TRUE(keptFiles(c.from, c.to).empty());
    }
}

// A heal that downloads the full-install zip whole (here: no links recorded to read it by range)
// and is cut off keeps the bytes too, and the next heal asks only for the rest.
TEST_F(KeptDownloads, AHealCutOffContinuesWhereItStopped) {
    const auto layout = bulkyLayout();
    build(layout);
    ASSERT_TRUE(patch(patchOptions("1.0"))) << log->all();
    fs::remove(appFolder(target()) / "1.0" / "links");
    testing_support::writeFile(target() / "data/bulk.bin", "damaged");
    FlakyServer server(repo());
    const std::int64_t size = zipSize("-1", "1.0");
    const std::int64_t cut = size / 3;
    server.cutZipAfter(cut);
    auto heal = [&] {
        options::HealOptions o{APP, server.url(), "url", target().string(), "", {}};
        auto pq = core::makeQueue<progress::PatchProgress>(1'000'000);
        auto fq = core::makeQueue<progress::FileProgress>(1'000'000);
        return commands::ExecuteHeal(&o, "", {.Files = fq, .Overall = pq});
    };
    ASSERT_FALSE(heal());
    const auto kept = keptFiles("-1", "1.0");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(kept[0])), cut);

    const std::int64_t before = server.zipBytesSent();
    auto healed = heal();
    ASSERT_TRUE(healed) << healed.error().message();
    EXPECT_EQ(server.zipBytesSent() - before, size - cut);
    EXPECT_EQ(tree(target()), filesOf(layout, "1.0"));
    EXPECT_TRUE(keptFiles("-1", "1.0").empty());
}

}  // namespace
}  // namespace operation_test
