/*
 * Reads back what Windows shows of a program: its version resource, as
 * NAME=VALUE lines in UTF-8, or with "manifest" its embedded manifest as
 * it is. CI runs it under wine on the tool from the zip.
 *
 *   winversion FILE
 *   winversion FILE manifest
 */
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

/* The result is the constant 1, so a caller can report and give up in one return statement, and
   that 1 travels up to wmain as the exit status. */
static int fail(const char *what)
{
    fprintf(stderr, "winversion: %s (error %lu)\n", what, GetLastError());
    return 1;
}

/* Writes the text in UTF-8; 0 when it was written. */
static int print_utf8(const wchar_t *text)
{
    char utf8[1024];
    /* Length -1 converts up to and including the terminator, so even an empty text gives n = 1 and
       0 can only mean failure. A text needing more than 1024 bytes with its terminator also ends
       there. */
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, (int)sizeof utf8, NULL, NULL);
    if (n == 0)
        return fail("a text that UTF-8 cannot hold");
    return fputs(utf8, stdout) < 0;
}

/* The || chain stops at the first write that fails and yields 1; 0 means the whole line was
   written. */
static int print_value(const wchar_t *name, const wchar_t *value)
{
    return print_utf8(name) || putchar('=') == EOF || print_utf8(value) || putchar('\n') == EOF;
}

/* Each DWORD packs two 16-bit parts, the more significant first: high 0x00010002 and low
   0x00030004 print as 1.2.3.4. */
static int print_fixed(const char *name, DWORD high, DWORD low)
{
    return printf("%s=%u.%u.%u.%u\n",
                  name,
                  (unsigned)HIWORD(high),
                  (unsigned)LOWORD(high),
                  (unsigned)HIWORD(low),
                  (unsigned)LOWORD(low)) < 0;
}

/* The fixed numbers, then the strings Explorer shows, from the first
 * language the resource lists. */
static int print_version(const void *info)
{
    /* This and the other pointers VerQueryValueW fills in point into info, so they are not freed
       here and die with the caller's buffer. */
    VS_FIXEDFILEINFO *fixed;
    UINT size;
    if (!VerQueryValueW(info, L"\\", (void **)&fixed, &size) || size < sizeof *fixed)
        return fail("no fixed version");
    if (print_fixed("FILEVERSION", fixed->dwFileVersionMS, fixed->dwFileVersionLS) ||
        print_fixed("PRODUCTVERSION", fixed->dwProductVersionMS, fixed->dwProductVersionLS))
        return 1;

    WORD *language;
    /* The table holds pairs of WORDs, language then code page, so one entry takes 4 bytes. Only
       the first pair is used below. */
    if (!VerQueryValueW(info, L"\\VarFileInfo\\Translation", (void **)&language, &size) ||
        size < 2 * sizeof *language)
        return fail("no translation table");
    static const wchar_t *const names[] = {
        L"FileDescription", L"FileVersion", L"LegalCopyright", L"ProductName", L"ProductVersion"};
    for (size_t i = 0; i < sizeof names / sizeof *names; i++) {
        wchar_t query[128];
        /* The key needs eight hex digits, hence the zero padding: 0x0409 and 0x04b0 give
           \StringFileInfo\040904b0\FileVersion. */
        if (swprintf_s(query,
                       sizeof query / sizeof *query,
                       L"\\StringFileInfo\\%04x%04x\\%ls",
                       language[0],
                       language[1],
                       names[i]) < 0)
            return fail("a query too long");
        wchar_t *value;
        /* An empty value, reported as size 0, counts as missing too. */
        if (!VerQueryValueW(info, query, (void **)&value, &size) || size == 0)
            return fail("a string is missing");
        if (print_value(names[i], value))
            return 1;
    }
    return 0;
}

static int print_version_of(const wchar_t *path)
{
    DWORD ignored;
    DWORD size = GetFileVersionInfoSizeW(path, &ignored);
    if (size == 0)
        return fail("no version resource");
    void *info = malloc(size);
    if (info == NULL)
        return fail("out of memory");
    int status = GetFileVersionInfoW(path, 0, size, info) ? print_version(info)
                                                          : fail("the version resource");
    free(info);
    return status;
}

static int print_manifest_of(const wchar_t *path)
{
    /* Mapped as data, the file runs no code and need not match this program's architecture. */
    HMODULE module = LoadLibraryExW(path, NULL, LOAD_LIBRARY_AS_DATAFILE);
    if (module == NULL)
        return fail("cannot load the file");
    /* CREATEPROCESS_MANIFEST_RESOURCE_ID, RT_MANIFEST */
    HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    HGLOBAL loaded = found ? LoadResource(module, found) : NULL;
    const void *bytes = loaded ? LockResource(loaded) : NULL;
    DWORD size = found ? SizeofResource(module, found) : 0;
    /* The bytes lie inside the mapped module, so they are written before FreeLibrary. A short
       write gives status 1. */
    int status = bytes == NULL ? fail("no manifest") : fwrite(bytes, 1, size, stdout) != size;
    FreeLibrary(module);
    return status;
}

int wmain(int argc, wchar_t **argv)
{
    int manifest = argc == 3 && wcscmp(argv[2], L"manifest") == 0;
    if (argc != 2 && !manifest) {
        fputs("usage: winversion FILE [manifest]\n", stderr);
        return 2;
    }
    /* Line feeds as they are, to compare byte for byte. */
    if (_setmode(_fileno(stdout), _O_BINARY) == -1)
        return fail("cannot set standard output to binary");
    int status = manifest ? print_manifest_of(argv[1]) : print_version_of(argv[1]);
    /* Closing flushes what is still buffered, so a late write error, such as a full disk, shows
       only here. */
    if (fclose(stdout) != 0)
        return fail("cannot write standard output");
    return status;
}
