// Command-line entry and option dispatch, through the built binary: option forms and
// abbreviations, negation, value errors, modes, redundant and useless options, version text.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli.h"
#include "gifbuild.h"
#include "tempdir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::CliResult;

// Tail of standard error when the command line itself is rejected. Expected texts below that leave
// it out belong to complaints raised after parsing, about a value's range or an input, so adding
// or dropping it changes what a case claims.
const std::string kUsage =
    "Usage: tessark [OPTION | FILE | FRAME]...\n"
    "Try 'tessark --help' for more information.\n";

// Even frames hold ".1" and odd ones "1.", so neighbors always differ and no frame is a plain
// repeat of the one before it. Only frame 0 can carry a name; with the default empty name the file
// has no name block at all.
gifbuild::Bytes gif_with_frames(int n, const std::string& first_name = "") {
  gifbuild::Builder b;
  b.screen(2, 1, 2);
  for (int i = 0; i < n; ++i) {
    // The name has to be written before the image, since a block ahead of an image is what
    // attaches to it. "#top" in the selection runs depends on this.
    if (i == 0 && !first_name.empty()) b.name(first_name);
    b.image({.width = 2, .height = 1,
             .codes = gifbuild::codes_for_pixels(2, gifbuild::pixels(i % 2 ? "1." : ".1"))});
  }
  return b.trailer().bytes();
}

// Binary mode keeps the bytes as given, and opening truncates, so writing over an existing file
// replaces it whole. An empty byte list still creates the file, which is how empty.gif comes to be
// zero bytes long.
void write_file(const fs::path& p, const gifbuild::Bytes& bytes) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Input files in a private directory that every run uses as its working directory.
class Inputs {
 public:
  // Each file is there for one situation: one, three and twenty frames, no bytes at all, bytes
  // that are not a GIF, two GIFs in a row, and a GIF with something after it. The expected
  // messages and image counts below depend on these exact contents.
  Inputs() {
    gifbuild::Bytes one = gif_with_frames(1), three = gif_with_frames(3, "top");
    write_file(dir_ / "one.gif", one);
    write_file(dir_ / "three.gif", three);
    reset_batch_inputs();
    write_file(dir_ / "twenty.gif", gif_with_frames(20));
    write_file(dir_ / "empty.gif", {});
    write_file(dir_ / "text.gif", {'h', 'e', 'l', 'l', 'o', '\n'});
    // Two complete GIFs back to back, each with its own trailer: reading the file as a sequence
    // gives 1 image, then 3.
    gifbuild::Bytes cat = one;
    cat.insert(cat.end(), three.begin(), three.end());
    write_file(dir_ / "cat.gif", cat);
    // Four bytes after a complete GIF. The first GIF reads normally and the trouble starts where a
    // second would begin, so messages call it "junk.gif~2".
    gifbuild::Bytes junk = one;
    junk.insert(junk.end(), {'j', 'u', 'n', 'k'});
    write_file(dir_ / "junk.gif", junk);
  }
  const fs::path& dir() const { return dir_.path(); }
  // Batch mode rewrites its inputs; these are the only ones it gets, fresh for each test.
  void reset_batch_inputs() const {
    // Same contents as one.gif and three.gif under other names, so that rewriting these two leaves
    // the files with the fixed image counts alone.
    write_file(dir_ / "batch1.gif", gif_with_frames(1));
    write_file(dir_ / "batch3.gif", gif_with_frames(3, "top"));
  }

 private:
  // Initialized before the constructor body runs, which already writes into it.
  testsupport::TempDir dir_{"tessark_entry"};
};

// Built on the first call and then shared by every test in the process, so a test can run alone or
// in any order. A test that leaves changed or extra files behind is seen by those after it.
const Inputs& inputs() {
  static Inputs in;
  return in;
}

// Passes that do not exist yet say so, and reducing the two-color inputs to more colors calls
// the palette trivial; those notices are not under test here.
std::string without_write_notice(const std::string& err) {
  // Filters line by line and ends each kept line with a newline, so text whose last line had none
  // gains one. Empty input stays empty, which the checks for silence need.
  std::istringstream in(err);
  std::string line, out;
  while (std::getline(in, line))
    if (line.find("not supported yet") == std::string::npos &&
        line.find("trivial adaptive palette") == std::string::npos)
      out += line + "\n";
  return out;
}

// Runs the binary once with the fixture directory as its working directory, so arguments and
// messages can use bare names such as "one.gif". Standard error is filtered before it is returned;
// standard output comes back untouched.
CliResult run(const std::vector<std::string>& args, bool utf8 = false,
              const std::string& input = "") {
  // An empty input means an empty standard input, not a missing one: a run that falls back to
  // reading it reports "<stdin>: empty file".
  testsupport::CliRun r{.args = args, .input = input, .cwd = inputs().dir().string()};
  // This locale is what switches messages to typographic quotes; otherwise the environment is left
  // to the CliRun defaults.
  if (utf8) r.env = {"LANG=en_US.UTF-8"};
  CliResult res = testsupport::run_tessark(r);
  res.err = without_write_notice(res.err);
  return res;
}

using testsupport::join;

// The arguments leave out the program name. The last field is the whole of standard error after
// filtering, so an empty string demands a silent run.
struct Case {
  std::vector<std::string> args;
  int status;
  std::string err;
};

// Compares complete text, so an extra, missing or reordered message fails the case. The checks do
// not abort, so one failure still lets the remaining cases run. Standard output is not looked at
// here.
void check_cases(const std::vector<Case>& cases, bool utf8 = false) {
  for (const Case& c : cases) {
    CliResult r = run(c.args, utf8);
    EXPECT_EQ(r.status, c.status) << join(c.args) << "\nstderr: " << r.err;
    EXPECT_EQ(r.err, c.err) << join(c.args);
  }
}

// "--vers" is long enough to tell the option from "--verbose", while "--v" is rejected as
// ambiguous in the parser test.
TEST(CliEntry, VersionText) {
  for (const char* form : {"--version", "--vers"}) {
    CliResult r = run({form, "one.gif"});
    EXPECT_EQ(r.status, 0) << form;
    EXPECT_EQ(r.err, "") << form;
    // rfind with position 0 can match only at the very start, so a result of 0 means "begins
    // with". The same idiom is used throughout these tests.
    ASSERT_EQ(r.out.rfind("ORVA Tessark 1.82\n", 0), 0u) << r.out;
    int lines = 0;
    // Each comparison adds 0 or 1, so this counts newlines: five lines, the last one ended as
    // well.
    for (char ch : r.out) lines += ch == '\n';
    EXPECT_EQ(lines, 5) << r.out;
  }
}

TEST(CliEntry, VerboseAndInfoSwitches) {
  // "--verb" is the shortest abbreviation that works, because "--ver" also begins "--version".
  for (const char* form : {"-V", "-v", "--verbose", "--verb"}) {
    CliResult r = run({form, "one.gif"});
    EXPECT_EQ(r.status, 0) << form;
    EXPECT_EQ(r.err.rfind("<one.gif>", 0), 0u) << form << ": " << r.err;
  }
  // The later switch wins: nothing at all is left on standard error, not even the file name.
  CliResult r = run({"-V", "--no-verbose", "one.gif"});
  EXPECT_EQ(r.err, "");
}

// -I reports instead of writing, -I -I reports on standard error beside the output, and a
// third -I reports instead again. The report lists selected frames in selection order.
TEST(CliEntry, InfoLevels) {
  // Selects #2 before #0 and leaves #1 out, so the report has to follow the selection and not the
  // order in the file.
  CliResult r = run({"-I", "three.gif", "#2", "#0"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // The space after the number keeps "#2" from also matching "#20". Both positions must be known
  // to exist before they are compared: a missing "#0" would give npos, the largest value, and the
  // order check would pass by accident.
  size_t second = r.out.find("+ image #2 "), first = r.out.find("+ image #0 ");
  ASSERT_NE(second, std::string::npos) << r.out;
  ASSERT_NE(first, std::string::npos) << r.out;
  EXPECT_LT(second, first);
  EXPECT_EQ(r.out.find("+ image #1 "), std::string::npos) << r.out;

  // "GIF8" begins both GIF signatures, so it proves that the picture went to standard output while
  // the report moved to standard error.
  r = run({"-I", "-I", "one.gif"});
  EXPECT_EQ(r.out.rfind("GIF8", 0), 0u) << r.out;
  EXPECT_EQ(r.err.rfind("* one.gif 1 image\n", 0), 0u) << r.err;

  // The short and long forms count alike toward the level, so either one as the third brings the
  // report back to standard output and stops the picture.
  for (const char* third : {"-I", "--info"}) {
    r = run({"-I", "-I", third, "one.gif"});
    EXPECT_EQ(r.err, "") << third;
    EXPECT_EQ(r.out.rfind("* one.gif 1 image\n", 0), 0u) << third << ": " << r.out;
  }
  // The report goes where the output would: "-o -" is standard output.
  r = run({"-I", "-o", "-", "one.gif"});
  EXPECT_EQ(r.out.rfind("* one.gif 1 image\n", 0), 0u) << r.out;
  // The relative name given to --out resolves against the run's working directory, which is this
  // same directory.
  fs::path report = inputs().dir() / "report.txt";
  r = run({"-I", "--out=report.txt", "one.gif"});
  EXPECT_EQ(r.out, "");
  std::ifstream in(report);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "* one.gif 1 image");
  // Removed so that the shared directory goes back to holding the fixtures.
  fs::remove(report);

  // --no-info clears the level instead of lowering the report's detail: the GIF is written as if
  // -I had not been given.
  r = run({"-I", "--no-info", "one.gif"});
  EXPECT_EQ(r.out.rfind("GIF8", 0), 0u) << r.out;
  // The detail options turn a report on, but never turn -I -I back into -I.
  r = run({"-I", "-I", "--cinfo", "one.gif"});
  EXPECT_EQ(r.out.rfind("GIF8", 0), 0u) << r.out;
  // Without any -I, a detail option alone acts as the first level: the report replaces the output.
  r = run({"--sinfo", "one.gif"});
  EXPECT_EQ(r.out.rfind("* one.gif 1 image\n", 0), 0u) << r.out;
}

// Keeps only the "* " heading that each GIF read produces, dropping image and detail lines. What
// remains shows which GIFs were read, in what order and with how many images.
std::string stream_lines(const std::string& report) {
  std::istringstream in(report);
  std::string line, out;
  while (std::getline(in, line))
    if (line.rfind("* ", 0) == 0) out += line + "\n";
  return out;
}

// --multifile reads every GIF of a file at one mention; --nextfile reads one GIF per mention
// and starts over once the file is used up.
TEST(CliEntry, ConcatenatedInputs) {
  // One mention gives two headings, 1 image and then 3, matching how cat.gif was put together.
  CliResult r = run({"-I", "--multifile", "cat.gif"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(stream_lines(r.out), "* cat.gif 1 image\n* cat.gif 3 images\n");

  // Three mentions step through cat.gif as 1 image, 3 images, then 1 again. Reading one.gif
  // afterwards starts at its own beginning, as each file has its own place.
  r = run({"-I", "--nextfile", "cat.gif", "cat.gif", "cat.gif", "one.gif"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(stream_lines(r.out),
            "* cat.gif 1 image\n* cat.gif 3 images\n* cat.gif 1 image\n* one.gif 1 image\n");

  // A file holding a single GIF is used up by each mention, so the second starts over at once and
  // does not fail with "no more images in file".
  r = run({"-I", "--nextfile", "one.gif", "one.gif"});
  EXPECT_EQ(stream_lines(r.out), "* one.gif 1 image\n* one.gif 1 image\n");
}

// Inside a frame change the mode to return to decides whether -I conflicts.
TEST(CliEntry, InfoWithFrameChanges) {
  // Inputs read inside the append are reported in argument order with those around it, and --done
  // returns to the outer set without ending the report.
  CliResult r = run({"-I", "one.gif", "--append", "three.gif", "--done", "one.gif"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(stream_lines(r.out), "* one.gif 1 image\n* three.gif 3 images\n* one.gif 1 image\n");

  // No file is named, so the deletion applies to standard input. The heading still says 3 images
  // although #0 is deleted: it counts what was read, not what is kept.
  gifbuild::Bytes three = gif_with_frames(3);
  r = run({"-I", "--delete", "#0"}, false, std::string(three.begin(), three.end()));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(stream_lines(r.out), "* <stdin> 3 images\n");

  // The mode set before the append is batch, and -m inside the append is judged against that one,
  // so it counts as a second mode.
  r = run({"-b", "one.gif", "--append", "three.gif", "-m"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tessark: fatal error: too late to change modes\n");
}

// Color changes rewrite each input's colormaps as it is read; the colormap listing of the
// report shows the result. The fixture palette is #00FF00, #01FE25.
TEST(CliEntry, ColorChangesApplyToInputs) {
  // The row holds both palette entries as the report prints them, without the leading bar.
  struct ColorCase {
    std::vector<std::string> args;
    std::string row;
  };
  // The first color may be an index or a color value. Short hex doubles its digits, so "#f00"
  // becomes #FF0000, and decimal "1,2,3" becomes #010203.
  const std::vector<ColorCase> cases = {
      {{"--change-color", "0", "#f00"}, "   0: #FF0000       1: #01FE25"},
      {{"--change-color", "#01fe25", "1,2,3"}, "   0: #00FF00       1: #010203"},
      // One pass: an entry changed by the first change is not changed again by the second.
      {{"--change-color", "#00ff00", "#0000ff", "--change-color", "#0000ff", "#ff0000"},
       "   0: #0000FF       1: #01FE25"},
      {{"--change-color", "0", "#f00", "--no-change-color"}, "   0: #00FF00       1: #01FE25"},
  };
  for (const ColorCase& c : cases) {
    std::vector<std::string> args = c.args;
    // --cinfo turns the report on by itself, so no -I is needed. The changes stand before the file
    // name because they act on inputs read after them.
    args.insert(args.end(), {"--cinfo", "one.gif"});
    CliResult r = run(args);
    EXPECT_EQ(r.status, 0) << join(args);
    EXPECT_EQ(r.err, "") << join(args);
    // Searching from the bar to the newline pins the whole row, so a third palette entry or a
    // changed neighbor would fail too.
    EXPECT_NE(r.out.find("  |" + c.row + "\n"), std::string::npos) << join(args) << "\n" << r.out;
  }
}

// The named file does not exist. Status 0 and an empty standard error therefore show that help
// ended the run before any input was opened.
TEST(CliEntry, HelpExitsAtOnce) {
  for (const char* form : {"--help", "-h", "--he"}) {
    CliResult r = run({form, "nofile.gif"});
    EXPECT_EQ(r.status, 0) << form;
    EXPECT_EQ(r.err, "") << form;
    EXPECT_EQ(r.out.rfind("'Tessark' manipulates GIF images.", 0), 0u) << form;
  }
}

// Every row of the option table, in its long, abbreviated, short and negated forms, is
// accepted and acts without a message.
TEST(CliEntry, EveryOptionFormIsAccepted) {
  // Each inner list is one complete use of an option with its values, joined by "=", attached or
  // separate. "-wd5" checks bundled short options: -w takes no value, so the rest is read as -d5.
  const std::vector<std::vector<std::string>> forms = {
      {"-l"}, {"--loopcount"}, {"--loop=forever"}, {"--loopcount=5"}, {"+l"},
      {"--no-loopcount"}, {"--same-loopcount"}, {"-O"}, {"-O2"}, {"--optimize=3"},
      {"--optimize=keep-empty"}, {"-Ono-drop"}, {"--no-optimize"}, {"+O"}, {"--careful"},
      {"--no-careful"}, {"--lossy"}, {"--lossy=80"}, {"-k256"}, {"--colors=2"}, {"+k"},
      {"--color-method=median-cut"}, {"--method=blenddiversity"}, {"-f"}, {"+f"},
      {"--dither"}, {"--dither=o8,2"}, {"--dither=halftone,10,3"}, {"--no-dither"},
      {"--dither=posterize"}, {"-i"}, {"+i"}, {"--no-interlace"}, {"--same-interlace"},
      {"-t", "#0f0"}, {"-t1"}, {"+t"}, {"--transparent=1,254,37"}, {"--same-transparent"},
      {"-B", "#00ff00"}, {"--bg=3"}, {"+B"}, {"--no-bg"}, {"--same-bg"},
      {"--same-background"}, {"-S", "10x10"}, {"--screen=5x5"}, {"--no-screen"},
      {"--logical-screen", "_x4"}, {"--same-screen"}, {"--same-logical-screen"},
      {"-p", "1,2"}, {"+p"}, {"--same-position"}, {"--crop", "1,0+1x1"},
      {"--clip=0,0-1,1"}, {"--no-crop"}, {"--same-clip"}, {"--same-crop"},
      {"--crop-transparency"}, {"--no-crop-transparency"},
      {"--crop-transparency", "--no-crop-transparency"}, {"--flip-h"}, {"--flip-vertical"},
      {"--no-flip-horizontal"}, {"--no-flip"}, {"--rotate-90"}, {"--rotate-180"},
      {"--rotate-270"}, {"--no-rotate"}, {"--gray"}, {"--use-colormap=web"},
      {"--use-colormap", "bw"}, {"--no-use-colormap"}, {"--resize-method=mitchell"},
      {"--scale-method=box"}, {"--resize-method", "lanczos3"}, {"--scale=2"},
      {"--scale=3/2x2"}, {"--no-scale"}, {"--resize=10x_"}, {"--res", "4x4"},
      {"--resize-height=5"}, {"--resize-width", "7"}, {"--resize-fit", "9x9"},
      {"--resize-fit-width=3"}, {"--resize-fit-height=3"}, {"--no-resize"},
      {"--resize-colors=64"}, {"--scale-colors", "0"}, {"--no-resize-colors"},
      {"--conserve-memory"}, {"--no-conserve"}, {"--gamma=srgb"}, {"--gamma=sRGB"},
      {"--gamma", "1.8"}, {"--no-gamma"}, {"-x", "NETSCAPE2.0", "data"},
      {"--app-extension", "AB", "-data-"}, {"--extension", "!", "text"},
      {"--extension", "0x21", "t"}, {"--extension=254", "x"}, {"+x"}, {"--no-extensions"},
      {"--same-extensions"}, {"-c", "hi"}, {"-c", "a", "+c"}, {"--no-comm"},
      {"--same-comments"}, {"-n", "nm"}, {"+n"}, {"--no-names"}, {"--same-names"},
      {"-d5"}, {"-d=5"}, {"--delay", "5"}, {"+d"}, {"--same-delay"}, {"-D", "bg"},
      {"--disposal=previous"}, {"-D7"}, {"+D"}, {"--same-disposal"}, {"-m"}, {"--merge"},
      {"-b"}, {"-e"}, {"-E"}, {"--explode-by-name"}, {"--multifile"}, {"--nextfile"},
      {"--no-multifile"}, {"--no-nextfile"}, {"--change-color", "#f00", "0,0,255"},
      {"--change-color", "3", "1/2/3", "--no-change-color"}, {"--transform-colormap", "cat"},
      {"--no-transform-colormap"}, {"--no-info"}, {"--no-cinfo"}, {"--no-xinfo"},
      {"--no-size-info"}, {"-w"}, {"+w"}, {"--warnings"}, {"--no-warnings"}, {"+v"},
      {"--no-verbose"}, {"--done"}, {"--", "one.gif"}, {"-wd5"},
  };
  // Taken by value because the file name is appended to it. The input must come last: a frame or
  // input option after it would affect nothing and draw a "useless" warning, breaking the check
  // for silence.
  for (auto args : forms) {
    args.push_back("one.gif");
    CliResult r = run(args);
    EXPECT_EQ(r.status, 0) << join(args) << "\nstderr: " << r.err;
    EXPECT_EQ(r.err, "") << join(args);
  }
}

// Inputs, selections and frame changes in every mode run to the end without complaint.
TEST(CliEntry, FrameSelectionsAndChanges) {
  // "#2-0" counts down through the frames, "#-1" counts from the end, here frame #2, and "#top"
  // finds the frame by the name written into three.gif.
  const std::vector<std::vector<std::string>> runs = {
      {"three.gif", "#2-0"},
      {"three.gif", "#0", "#0", "#-1"},
      {"three.gif", "#top"},
      {"-c", "x", "-n", "nm", "-x", "ABCDEFGHIJK", "d", "three.gif", "#1", "#2"},
      {"-c", "x", "-x", "ABCDEFGHIJK", "d", "three.gif", "one.gif", "#0"},
      {"three.gif", "--delete", "#0", "#2", "--done", "one.gif"},
      {"three.gif", "--delete", "#1", "one.gif", "#0"},
      {"one.gif", "--insert-before", "#0", "three.gif", "--done"},
      {"three.gif", "--replace", "#1-2", "one.gif"},
      {"three.gif", "--replace", "#2-1", "-c", "c", "one.gif", "three.gif"},
      {"one.gif", "--append", "three.gif", "one.gif"},
      {"-b", "batch3.gif", "--delete", "#0", "batch1.gif"},
      {"-e", "one.gif", "-c", "x", "three.gif"},
      {"--multifile", "cat.gif", "#0"},
      {"--nextfile", "cat.gif", "cat.gif", "cat.gif"},
      // Once options go to the first frame of an input only, also of a multifile input.
      {"--multifile", "-c", "x", "-x", "ABCDEFGHIJK", "d", "-n", "nm", "cat.gif"},
      // The default frame keeps its own copies of the once options a frame took.
      {"-c", "x", "three.gif", "--no-comments", "one.gif"},
      {"-c", "x", "-x", "ABCDEFGHIJK", "d", "three.gif", "#0", "#1", "-c", "y", "#2"},
      // A deletion after an insertion addresses frames the main set does not have.
      {"one.gif", "--insert-before", "#0", "twenty.gif", "--delete", "#19"},
  };
  // The batch run deletes #0 of batch3.gif in place, leaving 2 of its 3 frames. Without fresh
  // copies a repeated run would start from 2 and leave 1.
  inputs().reset_batch_inputs();
  for (const auto& args : runs) {
    CliResult r = run(args);
    EXPECT_EQ(r.status, 0) << join(args) << "\nstderr: " << r.err;
    EXPECT_EQ(r.err, "") << join(args);
  }
}

// Most cases name no input. A run that went on would read the empty standard input and add its
// "empty file" message, so the exact text also shows that parsing stopped the run.
TEST(CliEntry, ParserRejectionsPrintShortUsage) {
  const std::string p = "tessark: ";
  // Up to four possibilities are listed in full; with more, the first four are followed by "and
  // others". The last case is no rejection: after "--", "-d" is a file name, and -w does not
  // silence the error about opening it.
  check_cases({
      {{"--no-help"}, 1, p + "unrecognized option '--no-help'\n" + kUsage},
      {{"--no-merge"}, 1, p + "unrecognized option '--no-merge'\n" + kUsage},
      {{"+b"}, 1, p + "unrecognized option '+b'\n" + kUsage},
      {{"-dq"}, 1, p + "'-d' expects an integer, not 'q'\n" + kUsage},
      {{"--help=x"}, 1, p + "'--help' can't take an argument\n" + kUsage},
      {{"--no-delay=3"}, 1, p + "'--no-delay' can't take an argument\n" + kUsage},
      {{"--colors=abc"}, 1, p + "'--colors' expects an integer, not 'abc'\n" + kUsage},
      {{"--resize-width", "-5"}, 1,
       p + "'--resize-width' expects a nonnegative integer, not '-5'\n" + kUsage},
      {{"--resize", "4"}, 1, p + "invalid dimensions '4' (want WxH)\n" + kUsage},
      {{"-t", "-f"}, 1, p + "'-t' requires a non-option argument\n" + kUsage},
      {{"-p", "1"}, 1, p + "invalid position '1' (want 'X,Y')\n" + kUsage},
      {{"--crop", "1"}, 1,
       p + "invalid rectangle '1' (want X1,Y1-X2,Y2 or X1,Y1+WxH\n" + kUsage},
      {{"--delay"}, 1, p + "'--delay' requires an argument\n" + kUsage},
      {{"-o", "-d"}, 1, p + "'-o' requires a non-option argument\n" + kUsage},
      {{"--v"}, 1,
       p + "option '--v' is ambiguous\n" + p +
           "(Possibilities are '--verbose' and '--version'.)\n" + kUsage},
      {{"--r"}, 1,
       p + "option '--r' is ambiguous\n" + p +
           "(Possibilities are '--replace', '--resize', '--resize-width', "
           "'--resize-height', and others.)\n" + kUsage},
      {{"--co"}, 1,
       p + "option '--co' is ambiguous\n" + p +
           "(Possibilities are '--colors', '--color-method', '--color-info', '--comment', "
           "and others.)\n" + kUsage},
      {{"--in"}, 1,
       p + "option '--in' is ambiguous\n" + p +
           "(Possibilities are '--info', '--insert-before', and '--interlace'.)\n" + kUsage},
      // Negated abbreviations only compete with options that have a negated form.
      {{"--no-in"}, 1,
       p + "option '--no-in' is ambiguous\n" + p +
           "(Possibilities are '--no-info' and '--no-interlace'.)\n" + kUsage},
      {{"--no-co"}, 1,
       p + "option '--no-co' is ambiguous\n" + p +
           "(Possibilities are '--no-colors', '--no-color-info', '--no-comments', and "
           "'--no-conserve-memory'.)\n" + kUsage},
      {{"--s"}, 1,
       p + "option '--s' is ambiguous\n" + p +
           "(Possibilities are '--same-background', '--same-bg', '--same-clip', "
           "'--same-comments', and others.)\n" + kUsage},
      {{"--disposal=x"}, 1,
       p + "option '--disposal=x' is invalid\n" + p +
           "(Possibilities are 'none', 'asis', 'background', 'bg', and others.)\n" + kUsage},
      {{"--method", "q"}, 1,
       p + "option '--method=q' is invalid\n" + p +
           "(Possibilities are 'diversity', 'blend-diversity', 'median-cut', and 'refine'.)\n" + kUsage},
      {{"--resize-method=l"}, 1,
       p + "option '--resize-method=l' is ambiguous\n" + p +
           "(Possibilities are 'lanczos', 'lanczos2', and 'lanczos3'.)\n" + kUsage},
      {{"--extension", "254"}, 1, p + "--extension requires two arguments\n" + kUsage},
      {{"-x", "NETSCAPE2.0"}, 1, p + "-x requires two arguments\n" + kUsage},
      {{"-w", "--", "-d"}, 1, "tessark:-d: No such file or directory\n"},
  });
}

// An optional value attached with "=" is complained about, and the option still acts; the
// complaint fails the run.
TEST(CliEntry, BadOptionalValueStillActs) {
  // These values are optional and no usage lines follow, unlike "--colors=abc", where the value is
  // required and the bad one is rejected with the usage text.
  check_cases({
      {{"--loopcount=abc", "one.gif"}, 1,
       "tessark: option '--loopcount=abc' is invalid\n"
       "tessark: (Possibilities are 'infinite', 'forever', and 'any integer'.)\n"},
      {{"--lossy=x", "one.gif"}, 1, "tessark: '--lossy' expects an integer, not 'x'\n"},
      {{"--optimize=x", "one.gif"}, 1,
       "tessark: option '--optimize=x' is invalid\n"
       "tessark: (Possibilities are 'keep-empty', 'no-keep-empty', 'drop-empty', and "
       "'no-drop-empty'.)\n"},
  });
}

// The values parse but lie outside what the option takes, so the messages come without the usage
// lines.
TEST(CliEntry, ValueRangeErrors) {
  const std::string p = "tessark: ";
  // Messages name the form that was typed, so "-k" and "--colors" differ for the same limit.
  // Several values sit just past an edge: 65536 is one more than a 16-bit field holds, and 1 is
  // one below the smallest color count. "inf" and "nan" are refused although C number parsing
  // accepts them.
  check_cases({
      {{"-D", "9", "one.gif"}, 1, p + "disposal must be between 0 and 7\n"},
      {{"--disposal=-1", "one.gif"}, 1, p + "disposal must be between 0 and 7\n"},
      {{"--colors", "1", "one.gif"}, 1, p + "argument to --colors must be between 2 and 256\n"},
      {{"-k300", "one.gif"}, 1, p + "argument to -k must be between 2 and 256\n"},
      {{"--gamma", "x", "one.gif"}, 1, p + "--gamma should be a number or 'srgb'\n"},
      {{"--gamma= 2", "one.gif"}, 1, p + "--gamma should be a number or 'srgb'\n"},
      {{"--gamma=", "one.gif"}, 1, p + "--gamma should be a number or 'srgb'\n"},
      {{"--gamma=0", "one.gif"}, 1, p + "--gamma should be a number or 'srgb'\n"},
      {{"--gamma=-2", "one.gif"}, 1, p + "--gamma should be a number or 'srgb'\n"},
      {{"--gamma=inf", "one.gif"}, 1, p + "--gamma should be a number or 'srgb'\n"},
      {{"--gamma=nan", "one.gif"}, 1, p + "--gamma should be a number or 'srgb'\n"},
      {{"--dither=foo", "one.gif"}, 1, p + "'foo' is not a valid dither\n"},
      {{"--change-color", "1,2,3", "5", "one.gif"}, 1,
       p + "COLOR2 must be in RGB format in '--change-color COLOR1 COLOR2'\n"},
      {{"--resize-colors", "300", "one.gif"}, 1, p + "--resize-colors can be at most 256\n"},
      {{"--scale-colors=999", "one.gif"}, 1, p + "--scale-colors can be at most 256\n"},
      {{"--scale", "0", "one.gif"}, 1, p + "--scale X and Y factors must be positive\n"},
      {{"--scale", "2x0", "one.gif"}, 1, p + "--scale X and Y factors must be positive\n"},
      {{"--extension", "300", "x", "one.gif"}, 1,
       p + "fatal error: bad extension type: must be a number between 0 and 255\n"},
      {{"--extension", "ab", "x", "one.gif"}, 1,
       p + "fatal error: bad extension type: must be a number between 0 and 255\n"},
        // What a GIF field cannot hold is refused, not wrapped or clamped.
      {{"-d", "65536", "one.gif"}, 1, p + "argument to -d must be between 0 and 65535\n"},
      {{"--delay=-5", "one.gif"}, 1, p + "argument to --delay must be between 0 and 65535\n"},
      {{"-l70000", "one.gif"}, 1, p + "argument to -l must be between 0 and 65535\n"},
      {{"--loopcount=-2", "one.gif"}, 1,
       p + "argument to --loopcount must be between 0 and 65535\n"},
      {{"-p", "70000,0", "one.gif"}, 1, p + "-p values must be between 0 and 65535\n"},
      {{"--position=0,-1", "one.gif"}, 1, p + "--position values must be between 0 and 65535\n"},
      {{"-S", "65536x1", "one.gif"}, 1, p + "-S values must be between 0 and 65535\n"},
});
}

// The resize messages name the row that matched, so they show which abbreviation reached
// which option: "resize" is a prefix of longer names and has helper rows for its prefixes.
TEST(CliEntry, ResizeAbbreviations) {
  // The two message shapes tell the matches apart: p is followed by the name as typed, such as
  // '--resiz', while q follows the full name, so "--resize-w" is reported as "--resize-width".
  const std::string p = "tessark: one of W and H must be positive in ";
  const std::string q = " argument must be positive\n";
  // Zero passes the parser as a dimension and is refused only later, which makes it a handy probe
  // for which option was reached. "_" leaves a side open, so "_x_" fails just like 0x0. "--res" is
  // the shortest form that works, since "--re" also begins "--replace".
  check_cases({
      {{"--resize", "0x0", "one.gif"}, 1, p + "'--resize WxH'\n"},
      {{"--resiz", "0x0", "one.gif"}, 1, p + "'--resiz WxH'\n"},
      {{"--resi", "_x_", "one.gif"}, 1, p + "'--resi WxH'\n"},
      {{"--res=0x0", "one.gif"}, 1, p + "'--res WxH'\n"},
      {{"--resize-fit", "0x0", "one.gif"}, 1, p + "'--resize-fit WxH'\n"},
      {{"--resize-fi", "0x0", "one.gif"}, 1, p + "'--resize-fi WxH'\n"},
      {{"--resize-f", "0x0", "one.gif"}, 1, p + "'--resize-f WxH'\n"},
      {{"--resize-w", "0", "one.gif"}, 1, "tessark: --resize-width" + q},
      {{"--resizewidth=0", "one.gif"}, 1, "tessark: --resize-width" + q},
      {{"--resize-h", "0", "one.gif"}, 1, "tessark: --resize-height" + q},
      {{"--resize-fit-w", "0", "one.gif"}, 1, "tessark: --resize-fit-width" + q},
      {{"--resize-fit-h=0", "one.gif"}, 1, "tessark: --resize-fit-height" + q},
      {{"--re"}, 1,
       "tessark: option '--re' is ambiguous\n"
       "tessark: (Possibilities are '--replace', '--resize', '--resize-width', "
       "'--resize-height', and others.)\n" + kUsage},
  });
}

// A frame change addresses the current input's frames in the current frame set; when that
// input sits in a nested set, the change cannot reach its frames and is refused.
TEST(CliEntry, FrameChangeOutsideCurrentSet) {
  // When --replace arrives, three.gif is the current input and does have a #2, but its frames lie
  // in the set opened by --insert-before. The change is skipped, and the run still ends with
  // status 1.
  check_cases({
      {{"one.gif", "--insert-before", "#0", "three.gif", "--replace", "#2", "one.gif"}, 1,
       "tessark: frame change ignored: its frames are not in the current frame set\n"},
  });
}

TEST(CliEntry, ModeConflictsAreFatal) {
  // The same text is expected whichever of -I and the output mode comes first, and also with no
  // input named.
  const std::string info =
      "tessark: fatal error: '--info' suppresses normal output, can't use with an\n"
      "  output mode like '--merge' or '--batch'.\n"
      "  (Try '-II', which doesn't suppress normal output.)\n";
  // Two situations share this text: a second mode after the first, and a mode given once an input
  // has already been read.
  const std::string late = "tessark: fatal error: too late to change modes\n";
  // In the last case the first GIF of cat.gif is accepted; the conflict shows only at the second,
  // hence "~2" in the message.
  check_cases({
      {{"-b", "-m", "one.gif"}, 1, late},
      {{"one.gif", "-e"}, 1, late},
      {{"-I", "-b", "one.gif"}, 1, info},
      {{"-b", "-I", "one.gif"}, 1, info},
      {{"-I", "-m"}, 1, info},
      {{"one.gif", "#0", "--delete"}, 1,
       "tessark: fatal error: frame selection and frame changes don't mix\n"},
      {{"-b", "--multifile", "cat.gif"}, 1,
       "tessark: fatal error: cat.gif~2: '--multifile' is useful only in merge mode\n"},
  });
}

TEST(CliEntry, RedundantOptions) {
  // The explanation in parentheses comes with the first redundancy warning of a run only, so later
  // warnings in the same case are a single line.
  const std::string first_delay =
      "tessark: warning: redundant delay option\n"
      "  (The delay option was overridden by another delay option\n"
      "  before it had any effect.)\n";
  // An option is redundant when another of its kind replaces it before use. Frame options are used
  // by the next input, but a loop count waits for the output, so "--loopcount=2" is redundant even
  // with one.gif read in between. Warnings leave the status at 0.
  check_cases({
      {{"-d", "10", "-d", "20", "one.gif"}, 0, first_delay},
      {{"-d1", "-d2", "one.gif", "-i", "+i", "one.gif"}, 0,
       first_delay + "tessark: warning: redundant interlace option\n"},
      {{"-c", "a", "--no-comments", "-c", "b", "one.gif"}, 0,
       "tessark: warning: redundant comment option\n"
       "  (The comment option was overridden by another comment option\n"
       "  before it had any effect.)\n"},
      {{"--rotate-90", "--rotate-270", "--flip-h", "--flip-v", "one.gif"}, 0,
       "tessark: warning: redundant rotation option\n"
       "  (The rotation option was overridden by another rotation option\n"
       "  before it had any effect.)\n"
       "tessark: warning: redundant flip option\n"},
      {{"--resize", "5x5", "--scale", "2", "one.gif"}, 0,
       "tessark: warning: redundant resize option\n"
       "  (The resize option was overridden by another resize option\n"
       "  before it had any effect.)\n"},
      {{"--loopcount=2", "one.gif", "--loopcount=3", "one.gif"}, 0,
       "tessark: warning: redundant loopcount option\n"
       "  (The loopcount option was overridden by another loopcount option\n"
       "  before it had any effect.)\n"},
      // Marked kinds never warn.
      {{"-O2", "-O3", "--transform-colormap", "cat", "--transform-colormap", "cat", "-U",
        "-U", "one.gif"},
       0, ""},
      // Dithering turned on and then named, or named the same twice, is no override.
      {{"--dither", "--dither=ordered", "one.gif"}, 0, ""},
      {{"-f", "-f", "one.gif"}, 0, ""},
      {{"--dither=ro64", "--dither=ro64", "one.gif"}, 0, ""},
      {{"--dither=ordered", "--dither=none", "one.gif"}, 0,
       "tessark: warning: redundant dither option\n"
       "  (The dither option was overridden by another dither option\n"
       "  before it had any effect.)\n"},
      {{"+f", "-f", "one.gif"}, 0,
       "tessark: warning: redundant dither option\n"
       "  (The dither option was overridden by another dither option\n"
       "  before it had any effect.)\n"},
  });
}

// The counterpart of redundancy: nothing replaced the option, but no later frame or input was
// there to take it.
TEST(CliEntry, UselessOptions) {
  // Warnings follow a fixed order of kinds, not the order typed: -d, -i, --name are reported as
  // interlace, delay, name. Only the first carries the explanation, which speaks of frames or of
  // inputs depending on the kind of option.
  check_cases({
      {{"one.gif", "-d", "10"}, 0,
       "tessark: warning: useless delay-related frame option\n"
       "  (It didn't affect any frame.)\n"},
      {{"one.gif", "-d", "10", "-i", "--name", "x"}, 0,
       "tessark: warning: useless interlace-related frame option\n"
       "  (It didn't affect any frame.)\n"
       "tessark: warning: useless delay-related frame option\n"
       "tessark: warning: useless name-related frame option\n"},
      {{"one.gif", "-U", "--change-color", "0", "#fff"}, 0,
       "tessark: warning: useless unoptimization-related input option\n"
       "  (It didn't affect any input.)\n"
       "tessark: warning: useless color change-related input option\n"},
      // A frame selection uses the frame options given before it.
      {{"three.gif", "-d", "5", "#0"}, 0, ""},
      // Output options given after the last input still reach the final output.
      {{"one.gif", "--loopcount=3"}, 0, ""},
  });
}

TEST(CliEntry, WarningSwitches) {
  const std::string redundant =
      "tessark: warning: redundant delay option\n"
      "  (The delay option was overridden by another delay option\n"
      "  before it had any effect.)\n";
  // The first case would draw both sorts of warning, redundant for -d1 and useless for the
  // trailing -i, so it shows that one switch silences both. Where both switches are given, the
  // later one wins.
  check_cases({
      {{"-w", "-d1", "-d2", "one.gif", "-i"}, 0, ""},
      {{"--no-warnings", "-d1", "-d2", "one.gif"}, 0, ""},
      {{"-w", "+w", "-d1", "-d2", "one.gif"}, 0, redundant},
      {{"--no-warnings", "--warnings", "-d1", "-d2", "one.gif"}, 0, redundant},
      // Errors are not warnings.
      {{"-w", "-D9", "one.gif"}, 1, "tessark: disposal must be between 0 and 7\n"},
  });
}

TEST(CliEntry, InputErrors) {
  // Messages about a file join its name to "tessark:" without a space, unlike those about options.
  // The same empty file gives three results: an error when read plainly, "no more images" with
  // --nextfile, and a quiet success with --multifile, where no GIFs at all is acceptable.
  check_cases({
      {{"nofile.gif"}, 1, "tessark:nofile.gif: No such file or directory\n"},
      {{"+"}, 1, "tessark:+: No such file or directory\n"},
      {{"empty.gif"}, 1, "tessark:empty.gif: empty file\n"},
      {{"--nextfile", "empty.gif"}, 1, "tessark:empty.gif: no more images in file\n"},
      {{"--multifile", "empty.gif"}, 0, ""},
      {{"text.gif"}, 1, "tessark:text.gif: file not in GIF format\n"},
      {{"--multifile", "junk.gif"}, 1, "tessark:junk.gif~2: trailing garbage ignored\n"},
      // A "#" argument that names no frame of the current input is a file name.
      {{"one.gif", "#nosuch"}, 1, "tessark:#nosuch: No such file or directory\n"},
  });
}

TEST(CliEntry, StandardInput) {
  // With no arguments at all the program falls back to standard input, so the message speaks of
  // "<stdin>".
  CliResult r = run({}, false, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tessark:<stdin>: empty file\n");

  gifbuild::Bytes one = gif_with_frames(1);
  // Standard input is read only after all arguments have been seen, so the delay is already set
  // and applies to it.
  r = run({"-d", "3"}, false, std::string(one.begin(), one.end()));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // An explicit "-" reads standard input at that point in the arguments. The delay after it comes
  // too late, which is the difference from the run above.
  r = run({"-", "-d", "3"}, false, std::string(one.begin(), one.end()));
  EXPECT_EQ(r.err,
            "tessark: warning: useless delay-related frame option\n"
            "  (It didn't affect any frame.)\n");
}

// With no input named, standard input is read, and a terminal there is refused.
TEST(CliEntry, TerminalOnStandardInput) {
  // A pseudo-terminal gives the program a real terminal even when the tests run without one.
  // O_NOCTTY keeps it from becoming the controlling terminal of the test process.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  // The slave side can be opened only after grantpt and unlockpt have succeeded.
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
    GTEST_SKIP() << "no pseudo-terminal available";
  // ptsname returns a pointer to static storage, so the name is copied at once.
  std::string slave = ptsname(master);
  fs::path err_file = inputs().dir() / "tty.err";
  // Forks by hand because run() supplies standard input as text, and here it has to be a terminal.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int in = open(slave.c_str(), O_RDWR | O_NOCTTY);
    int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int out = open("/dev/null", O_WRONLY);
    // _exit leaves without running the exit handlers or flushing the buffers copied from the test
    // process. 126 and 127 differ from the expected status 1, so a failed setup cannot pass for
    // the refusal.
    if (in < 0 || err < 0 || out < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // Keeps the message in its plain form even when the tests themselves run under a UTF-8 locale.
    unsetenv("LANG");
    std::string exe = testsupport::tessark_path();
    // No input is named, only a delay, so the program turns to standard input. The cast gives the
    // variable argument list a terminator of pointer type; execl returns only if it fails.
    execl(exe.c_str(), "tessark", "-d", "5", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  // Waiting first makes sure that the child has finished writing before its messages are read.
  waitpid(pid, &status, 0);
  // The master stays open until the child is gone, since closing it earlier would hang up the
  // terminal under the program.
  close(master);
  std::ifstream in(err_file);
  std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fs::remove(err_file);
  // The exit status has a meaning only after a normal exit, so a death by signal must stop the
  // test here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // This run bypasses run(), so the filter for the unrelated notices is applied by hand.
  EXPECT_EQ(without_write_notice(err), "tessark:<stdin>: is a terminal\n");
}

// Under a UTF-8 locale quotation marks and apostrophes are typographic.
TEST(CliEntry, Utf8Quotes) {
  // Only the message itself changes: the usage lines keep their straight quotes, and the long text
  // breaks its lines at the same words as the plain version.
  check_cases(
      {
          {{"--no-help"}, 1, "tessark: unrecognized option \u2018--no-help\u2019\n" + kUsage},
          {{"-I", "-b", "one.gif"}, 1,
           "tessark: fatal error: \u2018--info\u2019 suppresses normal output, can\u2019t use "
           "with an\n  output mode like \u2018--merge\u2019 or \u2018--batch\u2019.\n"
           "  (Try \u2018-II\u2019, which doesn\u2019t suppress normal output.)\n"},
          {{"one.gif", "-i"}, 0,
           "tessark: warning: useless interlace-related frame option\n"
           "  (It didn\u2019t affect any frame.)\n"},
      },
      true);
}

}  // namespace
