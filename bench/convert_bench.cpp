// The conversion core in memory, fed in blocks as convertFile feeds it.
#include "convert.hpp"
#include "generator.hpp"

#include <benchmark/benchmark.h>

namespace
{

void convertBlocks(benchmark::State &state, bool crlf)
{
    const std::string old = bench::generateOld(16 << 20, crlf);
    constexpr std::size_t block = std::size_t{256} * 1024;
    std::string partial;
    std::string out;
    for (auto _ : state) { // NOLINT(clang-analyzer-deadcode.DeadStores): the library's idiom
        for (std::size_t at = 0; at < old.size(); at += block) {
            convertChunk(std::string_view(old).substr(at, block), partial, out);
            out.clear();
        }
        finishConversion(partial, out);
        benchmark::DoNotOptimize(out.data());
        out.clear();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(old.size()));
}

void BM_ConvertLF(benchmark::State &state)
{
    convertBlocks(state, false);
}

void BM_ConvertCRLF(benchmark::State &state)
{
    convertBlocks(state, true);
}

} // namespace

BENCHMARK(BM_ConvertLF)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertCRLF)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
