/* Starts a program with a command line of UTF-16 that no byte string spells,
 * such as a name holding an unpaired surrogate, and exits with the program's
 * exit status. tests/wine.sh runs the Windows build through it.
 *
 * usage: wine_launch [-send PIPE FILE | -receive PIPE FILE]... PROGRAM [ARG]...
 *
 * In PIPE, PROGRAM and each ARG, <U+XXXX> stands for the UTF-16 unit of the
 * four hexadecimal digits XXXX; no Windows name holds a '<'.
 *
 * -send serves the named pipe PIPE: the first client to open it reads the
 * bytes of FILE, then the end of the pipe. -receive serves PIPE and, once
 * the program has ended, writes to FILE what a client wrote into the pipe,
 * nothing when none opened it. So a test sees which of two names the
 * program opened, where a file of that name cannot be made. Either way at
 * most 64 KiB, which the pipe's buffer holds.
 *
 * When the launcher itself fails it says why on standard error and exits
 * with 125.
 */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>
#include <wctype.h>

enum { launchFailed = 125, maxPipes = 8, lineSize = 32768, pipeBufferSize = 1 << 16 };

struct Pipe {
    HANDLE handle;
    const wchar_t *file;
    char *data; /* what is sent */
    DWORD size;
    int sending;
};

static int fail(const char *what)
{
    fprintf(stderr, "wine_launch: %s failed (error %lu)\n", what, GetLastError());
    return launchFailed;
}

static int isEscape(const wchar_t *text)
{
    if (wcsncmp(text, L"<U+", 3) != 0)
        return 0;
    for (int i = 3; i < 7; i++) {
        if (!iswxdigit(text[i]))
            return 0;
    }
    return text[7] == L'>';
}

/* Replaces every <U+XXXX> in text by its unit; text only gets shorter. */
static wchar_t *unescape(wchar_t *text)
{
    size_t n = 0;
    for (size_t i = 0; text[i] != L'\0'; n++) {
        if (isEscape(text + i)) {
            text[n] = (wchar_t)wcstoul(text + i + 3, NULL, 16);
            i += 8;
        } else {
            text[n] = text[i++];
        }
    }
    text[n] = L'\0';
    return text;
}

/* Appends arg to line, quoted so that the program's CommandLineToArgvW
 * gives it back as it is; 0 when the line has no room for it. */
static int appendQuoted(wchar_t *line, size_t *n, const wchar_t *arg)
{
    size_t backslashes = 0;
    /* At worst every character doubles, and a space and two quotes. */
    if (*n + 2 * wcslen(arg) + 4 > lineSize)
        return 0;
    if (*n > 0)
        line[(*n)++] = L' ';
    line[(*n)++] = L'"';
    for (; *arg != L'\0'; arg++) {
        if (*arg == L'"') {
            /* The backslashes before a quote double, and one escapes it. */
            for (size_t i = 0; i <= backslashes; i++)
                line[(*n)++] = L'\\';
        }
        backslashes = *arg == L'\\' ? backslashes + 1 : 0;
        line[(*n)++] = *arg;
    }
    /* So do those before the closing quote. */
    for (size_t i = 0; i < backslashes; i++)
        line[(*n)++] = L'\\';
    line[(*n)++] = L'"';
    line[*n] = L'\0';
    return 1;
}

static int readWhole(const wchar_t *path, char **data, DWORD *size)
{
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    LARGE_INTEGER length;
    int ok = 0;
    if (file == INVALID_HANDLE_VALUE)
        return 0;
    if (GetFileSizeEx(file, &length) && length.QuadPart < pipeBufferSize) {
        *size = (DWORD)length.QuadPart;
        *data = malloc(*size + 1);
        DWORD got = 0;
        ok = *data != NULL && ReadFile(file, *data, *size, &got, NULL) && got == *size;
    }
    CloseHandle(file);
    return ok;
}

static int openPipe(struct Pipe *pipe, int sending, wchar_t *name, const wchar_t *file)
{
    pipe->sending = sending;
    pipe->file = file;
    if (sending && !readWhole(file, &pipe->data, &pipe->size))
        return 0;
    pipe->handle = CreateNamedPipeW(unescape(name),
                                    sending ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND,
                                    PIPE_TYPE_BYTE | PIPE_WAIT,
                                    1,
                                    pipeBufferSize,
                                    pipeBufferSize,
                                    0,
                                    NULL);
    return pipe->handle != INVALID_HANDLE_VALUE;
}

/* Waits for the client, hands it the data, and closes the pipe once the
 * client has read all of it, which the client sees as the end. */
static DWORD WINAPI sendData(void *arg)
{
    struct Pipe *pipe = arg;
    DWORD written = 0;
    if (!ConnectNamedPipe(pipe->handle, NULL) && GetLastError() != ERROR_PIPE_CONNECTED)
        return 1;
    if (pipe->size > 0 && !WriteFile(pipe->handle, pipe->data, pipe->size, &written, NULL))
        return 1;
    FlushFileBuffers(pipe->handle);
    CloseHandle(pipe->handle);
    return 0;
}

/* The program has ended and with it its end of the pipe: what it wrote
 * waits in the pipe's buffer. */
static int receiveData(const struct Pipe *pipe)
{
    HANDLE file = CreateFileW(pipe->file, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    char buffer[4096];
    DWORD got = 0;
    DWORD written = 0;
    if (file == INVALID_HANDLE_VALUE)
        return 0;
    while (ReadFile(pipe->handle, buffer, sizeof buffer, &got, NULL)) {
        if (!WriteFile(file, buffer, got, &written, NULL) || written != got) {
            CloseHandle(file);
            return 0;
        }
    }
    /* A pipe no client opened still listens; one that was opened is
     * broken once read to its end. */
    DWORD error = GetLastError();
    return CloseHandle(file) && (error == ERROR_PIPE_LISTENING || error == ERROR_BROKEN_PIPE);
}

int wmain(int argc, wchar_t *argv[])
{
    static struct Pipe pipes[maxPipes];
    static wchar_t line[lineSize];
    int count = 0;
    int i = 1;
    for (; i + 2 < argc; i += 3) {
        int sending = wcscmp(argv[i], L"-send") == 0;
        if (!sending && wcscmp(argv[i], L"-receive") != 0)
            break;
        if (count == maxPipes || !openPipe(&pipes[count], sending, argv[i + 1], argv[i + 2]))
            return fail("serving a pipe");
        if (sending && CreateThread(NULL, 0, sendData, &pipes[count], 0, NULL) == NULL)
            return fail("CreateThread");
        count++;
    }
    if (i == argc) {
        fputs("usage: wine_launch [-send PIPE FILE | -receive PIPE FILE]... PROGRAM [ARG]...\n",
              stderr);
        return launchFailed;
    }
    size_t n = 0;
    for (; i < argc; i++) {
        if (!appendQuoted(line, &n, unescape(argv[i])))
            return fail("building the command line");
    }

    STARTUPINFOW startup = {.cb = sizeof startup};
    PROCESS_INFORMATION process;
    if (!CreateProcessW(NULL, line, NULL, NULL, TRUE, 0, NULL, NULL, &startup, &process))
        return fail("CreateProcessW");
    DWORD status = 0;
    if (WaitForSingleObject(process.hProcess, INFINITE) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(process.hProcess, &status))
        return fail("waiting for the program");
    for (int p = 0; p < count; p++) {
        if (!pipes[p].sending && !receiveData(&pipes[p]))
            return fail("receiving from a pipe");
    }
    return (int)status;
}
