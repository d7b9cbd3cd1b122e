// The one place where the tool differs between hosts.
#pragma once

#include <string_view>

// The new file takes the host's own line end; the old file is read the same
// way everywhere.
#ifdef _WIN32
inline constexpr std::string_view hostLineEnd = "\r\n";
#else
inline constexpr std::string_view hostLineEnd = "\n";
#endif
