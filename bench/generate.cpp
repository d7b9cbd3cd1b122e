// generate BYTES [crlf]: writes an old-format file of about BYTES bytes to
// standard output, the same on every run.
#include "generator.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char *argv[])
{
    if (argc < 2 || argc > 3 || (argc == 3 && std::strcmp(argv[2], "crlf") != 0)) {
        std::fputs("usage: generate BYTES [crlf]\n", stderr);
        return 1;
    }
    std::string text = bench::generateOld(std::strtoull(argv[1], nullptr, 10), argc == 3);
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
        return 1;
    return 0;
}
