// Patch commands end to end: the daemon process with the real patch operation against signed
// repositories with real patches, driven by the test launcher.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "tests/daemon/zarn_daemon_fixture.hpp"
#include "tests/repo_builder/folder_server.hpp"
#include "tests/repo_builder/patch_archive.hpp"
#include "tests/repo_builder/repo_builder.hpp"
#include "tests/repo_builder/stand_in.hpp"

namespace {

namespace fs = std::filesystem;
using daemon_test::finalFor;
using daemon_test::Json;
using daemon_test::Launcher;
using daemon_test::Received;
using namespace std::chrono_literals;

class DaemonPatch : public daemon_test::ZarnDaemonTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(repo_builder::Build(repo_builder::ExampleRepo(), repo()));
        // The configuration allows the xdelta3 of the tools folder: by default one that runs the
        // real program, replaced by the tests that need to hold or watch it.
        xdeltaWrapper("");
        ASSERT_TRUE(startDaemon(DAEMON_HOST, {std::to_string(launcher.port()), tools().string()}));
    }

    fs::path repo() const { return dir / "repo"; }
    fs::path target() const { return dir / "game"; }
    fs::path tools() const { return dir / "tools"; }
    std::string installedVersion() const {
        return testing_support::readFile(target() / ".zarn" / "game" / "version");
    }

    Json patchData(const std::string& version, const std::string& repository = "",
                   const std::string& type = "local") const {
        Json data{{"AppName", "game"},
                  {"RepositoryType", type},
                  {"Repository", repository.empty() ? repo().string() : repository},
                  {"TargetDirectory", target().string()}};
        if (version.empty()) {
            data["NewestVersion"] = true;
        } else {
            data["TargetVersion"] = version;
        }
        return data;
    }

    // Returns all lines up to and including the final one for `opId`. Replies to other operations
    // that arrive meanwhile are among them.
    std::vector<Received> patch(const std::string& opId, const Json& data) {
        launcher.send(Launcher::command(opId, "patch", data));
        return launcher.receiveUntil(finalFor(opId), 60s);
    }

    // A stand-in for xdelta3 that takes the steps `before` first, then runs the real program;
    // placed as the xdelta3 of the tools folder.
    fs::path xdeltaWrapper(const std::string& before) const {
        return repo_builder::placeStandIn(
            tools(), "xdelta3",
            before + repo_builder::step({"run", repo_builder::xdeltaProgram()}));
    }

    static bool waitForFile(const fs::path& path) {
        // Polls for up to 3000 times 10 ms, about 30 seconds. The check after the loop also counts
        // a file that appeared during the last sleep.
        for (int i = 0; i < 3000 && !fs::exists(path); ++i) std::this_thread::sleep_for(10ms);
        return fs::exists(path);
    }
};

TEST_F(DaemonPatch, ProgressThenDone) {
    auto lines = patch("op-7", patchData(""));
    // At least the accept, one progress message and the final done.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front().json, Launcher::message("op-7", "accept"));
    EXPECT_EQ(lines.back().json, Launcher::message("op-7", "done"));
    std::set<std::string> stages, payloads;
    for (const auto& l : lines) {
        EXPECT_EQ(l.json.value("opId", ""), "op-7");
        if (l.json.value("type", "") != "progress") continue;
        payloads.insert(l.json["data"]["type"]);
        if (l.json["data"]["type"] == "patch") {
            EXPECT_EQ(l.json["data"]["data"]["StageCount"], 7);
            stages.insert(l.json["data"]["data"]["StageName"]);
        }
    }
    // Both kinds of progress must occur, and no third.
    EXPECT_EQ(payloads, (std::set<std::string>{"file", "patch"}));
    EXPECT_TRUE(stages.contains("init"));
    EXPECT_TRUE(stages.contains("done"));
    // No version was named, so the newest one of the example repository was installed.
    EXPECT_EQ(installedVersion(), "1.1");

    // The same version again, asked for by name: refused with its code.
    auto again = patch("op-8", patchData("1.1"));
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(again.front().json, Launcher::message("op-8", "accept"));
    EXPECT_EQ(again.back().json,
              (Json{{"opId", "op-8"},
                    {"type", "error"},
                    {"Code", "already-at-version"},
                    {"Detail", "Execute patch: Already at requested version: 1.1"}}));
}

// The cancel arrives while the server is asked for the patch archive.
TEST_F(DaemonPatch, ExpiredMetadataHasAnErrorCodeOfItsOwn) {
    auto layout = repo_builder::ExampleRepo();
    // 30 days in seconds after the last update, so the metadata is complete and signed but out of
    // date.
    layout.expires = layout.lastUpdated + 30 * 24 * 3600;  // long past
    ASSERT_TRUE(repo_builder::Build(layout, dir / "expired"));
    auto lines = patch("op-x", patchData("1.0", (dir / "expired").string()));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().json.value("type", ""), "error");
    EXPECT_EQ(lines.back().json.value("Code", ""), "metadata-expired") << lines.back().json;
    // The refusal came before anything was installed.
    EXPECT_FALSE(fs::exists(target() / "bin"));
}

TEST_F(DaemonPatch, CancelDuringTheDownloadEndsWithCancelled) {
    // Version 1.0 has to be there first, so that the update fetches the 1.0 to 1.1 archive the
    // server watches for.
    ASSERT_EQ(patch("install", patchData("1.0")).back().json, Launcher::message("install", "done"));
    // The callback sees each requested path before it is answered. It sends the cancel while the
    // test itself is blocked in patch() below.
    repo_builder::FolderServer server(repo(), [&](const std::string& path) {
        if (path != "/base/1.1/1.0_to_1.1/1.0_to_1.1.zip") return;
        launcher.send(Launcher::command("c", "cancel", Json{{"OpIdToCancel", "update"}}));
        std::this_thread::sleep_for(300ms);  // the cancel reaches the patch before this answer
    });
    auto lines = patch("update", patchData("1.1", server.url(), "url"));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().json, Launcher::message("update", "cancelled"));
    // The answer to the cancel comes before the final message of the update, at no fixed place, so
    // all lines are searched.
    bool cancelAnswered = false;
    for (const auto& l : lines) cancelAnswered |= l.json == Launcher::message("c", "done");
    EXPECT_TRUE(cancelAnswered);
    // The interrupted download left the installed version as it was.
    EXPECT_EQ(installedVersion(), "1.0");
}

// xdelta3 is held still until the cancel has been answered; the engine then stops with its
// cleanup error.
TEST_F(DaemonPatch, CancelWhileApplyingEndsWithTheCleanupError) {
    ASSERT_EQ(patch("install", patchData("1.0")).back().json, Launcher::message("install", "done"));
    const fs::path reached = dir / "xdelta-started", proceed = dir / "xdelta-go";
    Json data = patchData("1.1");
    data["XDeltaPath"] = xdeltaWrapper(repo_builder::step({"touch", reached.string()}) +
                                       repo_builder::step({"wait-for", proceed.string()}))
                             .string();
    launcher.send(Launcher::command("update", "patch", data));
    // From here on the update is known to be applying, not downloading, which is what decides how
    // the cancel ends.
    ASSERT_TRUE(waitForFile(reached));
    launcher.send(Launcher::command("c", "cancel", Json{{"OpIdToCancel", "update"}}));
    // The update cannot finish while its xdelta3 is held, so this stops at the answer to the
    // cancel.
    auto untilCancel = launcher.receiveUntil(finalFor("c"));
    ASSERT_FALSE(untilCancel.empty());
    EXPECT_EQ(untilCancel.back().json, Launcher::message("c", "done"));
    testing_support::writeFile(proceed, "");
    auto lines = launcher.receiveUntil(finalFor("update"), 60s);
    ASSERT_FALSE(lines.empty());
    // Once applying has begun, a cancel ends in an error instead of "cancelled", because the
    // partly applied patch cannot be undone.
    EXPECT_EQ(
        lines.back().json,
        (Json{{"opId", "update"},
              {"type", "error"},
              {"Code", "internal-error"},
              {"Detail", "Execute patch: cleanup error: cannot cleanup partially applied patch"}}));
    EXPECT_EQ(installedVersion(), "1.0");
}

// Two commands for one installation run one after the other: the second waits for the first's
// lock (and can be cancelled while it waits); a command for another installation runs at once.
TEST_F(DaemonPatch, CommandsForOneInstallationQueueAndOthersOverlap) {
    ASSERT_EQ(patch("install", patchData("1.0")).back().json, Launcher::message("install", "done"));
    const fs::path reached = dir / "xdelta-started", proceed = dir / "xdelta-go";
    Json held = patchData("1.1");
    held["XDeltaPath"] = xdeltaWrapper(repo_builder::step({"touch", reached.string()}) +
                                       repo_builder::step({"wait-for", proceed.string()}))
                             .string();
    launcher.send(Launcher::command("first", "patch", held));
    // The first command must hold the lock before the next two are sent; otherwise either of them
    // could get it first.
    ASSERT_TRUE(waitForFile(reached));
    launcher.send(Launcher::command("queued", "patch", patchData("")));
    launcher.send(Launcher::command("cancelled", "patch", patchData("1.1")));
    Json other = patchData("1.0");
    // A different target directory makes this another installation, with a lock of its own.
    other["TargetDirectory"] = (dir / "other").string();

    // The other installation is done while the first still holds its own.
    std::vector<Received> seen = patch("other", other);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().json, Launcher::message("other", "done"));
    // This command is still waiting for the lock, so its cancel ends it as plain "cancelled" with
    // nothing applied.
    launcher.send(Launcher::command("c", "cancel", Json{{"OpIdToCancel", "cancelled"}}));
    auto untilCancelled = launcher.receiveUntil(finalFor("cancelled"));
    ASSERT_FALSE(untilCancelled.empty());
    EXPECT_EQ(untilCancelled.back().json, Launcher::message("cancelled", "cancelled"));
    seen.insert(seen.end(), untilCancelled.begin(), untilCancelled.end());
    // Covers all messages since the other installation was started: neither the holder nor the
    // waiting command may have ended yet.
    for (const auto& line : seen) {
        EXPECT_FALSE(finalFor("first")(line.json)) << line.json.dump();
        EXPECT_FALSE(finalFor("queued")(line.json)) << "ran while the first held the lock";
    }

    testing_support::writeFile(proceed, "");
    std::vector<std::string> finals;
    // Collects the two final messages in the order they arrive; that order is what the test is
    // about.
    while (finals.size() < 2) {
        auto line = launcher.receive(60s);
        ASSERT_TRUE(line);
        for (const std::string opId : {"first", "queued"}) {
            if (!finalFor(opId)(line->json)) continue;
            EXPECT_EQ(line->json, Launcher::message(opId, "done"));
            finals.push_back(opId);
        }
    }
    // The queued command asked for the newest version, which the first had installed by then, and
    // still ends with done. Asking for 1.1 by name would be refused, as in ProgressThenDone.
    EXPECT_EQ(finals, (std::vector<std::string>{"first", "queued"}));
    EXPECT_EQ(installedVersion(), "1.1");
    EXPECT_EQ(testing_support::readFile(dir / "other/.zarn/game/version"), "1.0");
}

// The launcher goes away while xdelta3 runs: the daemon ends with 0 and takes the child along.
TEST_F(DaemonPatch, ConnectionLostMidPatchEndsTheProcessAndItsChildren) {
    ASSERT_EQ(patch("install", patchData("1.0")).back().json, Launcher::message("install", "done"));
    // Switched on before the child exists and off after its end has been checked.
    daemon_test::adoptOrphans(true);
    const fs::path pidFile = dir / "xdelta.pid";
    Json data = patchData("1.1");
    // The wrapper writes its process id and then sleeps, so the connection is lost while the child
    // is surely running.
    data["XDeltaPath"] = xdeltaWrapper(repo_builder::step({"write-pid", pidFile.string()}) +
                                       repo_builder::step({"sleep", "30"}))
                             .string();
    launcher.send(Launcher::command("update", "patch", data));
    ASSERT_TRUE(waitForFile(pidFile));
    const long child = std::stol(testing_support::readFile(pidFile));
    launcher.close();
    // The two waits add up to 15 seconds, less than the 30 the child sleeps, so a child that
    // merely ran out by itself cannot pass the test.
    EXPECT_EQ(zarn->wait(10s), 0) << testing_support::readFile(dir / "output");
    EXPECT_TRUE(daemon_test::processEnded(child, 5s)) << "xdelta3 outlived the daemon";
    daemon_test::adoptOrphans(false);
    // No final message was written for the abandoned patch.
    while (auto line = launcher.receive(100ms)) {
        EXPECT_NE(line->json.value("type", ""), "done");
        EXPECT_NE(line->json.value("type", ""), "error");
    }
}

// The launcher sets a limit, starts a first install over HTTP and lowers the limit once the
// archive is under way: the rest of it arrives at the new rate (bounded from below only).
TEST_F(DaemonPatch, ADownloadLimitChangedMidDownloadAppliesAtOnce) {
    constexpr std::int64_t KiB = 1024, MiB = 1024 * KiB;
    // A fixed seed gives the same bytes in each run.
    std::mt19937 random(26);
    std::string content(static_cast<std::size_t>(2 * MiB), '\0');
    for (char& c : content) c = static_cast<char>(random());  // nothing for zip to squeeze
    repo_builder::RepoLayout layout;
    layout.name = "big";
    layout.versions = {{.name = "1.0", .files = {{"big.bin", content}}, .exePath = "big.bin"}};
    // The patch from "-1" is the one used when nothing is installed; as an archive it arrives as
    // one large .zip whose progress can be followed.
    layout.patches = {{.from = "-1", .to = "1.0", .archive = true}};
    const fs::path bigRepo = dir / "big";
    ASSERT_TRUE(repo_builder::Build(layout, bigRepo));
    repo_builder::FolderServer server(bigRepo);

    auto limit = [&](const std::string& opId, std::int64_t bytesPerSecond) {
        launcher.send(Launcher::command(opId, "set-download-limit",
                                        Json{{"BytesPerSecond", bytesPerSecond}}));
    };
    // At 1 MiB per second the archive of 2 MiB takes about two seconds, which leaves time to lower
    // the limit on the way.
    limit("first", MiB);
    auto answered = launcher.receiveUntil(finalFor("first"));
    ASSERT_FALSE(answered.empty());
    EXPECT_EQ(answered.back().json, Launcher::message("first", "done"));

    launcher.send(Launcher::command("big", "patch", patchData("1.0", server.url(), "url")));
    std::int64_t downloaded = 0, size = 0;
    // Skips everything up to the first report of a .zip with at least 128 KiB downloaded. Done at
    // this point would mean the download ended before the limit could be changed.
    while (auto line = launcher.receive(20s)) {
        const Json& j = line->json;
        ASSERT_NE(j.value("type", ""), "done") << "the archive was not seen under way";
        if (j.value("type", "") != "progress" || j["data"]["type"] != "file") continue;
        const Json& file = j["data"]["data"];
        if (!file["Filename"].get<std::string>().ends_with(".zip")) continue;
        if (file["Downloaded"].get<std::int64_t>() < 128 * KiB) continue;
        downloaded = file["Downloaded"].get<std::int64_t>();
        size = file["Size"].get<std::int64_t>();
        break;
    }
    // Also catches a loop that ran out of messages, which leaves `size` at 0. Random content does
    // not shrink, so the archive is no smaller than its file.
    ASSERT_GT(size, 2 * MiB - 1);
    // `reported` and `changed` enclose the sending of the new limit; the time between them is
    // counted at the old rate.
    const auto reported = std::chrono::steady_clock::now();
    const std::int64_t lowered = 256 * KiB;
    limit("second", lowered);
    const auto changed = std::chrono::steady_clock::now();
    auto rest = launcher.receiveUntil(finalFor("big"), 60s);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - changed).count();
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back().json, Launcher::message("big", "done"));
    EXPECT_EQ(installedVersion(), "1.0");
    // What may have arrived at the old rate after the report: while the report travelled (a
    // quarter second allowed) and until the change was sent, and one burst of the bucket.
    const double atOldRate = std::chrono::duration<double>(changed - reported).count() + 0.25;
    // With 2048 KiB in all, 128 KiB reported and no delay in sending: 2048 - 128 - 128 = 1792 KiB,
    // less 0.25 s at 1024 KiB/s, leaves 1536 KiB for the new rate.
    const auto atNewRate =
        static_cast<double>(size - downloaded - 128 * KiB) - atOldRate * static_cast<double>(MiB);
    // In that example 1536 KiB at 256 KiB/s need 6 seconds, or 5.88 after the 2% allowance. At the
    // old rate the rest would arrive in about 1.9 seconds and fail this check.
    EXPECT_GE(seconds, atNewRate / static_cast<double>(lowered) * 0.98);
}

}  // namespace
