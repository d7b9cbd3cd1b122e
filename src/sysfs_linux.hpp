// Reading what the Linux kernel tells in /sys and /proc: its files, the
// numbers in them, and the folder and node of a block device.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Whether a name leads to something. Only ENOENT says that it does not:
// any other failure leaves it unknown, never absent.
enum class Presence { present, absent, unknown };

// What a file of the kernel's holds, without the line feed that ends it;
// nothing when it cannot be read.
std::optional<std::string> readKernelFile(const std::string &path);

std::optional<std::uint64_t> readNumber(const std::string &path);

std::optional<dev_t> readDeviceNumber(const std::string &path);

std::string deviceFolder(std::uint64_t device);

Presence presenceOf(const std::string &path);

// What two probes of one thing say, when they agree.
Presence agreed(Presence a, Presence b);

// The kernel reports device numbers in its own encoding.
dev_t deviceFromKernel(std::uint64_t number);

// Opens the node in /dev of the block device numbered device, whose folder
// in /sys is folder, by the name that the kernel gives it; -1 when it
// cannot be opened, with errno EACCES or EPERM where it may not be, or is
// another device.
int openDeviceNode(const std::string &folder, std::uint64_t device);

bool endsWith(std::string_view text, std::string_view end);
