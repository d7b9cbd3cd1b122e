// The conversion core in memory, fed in blocks as convertFile feeds it: the
// line-at-a-time rules and the scanner, on long lines and on short ones.
#include "convert.hpp"
#include "generator.hpp"
#include "scanner.hpp"

#include <benchmark/benchmark.h>

namespace
{

using ChunkConverter = bool (*)(std::string_view, std::string &, std::string &);

// The old text is an argument, built before the timed loop starts, so generating it is not
// measured.
void convertBlocks(benchmark::State &state, const std::string &old, ChunkConverter convert)
{
    constexpr std::size_t block = std::size_t{256} * 1024;
    std::string partial;
    std::string out;
    for (auto _ : state) { // NOLINT(clang-analyzer-deadcode.DeadStores): the library's idiom
        for (std::size_t at = 0; at < old.size(); at += block) {
            // substr clamps the last block to what is left. The result can be ignored because the
            // generated texts hold no 0x1A, and a line cut at a block's edge waits in partial for
            // the next call.
            convert(std::string_view(old).substr(at, block), partial, out);
            out.clear();
        }
        // Leaves partial empty, so each iteration starts afresh.
        finishConversion(partial, out);
        benchmark::DoNotOptimize(out.data());
        out.clear();
    }
    // Throughput counts old bytes read, line ends included, not bytes produced.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(old.size()));
}

// A lower bound: generation stops after the line that reaches 16777216 bytes, so any excess over
// 64 full blocks makes a short 65th.
constexpr std::size_t size = std::size_t{16} << 20;

void BM_RulesLF(benchmark::State &state)
{
    convertBlocks(state, bench::generateOld(size, false), convertChunk);
}

void BM_RulesCRLF(benchmark::State &state)
{
    convertBlocks(state, bench::generateOld(size, true), convertChunk);
}

void BM_RulesShortLines(benchmark::State &state)
{
    convertBlocks(state, bench::generateShortLines(size), convertChunk);
}

void BM_ScannerLF(benchmark::State &state)
{
    // The ChunkConverter parameter selects the scanChunk overload that appends to a std::string,
    // not the ScanOutput one.
    convertBlocks(state, bench::generateOld(size, false), scanChunk);
}

void BM_ScannerCRLF(benchmark::State &state)
{
    convertBlocks(state, bench::generateOld(size, true), scanChunk);
}

void BM_ScannerShortLines(benchmark::State &state)
{
    convertBlocks(state, bench::generateShortLines(size), scanChunk);
}

} // namespace

BENCHMARK(BM_RulesLF)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RulesCRLF)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RulesShortLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScannerLF)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScannerCRLF)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScannerShortLines)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
