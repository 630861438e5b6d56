// Composing a manifest of 100,000 rows, the size of a large installation, and looking up every
// path. Parsing is measured by manifest_parse (run.sh), first in a fresh process and warm.

#include <benchmark/benchmark.h>

#include <sstream>

#include "bench/manifest/make_manifest.hpp"

namespace {

void BM_Compose(benchmark::State& state) {
    const manifest::Manifest m = makeBenchManifest(static_cast<int>(state.range(0)));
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
    const manifest::Manifest m = makeBenchManifest(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        for (const manifest::FileEntry& e : m.FileEntries) {
            benchmark::DoNotOptimize(m.FindFileEntryByPath(e.Path()));
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FindEveryPath)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
