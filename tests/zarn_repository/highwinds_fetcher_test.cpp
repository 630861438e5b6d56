/*
 * Checks a fetcher that asks a signing service for a time-limited address and then downloads files
 * or byte ranges under it. Two local HTTP servers play the other side: one dates and signs a path,
 * the other recomputes that signature before it hands out a file. Both servers and the fetcher
 * read one fake clock, so expiry depends on seconds moved by hand and not on real time. A test
 * registers files and sets up the servers first, then fetches, then compares the results and the
 * requests that the servers recorded.
 */
#include "zarn/repository/highwinds_fetcher.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/temp_dir.hpp"
#include "tests/zelmapi/stand_in_server.hpp"

namespace {

using test_backend::CannedReply;
using test_backend::RecordedRequest;
using test_backend::StandInServer;
using ::testing::HasSubstr;

constexpr const char* TOKEN = "session-tok";
constexpr const char* USER_AGENT = "OrvaneInteractiveZarn/1.0";

// A wall clock the tests move forward by hand; shared by the fetcher, the stand-in backend (which
// dates its signatures) and the stand-in network (which refuses expired ones).
class FakeClock {
public:
    std::int64_t seconds() const { return seconds_.load(); }
    void advance(std::int64_t by) { seconds_ += by; }
    // The returned function holds a pointer to this clock and no copy of the time, so later
    // advances show through it. The clock has to outlive whatever keeps the function.
    zarn_repository::WallClock function() {
        return [this] {
            return std::chrono::system_clock::time_point(std::chrono::seconds(seconds_.load()));
        };
    }

private:
    // Atomic because the network's request handler advances the time while transfers and the
    // signer may be reading it.
    std::atomic<std::int64_t> seconds_{1'700'000'000};
};

// Returns the raw text after "key=", without percent-decoding, and the first match wins. An absent
// key and a key with an empty value both give an empty string, which is why the network can test
// just for an empty path.
std::string queryValue(const std::string& target, const std::string& key) {
    auto query = target.find('?');
    if (query == std::string::npos) return {};
    std::string rest = target.substr(query + 1);
    std::size_t start = 0;
    while (start <= rest.size()) {
        auto end = rest.find('&', start);
        // The last pair has no '&' after it, so it ends at the end of the text. The next start is
        // then size + 1, which ends the loop.
        if (end == std::string::npos) end = rest.size();
        std::string pair = rest.substr(start, end - start);
        if (pair.starts_with(key + "=")) return pair.substr(key.size() + 1);
        start = end + 1;
    }
    return {};
}

// Signer and network run in the same process, and std::hash promises equal results for equal input
// only within one run of a program. A changed path or ttl gives another text to hash, so a
// signature for one folder does not fit another.
std::string fakeSignature(const std::string& path, const std::string& ttl) {
    return std::to_string(std::hash<std::string>{}("cdn-secret|" + path + "|" + ttl));
}

// The network serves a file only under an address made of "prepend" (its own address and the
// signed path), nothing or two slashes and the file's path inside the signed folder, and
// "append" (the signed path, the ttl and a signature over both), and only until the ttl.
class StandInNetwork {
public:
    explicit StandInNetwork(FakeClock& clock) : clock_(clock) {
        server_.setResponder([this](const RecordedRequest& r) { return serve(r); });
    }

    // The path includes the repository name, as in "Game/1.1/patch/f0.bin". No lock guards the map
    // that the request handler reads, so add files before a fetch starts.
    void addFile(const std::string& repositoryPath, const std::string& content) {
        files_[repositoryPath] = content;
    }
    // Answers a Range request with 206 and the range (by default with 200, which the server
    // library then gives the range's bytes as well).
    void honourRanges() { honourRanges_ = true; }
    // Moves the clock forward by this many seconds after each file served.
    void advancePerFile(std::int64_t seconds) { advancePerFile_ = seconds; }
    std::string base() const { return server_.baseUrl() + "/cdn/"; }
    std::vector<RecordedRequest> requests() const { return server_.requests(); }

private:
    CannedReply serve(const RecordedRequest& r) {
        std::string path = queryValue(r.target, "path");
        std::string ttl = queryValue(r.target, "ttl");
        // This check comes before the ttl is parsed, so std::stoll sees just a text that the
        // signature covers and not an arbitrary one from the query.
        if (path.empty() || queryValue(r.target, "sig") != fakeSignature(path, ttl)) {
            return {403, "bad signature", "text/plain"};
        }
        // The comparison is strict: a request in the very second of the ttl is still served.
        if (clock_.seconds() > std::stoll(ttl)) return {403, "expired", "text/plain"};
        std::string prefix = "/cdn/" + path;
        if (!r.path.starts_with(prefix)) return {403, "outside the signed path", "text/plain"};
        // What follows the signed path decides which file is meant. With path "Game/1.1/patch",
        // the request "/cdn/Game/1.1/patch//data/f1.bin" leaves "//data/f1.bin" and names
        // "Game/1.1/patch/data/f1.bin". An empty rest means that the signed path is the file
        // itself. "/cdn/Game/1.1/patchX" passes the prefix test but leaves "X" and is answered
        // with 400.
        std::string rest = r.path.substr(prefix.size());
        std::string file = path;
        if (!rest.empty()) {
            if (!rest.starts_with("//")) return {400, "malformed", "text/plain"};
            file += "/" + rest.substr(2);
        }
        auto it = files_.find(file);
        if (it == files_.end()) return {404, "missing", "text/plain"};
        // Time moves after the expiry check, so the file being served is judged by the old time
        // and the next request by the new one. Refused or missing files do not move the clock.
        clock_.advance(advancePerFile_);
        const int status = honourRanges_ && r.header("Range") ? 206 : 200;
        return {status, it->second, "application/octet-stream"};
    }

    FakeClock& clock_;
    std::map<std::string, std::string> files_;
    std::atomic<std::int64_t> advancePerFile_{0};
    std::atomic<bool> honourRanges_{false};
    // Declared last, so it is destroyed first: its responder uses the members above through the
    // captured pointer.
    StandInServer server_;
};

// The account backend's signing service: checks the session header and signs the asked path
// for `ttlSeconds` from the current fake time. `failures` replies come first with `failStatus`.
class StandInSigner {
public:
    StandInSigner(FakeClock& clock, const StandInNetwork& network)
        : clock_(clock), network_(network) {
        server_.setResponder([this](const RecordedRequest& r) { return sign(r); });
    }

    // These are atomic because a test sets them on its own thread while the responder reads them.
    // The plain string below has no such protection and must be set before a fetch starts.
    std::atomic<std::int64_t> ttlSeconds{600};
    std::atomic<int> failures{0};
    std::atomic<int> failStatus{401};
    std::string ttlOverride;  // when set, replies with this text as "ttl"

    std::string url() const { return server_.baseUrl(); }
    std::vector<RecordedRequest> requests() const { return server_.requests(); }

private:
    CannedReply sign(const RecordedRequest& r) {
        // Slow enough that concurrent transfers would each sign if nothing serialised them.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Planned refusals come before the session check, so they also hit requests that carry no
        // token. Each one uses up one count.
        if (failures.load() > 0) {
            --failures;
            return {failStatus.load(), R"({"error":"refused"})"};
        }
        auto auth = r.header("Authorization");
        // Only a header with another content is refused here. A request without the header passes,
        // so a test that wants a refusal without a token sets `failures`.
        if (auth && *auth != R"({"session": {"token":")" + std::string(TOKEN) + R"("}})") {
            return {401, R"({"error":"bad session"})"};
        }
        const std::string prefix = "/patch/repo/";
        if (!r.path.starts_with(prefix)) return {404, "{}"};
        std::string path = r.path.substr(prefix.size());
        // The ttl is a point in time and not a duration: at the clock's first second, 1700000000,
        // the default of 600 gives "1700000600". It travels as text, also in the JSON reply.
        std::string ttl = ttlOverride.empty() ? std::to_string(clock_.seconds() + ttlSeconds.load())
                                              : ttlOverride;
        nlohmann::json reply = {
            {"prepend", network_.base() + path},
            {"append", "?path=" + path + "&ttl=" + ttl + "&sig=" + fakeSignature(path, ttl)},
            {"ttl", ttl}};
        return {200, reply.dump()};
    }

    FakeClock& clock_;
    const StandInNetwork& network_;
    StandInServer server_;
};

class HighwindsFetcherTest : public testing_support::TempDirTest {
protected:
    // The 60 is the threshold in seconds: a signature with less time left is not used. The clock
    // must be replaced before the first fetch, because the signer dates its replies by the fake
    // time, which has nothing to do with the system's.
    std::shared_ptr<zarn_repository::HighwindsHttpFetcher> makeFetcher(int workers,
                                                                       std::string token = TOKEN) {
        auto fetcher = zarn_repository::NewHighwindsHttpFetcher("Game", signer.url(),
                                                                std::move(token), 60, workers);
        fetcher->setClock(clock.function());
        return fetcher;
    }

    // Files 1.1/patch/f<i>.bin (some in a sub-folder) on the network; their relative paths.
    std::vector<std::string> addPatchFiles(int count) {
        std::vector<std::string> paths;
        for (int i = 0; i < count; ++i) {
            // Even numbers lie directly in the folder and odd ones in "data", as in "f0.bin" and
            // "data/f1.bin". This covers inner paths with and without a slash. The returned paths
            // lack the "Game/" that the network's map needs.
            std::string inner = (i % 2 ? "data/f" : "f") + std::to_string(i) + ".bin";
            network.addFile("Game/1.1/patch/" + inner, "content " + std::to_string(i));
            paths.push_back("1.1/patch/" + inner);
        }
        return paths;
    }

    // The order matters: members are built from top to bottom, and the network and the signer keep
    // references to the objects declared above them.
    FakeClock clock;
    StandInNetwork network{clock};
    StandInSigner signer{clock, network};
};

TEST_F(HighwindsFetcherTest, SingleFileIsSignedByItselfAndRequestedWithoutSlash) {
    network.addFile("Game/repository.json", R"({"name":"Game"})");
    auto fetcher = makeFetcher(4);
    auto fetched = fetcher->FetchFile("repository.json", dir.path().string(), nullptr);
    ASSERT_TRUE(fetched.has_value()) << fetched.error().message();
    EXPECT_EQ(testing_support::readFile(dir / "repository.json"), R"({"name":"Game"})");

    auto signings = signer.requests();
    ASSERT_EQ(signings.size(), 1u);
    EXPECT_EQ(signings[0].method, "GET");
    EXPECT_EQ(signings[0].target, "/patch/repo/Game/repository.json");
    EXPECT_EQ(signings[0].header("Authorization"), R"({"session": {"token":"session-tok"}})");

    auto downloads = network.requests();
    ASSERT_EQ(downloads.size(), 1u);
    // The signed path already names the file, so nothing stands between "prepend" and "append".
    EXPECT_EQ(downloads[0].path, "/cdn/Game/repository.json");
    EXPECT_EQ(downloads[0].header("User-Agent"), USER_AGENT);
}

TEST_F(HighwindsFetcherTest, FolderIsSignedOnceForTheWholeBatch) {
    auto paths = addPatchFiles(8);
    // Four workers start on eight files while the signer takes 50 ms to answer, so the single
    // signing below shows that waiting transfers share one reply.
    auto fetcher = makeFetcher(4);
    auto fetched = fetcher->FetchFiles("1.1/patch", paths, dir.path().string(), {});
    ASSERT_TRUE(fetched.has_value()) << fetched.error().message();

    for (std::size_t i = 0; i < paths.size(); ++i) {
        EXPECT_EQ(testing_support::readFile(dir / paths[i]), "content " + std::to_string(i));
    }
    auto signings = signer.requests();
    ASSERT_EQ(signings.size(), 1u);
    EXPECT_EQ(signings[0].target, "/patch/repo/Game/1.1/patch");

    auto downloads = network.requests();
    ASSERT_EQ(downloads.size(), paths.size());
    for (const auto& d : downloads) {
        EXPECT_THAT(d.path, ::testing::StartsWith("/cdn/Game/1.1/patch//"));
        EXPECT_EQ(d.header("User-Agent"), USER_AGENT);
    }
}

TEST_F(HighwindsFetcherTest, SeparateBatchesSignSeparately) {
    auto paths = addPatchFiles(2);
    auto fetcher = makeFetcher(2);
    ASSERT_TRUE(fetcher->FetchFiles("1.1/patch", paths, dir.path().string(), {}));
    // The clock has not moved and the first signature still has 600 s left, yet a second call on
    // the same fetcher signs again: a signature lives no longer than its batch.
    ASSERT_TRUE(fetcher->FetchFiles("1.1/patch", paths, dir.path().string(), {}));
    EXPECT_EQ(signer.requests().size(), 2u);
}

// With one transfer at a time and 280 s passing per file, a 600 s signature has 40 s left at the
// third and at the fifth file: each time it is renewed before it runs out.
TEST_F(HighwindsFetcherTest, SignatureIsRenewedWhenLessThanThresholdRemains) {
    auto paths = addPatchFiles(5);
    network.advancePerFile(280);
    auto fetcher = makeFetcher(1);
    auto fetched = fetcher->FetchFiles("1.1/patch", paths, dir.path().string(), {});
    ASSERT_TRUE(fetched.has_value()) << fetched.error().message();
    // The signings happen at 0 s, 560 s and 1120 s. The second one lasts until 1160 s, which
    // leaves 320 s at the fourth file and 40 s at the fifth.
    EXPECT_EQ(signer.requests().size(), 3u);
    EXPECT_EQ(network.requests().size(), 5u);
}

TEST_F(HighwindsFetcherTest, TooShortSignatureFailsEveryTransferAndIsAskedForEachTime) {
    auto paths = addPatchFiles(3);
    // 30 s is below the threshold of 60 s from the start, so the reply is refused on arrival. It
    // is not kept for the next transfer either, hence one signing per file and no download.
    signer.ttlSeconds = 30;
    auto fetcher = makeFetcher(2);
    auto fetched = fetcher->FetchFiles("1.1/patch", paths, dir.path().string(), {});
    ASSERT_FALSE(fetched.has_value());
    EXPECT_THAT(
        fetched.error().message(),
        HasSubstr("signing TTL received is too close to current time (threshold of 60 sec)"));
    EXPECT_EQ(signer.requests().size(), paths.size());
    EXPECT_TRUE(network.requests().empty());
    for (const auto& p : paths) EXPECT_FALSE(std::filesystem::exists(dir / p)) << p;
}

TEST_F(HighwindsFetcherTest, RefusalWithoutTokenFailsEachTransferAsInaccessible) {
    auto paths = addPatchFiles(2);
    // More refusals than there are transfers, so no attempt gets through. They carry the default
    // status 401, which the fetcher reports as an inaccessible repository.
    signer.failures = 100;
    auto fetcher = makeFetcher(2, "");
    auto fetched = fetcher->FetchFiles("1.1/patch", paths, dir.path().string(), {});
    ASSERT_FALSE(fetched.has_value());
    EXPECT_THAT(fetched.error().message(),
                HasSubstr("contacting repo: repository inaccessible: Game/1.1/patch"));
    auto signings = signer.requests();
    EXPECT_EQ(signings.size(), paths.size());
    for (const auto& s : signings) EXPECT_FALSE(s.header("Authorization").has_value());
    EXPECT_TRUE(network.requests().empty());
}

TEST_F(HighwindsFetcherTest, LaterTransfersSignAgainAfterAFailure) {
    auto paths = addPatchFiles(3);
    signer.failures = 1;
    signer.failStatus = 503;
    // One worker fixes the order: the first file meets the 503, the second signs anew and the
    // third reuses that signature. That makes two signings, and two files are written although the
    // batch as a whole reports the error.
    auto fetcher = makeFetcher(1);
    auto fetched = fetcher->FetchFiles("1.1/patch", paths, dir.path().string(), {});
    ASSERT_FALSE(fetched.has_value());
    EXPECT_THAT(fetched.error().message(), HasSubstr("contacting repo: 503 - "));
    EXPECT_EQ(signer.requests().size(), 2u);
    EXPECT_FALSE(std::filesystem::exists(dir / paths[0]));
    EXPECT_EQ(testing_support::readFile(dir / paths[1]), "content 1");
    EXPECT_EQ(testing_support::readFile(dir / paths[2]), "content 2");
}

TEST_F(HighwindsFetcherTest, TtlThatIsNoNumberFailsTheTransfer) {
    auto paths = addPatchFiles(1);
    // The signature itself covers this text and would match, so it is the fetcher's own parsing of
    // the ttl that stops the transfer before any download.
    signer.ttlOverride = "soon";
    auto fetcher = makeFetcher(1);
    auto fetched = fetcher->FetchFiles("1.1/patch", paths, dir.path().string(), {});
    ASSERT_FALSE(fetched.has_value());
    EXPECT_THAT(fetched.error().message(), HasSubstr("\"soon\": invalid syntax"));
    EXPECT_TRUE(network.requests().empty());
}

TEST_F(HighwindsFetcherTest, PathsOutsideTheBasePathAreRefusedBeforeAnyRequest) {
    addPatchFiles(1);
    struct Case {
        std::string basePath;
        std::string relativePath;
    };
    // In turn: a sibling folder, a folder that merely shares the leading text, a path that starts
    // inside but resolves to "secret", and the parent of the base path. A plain comparison of
    // leading characters would let the second and third through.
    for (const Case& c : std::vector<Case>{{"1.1/patch", "1.2/patch/f0.bin"},
                                           {"1.1/patch", "1.1/patchX/f0.bin"},
                                           {"1.1/patch", "1.1/patch/../../secret"},
                                           {"1.1/patch", "1.1"}}) {
        auto fetcher = makeFetcher(1);
        // A valid file goes first, so the checks after the loop show that one bad path stops the
        // whole batch before anything is signed or written.
        auto fetched = fetcher->FetchFiles(c.basePath, {"1.1/patch/f0.bin", c.relativePath},
                                           dir.path().string(), {});
        ASSERT_FALSE(fetched.has_value()) << c.relativePath;
        EXPECT_EQ(fetched.error().message(), "highwinds base path is not part of relative path");
    }
    EXPECT_TRUE(signer.requests().empty());
    EXPECT_TRUE(network.requests().empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "1.1/patch/f0.bin"));
}

}  // namespace

// Ranges of a file go to the signed address of its folder with a Range header each, and their
// bytes arrive at their offsets.
TEST_F(HighwindsFetcherTest, RangesOfAFileAreFetchedUnderTheSignedAddress) {
    std::string blob;
    // Varying digits (0, 919, 838, 757 and so on) make bytes from a wrong offset show up. The text
    // is 57800 bytes long, so the last range, which ends at 30050, lies well inside.
    for (int i = 0; i < 20000; ++i) blob += std::to_string(i * 7919 % 1000);
    network.addFile("Game/1.1/patch/p.zip", blob);
    network.honourRanges();
    auto fetcher = makeFetcher(2);
    // Filled with null characters, which the digits of the blob never contain, so a range that was
    // not delivered cannot compare equal.
    std::string copy(blob.size(), '\0');
    const std::vector<zarn_repository::ByteRange> ranges{{10, 100}, {5000, 2000}, {30000, 50}};
    auto fetched = fetcher->FetchRanges(
        {}, "1.1/patch", "1.1/patch/p.zip", static_cast<std::int64_t>(blob.size()), ranges,
        [&](std::int64_t offset, std::string_view bytes) {
            // Replaces as many bytes as arrive, so the copy keeps its size and later offsets stay
            // valid.
            copy.replace(static_cast<std::size_t>(offset), bytes.size(), bytes);
            return core::Status{};
        });
    ASSERT_TRUE(fetched) << fetched.error().message();
    EXPECT_EQ(*fetched, zarn_repository::RangeOutcome::Fetched);
    for (const auto& range : ranges) {
        const auto at = static_cast<std::size_t>(range.offset);
        const auto length = static_cast<std::size_t>(range.length);
        EXPECT_EQ(copy.substr(at, length), blob.substr(at, length));
    }
    std::vector<std::string> asked;
    for (const auto& request : network.requests()) {
        EXPECT_EQ(request.path, "/cdn/Game/1.1/patch//p.zip");
        asked.push_back(request.header("Range").value_or(""));
    }
    // Two workers may send the ranges in any order. Sorting is by text, which puts 30000 before
    // 5000. The end of a Range header is inclusive: offset 10 with length 100 asks for 10-109.
    std::ranges::sort(asked);
    EXPECT_EQ(asked,
              (std::vector<std::string>{"bytes=10-109", "bytes=30000-30049", "bytes=5000-6999"}));
}
