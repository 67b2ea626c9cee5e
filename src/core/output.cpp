// Outputs: the output pipeline from assembly through the passes to writing, replacing files
// only once they were completely written, exploded frame names, and reports to files.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __EMSCRIPTEN__
#include <emscripten.h>
#endif

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "gif_internal.h"
#include "optimize.h"
#include "resize.h"
#include "tessark.h"

namespace {

// ---- named outputs

// Writes one output's content into an open file; false when a write failed (errno says why).
using ContentWriter = std::function<bool(FILE*)>;

// A temporary output file that is removed unless it was renamed over its target, also when
// the program exits half-way (a fatal error, running out of memory, or a signal). A plain
// buffer, so that a signal handler may read it.
char pending_temp_file[4096];

void remove_pending_temp_file() {
  if (pending_temp_file[0]) unlink(pending_temp_file);
  pending_temp_file[0] = '\0';
}

void remove_temp_file_and_die(int sig) {
  if (pending_temp_file[0]) unlink(pending_temp_file);
  signal(sig, SIG_DFL);
  raise(sig);
}

#ifdef __EMSCRIPTEN__
EM_JS(int, host_umask, (), {
  try { return typeof process === 'object' && process.umask ? process.umask() : 18; } catch (e) { return 18; }
});
#endif

// Holds back the signals that would end the program while a file is half-changed; they arrive
// when it goes out of scope.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t outside;
    gif_outside_signals(&outside);
    pthread_sigmask(SIG_BLOCK, &outside, &old_);
  }
  ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t old_;
};

mode_t creation_mode() {
  static const mode_t mask = [] {
#ifdef __EMSCRIPTEN__
    // The WebAssembly runtime's own mask starts as 0777, which would make every new file
    // unreadable; the host's mask (022 in a browser) is the one a user expects.
    umask(mode_t(host_umask()));
#endif
    mode_t m = umask(0);
    umask(m);
    return m;
  }();
  return 0666 & ~mask;
}

// Devices, pipes and other files that are not plain files are written in place: there is no
// content to lose, and renaming over them would replace the special file.
[[nodiscard]] bool write_in_place(const char* path, const ContentWriter& content, int& err) {
  FILE* f = fopen(path, "wb");
  if (!f) {
    err = errno;
    return false;
  }
  errno = 0;
  bool ok = content(f);
  err = errno;
  if (fclose(f) != 0 && ok) ok = false, err = errno;
  return ok;
}

// Where a write fails, and why: the system's error number and the name that message is given at.
struct WriteFailure {
  int err = 0;
  std::string landmark;  // empty: the output name as given
  bool reported = false;
};

// The target through its symbolic links, so that writing a link replaces the file it names and
// not the link; a dangling link names the file to create, as opening it would.
[[nodiscard]] bool resolve_target(const char* outfile, std::string& target, WriteFailure& fail) {
  target = outfile;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
    std::vector<char> buf(size_t(st.st_size > 0 ? st.st_size : 4095) + 1);
    const ssize_t n = readlink(target.c_str(), buf.data(), buf.size());
    if (n <= 0 || size_t(n) >= buf.size()) {
      fail.err = n < 0 ? errno : EIO;
      return false;
    }
    std::string dest(buf.data(), size_t(n));
    const size_t slash = target.rfind('/');
    if (dest[0] != '/' && slash != std::string::npos) dest = target.substr(0, slash + 1) + dest;
    target = dest;
  }
  fail.err = ELOOP;
  return false;
}

std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The output before it takes the target's place. Where the filesystem allows, the file has no
// name until it needs one, so that even a kill leaves nothing behind; elsewhere it is a named
// file that exit and signals remove while it is pending.
struct TempOutput {
  FILE* f = nullptr;
  std::string dir;
  std::string name;  // empty while unnamed

  TempOutput() = default;
  TempOutput(const TempOutput&) = delete;
  TempOutput& operator=(const TempOutput&) = delete;
  ~TempOutput() {
    if (f) fclose(f);
  }
};

std::string temp_pattern(const std::string& dir) {
  return (dir == "/" ? "" : dir) + "/.tessark.XXXXXX";
}

void set_pending(const std::string& name) {
  memcpy(pending_temp_file, name.c_str(), name.size() + 1);
}

// Closes and forgets the temporary file: an unnamed one vanishes, a pending one is removed.
void discard_temp(TempOutput& t) {
  if (t.f) fclose(t.f);
  t.f = nullptr;
  remove_pending_temp_file();
}

[[nodiscard]] int make_named_temp(const std::string& dir, std::string& name) {
  const std::string pattern = temp_pattern(dir);
  std::vector<char> tmpl(pattern.begin(), pattern.end());
  tmpl.push_back('\0');
  const int fd = mkstemp(tmpl.data());
  if (fd >= 0) name = tmpl.data();
  return fd;
}

[[nodiscard]] bool open_temp(TempOutput& t, WriteFailure& fail) {
  if (temp_pattern(t.dir).size() >= sizeof pending_temp_file) {
    fail.err = ENAMETOOLONG;
    return false;
  }
  int fd = open(t.dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    fd = make_named_temp(t.dir, t.name);
    if (fd < 0) {
      fail.err = errno;
      // Not being allowed to create a file there is the directory's doing, not the target's.
      if (errno == EACCES || errno == EPERM || errno == EROFS) fail.landmark = t.dir;
      return false;
    }
    set_pending(t.name);
  }
  t.f = fdopen(fd, "w+b");
  if (!t.f) {
    fail.err = errno;
    close(fd);
    remove_pending_temp_file();
    return false;
  }
  return true;
}

[[nodiscard]] bool copy_fd_into(int from, int to, int& err) {
  std::vector<char> buf(1 << 16);
  for (off_t pos = 0;;) {
    const ssize_t n = pread(from, buf.data(), buf.size(), pos);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    pos += n;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = write(to, buf.data() + done, size_t(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        err = w < 0 ? errno : EIO;
        return false;
      }
      done += w;
    }
  }
  if (fsync(to) != 0) {
    err = errno;
    return false;
  }
  return true;
}

// A fresh name beside the target; linking refuses one that exists, so a clash only costs a try.
std::string random_temp_name(const std::string& dir) {
  static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static uint64_t state = 0;
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  state = state * 6364136223846793005ULL + uint64_t(ts.tv_nsec) + uint64_t(getpid()) +
          1442695040888963407ULL;
  std::string name = temp_pattern(dir);
  uint64_t x = state;
  for (size_t i = name.size() - 6; i < name.size(); ++i, x /= 62) name[i] = letters[x % 62];
  return name;
}

[[nodiscard]] bool link_unnamed(int fd, const std::string& dir, std::string& name) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = random_temp_name(dir);
    // Through the descriptor needs a privilege; through /proc only that /proc is there.
    if (linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) return true;
    if (errno != EEXIST &&
        linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
      return true;
    if (errno != EEXIST) return false;
  }
  return false;
}

// Gives an unnamed temporary file a name in its directory, by a link or, where linking is not
// possible, by a copy. The name is pending when `pending` says so. Signals must be held.
[[nodiscard]] bool name_temp(TempOutput& t, bool pending, int& err) {
  if (!t.name.empty()) return true;
  const int fd = fileno(t.f);
  std::string name;
  if (!link_unnamed(fd, t.dir, name)) {
    const int copy = make_named_temp(t.dir, name);
    if (copy < 0) {
      err = errno;
      return false;
    }
    struct stat st;
    bool ok =
        fstat(fd, &st) == 0 && fchmod(copy, st.st_mode & 07777) == 0 && copy_fd_into(fd, copy, err);
    if (!ok && !err) err = errno;
    if (close(copy) != 0 && ok) ok = false, err = errno;
    if (!ok) {
      unlink(name.c_str());
      return false;
    }
  }
  t.name = name;
  if (pending) set_pending(name);
  return true;
}

// Writes the whole output into a new temporary file beside the target. On success the file is
// flushed and still open.
[[nodiscard]] bool write_temp_file(const std::string& target, const struct stat* original,
                                   const ContentWriter& content, TempOutput& t,
                                   WriteFailure& fail) {
  t.dir = directory_of(target);
  if (!open_temp(t, fail)) return false;
  const int fd = fileno(t.f);
  // Keeping another user's ownership needs privileges; without them the file becomes the
  // writer's, as a copy would.
  if (original && fchown(fd, original->st_uid, original->st_gid) != 0) {
  }
  bool ok = fchmod(fd, original ? original->st_mode & 07777 : creation_mode()) == 0;
  if (ok) {
    errno = 0;
    ok = content(t.f) && fflush(t.f) == 0;
    // Replacing a file must survive a crash: its new content reaches the disk before the name.
    if (ok && original) ok = fsync(fd) == 0;
  }
  fail.err = errno;
  if (!ok) discard_temp(t);
  return ok;
}

// The output goes to a temporary file beside the target, which replaces the target only once
// it was completely written: a failed write leaves an existing file untouched.
[[nodiscard]] bool write_replacing(const std::string& target, const struct stat* original,
                                   const ContentWriter& content, WriteFailure& fail) {
  TempOutput t;
  if (!write_temp_file(target, original, content, t, fail)) return false;
  // Between naming the file and renaming it, a signal would leave it behind.
  SignalsHeld held;
  int err = 0;
  bool ok = name_temp(t, true, err);
  if (ok) {
    ok = fclose(t.f) == 0;
    t.f = nullptr;
    if (!ok) err = errno;
  }
  if (ok && rename(t.name.c_str(), target.c_str()) != 0) ok = false, err = errno;
  if (!ok) {
    fail.err = err;
    discard_temp(t);
    return false;
  }
  pending_temp_file[0] = '\0';
  return true;
}

// A file with other hard links keeps its identity, so every name sees the new content: the
// complete output is copied into it. No signal may end the program half-way through that copy;
// should the copy fail anyway, the temporary file holds the only complete copy, and it is kept
// and named.
[[nodiscard]] bool write_linked(const char* outfile, const std::string& target,
                                const ContentWriter& content, WriteFailure& fail) {
  TempOutput t;
  if (!write_temp_file(target, nullptr, content, t, fail)) return false;
  SignalsHeld held;
  int fd = open(target.c_str(), O_WRONLY | O_TRUNC);
  if (fd < 0) {
    fail.err = errno;
    discard_temp(t);
    return false;
  }
  int err = 0;
  bool ok = copy_fd_into(fileno(t.f), fd, err);
  if (close(fd) != 0 && ok) ok = false, err = errno;
  if (ok) {
    discard_temp(t);
    return true;
  }
  fail.reported = true;
  const char* why = strerror(err ? err : EIO);
  int name_err = 0;
  if (!name_temp(t, false, name_err)) {
    lerror(outfile, "%s; the complete output could not be kept (%s)", why, strerror(name_err));
    return false;
  }
  pending_temp_file[0] = '\0';
  lerror(outfile, "%s; the complete output is kept in %s", why, t.name.c_str());
  return false;
}

WriteFailure last_write_failure;  // of the latest named output that failed

// Reports a failure, with the system's text, at the name as given, or at the directory that
// refused a new file.
[[nodiscard]] bool write_named_output(const char* outfile, const ContentWriter& content) {
  std::string target;
  WriteFailure fail;
  bool ok = resolve_target(outfile, target, fail);
  struct stat st;
  const bool exists = ok && stat(target.c_str(), &st) == 0;
  if (!ok) {
  } else if (exists && !S_ISREG(st.st_mode)) {
    ok = write_in_place(target.c_str(), content, fail.err);
  } else if (exists && faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
    // Renaming over a file would bypass its own protection.
    fail.err = errno;
    ok = false;
  } else if (exists && st.st_nlink > 1) {
    ok = write_linked(outfile, target, content, fail);
  } else {
    ok = write_replacing(target, exists ? &st : nullptr, content, fail);
  }
  if (!ok && !fail.reported)
    lerror(fail.landmark.empty() ? outfile : fail.landmark.c_str(), "%s",
           strerror(fail.err ? fail.err : EIO));
  if (!ok) last_write_failure = fail;
  return ok;
}

// ---- reports

bool write_report(FILE* where) {
  for (int i = 0; i < frames->count; ++i) frames->f[i].stream->userflags = 97;
  for (int i = 0; i < frames->count; ++i) {
    Gt_Frame* fr = &frames->f[i];
    if (fr->stream->userflags != 97) continue;
    fr->stream->userflags = 0;
    stream_info(where, fr->stream, fr->input_filename, fr->info_flags);
    for (int j = i; j < frames->count; ++j)
      if (frames->f[j].stream == fr->stream)
        image_info(where, fr->stream, frames->f[j].image, frames->f[j].info_flags);
  }
  return fflush(where) == 0 && !ferror(where);
}

void report_closed_stdout() {
  lerror("<stdout>", "standard output was closed after an earlier output; nothing written");
}

// A report that could not be written is an error like a GIF that could not be.
void write_info_report(const char* outfile) {
  if (infoing == 2) {
    // Nowhere is left to say why; the exit status still tells.
    if (!write_report(stderr)) error_count++;
  } else if (outfile) {
    (void)write_named_output(outfile, write_report);
  } else if (run_state.stdout_closed) {
    report_closed_stdout();
  } else {
    errno = 0;
    if (!write_report(stdout)) lerror("<stdout>", "%s", strerror(errno ? errno : EIO));
  }
}

// ---- GIFs

void write_to_stdout(Gif_Stream* out) {
  if (run_state.stdout_closed) {
    report_closed_stdout();
    return;
  }
  if (isatty(STDOUT_FILENO)) {
    lerror("<stdout>", "is a terminal");
    return;
  }
  errno = 0;
  bool ok = Gif_FullWriteFile(out, &gif_write_info, stdout) != 0;
  int err = errno;
  run_state.stdout_closed = true;
  if (fclose(stdout) != 0 && ok) ok = false, err = errno;
  if (!ok) {
    lerror("<stdout>", "%s", strerror(err ? err : EIO));
    return;
  }
  any_output_successful = 1;
}

void write_to_file(Gif_Stream* out, const char* outfile) {
  if (write_named_output(
          outfile, [out](FILE* f) { return Gif_FullWriteFile(out, &gif_write_info, f) != 0; }))
    any_output_successful = 1;
}

// Whatever the passes did, a GIF that would not read back is not written.
[[nodiscard]] bool fits_gif(const Gif_Stream* out, const char* outfile) {
  for (int i = 0; i < out->nimages; ++i) {
    const Gif_Image* gfi = out->images[i];
    if (gfi->left + gfi->width > 0xFFFF || gfi->top + gfi->height > 0xFFFF) {
      lerror(outfile ? outfile : "<stdout>",
             "image #%d would reach past the limit of 65535; output not written", i);
      return false;
    }
  }
  return true;
}

void write_stream(Gif_Stream* out, const char* outfile) {
  if (!fits_gif(out, outfile)) return;
  if (outfile)
    write_to_file(out, outfile);
  else
    write_to_stdout(out);
}

// What batch mode made of a damaged file may have lost what the reader could not make out;
// the file stays as it was, for another tool or another try. Inputs are known by their names
// as given, which are also the names batch mode writes to.
bool replaces_damaged_input(const char* outfile) {
  return mode == mode_batch && outfile && run_state.damaged_inputs.count(outfile) > 0;
}

void merge_and_write_frames(const char* outfile, int f1, int f2) {
  Gt_OutputData& od = active_output_data;
  if (verbosing) verbose_open('[', outfile ? outfile : "#stdout#");
  od.active_output_name = outfile;
  const bool colormap_change = od.colormap_size > 0 || od.colormap_fixed;
  warn_local_colormaps = !colormap_change;
  const int compress_immediately =
      od.conserve_memory ||
      ((od.optimizing & 0xFFFF) == 0 && od.scaling == scaling_none && !colormap_change);
  int huge_stream = 0;
  if (Gif_Stream* out =
          merge_frame_interval(frames, f1, f2, &od, compress_immediately, &huge_stream)) {
    run_output_passes(out, &od, colormap_change, huge_stream);
    if (replaces_damaged_input(outfile))
      lerror(outfile, "read errors, file not replaced");
    else
      write_stream(out, outfile);
    Gif_DeleteStream(out);
  }
  if (verbosing) verbose_close(']');
  od.active_output_name = nullptr;
}

// Names that come from a file may not lead out of the output's directory.
std::string safe_frame_name(const char* name) {
  std::string s = name;
  std::replace(s.begin(), s.end(), '/', '_');
  return s;
}

// A full disk or a read-only filesystem fails every later file of an explosion alike, and so
// does a directory that refuses new files.
bool fails_every_later_write(const WriteFailure& fail) {
  return !fail.landmark.empty() || fail.err == ENOSPC || fail.err == EDQUOT || fail.err == EROFS;
}

void explode_frames(const char* outfile) {
  // Exploded frames are files named after the output; standard output has no name to extend.
  if (!outfile) {
    error(0, "explode mode can%,t write to standard output");
    return;
  }
  int max_nimages = 0;
  for (int i = 0; i < frames->count; ++i)
    if (frames->f[i].stream) max_nimages = std::max(max_nimages, frames->f[i].stream->nimages);
  std::vector<int> due;
  bool imageless_input = false;
  for (int i = 0; i < frames->count; ++i) {
    const Gt_Frame& fr = frames->f[i];
    if (fr.stream && !fr.image) imageless_input = true;
    // A deleted frame has no file; a replaced one gives its place to the frames replacing it.
    if (fr.stream && (fr.use != 0 || (fr.nest && fr.nest->count > 0))) due.push_back(i);
  }
  for (size_t k = 0; k < due.size(); ++k) {
    const Gt_Frame& fr = frames->f[due[k]];
    std::string name;
    const char* by_name = nullptr;
    if (fr.explode_by_name && (fr.name || fr.image->identifier)) {
      name = fr.name ? fr.name : safe_frame_name(fr.image->identifier);
      by_name = name.c_str();
    }
    const std::string filename = explode_filename(
        outfile, Gif_ImageNumber(fr.stream, fr.image), by_name, max_nimages);
    last_write_failure = WriteFailure{};
    merge_and_write_frames(filename.c_str(), due[k], due[k]);
    if (fails_every_later_write(last_write_failure) && k + 1 < due.size()) {
      error(0, "explode stopped: %d more frames not written", int(due.size() - k - 1));
      break;
    }
  }
  if (due.empty() && imageless_input) error(0, "empty output GIF not written");
}

}  // namespace

const char* explode_filename(const char* filename, int number, const char* name, int max_nimages) {
  static std::string buf;
  if (name) {
    buf = std::string(filename) + "." + name;
    return buf.c_str();
  }
  int width = 3;
  if (max_nimages > 1000) {
    width = 4;
    for (long long limit = 10000; max_nimages > limit; limit *= 10) ++width;
  }
  char digits[32];
  snprintf(digits, sizeof digits, "%0*d", width, number);
  buf = std::string(filename) + "." + digits;
  return buf.c_str();
}

void output_frames() {
  const char* outfile = active_output_data.output_name;
  active_output_data.output_name = nullptr;
  if (infoing) write_info_report(outfile);
  if (infoing != 1 && frames->count > 0) {
    if (mode == mode_merge || mode == mode_batch || mode == mode_info)
      merge_and_write_frames(outfile, 0, -1);
    else if (mode == mode_explode)
      explode_frames(outfile);
  }
  // Assembly moved the selected frames' extensions into the output; these are the others'.
  release_frame_extensions(frames, 0);
  clear_frameset(frames, 0);
  active_next_output = 0;
  if (def_frame.crop) def_frame.crop->ready = 0;
}

// ---------------------------------------------------------------------------------------------
// Output passes

// Each pass owns its function; the pipeline decides which run and in what order.
void resize_output(Gif_Stream* out, const Gt_OutputData* od) {
  double w = od->resize_width, h = od->resize_height;
  if (od->scaling == scaling_scale) {
    w = out->screen_width * od->scale_x;
    h = out->screen_height * od->scale_y;
  }
  resize_stream(out, w, h, od->scaling == scaling_fit, od->scale_method, od->scale_colors);
}

void transform_output_colormaps(Gif_Stream* out) {
  apply_color_transforms(output_transforms, out);
}

void optimize_output(Gif_Stream* out, const Gt_OutputData* od, int huge_stream) {
  optimize_fragments(out, od->optimizing, huge_stream);
}

void run_output_passes(Gif_Stream* out, const Gt_OutputData* od, bool colormap_change,
                       int huge_stream) {
  if (od->scaling != scaling_none) resize_output(out, od);
  if (colormap_change) reduce_output_colors(out, od);
  if (output_transforms) transform_output_colormaps(out);
  if (od->optimizing & 0xFFFF) optimize_output(out, od, huge_stream);
}

void install_temp_file_cleanup() {
  // Past a file size limit a write should fail and be reported, not kill the program with its
  // temporary file left behind.
  signal(SIGXFSZ, SIG_IGN);
  atexit(remove_pending_temp_file);
  for (int sig : {SIGINT, SIGTERM, SIGHUP})
    if (signal(sig, remove_temp_file_and_die) == SIG_IGN) signal(sig, SIG_IGN);
}
