// What ships beside the programs: manual pages that cover every option and render cleanly,
// the bash completion, the version, and an install that puts it all in place.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "cli.h"
#include "tempdir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::CliRun;

// Checks the shipped files from outside, by running the programs, groff, bash and cmake as child
// processes and comparing their status and output with what is expected. Paths to the manual pages
// and the completion script start from source_dir, so those tests read the source tree, while the
// install test looks only at the prefix it has just filled. The pages table pairs each program
// with its manual page and drives both manual page tests.
const fs::path source_dir = TESSARK_SOURCE_DIR;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The program gets the last part of its path as argv[0], so "/x/bin/tessark" runs under the name
// "tessark".
testsupport::CliResult run(const std::string& path, const CliRun& r) {
  return testsupport::run_program(path, fs::path(path).filename(), r);
}

// The long options a help text names; "--no-OPTION" and "--same-OPTION" are forms, not options.
std::set<std::string> long_options(const std::string& help) {
  std::set<std::string> out;
  // The lookahead refuses a match that a letter, digit or dash follows. In "--no-OPTION" the only
  // candidate is "--no", which a dash follows, so nothing is taken; in "--colors" it stops a
  // shortened "--color".
  const std::regex option("--[a-z0-9][a-z0-9-]*[a-z0-9](?![A-Za-z0-9-])");
  for (auto it = std::sregex_iterator(help.begin(), help.end(), option);
       it != std::sregex_iterator(); ++it)
    out.insert(it->str());
  return out;
}

struct Page {
  const char* program;
  const char* page;
};
const Page pages[] = {{"tessark", "man/tessark.1"}, {"tessark-probe", "man/tessark-probe.1"}};

// Any name other than "tessark" gives the probe, so a third entry in pages needs a branch here.
std::string program_path(const std::string& name) {
  return name == "tessark" ? testsupport::tessark_path() : testsupport::probe_path();
}

TEST(ManPages, EveryLongOptionOfTheHelpTextIsDocumented) {
  for (const Page& p : pages) {
    const auto help = run(program_path(p.program), {.args = {"--help"}});
    ASSERT_EQ(help.status, 0) << p.program;
    // In roff a dash in an option is written "\-".
    const std::string page =
        std::regex_replace(read_text(source_dir / p.page), std::regex(R"(\\-)"), "-");
    const std::set<std::string> options = long_options(help.out);
    // Without this, a help text in which the pattern finds nothing would leave the loop below
    // empty and the test would pass.
    EXPECT_GT(options.size(), 2u) << p.program;
    for (const std::string& o : options) {
      // The lookahead keeps a longer option from standing in for a shorter one: a page with only
      // "--color-method" does not document "--color".
      const std::regex word(o + "(?![a-z0-9-])");
      EXPECT_TRUE(std::regex_search(page, word)) << p.page << " does not mention " << o;
    }
  }
}

TEST(ManPages, RenderWithoutWarnings) {
  for (const Page& p : pages) {
    // With -z groff formats the page but prints none of it, and -ww turns on all warnings. They go
    // to stderr and can leave the status at 0, hence the separate check that err is empty.
    const auto r = testsupport::run_program(
        "/usr/bin/groff", "groff", {.args = {"-man", "-Tutf8", "-ww", "-z", source_dir / p.page}});
    EXPECT_EQ(r.status, 0) << p.page << " (tools/run-tests installs groff)";
    EXPECT_EQ(r.err, "") << p.page;
  }
}

TEST(Version, EqualsTheProjectVersion) {
  const auto t = testsupport::run_tessark({.args = {"--version"}});
  // Only the first line of tessark's output is compared, whereas the probe must print exactly one
  // line.
  EXPECT_EQ(t.out.substr(0, t.out.find('\n')), "ORVA Tessark " TESSARK_PROJECT_VERSION);
  const auto p = run(testsupport::probe_path(), {.args = {"--version"}});
  EXPECT_EQ(p.out, "tessark-probe (ORVA Tessark) " TESSARK_PROJECT_VERSION "\n");
}

TEST(Completion, OffersTheWordsEachOptionTakesAndGifFilesElsewhere) {
  testsupport::TempDir dir("tessark-completion");
  // Each unnamed stream creates an empty file and closes it at once. The set tells the rules
  // apart: "-O3 " offers anim.gif, b.GIF and frames/ but not notes.txt, while "-o n" does offer
  // notes.txt.
  for (const char* f : {"anim.gif", "b.GIF", "notes.txt"}) std::ofstream(dir.path() / f);
  fs::create_directories(dir.path() / "frames");
  // A line ending in a space asks for a new, empty word; otherwise its last word is completed. So
  // "--use-colormap " gives files and keywords together, and "--use-colormap w" only web.
  const struct {
    std::string line, want;
  } cases[] = {
      {"tessark --dis", "--disposal\n"},
      {"tessark --disposal ", "asis\nbackground\nbg\nnone\nprevious\n"},
      {"tessark -D b", "background\nbg\n"},
      {"tessark --color-method ", "blend-diversity\ndiversity\nmedian-cut\nrefine\n"},
      {"tessark --method=m", "median-cut\n"},
      {"tessark --dither=o", "o3\no4\no8\nordered\n"},
      {"tessark --dither=sq", "sqhalftone\n"},
      {"tessark --resize-method lanczos", "lanczos\nlanczos2\nlanczos3\n"},
      {"tessark --scale-method=m", "mitchell\nmix\n"},
      {"tessark --optimize=", "1\n2\n3\ndrop-empty\nkeep-empty\n"},
      {"tessark --use-colormap ", "anim.gif\nb.GIF\nbw\nframes\ngray\nnotes.txt\nweb\n"},
      {"tessark --use-colormap w", "web\n"},
      {"tessark --loopcount=f", "forever\n"},
      {"tessark -O3 ", "anim.gif\nb.GIF\nframes/\n"},
      {"tessark -o n", "notes.txt\n"},
      {"tessark --delay ", ""},
      {"tessark --change-color 0 ", ""},
      {"tessark --no-lo", "--no-loopcount\n"},
      {"tessark --same-d", "--same-delay\n--same-disposal\n"},
      {"tessark -",
       "-B\n-D\n-E\n-I\n-O\n-S\n-U\n-V\n-b\n-c\n-d\n-e\n-f\n-h\n-i\n-k\n-l\n-m\n-n\n-o\n-p\n-t\n"
       "-v\n-w\n-x\n"},
      {"tessark +", "+c\n+n\n+x\n"},
      {"tessark-probe --p", "--pretty\n"},
      {"tessark-probe a", "anim.gif\n"},
  };
  const std::string script = source_dir / "tests/scripts/complete.sh";
  const std::string completion = source_dir / "completion/tessark";
  for (const auto& c : cases) {
    // The working directory is the prepared one, so file names offered can only be those made
    // above.
    const auto r = testsupport::run_program("/bin/bash", "bash",
                                            {.args = {script, completion, c.line},
                                             .cwd = dir.path()});
    EXPECT_EQ(r.status, 0) << c.line << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.line;
    EXPECT_EQ(r.out, c.want) << c.line;
  }
}

TEST(Install, PutsProgramsPagesAndCompletionInAFreshPrefix) {
  testsupport::TempDir prefix("tessark-install");
  const auto r = testsupport::run_program(
      TESSARK_CMAKE, "cmake", {.args = {"--install", TESSARK_BINARY_DIR, "--prefix", prefix.path()}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const char* f : {"bin/tessark", "bin/tessark-probe"}) {
    EXPECT_EQ(access((prefix.path() / f).c_str(), X_OK), 0) << f;
  }
  // The completion is installed once under each program's name, because bash-completion loads a
  // file by the name of the command being completed.
  for (const char* f : {"share/man/man1/tessark.1", "share/man/man1/tessark-probe.1",
                        "share/bash-completion/completions/tessark",
                        "share/bash-completion/completions/tessark-probe"})
    EXPECT_TRUE(fs::is_regular_file(prefix.path() / f)) << f;
  // Running the installed copy shows that it also starts from its new place, not only that it
  // exists.
  const auto v = run(prefix.path() / "bin/tessark", {.args = {"--version"}});
  EXPECT_EQ(v.status, 0);
}

}  // namespace
