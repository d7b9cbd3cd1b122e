// upliftSet OLD NEW: converts the configuration file OLD into NEW.
//
// Every failure ends in its own exit status:
//   0    the new file is complete
//   1    wrong number of arguments
//   66   the old file cannot be opened or read
//   71   a line of the old file is too long for the memory there is
//   73   the new file cannot be opened, or is the old file itself
//   255  a write to the new file, or its close, failed
#include "convert.hpp"

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace
{

constexpr int exitUsage = 1;
constexpr int exitNoInput = 66;
constexpr int exitOutOfMemory = 71;
constexpr int exitCantCreate = 73;
constexpr int exitWriteFailed = 255;

int failReading(const char *path)
{
    std::printf("Unable to read from file: %s\n", path);
    return exitNoInput;
}

// A directory opens for reading on some hosts, and fails only at the first
// read; the tool treats it as a file that cannot be opened.
std::FILE *openOld(const char *path)
{
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec))
        return nullptr;
    return std::fopen(path, "rb");
}

// Opening the old file for writing would empty it before it is read. A
// character device such as a terminal holds no content to lose.
bool isSameFile(const char *oldPath, const char *newPath)
{
    std::error_code ec;
    return std::filesystem::equivalent(oldPath, newPath, ec) &&
           !std::filesystem::is_character_file(oldPath, ec);
}

int convert(const char *oldPath, const char *newPath)
{
    std::FILE *oldFile = openOld(oldPath);
    if (oldFile == nullptr)
        return failReading(oldPath);
    if (isSameFile(oldPath, newPath)) {
        std::fclose(oldFile);
        std::printf("Old and new file are the same: %s\n", newPath);
        return exitCantCreate;
    }
    std::FILE *newFile = std::fopen(newPath, "wb");
    if (newFile == nullptr) {
        std::fclose(oldFile);
        std::printf("Unable to open file for writing : %s\n", newPath);
        return exitCantCreate;
    }
    ConvertResult result = convertFile(oldFile, newFile);
    std::fclose(oldFile);
    bool closed = std::fclose(newFile) == 0;
    if (result == ConvertResult::readFailed)
        return failReading(oldPath);
    if (result == ConvertResult::outOfMemory) {
        std::printf("Out of memory converting: %s\n", oldPath);
        return exitOutOfMemory;
    }
    if (result == ConvertResult::writeFailed || !closed)
        return exitWriteFailed;
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 3) {
        std::fputs("\nUSAGE: upliftSet <old cnf_file> <new cnf_file>\n", stdout);
        return exitUsage;
    }
    return convert(argv[1], argv[2]);
}
