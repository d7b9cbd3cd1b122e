// generate BYTES [crlf|short]: writes an old-format file of about BYTES
// bytes to standard output, the same on every run: long lines ended by LF,
// or by CR LF, or the short-line mix.
#include "generator.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char *argv[])
{
    const char *mix = argc == 3 ? argv[2] : "";
    bool shortLines = std::strcmp(mix, "short") == 0;
    if (argc < 2 || argc > 3 || (argc == 3 && !shortLines && std::strcmp(mix, "crlf") != 0)) {
        std::fputs("usage: generate BYTES [crlf|short]\n", stderr);
        return 1;
    }
    std::size_t bytes = std::strtoull(argv[1], nullptr, 10);
    std::string text =
        shortLines ? bench::generateShortLines(bytes) : bench::generateOld(bytes, argc == 3);
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
        return 1;
    return 0;
}
