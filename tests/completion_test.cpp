// The bash completion as a person meets it: an interactive bash in a terminal, where readline
// inserts what the completion offers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "tempdir.h"

namespace {

namespace fs = std::filesystem;

const char* const tmux = "/usr/bin/tmux";

// One interactive bash in a private tmux server, with the completion file sourced.
class Terminal {
 public:
  explicit Terminal(const fs::path& cwd)
      : socket_("tessark-completion-" + std::to_string(getpid()) + "-" + std::to_string(++made)),
        cwd_(cwd) {
    run({"new-session", "-d", "-x", "150", "-y", "10", "bash --norc --noprofile"});
    type(std::string("PS1='%% '; source ") + TESSARK_SOURCE_DIR + "/completion/tessark; cd '" +
         cwd.string() + "'; clear");
    keys({"Enter"});
  }
  ~Terminal() { run({"kill-server"}); }

  void type(const std::string& text) { run({"send-keys", "-l", text}); }
  void keys(const std::vector<std::string>& names) {
    std::vector<std::string> args = {"send-keys"};
    args.insert(args.end(), names.begin(), names.end());
    run(args);
  }
  std::string screen() { return run({"capture-pane", "-p"}).out; }

  // The screen once it begins with `want`, or as it is after a few seconds. Lines end at their
  // last character that is not a space.
  std::string wait_for(const std::string& want) {
    std::string s;
    for (int i = 0; i < 100; ++i) {
      s = screen();
      if (s.rfind(want, 0) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return s;
  }

 private:
  testsupport::CliResult run(std::vector<std::string> args) {
    args.insert(args.begin(), {"-L", socket_});
    return testsupport::run_program(tmux, "tmux", {.args = args, .cwd = cwd_.string()});
  }

  static inline int made = 0;
  std::string socket_;
  fs::path cwd_;
};

TEST(CompletionInATerminal, QuotesFileNamesThatHoldSpaces) {
  if (access(tmux, X_OK) != 0)
    GTEST_SKIP() << "tmux is not installed (tools/run-tests installs it)";
  testsupport::TempDir dir("tessark-completion");
  dir.write("sp ace.gif", "");
  dir.write("notes.txt", "");
  const struct {
    std::string typed, want;
  } cases[] = {
      {"tessark sp", "%% tessark sp\\ ace.gif\n"},
      {"tessark -o sp", "%% tessark -o sp\\ ace.gif\n"},
      {"tessark-probe sp", "%% tessark-probe sp\\ ace.gif\n"},
  };
  for (const auto& c : cases) {
    Terminal t(dir.path());
    ASSERT_EQ(t.wait_for("%%\n").rfind("%%\n", 0), 0u) << t.screen();
    t.type(c.typed);
    t.keys({"Tab"});
    const std::string s = t.wait_for(c.want);
    EXPECT_EQ(s.rfind(c.want, 0), 0u) << c.typed << " gave:\n" << s;
  }
}

}  // namespace
