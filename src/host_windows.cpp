// The host layer on Windows. Paths go through the wide-character API, so
// that any name opens whatever the ANSI code page; inside the tool they are
// UTF-8.
#include "host.hpp"

#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <iterator>

namespace
{

std::wstring widen(std::string_view text)
{
    int size = static_cast<int>(text.size());
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), n);
    return wide;
}

std::string narrow(const wchar_t *wide)
{
    int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1)
        return {};
    std::string text(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), n, nullptr, nullptr);
    text.pop_back();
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

// Converts into a buffer of the caller's, since this also reports that the
// memory ran out; text too long for it is left out.
void writeConsole(HANDLE console, std::string_view text)
{
    wchar_t wide[0x8000];
    int n = MultiByteToWideChar(CP_UTF8,
                                0,
                                text.data(),
                                static_cast<int>(text.size()),
                                wide,
                                static_cast<int>(std::size(wide)));
    DWORD written = 0;
    WriteConsoleW(console, wide, static_cast<DWORD>(n), &written, nullptr);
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

// A new file takes the permissions that its folder passes on.
FileHandle openForWriting(const std::string &path, const FileIdentity & /*old*/)
{
    // OPEN_ALWAYS, not CREATE_ALWAYS: the file may turn out to be the old one.
    return fileOf(CreateFileW(widen(path).c_str(),
                              GENERIC_WRITE,
                              shareAll,
                              nullptr,
                              OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL,
                              nullptr));
}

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
    BY_HANDLE_FILE_INFORMATION info;
    if (type != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info))
        return false;
    bool directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    id.kind = directory ? FileKind::directory : FileKind::regular;
    id.device = info.dwVolumeSerialNumber;
    id.node = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    return true;
}

bool sameStorage(const FileIdentity &a, const FileIdentity &b)
{
    return a.kind != FileKind::stream && a.kind == b.kind && a.device == b.device &&
           a.node == b.node;
}

bool emptyFile(FileHandle file)
{
    HANDLE handle = handleOf(file);
    LARGE_INTEGER start{};
    return SetFilePointerEx(handle, start, nullptr, FILE_BEGIN) && SetEndOfFile(handle);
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
    // pipe gets the UTF-8 bytes, with stdout's text mode making the CR LF.
    HANDLE console = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (GetConsoleMode(console, &mode)) {
        writeConsole(console, text);
        writeConsole(console, path);
        writeConsole(console, "\r\n");
        return;
    }
    // An empty view may point nowhere, and fwrite must not be given that.
    for (std::string_view part : {text, path}) {
        if (!part.empty())
            std::fwrite(part.data(), 1, part.size(), stdout);
    }
    std::fputc('\n', stdout);
}
