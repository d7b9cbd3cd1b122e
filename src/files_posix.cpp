// Reading, writing and closing files on POSIX hosts, the command line and
// the messages.
#include "host_posix.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <initializer_list>
#include <string>

void prepareProcess()
{
    // Beyond the file size limit, write then fails with EFBIG like any other
    // failed write.
    std::signal(SIGXFSZ, SIG_IGN);
}

FileHandle openForReading(const std::string &path)
{
    return open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

FileHandle standardOutput()
{
    return STDOUT_FILENO;
}

std::ptrdiff_t readSome(FileHandle file, char *buffer, std::size_t size)
{
    for (;;) {
        ssize_t n = read(descriptorOf(file), buffer, size);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

bool writeAll(FileHandle file, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t n = write(descriptorOf(file), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        // A write that moves nothing would move nothing the next time either.
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool closeFile(FileHandle file)
{
    return close(descriptorOf(file)) == 0;
}

std::vector<std::string> commandLine(int argc, char *argv[])
{
    return {argv, argv + argc};
}

void printLine(std::string_view text, std::string_view path)
{
    // An empty view may point nowhere, and fwrite must not be given that.
    for (std::string_view part : {text, path}) {
        if (!part.empty())
            std::fwrite(part.data(), 1, part.size(), stdout);
    }
    std::fputc('\n', stdout);
}
