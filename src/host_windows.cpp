// The host layer on Windows. Paths go through the wide-character API, so
// that any name opens whatever the ANSI code page; inside the tool they are
// UTF-8.
#include "host.hpp"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <shellapi.h>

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

// A stream over handle, or nullptr with handle closed.
std::FILE *streamOver(HANDLE handle, int flags, const char *mode)
{
    if (handle == INVALID_HANDLE_VALUE)
        return nullptr;
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags | _O_BINARY);
    if (fd < 0) {
        CloseHandle(handle);
        return nullptr;
    }
    std::FILE *file = _fdopen(fd, mode);
    if (file == nullptr)
        _close(fd);
    return file;
}

HANDLE handleOf(std::FILE *file)
{
    // The C runtime keeps the handle as an integer.
    return reinterpret_cast<HANDLE>( // NOLINT(performance-no-int-to-ptr)
        _get_osfhandle(_fileno(file)));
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

std::FILE *openForReading(const std::string &path)
{
    // Without FILE_FLAG_BACKUP_SEMANTICS a directory does not open.
    HANDLE handle = CreateFileW(widen(path).c_str(),
                                GENERIC_READ,
                                shareAll,
                                nullptr,
                                OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL,
                                nullptr);
    return streamOver(handle, _O_RDONLY, "rb");
}

std::FILE *openForWriting(const std::string &path)
{
    // OPEN_ALWAYS, not CREATE_ALWAYS: the file may turn out to be the old one.
    HANDLE handle = CreateFileW(widen(path).c_str(),
                                GENERIC_WRITE,
                                shareAll,
                                nullptr,
                                OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL,
                                nullptr);
    return streamOver(handle, _O_WRONLY, "wb");
}

bool identifyFile(std::FILE *file, FileIdentity &id)
{
    HANDLE handle = handleOf(file);
    DWORD type = GetFileType(handle);
    if (type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE) {
        // A console, NUL or a pipe: nothing stored, and no file index.
        id = {FileKind::stream, 0, 0};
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

bool emptyFile(std::FILE *file)
{
    HANDLE handle = handleOf(file);
    LARGE_INTEGER start{};
    return SetFilePointerEx(handle, start, nullptr, FILE_BEGIN) && SetEndOfFile(handle);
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
