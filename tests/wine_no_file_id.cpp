// Linked into the tool in place of the system's GetFileInformationByHandleEx,
// this makes every file look like one on a system or file system that gives
// no 128-bit file id, as Windows before 8 and FAT do, so that tests/wine.sh
// can run the tool's fallback to the 64-bit file index under wine, which
// gives the 128-bit one.
//
// The tool calls the system through the import pointer that the linker
// fills in; defining that pointer here keeps the import library's out.
#include <windows.h>

namespace
{

// The tool asks it only for the file id.
BOOL WINAPI noFileId(HANDLE /*file*/,
                     FILE_INFO_BY_HANDLE_CLASS /*kind*/,
                     LPVOID /*info*/,
                     DWORD /*size*/)
{
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

} // namespace

extern "C" {
// NOLINTNEXTLINE(bugprone-reserved-identifier,readability-identifier-naming)
decltype(&noFileId) __imp_GetFileInformationByHandleEx = noFileId;
}
