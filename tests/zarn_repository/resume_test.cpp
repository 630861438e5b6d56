// Resumed downloads: a cut-off transfer of a file that a signed manifest lists keeps its bytes in
// a partial file, and the next run asks only for the rest. Servers that ignore, refuse or garble
// ranges, damaged kept bytes and republished content all end with the signed file; a failed run
// keeps the bytes, cancellation removes them, and a second run never writes into a partial file
// that another one holds.

#include <fcntl.h>
#ifndef _WIN32
#include <sys/mount.h>
#endif

#include <cerrno>
#include <cstring>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/core/error.hpp"
#include "common/core/scope_exit.hpp"
#include "common/integrity/hash.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"
#include "zarn/repository/limits.hpp"
#include "zarn/repository/resume.hpp"
#include "zarn/repository/url_fetcher.hpp"

namespace fs = std::filesystem;
using testing_support::readFile;
using testing_support::writeFile;

namespace {

constexpr std::size_t BLOB_SIZE = 3 * 1024 * 1024 + 12345;
const std::string PATH = "1.1/1.0_to_1.1/big.bin";

// Bytes that differ everywhere, so that any misplaced or repeated range changes the hash.
std::string makeBlob(std::size_t size, std::uint32_t seed) {
    std::string blob(size, '\0');
    std::uint32_t x = seed;
    for (char& c : blob) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return blob;
}

zarn_repository::ExpectedContent contentOf(const std::string& blob) {
    return {static_cast<std::int64_t>(blob.size()), integrity::HashBytes(blob),
            std::string(integrity::HASH_SHA256)};
}

// What the test server does with a request for a file.
enum class Serve {
    Ranges,          // honours ranges: 206 with the rest
    CutAt90,         // drops the connection once 90% of the file has been sent
    IgnoreRanges,    // always 200 with the whole file
    Refuse416,       // 416 to every range request, the whole file otherwise
    WrongRange,      // a range request gets 206 with the whole file and "bytes 0-..."
    Overlong,        // a range request gets a fitting 206 whose body runs on for 1000 more bytes
    Unavailable,     // 503
    StallAfterHalf,  // sends half, then waits until the test ends
    Trickle,         // one byte every 200 ms
};

struct SeenRequest {
    std::string name;
    std::string range;  // the Range header, "" without one
    std::size_t sent = 0;
};

class Resume : public testing_support::TempDirTest {
protected:
    void SetUp() override {
        blob = makeBlob(BLOB_SIZE, 7);
        served[PATH] = blob;
        server.server.Get(R"(/repo/(.*))", [this](const httplib::Request& req,
                                                  httplib::Response& res) { answer(req, res); });
        server.start();
        caps = std::make_shared<zarn_repository::SizeCaps>();
        caps->expect(PATH, contentOf(blob));
        auto made = zarn_repository::NewWebHttpFetcher(server.url("/repo"));
        ASSERT_TRUE(made);
        fetcher = *made;
        fetcher->SetSizeCaps(caps);
    }
    void TearDown() override {
        released = true;
        server.stop();
        zarn_repository::SetDownloadSettings({});
    }

    void answer(const httplib::Request& req, httplib::Response& res) {
        const std::string name = req.matches[1];
        auto found = served.find(name);
        if (found == served.end()) {
            res.status = 404;
            return;
        }
        const std::string& body = found->second;
        const bool ranged = req.has_header("Range");
        std::size_t index = 0;
        {
            std::lock_guard lock(mutex);
            index = seen.size();
            seen.push_back({name, req.get_header_value("Range"), 0});
        }
        // The server library answers ranges by itself; a server that does not is one whose
        // request carries none.
        auto& ranges = const_cast<httplib::Request&>(req).ranges;
        const Serve how = name == PATH ? mode.load() : otherMode.load();
        switch (how) {
            case Serve::Unavailable: res.status = 503; return;
            case Serve::IgnoreRanges: ranges.clear(); break;
            case Serve::Refuse416:
                if (!ranged) break;
                ranges.clear();
                res.status = 416;
                res.set_header("Content-Range", fmt::format("bytes */{}", body.size()));
                return;
            case Serve::WrongRange:
                if (!ranged) break;
                ranges.clear();
                res.status = 206;
                res.set_header("Content-Range",
                               fmt::format("bytes 0-{}/{}", body.size() - 1, body.size()));
                break;
            case Serve::Overlong:
                if (!ranged) break;
                ranges.clear();
                res.status = 206;
                res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", resumeAt(req),
                                                            body.size() - 1, body.size()));
                overlong(res, body.substr(resumeAt(req)) + std::string(1000, 'x'));
                return;
            default: break;
        }
        std::size_t stopAt = body.size();
        if (how == Serve::CutAt90) stopAt = body.size() * 9 / 10;
        if (how == Serve::StallAfterHalf) stopAt = body.size() / 2;
        if (how == Serve::Trickle) stopAt = 0;
        res.set_content_provider(
            body.size(), "application/octet-stream",
            [this, &body, index, stopAt, how](size_t offset, size_t length,
                                              httplib::DataSink& sink) {
                std::size_t n =
                    std::min<std::size_t>({length, 64 * 1024, stopAt - std::min(offset, stopAt)});
                if (n == 0 && how == Serve::Trickle) {
                    if (released || offset > stopAt + 50) return false;
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    n = 1;
                } else if (n == 0 && how == Serve::StallAfterHalf) {
                    for (int i = 0; i < 500 && !released; ++i) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    }
                    return false;
                } else if (n == 0) {
                    return false;  // drops the connection
                }
                // Counted before the bytes go out: the client may have them all, and the test
                // read the count, before this thread runs again after the write.
                {
                    std::lock_guard lock(mutex);
                    seen[index].sent += n;
                }
                if (sink.write(body.data() + offset, n)) return true;
                std::lock_guard lock(mutex);
                seen[index].sent -= n;
                return false;
            });
    }

    // The N of a "bytes=N-" request.
    static std::size_t resumeAt(const httplib::Request& req) {
        const std::string range = req.get_header_value("Range");
        return std::stoul(range.substr(range.find('=') + 1));
    }
    static void overlong(httplib::Response& res, std::string body) {
        const std::size_t length = body.size();
        res.set_content_provider(
            length, "application/octet-stream",
            [body = std::move(body)](size_t offset, size_t n, httplib::DataSink& sink) {
                return sink.write(body.data() + offset, std::min<std::size_t>(n, 64 * 1024));
            });
    }

    std::vector<SeenRequest> requests() {
        std::lock_guard lock(mutex);
        return seen;
    }
    std::string dest() const { return (dir / "dest").string(); }
    fs::path destination() const { return dir / "dest" / PATH; }
    fs::path partialFor(const zarn_repository::ExpectedContent& content) const {
        return zarn_repository::partialPathFor(destination().string(), content);
    }
    fs::path partial() const { return partialFor(contentOf(blob)); }
    core::Status fetch(std::stop_token token = {}) {
        return fetcher->FetchFiles("1.1/1.0_to_1.1", {PATH}, dest(), {.Cancel = std::move(token)});
    }
    // Every regular file below the destination folder, partial files included.
    std::vector<std::string> filesBelow() const {
        std::vector<std::string> found;
        if (!fs::exists(dir / "dest")) return found;
        for (const auto& entry : fs::recursive_directory_iterator(dir / "dest")) {
            if (entry.is_regular_file()) found.push_back(entry.path().filename().string());
        }
        std::sort(found.begin(), found.end());
        return found;
    }

    std::string blob;
    std::map<std::string, std::string> served;
    std::atomic<Serve> mode{Serve::Ranges};  // for PATH
    std::atomic<Serve> otherMode{Serve::Ranges};
    std::atomic<bool> released{false};
    std::mutex mutex;
    std::vector<SeenRequest> seen;
    testing_support::TestServer server;
    std::shared_ptr<zarn_repository::SizeCaps> caps;
    std::shared_ptr<zarn_repository::UrlHttpFetcher> fetcher;
};

TEST_F(Resume, PartialFileIsNamedAfterSizeAndHash) {
    const auto content = contentOf(blob);
    const std::string hex = integrity::HashHex(content.hash);
    ASSERT_EQ(hex.size(), 64u);
    EXPECT_EQ(partial(), dir / "dest/1.1/1.0_to_1.1" /
                             fmt::format(".big.bin.{}-{}.partial", BLOB_SIZE, hex.substr(0, 24)));
    EXPECT_TRUE(zarn_repository::partialPathFor("/d/f", {1, "not a hash!", "sha256"}).empty());
}

TEST_F(Resume, CutOffTransferContinuesWithExactlyTheRemainingBytes) {
    const std::size_t cut = BLOB_SIZE * 9 / 10;
    mode = Serve::CutAt90;
    auto first = fetch();
    ASSERT_FALSE(first);
    EXPECT_FALSE(fs::exists(destination()));
    ASSERT_TRUE(fs::exists(partial()));
    EXPECT_EQ(readFile(partial()), blob.substr(0, cut));

    mode = Serve::Ranges;
    auto progress = core::makeQueue<progress::FileProgress>(1000);
    auto second = fetcher->FetchFiles("1.1/1.0_to_1.1", {PATH}, dest(), {.Files = progress});
    ASSERT_TRUE(second) << second.error().message();

    auto seenNow = requests();
    ASSERT_EQ(seenNow.size(), 2u);
    EXPECT_EQ(seenNow[0].range, "");
    EXPECT_EQ(seenNow[0].sent, cut);
    EXPECT_EQ(seenNow[1].range, fmt::format("bytes={}-", cut));
    EXPECT_EQ(seenNow[1].sent, BLOB_SIZE - cut);
    EXPECT_TRUE(readFile(destination()) == blob);
    const auto content = contentOf(blob);
    EXPECT_TRUE(
        integrity::CheckFile(destination(), content.hash, content.hashAlgorithm, content.size));
    EXPECT_EQ(filesBelow(), std::vector<std::string>{"big.bin"});

    // The final record counts the kept bytes too, so the file shows as complete.
    progress->close();
    std::optional<progress::FileProgress> last;
    while (auto record = progress->receive()) last = *record;
    ASSERT_TRUE(last);
    EXPECT_EQ(last->Size, static_cast<std::int64_t>(BLOB_SIZE));
    EXPECT_EQ(last->Completed, static_cast<std::int64_t>(BLOB_SIZE));
}

// Whatever the server does with the range and whatever the kept bytes hold, the run ends with
// the signed file, and the kept bytes are used only when they are the signed content's.
TEST_F(Resume, EveryKindOfReplyEndsWithTheSignedFile) {
    const std::size_t kept = BLOB_SIZE * 6 / 10;
    const std::string old = makeBlob(BLOB_SIZE - 100, 99);
    std::string damaged = blob.substr(0, kept);
    damaged[kept / 2] ^= 0x5a;
    const std::string range = fmt::format("bytes={}-", kept);
    const std::size_t none = std::string::npos;
    struct Case {
        const char* name;
        Serve mode;
        std::string partial;                  // planted before the run
        std::optional<std::string> namedFor;  // the content its name is for; none: this file's
        std::vector<std::string> ranges;      // the Range header of each request
        std::size_t lastSent;                 // bytes the last request was sent
    };
    const Case cases[] = {
        {"206 continues", Serve::Ranges, blob.substr(0, kept), {}, {range}, BLOB_SIZE - kept},
        {"200 ignores the range",
         Serve::IgnoreRanges,
         blob.substr(0, kept),
         {},
         {range},
         BLOB_SIZE},
        {"416 refuses it", Serve::Refuse416, blob.substr(0, kept), {}, {range, ""}, BLOB_SIZE},
        {"wrong Content-Range",
         Serve::WrongRange,
         blob.substr(0, kept),
         {},
         {range, ""},
         BLOB_SIZE},
        {"damaged kept bytes", Serve::Ranges, damaged, {}, {range, ""}, BLOB_SIZE},
        {"republished content", Serve::Ranges, old.substr(0, kept), old, {""}, BLOB_SIZE},
        {"more bytes than the file", Serve::Ranges, blob + "tail", {}, {""}, BLOB_SIZE},
        {"every byte kept", Serve::Ranges, blob, {}, {}, none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "dest");
        {
            std::lock_guard lock(mutex);
            seen.clear();
        }
        mode = c.mode;
        const fs::path planted = c.namedFor ? partialFor(contentOf(*c.namedFor)) : partial();
        writeFile(planted, c.partial);

        auto fetched = fetch();
        ASSERT_TRUE(fetched) << fetched.error().message();
        EXPECT_TRUE(readFile(destination()) == blob);
        EXPECT_EQ(filesBelow(), std::vector<std::string>{"big.bin"});  // no partial file left

        auto seenNow = requests();
        std::vector<std::string> ranges;
        ranges.reserve(seenNow.size());
        for (const auto& r : seenNow) ranges.push_back(r.range);
        EXPECT_EQ(ranges, c.ranges);
        if (c.lastSent != none && !seenNow.empty()) {
            EXPECT_EQ(seenNow.back().sent, c.lastSent);
        }
    }
}

// A failed run keeps what arrived for the next one; a file that grows past its signed size keeps
// nothing.
TEST_F(Resume, FailedRunKeepsTheBytesUnlessTheFileWasTooLarge) {
    const std::size_t kept = BLOB_SIZE * 6 / 10;
    struct Case {
        const char* name;
        Serve mode;
        std::string planted;
        std::int64_t signedSize;  // the size the manifest gives
        bool keeps;
        std::size_t atLeast;  // bytes the partial file holds afterwards
        const char* error;    // part of the failure's text
    };
    const auto size = static_cast<std::int64_t>(BLOB_SIZE);
    const Case cases[] = {
        {"connection dropped", Serve::CutAt90, "", size, true, BLOB_SIZE * 9 / 10,
         "1.1/1.0_to_1.1/big.bin: "},
        {"server unavailable", Serve::Unavailable, blob.substr(0, kept), size, true, kept,
         "server returned 503 Service Unavailable"},
        {"under the speed floor", Serve::Trickle, "", size, true, 1, "too slow"},
        {"larger than signed", Serve::Ranges, blob.substr(0, kept), size - 1, false, 0,
         "larger than"},
        {"rest longer than announced", Serve::Overlong, blob.substr(0, kept), size, false, 0,
         "larger than"},
    };
    zarn_repository::DownloadSettings settings;
    settings.minBytesPerSecond = 1024;
    settings.slowSeconds = 1;
    zarn_repository::SetDownloadSettings(settings);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "dest");
        mode = c.mode;
        auto content = contentOf(blob);
        content.size = c.signedSize;
        caps->expect(PATH, content);
        const fs::path path = partialFor(content);
        if (!c.planted.empty()) writeFile(path, c.planted);

        auto fetched = fetch();
        ASSERT_FALSE(fetched);
        EXPECT_NE(fetched.error().message().find(c.error), std::string::npos)
            << fetched.error().message();
        EXPECT_FALSE(fs::exists(destination()));
        if (!c.keeps) {
            EXPECT_TRUE(filesBelow().empty());
            continue;
        }
        const std::string left = readFile(path);
        EXPECT_GE(left.size(), c.atLeast);
        EXPECT_TRUE(left == blob.substr(0, left.size())) << "the kept bytes are not the file's";
    }
}

#ifndef _WIN32
// A download cut off by a full disk keeps what reached the disk, and the line that says so gives
// exactly that; once there is room the next run asks only for the rest. The destination is a
// small tmpfs mounted for the test (skipped where mounting is not permitted).
TEST_F(Resume, AFullDiskKeepsWhatReachedItForTheNextRun) {
    const fs::path volume = dir / "dest";
    fs::create_directories(volume);
    if (::mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=1m") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    const core::ScopeExit unmount([&] { ::umount2(volume.c_str(), MNT_DETACH); });
    const auto log = testing_support::captureLog();
    const core::ScopeExit quiet([] { orvane_log::setOutput(nullptr); });
    mode = Serve::Ranges;

    auto full = fetch();
    ASSERT_FALSE(full);
    ASSERT_TRUE(fs::exists(partial())) << full.error().message();
    const auto kept = static_cast<std::size_t>(fs::file_size(partial()));
    ASSERT_GT(kept, 0u);
    EXPECT_LT(kept, BLOB_SIZE);
    EXPECT_TRUE(log->contains(fmt::format("Kept {} bytes of {}", kept, PATH))) << log->all();
    EXPECT_TRUE(readFile(partial()) == blob.substr(0, kept)) << "the kept bytes are not the file's";

    ASSERT_EQ(::mount("tmpfs", volume.c_str(), "tmpfs", MS_REMOUNT, "size=8m"), 0)
        << std::strerror(errno);
    {
        std::lock_guard lock(mutex);
        seen.clear();
    }
    auto fetched = fetch();
    ASSERT_TRUE(fetched) << fetched.error().message();
    EXPECT_TRUE(readFile(destination()) == blob);
    const auto asked = requests();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].range, fmt::format("bytes={}-", kept));
}
#endif

// Cancelling removes the partial files, the bytes kept from an earlier run included, and the one
// that a failed transfer of the same batch kept.
TEST_F(Resume, CancellingRemovesThePartialFiles) {
    const std::string other = "1.1/1.0_to_1.1/other.bin";
    const std::string otherBlob = makeBlob(100000, 3);
    served[other] = otherBlob;
    caps->expect(other, contentOf(otherBlob));
    const fs::path otherPartial =
        zarn_repository::partialPathFor((dir / "dest" / other).string(), contentOf(otherBlob));
    writeFile(partial(), blob.substr(0, BLOB_SIZE / 4));
    writeFile(otherPartial, otherBlob.substr(0, 5000));
    otherMode = Serve::Unavailable;  // fails at once and keeps its partial file
    mode = Serve::StallAfterHalf;

    std::stop_source cancel;
    auto running = std::async(std::launch::async, [&] {
        return fetcher->FetchFiles("1.1/1.0_to_1.1", {other, PATH}, dest(),
                                   {.Cancel = cancel.get_token()});
    });
    // Waits until the server has sent the big file up to the stall, then cancels.
    const std::size_t untilStall = BLOB_SIZE / 2 - BLOB_SIZE / 4;
    auto sentSoFar = [&] {
        std::size_t sent = 0;
        for (const auto& r : requests()) sent += r.name == PATH ? r.sent : 0;
        return sent;
    };
    for (int i = 0; i < 500 && (sentSoFar() < untilStall || requests().size() < 2); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(sentSoFar(), untilStall);
    // The failed transfer's reply has had time to arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(fs::exists(otherPartial));
    cancel.request_stop();
    ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto fetched = running.get();
    ASSERT_FALSE(fetched);
    EXPECT_TRUE(core::isCancelled(fetched.error())) << fetched.error().message();
    EXPECT_TRUE(filesBelow().empty());
}

// Metadata, signatures, keys and manifests, and files whose hash nothing signed gives, always
// come whole: a cut-off transfer of them leaves nothing behind.
TEST_F(Resume, FilesWithoutASignedHashAreNeverResumed) {
    const std::string small = makeBlob(500000, 5);
    const std::vector<std::string> paths = {"repository.json", "1.1/complete/manifest",
                                            "1.1/1.0_to_1.1/size-only.bin"};
    for (const auto& path : paths) served[path] = small;
    caps->expect("1.1/1.0_to_1.1/size-only.bin", static_cast<std::int64_t>(small.size()));
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        fs::remove_all(dir / "dest");
        {
            std::lock_guard lock(mutex);
            seen.clear();
        }
        otherMode = Serve::CutAt90;
        ASSERT_FALSE(fetcher->FetchFile(path, dest(), nullptr));
        EXPECT_TRUE(filesBelow().empty());
        otherMode = Serve::Ranges;
        ASSERT_TRUE(fetcher->FetchFile(path, dest(), nullptr));
        EXPECT_TRUE(readFile(dir / "dest" / path) == small);
        auto seenNow = requests();
        ASSERT_EQ(seenNow.size(), 2u);
        EXPECT_EQ(seenNow[1].range, "");
        EXPECT_EQ(seenNow[1].sent, small.size());
    }
}

// A partial file that another run holds is neither written nor removed, and nothing is
// requested for it.
TEST_F(Resume, PartialFileHeldByAnotherRunIsLeftAlone) {
    const std::string kept = blob.substr(0, 1000);
    writeFile(partial(), kept);
    auto held = files::OpenFile(partial(), O_RDWR, 0);
    ASSERT_TRUE(held);
    auto locked = zarn_repository::tryLockExclusive(*held);
    ASSERT_TRUE(locked && *locked);

    auto fetched = fetch();
    ASSERT_FALSE(fetched);
    EXPECT_NE(fetched.error().message().find("another download of this file is running"),
              std::string::npos)
        << fetched.error().message();
    EXPECT_TRUE(requests().empty());
    EXPECT_EQ(readFile(partial()), kept);

    ASSERT_TRUE(held->close());
    ASSERT_TRUE(fetch());
    EXPECT_TRUE(readFile(destination()) == blob);
}

// Someone who can write into the metadata folder puts links where a download will write: at
// the partial file's name and in place of the patch folder. Nothing is written through them.
TEST_F(Resume, PlantedLinksAreRemovedAndNothingIsWrittenThroughThem) {
    const fs::path outside = dir / "outside";
    fs::create_directories(outside);
    const fs::path precious = outside / "precious.txt";
    struct Case {
        const char* name;
        fs::path link;
        fs::path target;
    };
    const Case cases[] = {
        {"at the partial file", partial(), precious},
        {"at the patch folder", destination().parent_path(), outside},
        {"at the version folder", destination().parent_path().parent_path(), outside},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "dest");
        writeFile(precious, "precious");
        fs::create_directories(c.link.parent_path());
        std::error_code ec;
        fs::create_symlink(c.target, c.link, ec);
        if (ec) GTEST_SKIP() << "this system cannot make symbolic links";

        auto fetched = fetch();
        ASSERT_TRUE(fetched) << fetched.error().message();
        EXPECT_TRUE(readFile(destination()) == blob);
        EXPECT_FALSE(fs::is_symlink(fs::symlink_status(c.link)));
        EXPECT_EQ(readFile(precious), "precious");
        EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    }
}

// A file that arrived whole in memory was hashed as it was written, and so was one finished from
// kept bytes: the download confirms them, so that the check of the downloaded files need not
// read them again. Anything else (other bytes than signed, a body larger than a write block, a
// file without a signed hash) is left to that check.
TEST_F(Resume, OnlyFilesSeenToBeTheSignedContentAreConfirmed) {
    const std::string small = makeBlob(4096, 3);
    std::string altered = small;
    altered[100] ^= 1;
    struct Case {
        const char* name;
        std::string signedBytes;  // what the manifest lists
        std::string servedBytes;
        std::string kept;  // planted in the partial file beforehand
        bool hashKnown;
        bool confirmed;
    };
    const Case cases[] = {
        {"small file as signed", small, small, "", true, true},
        {"small file, one byte differs", small, altered, "", true, false},
        {"larger than a write block", blob, blob, "", true, false},
        {"finished from kept bytes", blob, blob, blob.substr(0, BLOB_SIZE / 2), true, true},
        {"no signed hash", small, small, "", false, false},
    };
    // Each case has a file of its own: a server thread may still hold the bytes of the last
    // reply when the next case starts.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string path = fmt::format("1.1/1.0_to_1.1/case{}.bin", i);
        served[path] = c.servedBytes;
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "dest");
        const std::string path = fmt::format("1.1/1.0_to_1.1/case{}.bin", i);
        const fs::path destination = dir / "dest" / path;
        const auto content = contentOf(c.signedBytes);
        if (c.hashKnown) {
            caps->expect(path, content);
        } else {
            caps->expect(path, content.size);
        }
        if (!c.kept.empty()) {
            writeFile(zarn_repository::partialPathFor(destination.string(), content), c.kept);
        }

        auto fetched = fetcher->FetchFiles("1.1/1.0_to_1.1", {path}, dest(), {});
        ASSERT_TRUE(fetched) << fetched.error().message();
        EXPECT_TRUE(readFile(destination) == c.servedBytes);
        EXPECT_EQ(filesBelow(), std::vector<std::string>{destination.filename().string()});
        EXPECT_EQ(caps->takeConfirmed(path, content.hash), c.confirmed);
    }
}

// A body that arrived whole is written straight to a destination where nothing stands; whatever
// stands there is replaced as by a rename (a link too, never written through), and a folder
// there fails the transfer, leaving the folder as it was and the body in its partial file for the
// next run.
TEST_F(Resume, AWholeBodyReplacesWhatStandsAtItsDestination) {
    const std::string small = makeBlob(4096, 5);
    served[PATH] = small;
    caps->expect(PATH, contentOf(small));
    const fs::path outside = dir / "outside.txt";
    enum class Standing { Nothing, OlderFile, LinkOutside, Folder };
    struct Case {
        const char* name;
        Standing standing;
        bool succeeds;
    };
    const Case cases[] = {
        {"nothing", Standing::Nothing, true},
        {"an older file", Standing::OlderFile, true},
        {"a link to a file outside", Standing::LinkOutside, true},
        {"a folder", Standing::Folder, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "dest");
        writeFile(outside, "outside");
        fs::create_directories(destination().parent_path());
        switch (c.standing) {
            case Standing::Nothing: break;
            case Standing::OlderFile: writeFile(destination(), "older"); break;
            case Standing::LinkOutside: {
                std::error_code ec;
                fs::create_symlink(outside, destination(), ec);
                if (ec) GTEST_SKIP() << "this system cannot make symbolic links";
                break;
            }
            case Standing::Folder: writeFile(destination() / "inside", "kept"); break;
        }

        auto fetched = fetch();
        EXPECT_EQ(fetched.has_value(), c.succeeds);
        EXPECT_EQ(readFile(outside), "outside");
        if (c.succeeds) {
            EXPECT_FALSE(fs::is_symlink(fs::symlink_status(destination())));
            EXPECT_TRUE(readFile(destination()) == small);
            EXPECT_EQ(filesBelow(), std::vector<std::string>{"big.bin"});
        } else {
            EXPECT_EQ(readFile(destination() / "inside"), "kept");
            EXPECT_TRUE(readFile(partialFor(contentOf(small))) == small);
            EXPECT_EQ(filesBelow().size(), 2u);
        }
    }
}

TEST(ContentRange, ContinuesOnlyExactlyAfterTheKeptBytes) {
    struct Case {
        const char* value;
        bool continues;  // at 100 of 1000
    };
    const Case cases[] = {
        {"bytes 100-999/1000", true},
        {"BYTES 100-999/1000", true},
        {"bytes 0-999/1000", false},
        {"bytes 100-998/1000", false},
        {"bytes 100-999/1001", false},
        {"bytes 100-999/*", false},
        {"bytes */1000", false},
        {"bytes 100-999", false},
        {"items 100-999/1000", false},
        {"bytes -100-999/1000", false},
        {"", false},
        {"bytes 100-999/1000x", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(zarn_repository::continuesAt(c.value, 100, 1000), c.continues) << c.value;
    }
}

}  // namespace
