// POSIX side of util/files.hpp: descriptors, modes, mkstemp and rename.
#include "util/files.hpp"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <dirent.h>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

namespace vlm::files {
namespace {

// Reads errno, so it must run before close, unlink or any other call that may change it; the
// failure paths below build the error first and clean up afterwards.
Error sysError(std::string_view op, const std::string& path) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(errno)));
}

Result<> writeAllFd(int fd, std::string_view content, const std::string& path) {
  const char* p = content.data();
  size_t left = content.size();
  // write may take only part of the data: with 10 bytes left and 4 taken, the pointer moves on by
  // 4 and 6 remain. An interrupted call is simply repeated.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sysError("write", path));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

Result<> makeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return {};
  std::string cur;
  size_t pos = 0;
  // Makes each prefix in turn: "/a/b" gives "" (skipped), "/a", then "/a/b". Directories that
  // already exist keep their mode.
  while (pos <= dir.size()) {
    size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    cur = dir.substr(0, next);
    pos = next + 1;
    if (cur.empty() || cur == "." || cur == "..") continue;
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) {
      return std::unexpected(sysError("mkdir", cur));
    }
  }
  // mkdir also answers EEXIST when a plain file is in the way, so this last check settles whether
  // the path is a directory. A link to a directory passes.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail(fmt::format("mkdir {}: not a directory", dir));
  }
  return {};
}

int removeStaleTemporaries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  int removed = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    auto at = name.rfind(".tmp-");
    // Matches the names writeAtomic makes: ".tmp-" has 5 characters and the mkstemp suffix 6,
    // hence 11. "a.json.tmp-x7Kq2Z" qualifies; ".tmp-x7Kq2Z", with nothing before it, does not.
    if (at == std::string_view::npos || at == 0 || name.size() - at != 11) continue;
    bool suffixOk = true;
    for (char c : name.substr(at + 5)) suffixOk = suffixOk && std::isalnum(static_cast<unsigned char>(c));
    if (!suffixOk) continue;
    std::string path = join({dir, name});
    struct stat st {};
    // lstat does not follow links, so a symlink with a matching name is left alone.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(path.c_str()) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

Result<> writeAtomic(const std::string& path, std::string_view content, mode_t mode) {
  // The temporary sits beside the target because rename cannot cross file systems. Until that
  // rename the target is untouched, so a reader sees the old content or the new, not a mixture.
  std::string tmpl = path + ".tmp-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0) return std::unexpected(sysError("open", path));
  std::string tmp(name.data());
  auto cleanup = [&] { ::unlink(tmp.c_str()); };
  // mkstemp creates the file for its owner only; fchmod then sets the caller's mode exactly,
  // whatever the umask.
  if (::fchmod(fd, mode) != 0) {
    auto e = sysError("chmod", path);
    ::close(fd);
    cleanup();
    return std::unexpected(e);
  }
  if (auto r = writeAllFd(fd, content, path); !r) {
    ::close(fd);
    cleanup();
    return r;
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    auto e = sysError("write", path);
    cleanup();
    return std::unexpected(e);
  }
  // Comes after the fsync, so that a crash cannot leave the final name on data that was never
  // flushed.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto e = sysError("rename", path);
    cleanup();
    return std::unexpected(e);
  }
  return {};
}

Result<std::string> makeTempDir(const std::string& dir, std::string_view prefix) {
  std::string tmpl = join({dir, std::string(prefix) + "XXXXXX"});
  // mkdtemp fills in the X's in place, so on success tmpl holds the real name.
  if (!::mkdtemp(tmpl.data())) return std::unexpected(sysError("mkdtemp", tmpl));
  return tmpl;
}

std::string uniquePath(const std::string& dir, std::string_view prefix, std::string_view suffix) {
  static std::atomic<unsigned long long> count{0};
  // The process id separates running processes and the atomic counter separates calls within one.
  // Nothing is created here, so the name is not reserved.
  return join({dir, fmt::format("{}{}-{}{}", prefix, ::getpid(), count.fetch_add(1), suffix)});
}

Result<std::string> readAll(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(sysError("open", path));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto e = sysError("read", path);
      ::close(fd);
      return std::unexpected(e);
    }
    if (n == 0) break;
    // Checked before appending: a file of exactly limit bytes is accepted, one byte more fails.
    // Counting what was read also covers a file that grows meanwhile.
    if (out.size() + static_cast<size_t>(n) > limit) {
      ::close(fd);
      return fail(fmt::format("read {}: file too large", path));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<> appendOnce(const std::string& path, std::string_view content, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(sysError("open", path));
  auto r = writeAllFd(fd, content, path);
  // Some file systems report a failed write only at close; an earlier write error takes
  // precedence.
  if (::close(fd) != 0 && r) return std::unexpected(sysError("close", path));
  return r;
}

bool File::write(std::string_view data) {
  if (!isOpen()) return false;
  return writeAllFd(static_cast<int>(native_), data, "").has_value();
}

long long File::read(char* out, size_t n) {
  if (!isOpen()) return -1;
  for (;;) {
    ssize_t r = ::read(static_cast<int>(native_), out, n);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

bool File::readAt(long long offset, void* out, size_t n) {
  if (!isOpen() || offset < 0) return false;
  size_t got = 0;
  while (got < n) {
    // pread leaves the file position alone, so this does not disturb read. With 8 bytes wanted and
    // 5 left, the second call gets 0 and the result is false, though out already holds those 5.
    ssize_t r = ::pread(static_cast<int>(native_), static_cast<char*>(out) + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

bool File::close(bool sync) {
  if (!isOpen()) return false;
  int fd = static_cast<int>(native_);
  // Marked closed first, so a second close returns false instead of closing a descriptor number
  // the system may have reused.
  native_ = kClosed;
  // A failed fsync is remembered but does not skip the close.
  bool ok = !sync || ::fsync(fd) == 0;
  return ::close(fd) == 0 && ok;
}

Result<File> createFile(const std::string& path, mode_t mode, Create how) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (how == Create::Exclusive ? O_EXCL : O_TRUNC);
  int fd = ::open(path.c_str(), flags, mode);
  if (fd < 0) return std::unexpected(sysError("open", path));
  // The umask may have taken bits the caller asked for.
  if (::fchmod(fd, mode) != 0) {
    auto e = sysError("chmod", path);
    ::close(fd);
    return std::unexpected(e);
  }
  return File(fd);
}

Result<File> openRead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(sysError("open", path));
  return File(fd);
}

Result<File> openReadWrite(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::unexpected(sysError("open", path));
  return File(fd);
}

Result<> replaceFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(sysError("rename", to));
  return {};
}

Result<> setMode(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return std::unexpected(sysError("chmod", path));
  return {};
}

bool isReadableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), R_OK) == 0;
}

bool isExecutable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

bool missing(const std::string& path) {
  struct stat st {};
  // lstat makes a dangling link count as present, and errors other than ENOENT do not count as
  // missing.
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

Result<bool> removeFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return true;
  // Already gone is not an error; false says there was nothing to remove.
  if (errno == ENOENT) return false;
  return std::unexpected(sysError("remove", path));
}

long long fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<long long>(st.st_size);
}

Result<std::string> readTail(const std::string& path, size_t n) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return fail(fmt::format("stat {}: {}", path, std::strerror(errno)));
  }
  // For a size of 100 and n of 30, reading starts at 70; for a size of 20 it starts at 0 and takes
  // all 20.
  off_t start = st.st_size > static_cast<off_t>(n) ? st.st_size - static_cast<off_t>(n) : 0;
  std::string out;
  out.resize(std::min<size_t>(n, static_cast<size_t>(st.st_size)));
  size_t got = 0;
  while (got < out.size()) {
    ssize_t r = ::pread(fd, out.data() + got, out.size() - got, start + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      ::close(fd);
      return fail(fmt::format("read {}: {}", path, std::strerror(errno)));
    }
    // The file may have shrunk since fstat; the resize below then drops the unfilled end.
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  ::close(fd);
  return out;
}

}  // namespace vlm::files
