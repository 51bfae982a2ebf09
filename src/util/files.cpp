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

Error sysError(std::string_view op, const std::string& path) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(errno)));
}

Result<> writeAllFd(int fd, std::string_view content, const std::string& path) {
  const char* p = content.data();
  size_t left = content.size();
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
    if (at == std::string_view::npos || at == 0 || name.size() - at != 11) continue;
    bool suffixOk = true;
    for (char c : name.substr(at + 5)) suffixOk = suffixOk && std::isalnum(static_cast<unsigned char>(c));
    if (!suffixOk) continue;
    std::string path = join({dir, name});
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(path.c_str()) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

Result<> writeAtomic(const std::string& path, std::string_view content, mode_t mode) {
  std::string tmpl = path + ".tmp-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0) return std::unexpected(sysError("open", path));
  std::string tmp(name.data());
  auto cleanup = [&] { ::unlink(tmp.c_str()); };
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
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto e = sysError("rename", path);
    cleanup();
    return std::unexpected(e);
  }
  return {};
}

std::string uniquePath(const std::string& dir, std::string_view prefix, std::string_view suffix) {
  static std::atomic<unsigned long long> count{0};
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
  if (::close(fd) != 0 && r) return std::unexpected(sysError("close", path));
  return r;
}

long long fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<long long>(st.st_size);
}

std::string clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(seg);
      }
      continue;
    }
    out.push_back(seg);
  }
  std::string r = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) r += '/';
    r += out[k];
  }
  if (r.empty()) return ".";
  return r;
}

std::string join(std::initializer_list<std::string_view> parts) {
  std::string r;
  for (auto p : parts) {
    if (p.empty()) continue;
    if (!r.empty()) r += '/';
    r += p;
  }
  if (r.empty()) return "";
  return clean(r);
}

Result<std::string> readTail(const std::string& path, size_t n) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return fail(fmt::format("stat {}: {}", path, std::strerror(errno)));
  }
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
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  ::close(fd);
  return out;
}

}  // namespace vlm::files
