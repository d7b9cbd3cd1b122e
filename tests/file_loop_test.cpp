#include "file_loop.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace
{

// An open temporary file holding bytes, read from its start.
std::FILE *fileHolding(const std::string &bytes)
{
    std::FILE *file = std::tmpfile();
    if (file != nullptr) {
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fflush(file);
        std::rewind(file);
    }
    return file;
}

std::string readAll(std::FILE *file)
{
    std::string bytes;
    std::rewind(file);
    for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file))
        bytes.push_back(static_cast<char>(c));
    return bytes;
}

FileHandle handleOf(std::FILE *file)
{
    return fileno(file);
}

// An existing new file, open for writing.
NewFile existing(std::FILE *file)
{
    return NewFile{handleOf(file), false, false, false, 0, noFile, {}};
}

// The tool reads the old file in blocks: a 0x1A in the first ends the old
// file, and nothing from the later blocks belongs to it.
TEST(ConvertFile, EndOfFileMarkerInTheFirstBlockEndsTheInput)
{
    std::string old = "a;b\r\nc\x1a";
    old.append(std::size_t{700} * 1024, 'z');
    old += "\nlast ; line\n";
    std::FILE *oldFile = fileHolding(old);
    std::FILE *newFile = std::tmpfile();
    ASSERT_NE(nullptr, oldFile);
    ASSERT_NE(nullptr, newFile);
    FileIdentity oldId{};
    ASSERT_TRUE(identifyFile(handleOf(oldFile), oldId));
    NewFile made = existing(newFile);
    EXPECT_EQ(ConvertResult::ok, convertFile(handleOf(oldFile), oldId, made, false));
    EXPECT_EQ("a//b\nc;\n", readAll(newFile));
    std::fclose(oldFile);
    std::fclose(newFile);
}

// Converts a file into itself, opened a second time for appending, with
// emptyFirst: what a run does whose checks missed that the new file is the
// old one.
ConvertResult convertIntoItself(bool emptyFirst)
{
    const char *name = "file_loop_moves.tmp";
    std::FILE *oldFile = std::fopen(name, "w+");
    if (oldFile == nullptr)
        return ConvertResult::readFailed;
    std::fputs("a;b\nc\n", oldFile);
    std::fflush(oldFile);
    std::rewind(oldFile);
    FileIdentity oldId{};
    // The same open file: written at its end, where the reading has not
    // got to yet.
    std::FILE *newFile = std::fopen(name, "a");
    ConvertResult result = ConvertResult::readFailed;
    if (newFile != nullptr && identifyFile(handleOf(oldFile), oldId)) {
        NewFile made = existing(newFile);
        result = convertFile(handleOf(oldFile), oldId, made, emptyFirst);
    }
    if (newFile != nullptr)
        std::fclose(newFile);
    std::fclose(oldFile);
    std::remove(name);
    return result;
}

// Whatever the checks before the loop missed, a new file that is the old
// one stops the run as soon as emptying or writing it moves the old file,
// rather than let the tool read its own output without end.
TEST(ConvertFile, StopsWhenTheOldFileMovesWithTheNewOne)
{
    EXPECT_EQ(ConvertResult::oldFileMoved, convertIntoItself(true));
    EXPECT_EQ(ConvertResult::oldFileMoved, convertIntoItself(false));
}

} // namespace
