// Preloaded into the binary to stand for a filesystem without unnamed temporary files
// (TESSARK_SHIM_NO_TMPFILE) or one where they cannot be linked into a directory
// (TESSARK_SHIM_NO_LINKAT), so that tests reach the ways round them. Each refusal appends a
// line to the file TESSARK_SHIM_LOG names, so that a test knows the way round was taken.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

using OpenFn = int (*)(const char*, int, ...);

void note(const char* what) {
  if (const char* log = std::getenv("TESSARK_SHIM_LOG")) {
    static const auto real = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, "open"));
    const int fd = real(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)!write(fd, what, std::strlen(what));
    close(fd);
  }
}

bool refused_tmpfile(int flags) {
  if ((flags & O_TMPFILE) != O_TMPFILE || !std::getenv("TESSARK_SHIM_NO_TMPFILE")) return false;
  note("no unnamed file\n");
  errno = EOPNOTSUPP;
  return true;
}

int open_with(const char* symbol, const char* path, int flags, mode_t mode) {
  if (refused_tmpfile(flags)) return -1;
  const auto real = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, symbol));
  return real(path, flags, mode);
}

mode_t mode_argument(int flags, va_list ap) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? mode_t(va_arg(ap, int)) : 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_argument(flags, ap);
  va_end(ap);
  return open_with("open", path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_argument(flags, ap);
  va_end(ap);
  return open_with("open64", path, flags, mode);
}

int linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int flags) {
  if (std::getenv("TESSARK_SHIM_NO_LINKAT")) {
    note("no link\n");
    errno = EPERM;
    return -1;
  }
  using LinkatFn = int (*)(int, const char*, int, const char*, int);
  static const auto real = reinterpret_cast<LinkatFn>(dlsym(RTLD_NEXT, "linkat"));
  return real(olddirfd, oldpath, newdirfd, newpath, flags);
}
}
