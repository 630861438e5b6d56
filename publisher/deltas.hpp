#pragma once
// Binary deltas in VCDIFF form, made by the external xdelta3 program, several at once.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/core/error.hpp"
#include "common/xdelta/source_window.hpp"

namespace publisher {

struct DeltaJob {
    std::filesystem::path source;  // empty: a delta against nothing (a compressed whole file)
    std::filesystem::path target;
    std::filesystem::path output;
    // The target's hash and size as its version's manifest records them: a delta must give them
    // back when zarn decodes it.
    std::string targetHash;
    std::int64_t targetSize = 0;
};

using xdelta::SourceWindow;
using xdelta::XDELTA_MAX_SOURCE_WINDOW;

// The source-window bytes that the encoders may hold at once by default: every old file of up
// to 1 GiB is reached whole.
inline constexpr std::uint64_t DEFAULT_DELTA_MEMORY = std::uint64_t{1} << 30;

// What a file costs to send in the patch being made (its size as its archive stores it).
using TravelCost = std::function<core::Result<std::uint64_t>(const std::filesystem::path&)>;

struct DeltaSettings {
    std::filesystem::path xdelta;
    unsigned workers = 1;
    // The sum of the source windows of the encoders that run at once: a job waits until its
    // window fits; a window larger than the whole cap is cut down to it.
    std::uint64_t memoryCap = DEFAULT_DELTA_MEMORY;
    TravelCost cost;
    // Told the size of each job's target when its delta is made (from the worker threads).
    std::function<void(std::uint64_t)> made{};
};

struct MadeDelta {
    std::uint64_t cost = 0;  // of the kept encoding, as `cost` measured it
    std::string encoding;    // the encoder options that made it, for the log
    // zarn's decode command line gives the new file back from it (checked by running it); a
    // delta that does not must not be published.
    bool decodes = true;
};

// The xdelta3 program to run: the one given, else the one on PATH.
core::Result<std::filesystem::path> XdeltaProgram(const std::filesystem::path& given);

// The encoder options tried for every delta, each decodable by any xdelta3 build with the plain
// "-d -s old delta new" command line (no external compressors, no LZMA).
const std::vector<std::vector<std::string>>& EncoderCandidates();

// Makes every job's delta with each candidate encoding and keeps the cheapest by `cost`, on up
// to `workers` threads within the memory cap; a delta against an old file is then decoded with
// zarn's command line (with the window zarn gives an old file of its size) and compared with its
// new file (MadeDelta::decodes). A failing run is
// reported with the program's own error output.
core::Result<std::vector<MadeDelta>> MakeDeltas(const std::vector<DeltaJob>& jobs,
                                                const DeltaSettings& settings);

}  // namespace publisher
