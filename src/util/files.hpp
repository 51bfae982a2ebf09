// File helpers with explicit modes. Writes that replace a file go to a sibling temporary
// file first and are renamed into place, so a reader never sees a half-written file.
#pragma once

#include <string>
#include <sys/types.h>

#include "util/error.hpp"

namespace vlm::files {

// Creates `dir` and any missing parents with `mode` (existing folders keep theirs).
Result<> makeDirs(const std::string& dir, mode_t mode);

// Replaces `path` with `content` atomically; the file ends with exactly `mode`.
Result<> writeAtomic(const std::string& path, std::string_view content, mode_t mode);
// Removes the temporaries `writeAtomic` leaves behind when the process is killed mid-write
// (regular files named NAME.tmp-XXXXXX) directly inside `dir`. Call only where no other
// writer can be at work (at start, under the single-instance lock). The number removed.
int removeStaleTemporaries(const std::string& dir);

// A path in `dir` that no other call in this process and no other running process gets:
// PREFIX + process id + "-" + a per-process count + SUFFIX. Nothing is created.
std::string uniquePath(const std::string& dir, std::string_view prefix, std::string_view suffix);

// Reads a whole file; fails when it is missing, unreadable or larger than `limit` bytes.
Result<std::string> readAll(const std::string& path, size_t limit = 64u << 20);

// The last `n` bytes of a file (all of it when shorter), read without the part before.
Result<std::string> readTail(const std::string& path, size_t n);
// Appends `content` in one write, creating the file with `mode` when missing.
Result<> appendOnce(const std::string& path, std::string_view content, mode_t mode);

// Size of a regular file, or -1 when it does not exist or cannot be queried.
long long fileSize(const std::string& path);

// Joins path pieces with '/' and cleans the result lexically ("a//b/../c" -> "a/c").
std::string join(std::initializer_list<std::string_view> parts);
std::string clean(std::string_view path);

}  // namespace vlm::files
