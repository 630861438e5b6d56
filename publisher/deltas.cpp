#include "publisher/deltas.hpp"

#include <algorithm>
#include <fstream>
#include <mutex>

#include "common/core/parallel.hpp"
#include "common/core/scope_exit.hpp"
#include "common/executor/executor.hpp"
#include "common/files/files.hpp"
#include "common/integrity/hash.hpp"

namespace publisher {

namespace fs = std::filesystem;

namespace {

core::Status encode(const DeltaJob& job, const std::vector<std::string>& encoding,
                    std::uint64_t window, const fs::path& output, const fs::path& xdelta) {
    // -D: a compressed input is taken as it is; decompressing it would make the decoder need the
    // same external compressor (which the Windows build lacks) to write it back.
    // The input window stays xdelta3's default: its largest (-W 16M) made the 69 MB library of
    // the deltas benchmark's pair 0.4% larger after deflate (-S none) and no smaller with djw,
    // and took a fifth longer.
    std::vector<std::string> args{"-e", "-f", "-D"};
    args.insert(args.end(), encoding.begin(), encoding.end());
    if (!job.source.empty()) {
        args.insert(args.end(), {"-B", std::to_string(window), "-s", job.source.string()});
    }
    args.push_back(job.target.string());
    args.push_back(output.string());
    executor::Command command(xdelta.string(), args);
    std::string out;
    std::string err;
    command.Stdout = &out;
    command.Stderr = &err;
    if (auto ran = command.Run(); !ran) {
        return core::fail("making the delta of {}: {}{}", job.target.string(),
                          ran.error().message(), err.empty() ? "" : ": " + err);
    }
    return {};
}

// Whether the file starts like a stream that an xdelta3 built with external compression takes
// as compressed and decompresses before decoding against it (gzip, compress, bzip2, xz, lzma).
// The Windows build has no external compression, so its own decode check cannot see this: such
// an old file gets no delta wherever the repository is made.
bool startsLikeCompressedStream(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    char head[6] = {};
    in.read(head, sizeof head);
    const std::string_view bytes(head, static_cast<std::size_t>(in.gcount()));
    static constexpr std::string_view magics[] = {
        std::string_view("\x1f\x8b", 2),  // gzip
        std::string_view("\x1f\x9d", 2),  // compress
        std::string_view("BZh", 3),       // bzip2
        std::string_view("\xfd"
                         "7zXZ\x00",
                         6),                  // xz
        std::string_view("\x5d\x00\x00", 3),  // lzma
    };
    for (const auto magic : magics) {
        if (bytes.starts_with(magic)) return true;
    }
    return false;
}

// Whether zarn's decode command line, "xdelta3 -f -d [-B WINDOW] -s OLD DELTA NEW", gives the new
// file back byte for byte (the window only for an old file larger than xdelta3's default one). It
// does not where the old file starts like a compressed stream that xdelta3 recognises (gzip, bzip2,
// xz, compress): the decoder then decompresses the old file before it decodes, while the delta was
// made against the old file's bytes as they are (-D).
bool decodesAsZarnDoes(const DeltaJob& job, std::uint64_t sourceSize, std::uint64_t window,
                       const fs::path& delta, const fs::path& xdelta) {
    const fs::path decoded = delta.string() + ".check";
    core::ScopeExit removeDecoded([&] { (void)files::Remove(decoded); });
    std::vector<std::string> args{"-f", "-d"};
    for (auto& option : xdelta::SourceWindowOptions(sourceSize, window)) args.push_back(option);
    args.insert(args.end(), {"-s", job.source.string(), delta.string(), decoded.string()});
    executor::Command command(xdelta.string(), args);
    std::string out;
    std::string err;
    command.Stdout = &out;
    command.Stderr = &err;
    if (!command.Run()) return false;
    return integrity::CheckFile(decoded, job.targetHash, integrity::HASH_SHA256, job.targetSize)
        .has_value();
}

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const auto& word : words) text += (text.empty() ? "" : " ") + word;
    return text;
}

}  // namespace

core::Result<fs::path> XdeltaProgram(const fs::path& given) {
    if (!given.empty()) return given;
    return files::FindProgram("xdelta3");
}

const std::vector<std::vector<std::string>>& EncoderCandidates() {
    // The secondary compressors that every build has (djw, fgk) and none; LZMA is left out
    // because the Windows build has none.
    static const std::vector<std::vector<std::string>> candidates{
        {"-9", "-S", "djw"},
        {"-9", "-S", "fgk"},
        {"-9", "-S", "none"},
    };
    return candidates;
}

core::Result<std::vector<MadeDelta>> MakeDeltas(const std::vector<DeltaJob>& jobs,
                                                const DeltaSettings& settings) {
    std::vector<MadeDelta> made(jobs.size());
    xdelta::WindowBudget budget(settings.memoryCap);
    auto status =
        core::ParallelForEach(jobs.size(), settings.workers, [&](std::size_t i) -> core::Status {
            const auto& job = jobs[i];
            std::uint64_t sourceSize = 0;
            std::uint64_t window = 0;
            if (!job.source.empty()) {
                auto info = files::Stat(job.source);
                if (!info) return std::unexpected(info.error());
                sourceSize = info->size;
                window = SourceWindow(sourceSize, settings.memoryCap);
            }
            const xdelta::WindowBudget::Lease lease(budget, window);

            auto reportMade = [&] {
                if (!settings.made) return;
                auto info = files::Stat(job.target);
                settings.made(info ? info->size : 0);
            };
            if (!job.source.empty() && startsLikeCompressedStream(job.source)) {
                made[i].decodes = false;
                reportMade();
                return {};
            }
            const fs::path trial = job.output.string() + ".try";
            bool kept = false;
            for (const auto& encoding : EncoderCandidates()) {
                if (auto ok = encode(job, encoding, window, trial, settings.xdelta); !ok) return ok;
                auto cost = settings.cost(trial);
                if (!cost) return std::unexpected(cost.error());
                if (kept && *cost >= made[i].cost) continue;
                if (auto moved = files::Rename(trial, job.output); !moved) return moved;
                made[i] = {*cost, joined(encoding)};
                kept = true;
            }
            (void)files::Remove(trial);
            if (!job.source.empty()) {
                made[i].decodes =
                    decodesAsZarnDoes(job, sourceSize, window, job.output, settings.xdelta);
            }
            reportMade();
            return {};
        });
    if (!status) return std::unexpected(status.error());
    return made;
}

}  // namespace publisher
