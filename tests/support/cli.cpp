/*
 * Runs a program with its standard streams joined to pipes and hands back its output and exit
 * status. run_program builds the argument and environment arrays, forks, and lets pump move the
 * data until both output pipes reach end of file; only then does it wait for the child. Trouble
 * with pipes, fork or poll throws, while a child that cannot change directory or exec reports 126
 * or 127 as its status.
 */
#include "cli.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace testsupport {
namespace {

// Owns both ends of a pipe: fd[0] reads, fd[1] writes. An end set to -1 is closed, which is also
// how pump tells which streams are still open.
struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() {
    // Close-on-exec keeps these descriptors out of the executed program; the copies dup2 makes on
    // 0, 1 and 2 do not inherit the flag.
    if (pipe2(fd, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  }
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
  void close_end(int i) {
    if (fd[i] >= 0) close(fd[i]);
    fd[i] = -1;
  }
};

// An extra entry takes the place of an inherited one of the same name.
std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
  auto given = [&](const char* entry) {
    return std::any_of(extra.begin(), extra.end(), [&](const std::string& x) {
      const size_t eq = x.find('=');
      // The '=' is part of the comparison, so an extra "HOME=/x" replaces HOME but leaves HOMEDIR
      // alone.
      return std::strncmp(entry, x.c_str(), eq + 1) == 0;
    });
  };
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "LANG=", 5) != 0 && std::strncmp(*e, "LC_", 3) != 0 && !given(*e))
      env.emplace_back(*e);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Feeds stdin and drains stdout/stderr together so that no pipe can fill up and block.
void pump(Pipe& in, Pipe& out, Pipe& err, const std::string& input, CliResult& result) {
  size_t written = 0;
  if (input.empty()) in.close_end(1);
  char buffer[65536];
  while (out.fd[0] >= 0 || err.fd[0] >= 0) {
    pollfd fds[3];
    int n = 0;
    int which[3];
    if (out.fd[0] >= 0) fds[n] = {out.fd[0], POLLIN, 0}, which[n++] = 0;
    if (err.fd[0] >= 0) fds[n] = {err.fd[0], POLLIN, 0}, which[n++] = 1;
    if (in.fd[1] >= 0) fds[n] = {in.fd[1], POLLOUT, 0}, which[n++] = 2;
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll failed");
    }
    for (int i = 0; i < n; ++i) {
      // A hangup is reported in revents even though only POLLIN was asked for, so the read below
      // gets to see end of file.
      if (!fds[i].revents) continue;
      if (which[i] == 2) {
        ssize_t k = write(in.fd[1], input.data() + written, input.size() - written);
        if (k > 0) written += size_t(k);
        // A failed write, as when the program has exited early, only ends the feeding; its output
        // is still collected.
        if (k < 0 || written == input.size()) in.close_end(1);
        continue;
      }
      Pipe& p = which[i] == 0 ? out : err;
      std::string& sink = which[i] == 0 ? result.out : result.err;
      ssize_t k = read(p.fd[0], buffer, sizeof buffer);
      if (k > 0)
        sink.append(buffer, size_t(k));
      else
        p.close_end(0);
    }
  }
  in.close_end(1);
}

}  // namespace

std::string join(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
  return s;
}

std::string tessark_path() {
#ifdef TESSARK_EXE
  return TESSARK_EXE;
#else
  return std::string(TESSARK_BINARY_DIR) + "/src/tessark";
#endif
}

std::string probe_path() {
#ifdef TESSARK_PROBE_EXE
  return TESSARK_PROBE_EXE;
#else
  return std::string(TESSARK_BINARY_DIR) + "/src/tessark-probe";
#endif
}

CliResult run_tessark(const CliRun& run) { return run_program(tessark_path(), "tessark", run); }

CliResult run_program(const std::string& path, const std::string& argv0, const CliRun& run) {
  // A program may exit before reading all its input; the write must fail, not kill the test.
  static const bool pipe_signal_ignored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  (void)pipe_signal_ignored;
  Pipe in, out, err;
  std::vector<std::string> env = child_environment(run.env);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string& exe = path;
  std::vector<std::string> args = run.args;
  args.insert(args.begin(), argv0);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    std::signal(SIGPIPE, SIG_DFL);  // an ignored signal would pass through exec
    dup2(in.fd[0], 0);
    dup2(out.fd[1], 1);
    dup2(err.fd[1], 2);
    // The directory changes before exec, so a relative program path is resolved against run.cwd.
    // _exit skips the exit handlers and stdio buffers copied from the parent.
    if (!run.cwd.empty() && chdir(run.cwd.c_str()) != 0) _exit(126);
    execve(exe.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // If the parent kept a write end of out or err, read would never report end of file and pump
  // would not return.
  in.close_end(0);
  out.close_end(1);
  err.close_end(1);
  CliResult result;
  pump(in, out, err, run.input, result);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program killed by signal 9 gives 128 + 9 = 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace testsupport
