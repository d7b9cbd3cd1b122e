// Everything in which the tool differs between hosts: the new file's line
// end, opening files and learning which file is open, emptying the new file,
// the command line and the messages. Each host has its half in a file of its
// own (host_posix.cpp, host_windows.cpp); the rest of the tool is the same
// everywhere. Paths and messages are bytes; on Windows they are UTF-8.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

// The new file takes the host's own line end; the old file is read the same
// way everywhere.
#ifdef _WIN32
inline constexpr std::string_view hostLineEnd = "\r\n";
#else
inline constexpr std::string_view hostLineEnd = "\n";
#endif

enum class FileKind {
    regular,
    directory,
    // Holds no content that writing could destroy: a terminal, a null
    // device, and on Windows a pipe.
    stream,
    blockDevice,
    other,
};

// Which file is open. Two open files are the same file when all three
// agree; a block device stands for the device itself, so that two nodes of
// one device are the same file.
struct FileIdentity {
    FileKind kind;
    std::uint64_t device;
    std::uint64_t node;
};

// Opens path for reading in binary mode; nullptr when it cannot be opened.
std::FILE *openForReading(const std::string &path);

// Opens path for writing in binary mode, creating it when it is missing. An
// existing file keeps its content until emptyFile.
std::FILE *openForWriting(const std::string &path);

// Learns which file is open; false when the host cannot tell.
bool identifyFile(std::FILE *file, FileIdentity &id);

// Empties a regular file opened by openForWriting.
bool emptyFile(std::FILE *file);

// The arguments as the user typed them, the tool's name first.
std::vector<std::string> commandLine(int argc, char *argv[]);

// Prints text, then path, then a line end on standard output.
void printLine(std::string_view text, std::string_view path = {});
