// Replacing files through the built binary: a signal or a kill at any moment leaves the target
// either as it was or complete, with no temporary file beside it, and batch mode never replaces
// a file it could not read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "corpus.h"
#include "gifbuild.h"
#include "tempdir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::CliResult;

std::string file_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::string s;
  std::error_code ec;
  s.resize(size_t(fs::file_size(p, ec)));
  f.read(s.data(), std::streamsize(s.size()));
  return s;
}

void write_text(const fs::path& p, const std::string& s) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << s;
}

std::vector<std::string> leftover_temp_files(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(".tessark", 0) == 0)
      names.push_back(e.path().filename().string());
  return names;
}

// The binary started in `dir` with its output thrown away, so that the test can signal it.
pid_t start_tessark(const fs::path& dir, const std::vector<std::string>& args) {
  const std::string exe = testsupport::tessark_path();
  std::vector<char*> argv = {const_cast<char*>("tessark")};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0), dup2(null, 1), dup2(null, 2);
    if (chdir(dir.c_str()) == 0) execv(exe.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

// Waits until the process holds an open file that `matches` accepts (by the name /proc shows
// and the access mode); false, with the process reaped, when it ended first.
template <class Match>
bool wait_for_open_file(pid_t pid, Match matches) {
  const std::string proc = "/proc/" + std::to_string(pid);
  int status;
  while (waitpid(pid, &status, WNOHANG) != pid) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(proc + "/fd", ec)) {
      std::error_code lec;
      const fs::path target = fs::read_symlink(e.path(), lec);
      if (lec) continue;
      std::ifstream info(proc + "/fdinfo/" + e.path().filename().string());
      std::string key;
      int flags = 0;
      while (info >> key)
        if (key == "flags:") {
          info >> std::oct >> flags;
          break;
        }
      if (matches(target.string(), flags)) return true;
    }
    // Leaves the program the processor; the copy it waits for takes milliseconds.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

int wait_status(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// A large animation, so that its copy into a linked target takes some milliseconds, but one
// quick to process, so that many runs fit in a test.
class Interrupted : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path big = testsupport::corpus_dir("bench") / "mandelbrot-640x480-50f.gif";
    if (!fs::exists(big)) GTEST_SKIP() << "no bench corpus";
    original = file_text(big);
    write_text(dir / "expected.gif", original);
    CliResult r = testsupport::run_tessark(
        {.args = {"--batch", "-d", "7", "expected.gif"}, .cwd = dir.path().string()});
    ASSERT_EQ(r.status, 0) << r.err;
    expected = file_text(dir / "expected.gif");
    ASSERT_NE(expected, original);
    fs::remove(dir / "expected.gif");
  }

  void fresh_target(bool linked) {
    fs::remove(dir / "f.gif");
    fs::remove(dir / "g.gif");
    write_text(dir / "f.gif", original);
    if (linked) fs::create_hard_link(dir / "f.gif", dir / "g.gif");
  }

  // The target is the original or the complete output, never anything between.
  void expect_whole(const std::string& what) {
    const std::string now = file_text(dir / "f.gif");
    EXPECT_TRUE(now == original || now == expected)
        << what << ": target has " << now.size() << " bytes; original " << original.size()
        << ", output " << expected.size();
    EXPECT_EQ(leftover_temp_files(dir.path()), std::vector<std::string>{}) << what;
  }

  testsupport::TempDir dir{"tessark_replace"};
  std::string original, expected;
};

class SignalDuringCopy : public Interrupted, public ::testing::WithParamInterface<int> {};

// The copy into a target with a second link starts when the target is opened for writing; a
// signal from then on must wait for the copy's end.
TEST_P(SignalDuringCopy, IntoLinkedTargetWaitsForTheCopysEnd) {
  const int sig = GetParam();
  const std::string target = fs::canonical(dir.path()).string() + "/f.gif";
  int copies_hit = 0;
  for (int point = 0; point < 4; ++point) {
    fresh_target(true);
    const pid_t pid = start_tessark(dir.path(), {"--batch", "-d", "7", "f.gif"});
    const bool copying = wait_for_open_file(pid, [&](const std::string& name, int flags) {
      return name == target && (flags & O_ACCMODE) == O_WRONLY;
    });
    if (copying) {
      std::this_thread::sleep_for(std::chrono::microseconds(point * 1000));
      kill(pid, sig);
    }
    const int status = copying ? wait_status(pid) : -1;
    const std::string what = "signal " + std::to_string(sig) + " at " +
                             std::to_string(point * 1000) + " us into the copy";
    if (copying && status == 128 + sig) {
      ++copies_hit;
      // Once the copy began, only its end may be seen.
      EXPECT_TRUE(file_text(dir / "f.gif") == expected) << what;
    }
    expect_whole(what);
    EXPECT_TRUE(fs::equivalent(dir / "f.gif", dir / "g.gif")) << what;
    EXPECT_TRUE(file_text(dir / "g.gif") == file_text(dir / "f.gif")) << what;
  }
  EXPECT_GT(copies_hit, 0) << "no signal arrived during a copy";
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalDuringCopy, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& p) {
                           return std::string(sigabbrev_np(p.param));
                         });

class KillWhileWriting : public Interrupted, public ::testing::WithParamInterface<bool> {};

// A kill cannot be held back: it may end the program while the temporary output is written,
// and must leave no file behind then. (Into a linked target, a kill during the copy itself
// leaves a part; nothing but a copy keeps the links.)
TEST_P(KillWhileWriting, LeavesNoTemporaryFile) {
  const bool linked = GetParam();
  const std::string dirname = fs::canonical(dir.path()).string() + "/";
  for (int point = 0; point < 4; ++point) {
    fresh_target(linked);
    const pid_t pid = start_tessark(dir.path(), {"--batch", "-d", "7", "f.gif"});
    // The temporary file, named or not, is the one open for reading and writing in the
    // target's directory.
    const bool writing = wait_for_open_file(pid, [&](const std::string& name, int flags) {
      return name.rfind(dirname, 0) == 0 && (flags & O_ACCMODE) == O_RDWR;
    });
    if (writing) {
      std::this_thread::sleep_for(std::chrono::microseconds(point * 3000));
      kill(pid, SIGKILL);
      (void)wait_status(pid);
    }
    const std::string what = "kill " + std::to_string(point * 3) + " ms into the write";
    if (linked)
      EXPECT_EQ(leftover_temp_files(dir.path()), std::vector<std::string>{}) << what;
    else
      expect_whole(what);
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, KillWhileWriting, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return std::string(p.param ? "Linked" : "Single");
                         });

// ---- batch mode and damaged inputs

// A width x height image whose data ends after `given` pixels.
gifbuild::Bytes short_gif(int width, int height, int given) {
  gifbuild::Bytes px(static_cast<size_t>(given));
  for (int i = 0; i < given; ++i) px[size_t(i)] = uint8_t(i % 4);
  gifbuild::Builder b;
  b.screen(width, height, 4);
  b.image({.width = width, .height = height, .codes = gifbuild::codes_for_pixels(2, px)});
  return b.trailer().bytes();
}

std::string text_of(const gifbuild::Bytes& b) { return std::string(b.begin(), b.end()); }

struct BatchCase {
  const char* name;
  std::vector<std::string> args;
  std::string err;  // the whole of standard error
  std::vector<std::string> unchanged;
  std::vector<std::string> replaced;
};

TEST(BatchDamaged, NeverReplacesWhatCouldNotBeReadNorSkipsFilesSilently) {
  const std::vector<BatchCase> cases = {
      {"a damaged file stays, the next is done",
       {"--batch", "-d", "7", "short.gif", "good.gif"},
       "tessark:short.gif: read error: missing 762 pixels of image data\n"
       "tessark:short.gif: read errors, file not replaced\n",
       {"short.gif"},
       {"good.gif"}},
      {"frames appended from elsewhere do not make it whole",
       {"--batch", "short.gif", "--append", "good.gif", "--done"},
       "tessark:short.gif: read error: missing 762 pixels of image data\n"
       "tessark:short.gif: read errors, file not replaced\n",
       {"short.gif", "good.gif"},
       {}},
      {"a fatal error names the files left undone",
       {"--batch", "-d", "7", "hopeless.gif", "good.gif", "-d", "8", "#0", "other.gif"},
       "tessark:hopeless.gif: read error: missing 16284 pixels of image data\n"
       "tessark:hopeless.gif: fatal error: too many missing pixels, giving up\n"
       "tessark:good.gif: not processed\n"
       "tessark:other.gif: not processed\n",
       {"hopeless.gif", "good.gif", "other.gif"},
       {}},
      {"a fatal option error names the files after the current one",
       {"--batch", "good.gif", "--extension", "300", "x", "other.gif"},
       "tessark: fatal error: bad extension type: must be a number between 0 and 255\n"
       "tessark:other.gif: not processed\n",
       {"good.gif", "other.gif"},
       {}},
  };
  const gifbuild::Bytes good = short_gif(8, 8, 64);
  for (const BatchCase& c : cases) {
    testsupport::TempDir dir("tessark_batch");
    const std::map<std::string, gifbuild::Bytes> files = {
        {"short.gif", short_gif(40, 20, 38)},
        {"hopeless.gif", short_gif(128, 128, 100)},
        {"good.gif", good},
        {"other.gif", good}};
    for (const auto& [name, bytes] : files) dir.write(name, bytes);
    CliResult r = testsupport::run_tessark({.args = c.args, .cwd = dir.path().string()});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    for (const auto& name : c.unchanged)
      EXPECT_TRUE(file_text(dir / name) == text_of(files.at(name))) << c.name << ": " << name;
    for (const auto& name : c.replaced)
      EXPECT_FALSE(file_text(dir / name) == text_of(files.at(name))) << c.name << ": " << name;
  }
}

// ---- filesystems without unnamed temporary files

struct Refusal {
  const char* name;
  const char* env;  // what the preloaded library refuses
  const char* log;  // what it notes on refusing
};

class WithoutUnnamedFiles : public ::testing::TestWithParam<Refusal> {};

// Where an unnamed temporary file cannot be made or linked, a named one takes its place: every
// kind of target gets the same bytes as elsewhere, links and modes stay, nothing is left over.
TEST_P(WithoutUnnamedFiles, OutputsAreTheSame) {
  testsupport::TempDir dir("tessark_notmpfile");
  const gifbuild::Bytes in = short_gif(8, 8, 64);
  for (const char* name : {"a.gif", "single.gif", "h1.gif"}) dir.write(name, in);
  fs::create_hard_link(dir / "h1.gif", dir / "h2.gif");
  fs::permissions(dir / "single.gif", fs::perms(0640));
  CliResult r = testsupport::run_tessark(
      {.args = {"-d", "7", "a.gif", "-o", "want.gif"}, .cwd = dir.path().string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string want = file_text(dir / "want.gif");

  const fs::path log = dir / "shim.log";
  const std::vector<std::string> env = {std::string("LD_PRELOAD=") + TESSARK_NO_TMPFILE_SHIM,
                                        std::string(GetParam().env) + "=1",
                                        "TESSARK_SHIM_LOG=" + log.string(),
                                        "ASAN_OPTIONS=verify_asan_link_order=0"};
  struct Target {
    std::vector<std::string> args;
    bool named;  // the temporary file gets a name; a linked target takes a copy of it instead
  };
  for (const Target& t : std::vector<Target>{{{"-d", "7", "a.gif", "-o", "new.gif"}, true},
                                             {{"--batch", "-d", "7", "single.gif"}, true},
                                             {{"--batch", "-d", "7", "h1.gif"}, false}}) {
    const std::string what = testsupport::join(t.args);
    fs::remove(log);
    r = testsupport::run_tessark({.args = t.args, .env = env, .cwd = dir.path().string()});
    EXPECT_EQ(r.status, 0) << what << "\n" << r.err;
    EXPECT_EQ(r.err, "") << what;
    const bool reached = fs::exists(log) && file_text(log).rfind(GetParam().log, 0) == 0;
    if (t.named || GetParam().env == std::string("TESSARK_SHIM_NO_TMPFILE")) {
      EXPECT_TRUE(reached) << what << ": the way round was not taken";
    }
  }
  for (const char* name : {"new.gif", "single.gif", "h1.gif", "h2.gif"})
    EXPECT_EQ(file_text(dir / name), want) << name;
  EXPECT_TRUE(fs::equivalent(dir / "h1.gif", dir / "h2.gif"));
  EXPECT_EQ(fs::status(dir / "single.gif").permissions(), fs::perms(0640));
  EXPECT_EQ(leftover_temp_files(dir.path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Refusals, WithoutUnnamedFiles,
                         ::testing::Values(Refusal{"NoTmpfile", "TESSARK_SHIM_NO_TMPFILE",
                                                   "no unnamed file\n"},
                                           Refusal{"NoLink", "TESSARK_SHIM_NO_LINKAT",
                                                   "no link\n"}),
                         [](const ::testing::TestParamInfo<Refusal>& p) {
                           return std::string(p.param.name);
                         });

// Running out of memory ends the run as a fatal error does: the files after the current one
// are named, and the current one stays as it was.
TEST(BatchOutOfMemory, NamesTheFilesLeftUndone) {
#if defined(TESSARK_SANITIZED)
  GTEST_SKIP() << "address-space limits do not apply to sanitizers";
#endif
  testsupport::TempDir dir("tessark_batch");
  const gifbuild::Bytes good = short_gif(8, 8, 64);
  dir.write("good.gif", good);
  dir.write("other.gif", good);
  // 64 MB of pixels in a few kilobytes: more than the limit below lets the program take.
  CliResult r = testsupport::run_tessark(
      {.args = {"good.gif", "--resize", "8000x8000", "-o", "big.gif"}, .cwd = dir.path().string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string big = file_text(dir / "big.gif");
  r = testsupport::run_program(
      "/bin/sh", "sh",
      {.args = {"-c", "ulimit -v 49152 && exec \"$@\"", "sh", testsupport::tessark_path(),
                "--batch", "-d", "7", "big.gif", "good.gif", "other.gif"},
       .env = {"TESSARK_THREADS=1"},
       .cwd = dir.path().string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "tessark: Out of memory, giving up\n"
            "tessark:good.gif: not processed\n"
            "tessark:other.gif: not processed\n");
  EXPECT_EQ(file_text(dir / "big.gif"), big);
  EXPECT_EQ(file_text(dir / "good.gif"), text_of(good));
  EXPECT_EQ(leftover_temp_files(dir.path()), std::vector<std::string>{});
}

}  // namespace
