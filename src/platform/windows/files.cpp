// Windows side of util/files.hpp. Modes have no meaning here: files take the access list of
// their folder, and the data folder under the roaming profile is the user's alone. Replacing
// a file is MoveFileEx with REPLACE_EXISTING and WRITE_THROUGH after the bytes were flushed,
// so a reader sees the old file or the whole new one.
#include "util/files.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <vector>

#include <fmt/format.h>

#include "platform/windows/wide.hpp"

namespace vlm::files {
namespace {

using platform::win::errorText;
using platform::win::Handle;
using platform::win::nativePath;

// A virus scanner, an indexer or a backup tool may hold the target open for a moment; a
// replacement then fails with a sharing or access error that a short wait clears. Anything
// else (or still failing after about a second) is the caller's error. GetLastError stays the
// last attempt's.
bool moveReplacing(const std::string& from, const std::string& to) {
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(nativePath(from).c_str(), nativePath(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
    DWORD e = GetLastError();
    // Attempts 0 to 10 make eleven tries. The waits between them are 20, 40 and 80 ms, then seven
    // of 160 ms: 1260 ms in all before the error is given up to the caller.
    if (attempt >= 10 || (e != ERROR_SHARING_VIOLATION && e != ERROR_ACCESS_DENIED && e != ERROR_LOCK_VIOLATION)) return false;
    Sleep(20 << std::min(attempt, 3));
  }
}

// The default `code` is read as the call is made, before formatting the text can disturb the
// thread's last error. Call it straight after the failing function, or pass a code saved earlier
// when other calls come between.
Error sysError(std::string_view op, const std::string& path, DWORD code = GetLastError()) {
  return Error(errorText(fmt::format("{} {}", op, path), code));
}

// Shares reading, writing and deleting, so a handle held here doesn't keep other programs from
// using, renaming or removing the file.
Handle openFile(const std::string& path, DWORD access, DWORD disposition, DWORD flags = FILE_ATTRIBUTE_NORMAL) {
  return Handle(CreateFileW(nativePath(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, disposition, flags, nullptr));
}

Result<> writeAllHandle(HANDLE h, std::string_view content, const std::string& path) {
  while (!content.empty()) {
    // WriteFile counts in a DWORD, so a larger size_t is cut into pieces of at most 1 GiB. The
    // loop advances by what was really written; empty content succeeds without a write.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(content.size(), 1u << 30));
    DWORD n = 0;
    if (!WriteFile(h, content.data(), chunk, &n, nullptr)) return std::unexpected(sysError("write", path));
    content.remove_prefix(n);
  }
  return {};
}

// Six letters and digits, different for every call in this process and between processes.
std::string randomSuffix() {
  static constexpr char kAlnum[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static std::atomic<unsigned long long> counter{0};
  // Clock, process id and counter are mixed only to make clashes rare. Both callers create the
  // name exclusively and try again when it is taken, so uniqueness rests on that and not on this
  // value.
  unsigned long long seed = (GetTickCount64() * 1000003ULL) ^ (GetCurrentProcessId() * 7919ULL) ^ (counter.fetch_add(1) * 104729ULL);
  std::string suffix;
  for (int i = 0; i < 6; ++i) {
    // Takes the six lowest base-62 digits, lowest first: a seed of 63 gives 1, 1, 0, 0, 0, 0, that
    // is "bbaaaa".
    suffix += kAlnum[seed % 62];
    seed /= 62;
  }
  return suffix;
}

bool isDirectory(const std::string& path) {
  DWORD a = GetFileAttributesW(nativePath(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

Result<> makeDirs(const std::string& dir, mode_t) {
  if (dir.empty()) return {};
  size_t pos = 0;
  // Each round creates one longer prefix: "C:/a/b" yields "C:" (skipped), "C:/a" and "C:/a/b". A
  // leading slash yields "", which is skipped too.
  while (pos <= dir.size()) {
    size_t next = dir.find_first_of("/\\", pos);
    if (next == std::string::npos) next = dir.size();
    std::string cur = dir.substr(0, next);
    pos = next + 1;
    // "", ".", ".." and a drive ("C:") are there already.
    if (cur.empty() || cur == "." || cur == ".." || (cur.size() == 2 && cur[1] == ':')) continue;
    if (!CreateDirectoryW(nativePath(cur).c_str(), nullptr)) {
      DWORD e = GetLastError();
      // An existing folder may answer "access denied" instead of "already exists" where the user
      // may not create anything in its parent, so that error counts only if no folder is there.
      if (e != ERROR_ALREADY_EXISTS && !(e == ERROR_ACCESS_DENIED && isDirectory(cur))) {
        return std::unexpected(sysError("mkdir", cur, e));
      }
    }
  }
  // "Already exists" is also the answer when a plain file has the name, so the end result is
  // checked once more.
  if (!isDirectory(dir)) return fail(fmt::format("mkdir {}: not a directory", dir));
  return {};
}

// Returns how many files were deleted; an unreadable or missing folder gives 0. The name alone
// decides, not the age, so a temporary that writeAtomic is still filling would match as well.
int removeStaleTemporaries(const std::string& dir) {
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(nativePath(join({dir, "*"})).c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return 0;
  int removed = 0;
  do {
    if (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
    std::string name = platform::win::narrow(data.cFileName);
    auto at = name.rfind(".tmp-");
    // ".tmp-" and six characters make 11: in "state.json.tmp-a1B2c3" the mark is at 10 and the
    // length is 21. A mark at 0 has no file name before it and is left alone.
    if (at == std::string::npos || at == 0 || name.size() - at != 11) continue;
    bool suffixOk = true;
    for (char c : name.substr(at + 5)) suffixOk = suffixOk && std::isalnum(static_cast<unsigned char>(c));
    if (suffixOk && DeleteFileW(nativePath(join({dir, name})).c_str())) ++removed;
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return removed;
}

// The temporary lies beside the target because moveReplacing does not allow copying, and a plain
// move of a file can't cross volumes. On each failure after its creation the temporary is deleted
// and the target is not replaced.
Result<> writeAtomic(const std::string& path, std::string_view content, mode_t) {
  std::string tmp;
  Handle h;
  // The same NAME.tmp-XXXXXX shape as elsewhere, so a killed write is swept up at the next start.
  for (int attempt = 0; attempt < 100 && !h; ++attempt) {
    tmp = path + ".tmp-" + randomSuffix();
    h = openFile(tmp, GENERIC_WRITE, CREATE_NEW);
    // Only a taken name is worth another suffix. Any other error, such as a missing folder, would
    // repeat, so it ends the loop and is reported below.
    if (!h && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (!h) return std::unexpected(sysError("open", path));
  auto cleanup = [&] { DeleteFileW(nativePath(tmp).c_str()); };
  if (auto r = writeAllHandle(h.get(), content, path); !r) {
    h.reset();
    cleanup();
    return r;
  }
  // The bytes must be on disk before the rename; otherwise a power loss could leave the new name
  // on a file with incomplete content.
  if (!FlushFileBuffers(h.get())) {
    auto e = sysError("write", path);
    h.reset();
    cleanup();
    return std::unexpected(e);
  }
  h.reset();
  if (!moveReplacing(tmp, path)) {
    // The error is taken before cleanup, whose DeleteFileW may change the last error.
    auto e = sysError("rename", path);
    cleanup();
    return std::unexpected(e);
  }
  return {};
}

Result<std::string> makeTempDir(const std::string& dir, std::string_view prefix) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = join({dir, std::string(prefix) + randomSuffix()});
    // CreateDirectoryW fails on an existing name, so a returned folder was made by this very call.
    if (CreateDirectoryW(nativePath(path).c_str(), nullptr)) return path;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return std::unexpected(sysError("mkdir", path));
  }
  return fail(fmt::format("mkdir {}: no free name", join({dir, prefix})));
}

// Only builds a name; nothing is created or checked on disk. With prefix "core-", process 1234 and
// suffix ".log", the first call gives "core-1234-0.log".
std::string uniquePath(const std::string& dir, std::string_view prefix, std::string_view suffix) {
  static std::atomic<unsigned long long> count{0};
  return join({dir, fmt::format("{}{}-{}{}", prefix, GetCurrentProcessId(), count.fetch_add(1), suffix)});
}

Result<std::string> readAll(const std::string& path, size_t limit) {
  Handle h = openFile(path, GENERIC_READ, OPEN_EXISTING);
  if (!h) return std::unexpected(sysError("open", path));
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return std::unexpected(sysError("read", path));
    if (n == 0) break;
    // Checked before appending, so `out` never grows past `limit`. A file of exactly `limit` bytes
    // passes; one byte more is an error, not a shortened result.
    if (out.size() + n > limit) return fail(fmt::format("read {}: file too large", path));
    out.append(buf, n);
  }
  return out;
}

Result<std::string> readTail(const std::string& path, size_t n) {
  Handle h = openFile(path, GENERIC_READ, OPEN_EXISTING);
  if (!h) return std::unexpected(sysError("open", path));
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h.get(), &size)) return std::unexpected(sysError("stat", path));
  const unsigned long long total = static_cast<unsigned long long>(size.QuadPart);
  LARGE_INTEGER start{};
  // For n = 30, a file of 100 bytes is read from 70, and one of 20 bytes from 0. The comparison
  // keeps the unsigned subtraction from wrapping.
  start.QuadPart = static_cast<LONGLONG>(total > n ? total - n : 0);
  if (!SetFilePointerEx(h.get(), start, nullptr, FILE_BEGIN)) return std::unexpected(sysError("seek", path));
  std::string out(static_cast<size_t>(std::min<unsigned long long>(n, total)), '\0');
  size_t got = 0;
  while (got < out.size()) {
    DWORD r = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(out.size() - got, 1u << 30));
    if (!ReadFile(h.get(), out.data() + got, want, &r, nullptr)) return std::unexpected(sysError("read", path));
    if (r == 0) break;
    got += r;
  }
  // If the file shrank after its size was taken, reading ends early and the unused zero bytes are
  // cut off.
  out.resize(got);
  return out;
}

Result<> appendOnce(const std::string& path, std::string_view content, mode_t) {
  // FILE_APPEND_DATA alone: every write lands at the end, also with other writers.
  Handle h = openFile(path, FILE_APPEND_DATA, OPEN_ALWAYS);
  if (!h) return std::unexpected(sysError("open", path));
  return writeAllHandle(h.get(), content, path);
}

namespace {
HANDLE handleOf(long long native) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(native)); }
// Passes ownership on: release() keeps `h` from closing the handle that the File now carries as a
// number. Must directly follow the open, since a failure is described from the last error.
Result<File> adopt(Handle h, const std::string& path) {
  if (!h) return std::unexpected(sysError("open", path));
  return File(static_cast<long long>(reinterpret_cast<intptr_t>(h.release())));
}
}  // namespace

bool File::write(std::string_view data) {
  if (!isOpen()) return false;
  return writeAllHandle(handleOf(native_), data, "").has_value();
}

// Returns the bytes read, which may be fewer than `n`, 0 at the end of the file, and -1 on an
// error or a closed File.
long long File::read(char* out, size_t n) {
  if (!isOpen()) return -1;
  DWORD got = 0;
  if (!ReadFile(handleOf(native_), out, static_cast<DWORD>(std::min<size_t>(n, 1u << 30)), &got, nullptr)) return -1;
  return got;
}

// All or nothing: true only when all `n` bytes arrived. On false, `out` may already hold some of
// them.
bool File::readAt(long long offset, void* out, size_t n) {
  if (!isOpen() || offset < 0) return false;
  size_t got = 0;
  while (got < n) {
    OVERLAPPED ov{};
    unsigned long long at = static_cast<unsigned long long>(offset) + got;
    // The 64-bit position goes in as two halves: 4294967301 (2^32 + 5) becomes Offset 5 and
    // OffsetHigh 1.
    ov.Offset = static_cast<DWORD>(at);
    ov.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD r = 0;
    if (!ReadFile(handleOf(native_), static_cast<char*>(out) + got, static_cast<DWORD>(std::min<size_t>(n - got, 1u << 30)), &r, &ov) || r == 0) {
      return false;
    }
    got += r;
  }
  return true;
}

bool File::close(bool sync) {
  if (!isOpen()) return false;
  HANDLE h = handleOf(native_);
  // Cleared first, so a second close returns false and can't close a handle value Windows has
  // since reused.
  native_ = kClosed;
  bool ok = !sync || FlushFileBuffers(h);
  // CloseHandle stands on the left so that it runs even when the flush failed; `ok &&
  // CloseHandle(h)` would leak the handle then.
  return CloseHandle(h) && ok;
}

Result<File> createFile(const std::string& path, mode_t, Create how) {
  // CREATE_NEW fails when the file exists; CREATE_ALWAYS empties an existing one.
  return adopt(openFile(path, GENERIC_WRITE, how == Create::Exclusive ? CREATE_NEW : CREATE_ALWAYS), path);
}

Result<File> openRead(const std::string& path) { return adopt(openFile(path, GENERIC_READ, OPEN_EXISTING), path); }

Result<File> openReadWrite(const std::string& path) {
  // Asks for no sharing of writes beyond what the holder allows: a program that keeps the file
  // open for writing, or denies others, makes this fail as intended.
  return adopt(Handle(CreateFileW(nativePath(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)),
               path);
}

Result<> replaceFile(const std::string& from, const std::string& to) {
  if (!moveReplacing(from, to)) {
    return std::unexpected(sysError("rename", to));
  }
  return {};
}

Result<> setMode(const std::string&, mode_t) { return {}; }

bool isReadableFile(const std::string& path) {
  DWORD a = GetFileAttributesW(nativePath(path).c_str());
  if (a == INVALID_FILE_ATTRIBUTES || (a & FILE_ATTRIBUTE_DIRECTORY)) return false;
  // Attributes can be visible where the content isn't, so a real open settles it; that also fails
  // while another program denies shared reading.
  return static_cast<bool>(openFile(path, GENERIC_READ, OPEN_EXISTING));
}

bool isExecutable(const std::string& path) { return isReadableFile(path); }

// True only when Windows says the file or its path isn't there. Other failures, such as denied
// access, give false, so false doesn't prove that the file can be used.
bool missing(const std::string& path) {
  if (GetFileAttributesW(nativePath(path).c_str()) != INVALID_FILE_ATTRIBUTES) return false;
  DWORD e = GetLastError();
  return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
}

// True means deleted, false means there was nothing to delete; only other failures are errors.
Result<bool> removeFile(const std::string& path) {
  if (DeleteFileW(nativePath(path).c_str())) return true;
  DWORD e = GetLastError();
  if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return false;
  return std::unexpected(sysError("remove", path, e));
}

long long fileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(nativePath(path).c_str(), GetFileExInfoStandard, &data)) return -1;
  // Widened before the shift, because shifting a 32-bit DWORD by 32 is undefined.
  return (static_cast<long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

}  // namespace vlm::files
