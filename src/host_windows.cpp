// The host layer on Windows. Paths go through the wide-character API, so
// that any name opens whatever the ANSI code page; inside the tool they are
// WTF-8.
#include "host.hpp"

#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace
{

// A name is UTF-16 that NTFS does not check: it may hold an unpaired
// surrogate. The system's converters turn one into U+FFFD, and the tool
// would then open another file, so names are converted here to and from
// WTF-8, which is UTF-8 that spells an unpaired surrogate as if it were a
// code point of its own, and gives back exactly the UTF-16 it was made of.

constexpr char32_t replacementCharacter = 0xFFFD;

bool isHighSurrogate(char32_t c)
{
    return c >= 0xD800 && c <= 0xDBFF;
}

bool isLowSurrogate(char32_t c)
{
    return c >= 0xDC00 && c <= 0xDFFF;
}

bool isSurrogate(char32_t c)
{
    return c >= 0xD800 && c <= 0xDFFF;
}

struct CodePoint {
    char32_t value;
    std::size_t size; // in bytes of WTF-8
};

// The code point that text, not empty, begins with, an unpaired surrogate
// included. A byte that begins none, such as one of the ANSI code page, is
// read as U+FFFD.
CodePoint firstCodePoint(std::string_view text)
{
    auto lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80)
        return {lead, 1};
    CodePoint invalid{replacementCharacter, 1};
    if (lead < 0xC2 || lead > 0xF4)
        return invalid;
    std::size_t size = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (text.size() < size)
        return invalid;
    char32_t value = lead & (0x7Fu >> size);
    for (std::size_t i = 1; i < size; i++) {
        auto next = static_cast<unsigned char>(text[i]);
        if ((next & 0xC0) != 0x80)
            return invalid;
        value = (value << 6) | (next & 0x3Fu);
    }
    // The shortest form only: two spellings of a name would open one file.
    char32_t least = size == 2 ? 0x80 : size == 3 ? 0x800 : 0x10000;
    if (value < least || value > 0x10FFFF)
        return invalid;
    return {value, size};
}

// Writes c as UTF-8 into bytes, a surrogate as its 3-byte form; returns the
// number of bytes.
std::size_t encodeUtf8(char32_t c, char bytes[4])
{
    auto byte = [](char32_t bits) { return static_cast<char>(static_cast<unsigned char>(bits)); };
    if (c < 0x80) {
        bytes[0] = byte(c);
        return 1;
    }
    if (c < 0x800) {
        bytes[0] = byte(0xC0 | (c >> 6));
        bytes[1] = byte(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        bytes[0] = byte(0xE0 | (c >> 12));
        bytes[1] = byte(0x80 | ((c >> 6) & 0x3F));
        bytes[2] = byte(0x80 | (c & 0x3F));
        return 3;
    }
    bytes[0] = byte(0xF0 | (c >> 18));
    bytes[1] = byte(0x80 | ((c >> 12) & 0x3F));
    bytes[2] = byte(0x80 | ((c >> 6) & 0x3F));
    bytes[3] = byte(0x80 | (c & 0x3F));
    return 4;
}

// Writes c as UTF-16 into units; returns the number of units.
std::size_t encodeUtf16(char32_t c, wchar_t units[2])
{
    if (c < 0x10000) {
        units[0] = static_cast<wchar_t>(c);
        return 1;
    }
    units[0] = static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
    units[1] = static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    return 2;
}

std::wstring widen(std::string_view text)
{
    std::wstring wide;
    wide.reserve(text.size());
    while (!text.empty()) {
        CodePoint c = firstCodePoint(text);
        text.remove_prefix(c.size);
        wchar_t units[2];
        wide.append(units, encodeUtf16(c.value, units));
    }
    return wide;
}

std::string narrow(const wchar_t *wide)
{
    std::string text;
    for (const wchar_t *unit = wide; *unit != L'\0'; unit++) {
        char32_t c = static_cast<char16_t>(*unit);
        char32_t next = static_cast<char16_t>(unit[1]);
        if (isHighSurrogate(c) && isLowSurrogate(next)) {
            c = 0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00);
            unit++;
        }
        char bytes[4];
        text.append(bytes, encodeUtf8(c, bytes));
    }
    return text;
}

// Every sharing mode: the tool must not stop others from using the files,
// and a file opened twice must open to be recognised as the same.
constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE handleOf(FileHandle file)
{
    return reinterpret_cast<HANDLE>(file); // NOLINT(performance-no-int-to-ptr)
}

FileHandle fileOf(HANDLE handle)
{
    return reinterpret_cast<FileHandle>(handle);
}

// Both write through a buffer of their own, since they also report that
// the memory ran out.

// A console shows every name, an unpaired surrogate as it is, when written
// as UTF-16.
void writeConsole(HANDLE console, std::string_view text)
{
    wchar_t wide[256];
    std::size_t n = 0;
    while (!text.empty()) {
        CodePoint c = firstCodePoint(text);
        text.remove_prefix(c.size);
        n += encodeUtf16(c.value, wide + n);
        if (n + 2 > std::size(wide) || text.empty()) {
            DWORD written = 0;
            WriteConsoleW(console, wide, static_cast<DWORD>(n), &written, nullptr);
            n = 0;
        }
    }
}

// A file or a pipe gets UTF-8, which has no form for an unpaired surrogate:
// U+FFFD stands in for it.
void writeUtf8(std::FILE *stream, std::string_view text)
{
    char bytes[256];
    std::size_t n = 0;
    while (!text.empty()) {
        CodePoint c = firstCodePoint(text);
        text.remove_prefix(c.size);
        n += encodeUtf8(isSurrogate(c.value) ? replacementCharacter : c.value, bytes + n);
        if (n + 4 > std::size(bytes) || text.empty()) {
            std::fwrite(bytes, 1, n, stream);
            n = 0;
        }
    }
}

} // namespace

void prepareProcess() {}

FileHandle openForReading(const std::string &path)
{
    // Without FILE_FLAG_BACKUP_SEMANTICS a directory does not open.
    return fileOf(CreateFileW(widen(path).c_str(),
                              GENERIC_READ,
                              shareAll,
                              nullptr,
                              OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL,
                              nullptr));
}

// Nothing waits here: a pipe, Windows' only FIFO, has its writer already.
bool startReading(FileHandle /*file*/, const NewFile & /*made*/)
{
    return true;
}

Opening openForWriting(const std::string &path,
                       FileHandle /*oldFile*/,
                       FileIdentity & /*old*/,
                       NewFile &made)
{
    // Unlike on POSIX, the folder a file is made in is not judged first:
    // identifyFile here knows a file alone, not the storage that its volume
    // lies in, so there is nothing to judge the folder by, and a file is
    // made wherever it goes, as it always was.
    made = NewFile{noFile, false, false, false, 0, noFile, {}};
    std::wstring name = widen(path);
    // Made here or there already: a file made by another between the two
    // opens is opened as an existing one. Not emptied: the file may turn
    // out to be the old one.
    for (int tries = 0; tries < 3; tries++) {
        HANDLE handle = CreateFileW(name.c_str(),
                                    GENERIC_WRITE,
                                    shareAll,
                                    nullptr,
                                    OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL,
                                    nullptr);
        if (handle != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_NOT_FOUND) {
            made.file = fileOf(handle);
            return handle != INVALID_HANDLE_VALUE ? Opening::opened : Opening::failed;
        }
        // With DELETE, so that a file made here is taken away through this
        // handle, not by a name that may lead elsewhere by then.
        handle = CreateFileW(name.c_str(),
                             GENERIC_WRITE | DELETE,
                             shareAll,
                             nullptr,
                             CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL,
                             nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            made.file = fileOf(handle);
            made.created = true;
            return Opening::opened;
        }
        if (GetLastError() != ERROR_FILE_EXISTS)
            return Opening::failed;
    }
    return Opening::failed;
}

// A new file takes the permissions that its folder passes on.
bool settleNewFile(FileHandle /*file*/, FileHandle /*oldFile*/, const FileIdentity & /*old*/)
{
    return true;
}

namespace
{

// Completes id, whose storage is known, with what its attributes say, and
// its size and the time of its last change, for holdsStill.
bool setKind(FileIdentity &id, DWORD attributes, std::uint64_t size, std::uint64_t changed)
{
    bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    id.kind = directory ? FileKind::directory : FileKind::regular;
    id.views[0].kind = id.kind;
    id.views[0].size = size;
    id.views[0].changed = changed;
    return true;
}

} // namespace

bool identifyFile(FileHandle file, FileIdentity &id)
{
    HANDLE handle = handleOf(file);
    id = FileIdentity{};
    DWORD type = GetFileType(handle);
    if (type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE) {
        // A console, NUL or a pipe: nothing stored, and no file index.
        id.kind = FileKind::stream;
        return true;
    }
    if (type != FILE_TYPE_DISK)
        return false;
    Storage &own = id.views[0];
    id.own = 1;
    id.count = 1;
    // The 64-bit file index is not unique on ReFS; the 128-bit file id is,
    // where the system gives it.
    FILE_ID_INFO wide;
    FILE_BASIC_INFO basic;
    if (GetFileInformationByHandleEx(handle, FileIdInfo, &wide, sizeof wide) &&
        GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) {
        std::uint64_t halves[2];
        static_assert(sizeof halves == sizeof wide.FileId.Identifier);
        std::memcpy(halves, wide.FileId.Identifier, sizeof halves);
        own.device = wide.VolumeSerialNumber;
        own.node = halves[0];
        own.nodeHigh = halves[1];
        own.wide = true;
        LARGE_INTEGER size{};
        return GetFileSizeEx(handle, &size) &&
               setKind(id,
                       basic.FileAttributes,
                       static_cast<std::uint64_t>(size.QuadPart),
                       static_cast<std::uint64_t>(basic.ChangeTime.QuadPart));
    }
    // Not on older systems and some file systems; a failure other than
    // "not supported here" leaves the file unknown.
    DWORD error = GetLastError();
    BY_HANDLE_FILE_INFORMATION info;
    if ((error != ERROR_INVALID_PARAMETER && error != ERROR_INVALID_FUNCTION &&
         error != ERROR_NOT_SUPPORTED && error != ERROR_CALL_NOT_IMPLEMENTED) ||
        !GetFileInformationByHandle(handle, &info))
        return false;
    own.device = info.dwVolumeSerialNumber;
    own.node = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    // Without the basic information, the last write stands for the last change.
    return setKind(id,
                   info.dwFileAttributes,
                   (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow,
                   (std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                       info.ftLastWriteTime.dwLowDateTime);
}

namespace
{

bool sameFile(const FileIdentity &a, const FileIdentity &b)
{
    // A file made after the other was opened is not that file.
    if (a.kind == FileKind::stream || a.kind != b.kind || a.fresh || b.fresh)
        return false;
    const Storage &x = a.views[0];
    const Storage &y = b.views[0];
    if (x.wide == y.wide)
        return x.device == y.device && x.node == y.node && x.nodeHigh == y.nodeHigh;
    // One id of each width, on one volume only by a fault: the narrow serial
    // number is the wide one's lower half, and where the narrow index and
    // the wide id's lower half agree, the two may be one file.
    return (x.device & 0xFFFFFFFFu) == (y.device & 0xFFFFFFFFu) && x.node == y.node;
}

} // namespace

// Windows shows no file under two identities: two files are the same or
// apart.
Sharing storageShared(FileHandle /*a*/, FileIdentity &x, FileHandle /*b*/, FileIdentity &y)
{
    return sameFile(x, y) ? Sharing::same : Sharing::apart;
}

bool holdsStill(FileHandle file, const FileIdentity &seen)
{
    if (seen.kind != FileKind::regular)
        return true;
    FileIdentity now{};
    return identifyFile(file, now) && now.views[0].size == seen.views[0].size &&
           now.views[0].changed == seen.views[0].changed;
}

bool contentsDiffer(FileHandle /*oldFile*/, const std::string & /*newPath*/, FileHandle /*newFile*/)
{
    return false;
}

// The file is opened for writing from the start: a view would gain nothing
// where no file system copies a file up to open it.
Opening openJudged(NewFile & /*made*/, const FileIdentity & /*judged*/)
{
    return Opening::opened;
}

// A file made here has its name from the start, and its handle's delete
// disposition takes it away.
bool claimNewFile(NewFile &made, bool empty)
{
    if (!empty)
        return true;
    HANDLE handle = handleOf(made.file);
    LARGE_INTEGER start{};
    return SetFilePointerEx(handle, start, nullptr, FILE_BEGIN) && SetEndOfFile(handle);
}

bool removeMadeFile(const NewFile &made)
{
    if (!made.created)
        return true;
    // Through the handle, whatever name the file has by now: it goes once
    // the last handle on it is closed.
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    return SetFileInformationByHandle(
               handleOf(made.file), FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

bool closeNewFile(const NewFile &made)
{
    return closeFile(made.file);
}

FileHandle standardOutput()
{
    return fileOf(GetStdHandle(STD_OUTPUT_HANDLE));
}

std::ptrdiff_t readSome(FileHandle file, char *buffer, std::size_t size)
{
    DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(size, MAXDWORD));
    DWORD got = 0;
    if (ReadFile(handleOf(file), buffer, wanted, &got, nullptr))
        return static_cast<std::ptrdiff_t>(got);
    // The writing end of a pipe was closed: the end of the input.
    return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
}

bool writeAll(FileHandle file, std::string_view bytes)
{
    while (!bytes.empty()) {
        DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), MAXDWORD));
        DWORD written = 0;
        // A write that moves nothing would move nothing the next time either.
        if (!WriteFile(handleOf(file), bytes.data(), wanted, &written, nullptr) || written == 0)
            return false;
        bytes.remove_prefix(written);
    }
    return true;
}

bool closeFile(FileHandle file)
{
    return CloseHandle(handleOf(file)) != 0;
}

// The narrow argv holds the arguments in the ANSI code page, which cannot
// spell every name; the wide command line can.
std::vector<std::string> commandLine(int argc, char *argv[])
{
    int count = 0;
    wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr)
        return {argv, argv + argc};
    std::vector<std::string> args;
    args.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; i++)
        args.push_back(narrow(wide[i]));
    LocalFree(wide);
    return args;
}

void printLine(std::string_view text, std::string_view path)
{
    // A console shows every name only when written as UTF-16; a file or a
    // pipe gets UTF-8, with stdout's text mode making the CR LF.
    HANDLE console = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (GetConsoleMode(console, &mode)) {
        writeConsole(console, text);
        writeConsole(console, path);
        writeConsole(console, "\r\n");
        return;
    }
    writeUtf8(stdout, text);
    writeUtf8(stdout, path);
    std::fputc('\n', stdout);
}
