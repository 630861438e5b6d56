// Parsing and composing a manifest of 100,000 rows, the size of a large installation.

#include <benchmark/benchmark.h>

#include <sstream>

#include "common/manifest/manifest.hpp"

namespace {

manifest::Manifest makeManifest(int rows) {
    manifest::Manifest m;
    m.RepositoryName = "bench";
    m.HashAlgorithm = "sha256";
    for (int i = 0; i < rows; ++i) {
        manifest::FileEntry e;
        e.Path = "content/pack" + std::to_string(i % 97) + "/asset_" + std::to_string(i) + ".bin";
        e.Size = 1000 + i;
        e.Hash = "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU=";
        e.Flags = {{manifest::FileFlag::READ, true}, {manifest::FileFlag::WRITE, true}};
        if (i % 50 == 0) {
            e.Flags[manifest::FileFlag::COMPRESSED] = true;
            e.UncompressedSize = 4 * e.Size;
            e.CompressionAlgorithm = "zip";
        }
        m.AddFileEntry(std::move(e));
    }
    return m;
}

void BM_Parse(benchmark::State& state) {
    const std::string text = makeManifest(static_cast<int>(state.range(0))).String();
    for (auto _ : state) {
        std::istringstream input(text);
        auto parsed = manifest::Parse(&input);
        if (!parsed) state.SkipWithError(parsed.error().message().c_str());
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Parse)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_Compose(benchmark::State& state) {
    const manifest::Manifest m = makeManifest(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::ostringstream output;
        auto status = manifest::Compose(m, output);
        benchmark::DoNotOptimize(status);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Compose)->Arg(100000)->Unit(benchmark::kMillisecond);

// Looking up every path once, as the check of a whole installation does.
void BM_FindEveryPath(benchmark::State& state) {
    const manifest::Manifest m = makeManifest(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        for (const manifest::FileEntry& e : m.FileEntries) {
            benchmark::DoNotOptimize(m.FindFileEntryByPath(e.Path));
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FindEveryPath)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
