// File helpers with explicit modes. Writes that replace a file go to a sibling temporary
// file first and are renamed into place, so a reader never sees a half-written file.
#pragma once

#include <filesystem>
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

// Makes a new folder inside `dir` named PREFIX + six random characters, private to the user;
// its path.
Result<std::string> makeTempDir(const std::string& dir, std::string_view prefix);

// A path in `dir` that no other call in this process and no other running process gets:
// PREFIX + process id + "-" + a per-process count + SUFFIX. Nothing is created.
std::string uniquePath(const std::string& dir, std::string_view prefix, std::string_view suffix);

// Reads a whole file; fails when it is missing, unreadable or larger than `limit` bytes.
Result<std::string> readAll(const std::string& path, size_t limit = 64u << 20);

// The last `n` bytes of a file (all of it when shorter), read without the part before.
Result<std::string> readTail(const std::string& path, size_t n);
// Appends `content` in one write, creating the file with `mode` when missing.
Result<> appendOnce(const std::string& path, std::string_view content, mode_t mode);

// True only when nothing exists at `path` (not when it merely cannot be looked at).
bool missing(const std::string& path);
// Deletes a file; false when there was none.
Result<bool> removeFile(const std::string& path);

// A file open for streaming, closed by close() or at the end of its life. Not shared between
// threads.
class File {
 public:
  File() = default;
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();
  bool isOpen() const { return native_ != kClosed; }
  // Writes all of `data`; false when the system refused part of it.
  bool write(std::string_view data);
  // Up to `n` bytes from the current position: the count, 0 at the end, -1 on a failure.
  long long read(char* out, size_t n);
  // Exactly `n` bytes at `offset`; false when the file is shorter or the read fails.
  bool readAt(long long offset, void* out, size_t n);
  // Flushes to the disk first when `sync`; false when that or the close failed.
  bool close(bool sync = false);

  static constexpr long long kClosed = -1;
  explicit File(long long native) : native_(native) {}

 private:
  long long native_ = kClosed;  // a descriptor, or a Windows handle
};

enum class Create { Exclusive, Truncate };
// Creates `path` for writing with `mode` (Exclusive: fails when something is there already).
Result<File> createFile(const std::string& path, mode_t mode, Create how);
Result<File> openRead(const std::string& path);
// Opens for reading and writing without changing anything: fails while another program holds
// the file without letting others write (a scanner, a running program).
Result<File> openReadWrite(const std::string& path);
// Moves `from` over `to`, replacing what is there.
Result<> replaceFile(const std::string& from, const std::string& to);
// Sets the permission bits where the system has them (nothing to do on Windows).
Result<> setMode(const std::string& path, mode_t mode);
// A regular file this process may read.
bool isReadableFile(const std::string& path);
// A file this process may run as a program (Windows: any readable regular file).
bool isExecutable(const std::string& path);

// Size of a regular file, or -1 when it does not exist or cannot be queried.
long long fileSize(const std::string& path);

// Our UTF-8 paths as std::filesystem paths and back ('/' throughout). A path built from a
// plain std::string would be read in the ANSI code page on Windows.
std::filesystem::path fsPath(std::string_view utf8);
std::string fromFsPath(const std::filesystem::path& path);

// Joins path pieces with '/' and cleans the result lexically ("a//b/../c" -> "a/c").
std::string join(std::initializer_list<std::string_view> parts);
std::string clean(std::string_view path);

}  // namespace vlm::files
