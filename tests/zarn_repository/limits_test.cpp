// The limits on what a server or a local repository can make a fetch write: caps on files whose
// size no signed manifest gives, the exact size of files a manifest lists, files that are no
// files, and the speed floor against a server that trickles.

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"
#include "zarn/repository/file_fetcher.hpp"
#include "zarn/repository/limits.hpp"
#include "zarn/repository/url_fetcher.hpp"

namespace fs = std::filesystem;
using testing_support::writeFile;

namespace {

// Every regular file below a folder (the partial files of the engine included).
std::size_t filesBelow(const fs::path& folder) {
    std::size_t count = 0;
    if (!fs::exists(folder)) return 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        count += entry.is_regular_file() ? 1 : 0;
    }
    return count;
}

class Limits : public testing_support::TempDirTest {
protected:
    void SetUp() override {
        // Serves `bytes` of a file for as long as the client reads, up to 256 MiB, so that an
        // uncapped fetch ends too.
        server.server.Get(R"(/repo/(.*))", [this](const httplib::Request& req,
                                                  httplib::Response& res) {
            const std::string name = req.matches[1];
            const bool endless = name.find("endless") != std::string::npos;
            const std::size_t total = endless ? 256u << 20 : 1000;
            auto provider = [this, total, endless](size_t offset, httplib::DataSink& sink) {
                const std::string chunk(std::min<std::size_t>(64 * 1024, total - offset), 'x');
                sent += chunk.size();
                if (!sink.write(chunk.data(), chunk.size())) return false;
                if (endless && offset + chunk.size() >= total) sink.done();
                return true;
            };
            if (endless) {
                res.set_chunked_content_provider("application/octet-stream", provider);
            } else {
                res.set_content_provider(total, "application/octet-stream",
                                         [provider](size_t offset, size_t, httplib::DataSink& s) {
                                             return provider(offset, s);
                                         });
            }
        });
        server.start();
        caps = std::make_shared<zarn_repository::SizeCaps>();
    }
    void TearDown() override { zarn_repository::SetDownloadSettings({}); }

    std::shared_ptr<zarn_repository::Fetcher> url() {
        auto fetcher = zarn_repository::NewWebHttpFetcher(server.url("/repo"));
        EXPECT_TRUE(fetcher);
        (*fetcher)->SetSizeCaps(caps);
        return *fetcher;
    }
    std::shared_ptr<zarn_repository::Fetcher> local() {
        auto fetcher = std::make_shared<zarn_repository::FileFetcher>((dir / "repo").string());
        fetcher->SetSizeCaps(caps);
        return fetcher;
    }
    std::string dest() const { return (dir / "dest").string(); }

    testing_support::TestServer server;
    std::shared_ptr<zarn_repository::SizeCaps> caps;
    std::atomic<std::size_t> sent{0};
};

// Files whose size nothing signed gives stop at the cap of their kind.
TEST_F(Limits, EndlessFilesStopAtTheirCapAndLeaveNothing) {
    struct Case {
        std::string path;
        std::int64_t cap;
    };
    const Case cases[] = {
        {"endless/repository.json.asc", zarn_repository::MAX_SIGNATURE_BYTES},
        {"1.0/complete/endless.asc", zarn_repository::MAX_SIGNATURE_BYTES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        sent = 0;
        auto fetched = url()->FetchFile(c.path, dest(), nullptr);
        ASSERT_FALSE(fetched);
        EXPECT_EQ(
            fetched.error().message(),
            fmt::format("{}: larger than {} bytes, the most this file may have", c.path, c.cap));
        EXPECT_EQ(filesBelow(dir / "dest"), 0u);
        EXPECT_LT(sent.load(), 64u << 20) << "the transfer went on past its cap";
    }
    EXPECT_EQ(zarn_repository::SizeCapByName("repository.json"), repository::MAX_DOCUMENT_BYTES);
    EXPECT_EQ(zarn_repository::SizeCapByName("_keys/public.gpg"), zarn_repository::MAX_KEY_BYTES);
    EXPECT_EQ(zarn_repository::SizeCapByName("1.0/complete/manifest"),
              zarn_repository::MAX_MANIFEST_BYTES);
}

// A file a signed manifest lists may have exactly the size it gives, from a server and from a
// local repository alike.
TEST_F(Limits, ListedFilesMayNotPassTheirSignedSize) {
    writeFile(dir / "repo/1.0/a.bin", std::string(1000, 'x'));
    struct Case {
        const char* name;
        std::int64_t expected;
        bool ok;
    };
    const Case cases[] = {{"exact", 1000, true}, {"larger", 999, false}, {"empty", 0, false}};
    for (const auto& c : cases) {
        for (const char* kind : {"url", "local"}) {
            SCOPED_TRACE(fmt::format("{} {}", c.name, kind));
            fs::remove_all(dir / "dest");
            caps->expect("1.0/a.bin", c.expected);
            auto fetcher = std::string(kind) == "url" ? url() : local();
            auto fetched = fetcher->FetchFiles("1.0", {"1.0/a.bin"}, dest(), {});
            ASSERT_EQ(fetched.has_value(), c.ok);
            EXPECT_EQ(filesBelow(dir / "dest"), c.ok ? 1u : 0u);
            if (!c.ok) {
                EXPECT_EQ(fetched.error().message(),
                          fmt::format("1.0/a.bin: larger than {} bytes, the most this file may "
                                      "have",
                                      c.expected));
            }
        }
    }
}

TEST_F(Limits, LocalRepositoryCopiesOnlyRegularFiles) {
    fs::create_directories(dir / "repo/folder");
    std::vector<const char*> names{"folder"};
#ifndef _WIN32
    ASSERT_EQ(::mkfifo((dir / "repo/pipe").c_str(), 0600), 0);
    fs::create_symlink("/dev/null", dir / "repo/device");
    names.insert(names.end(), {"pipe", "device"});
#endif
    for (const char* name : names) {
        auto fetched = local()->FetchFile(name, dest(), nullptr);
        ASSERT_FALSE(fetched) << name;
        EXPECT_NE(fetched.error().message().find("is not a regular file"), std::string::npos)
            << fetched.error().message();
        EXPECT_FALSE(fs::exists(dir / "dest" / name)) << name;
    }
}

// A server that sends two bytes every half second is cut off once the window has passed.
TEST_F(Limits, TransferUnderTheSpeedFloorFails) {
    std::atomic<bool> stop{false};
    server.server.Get("/trickle", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
            // Ends on its own after ten seconds, so that a fetch without a floor ends too.
            if (stop || offset >= 40) {
                sink.done();
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            return sink.write("ab", 2);
        });
    });
    zarn_repository::DownloadSettings settings;
    settings.minBytesPerSecond = 1024;
    settings.slowSeconds = 2;
    zarn_repository::SetDownloadSettings(settings);
    auto fetcher = zarn_repository::NewWebHttpFetcher(server.url());
    ASSERT_TRUE(fetcher);
    const auto start = std::chrono::steady_clock::now();
    auto fetched = (*fetcher)->FetchFile("trickle", dest(), nullptr);
    const auto took = std::chrono::steady_clock::now() - start;
    stop = true;
    ASSERT_FALSE(fetched);
    EXPECT_NE(fetched.error().message().find("too slow"), std::string::npos)
        << fetched.error().message();
    EXPECT_LT(took, std::chrono::seconds(8));
    EXPECT_EQ(filesBelow(dir / "dest"), 0u);
}

}  // namespace

// A confirmation counts only for the content the caps expect, is used up by the first look, and
// is forgotten when the file is expected anew (a later fetch of it).
TEST(SizeCapsConfirmation, CountsOnceAndOnlyForTheExpectedContent) {
    const std::string path = "1.1/-1_to_1.1/a.bin";
    const zarn_repository::ExpectedContent content{5, "hash-a", "sha256"};
    struct Case {
        const char* name;
        std::string confirmedHash;  // what the download confirms; empty: nothing
        bool expectAgain;           // the file is expected anew after the confirmation
        std::string askedHash;      // what the check asks for
        bool taken;
    };
    const Case cases[] = {
        {"confirmed content", "hash-a", false, "hash-a", true},
        {"never confirmed", "", false, "hash-a", false},
        {"confirmed other content", "hash-b", false, "hash-a", false},
        {"asked for other content", "hash-a", false, "hash-b", false},
        {"expected anew since", "hash-a", true, "hash-a", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zarn_repository::SizeCaps caps;
        caps.expect(path, content);
        if (!c.confirmedHash.empty()) caps.confirm(path, c.confirmedHash);
        if (c.expectAgain) caps.expect(path, content);
        EXPECT_EQ(caps.takeConfirmed(path, c.askedHash), c.taken);
        EXPECT_FALSE(caps.takeConfirmed(path, c.askedHash)) << "a confirmation is used up";
    }
    zarn_repository::SizeCaps sizeOnly;
    sizeOnly.expect(path, 5);
    sizeOnly.confirm(path, "");
    EXPECT_FALSE(sizeOnly.takeConfirmed(path, ""));
    EXPECT_FALSE(sizeOnly.takeConfirmed("not/expected", "hash-a"));
}
