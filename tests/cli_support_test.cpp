// Help text, the progress line, structured option values and read-error grouping, through the
// built binary.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli.h"
#include "corpus.h"
#include "gifbuild.h"
#include "tempdir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::CliResult;
using testsupport::run_tessark;

// Runs the tessark program with chosen arguments and compares its exit status and printed text
// with expected strings spelled out here. Small helpers build tiny GIFs in memory, some sound and
// some broken in one precise way; tests write them to a temporary directory or pass them through
// standard input, while others read files from the damaged corpus. Runs on files use the file's
// directory as working directory, so messages show bare names that the expected text can contain.
// Most comparisons are exact, so a change to the program's wording, wrapping or repeat counting
// has to be matched here. The constants are read-only and each test builds its own inputs, so the
// tests don't depend on their order.
const char* const short_usage_text =
    "Usage: tessark [OPTION | FILE | FRAME]...\n"
    "Try 'tessark --help' for more information.\n";

// Fixes the base class's name argument, so that tests can declare a directory without arguments.
struct TempDir : testsupport::TempDir {
  TempDir() : testsupport::TempDir("cli_support_test") {}
};

gifbuild::Frame one_pixel() {
  return {.width = 1, .height = 1, .codes = gifbuild::codes_for_pixels(2, gifbuild::pixels("1"))};
}

// With n = 0 the result is a screen and a trailer with no image between them.
gifbuild::Bytes frames_gif(int n) {
  gifbuild::Builder b;
  b.screen(1, 1, 4);
  for (int i = 0; i < n; ++i) b.image(one_pixel());
  return b.trailer().bytes();
}

// A loop block whose data is two bytes long instead of three, repeated: one error per block.
gifbuild::Bytes bad_loops_gif(int blocks) {
  // Eleven bytes, the standard length of an application extension's identifier block. They are
  // listed one by one, so no terminating zero gets in.
  const gifbuild::Bytes netscape = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};
  gifbuild::Builder b;
  b.screen(1, 1, 4);
  // 0xFF is the GIF label for an application extension. A well-formed loop block holds the byte 1
  // and a two-byte count; {1, 0} stops after the first count byte. The blocks all precede the
  // single image, which is why the expected messages name frame #0.
  for (int i = 0; i < blocks; ++i) b.extension(0xFF, {netscape, {1, 0}});
  return b.image(one_pixel()).trailer().bytes();
}

// A block that starts with an unknown introducer byte after the first image; *offset is
// where that byte sits. The reader is then past image 0, so messages name frame 1.
gifbuild::Bytes unknown_block_gif(uint8_t introducer, size_t* offset) {
  // The offset is taken after the image is added and before the introducer, so the size at that
  // moment is the zero-based position of the next byte. No trailer follows: the file ends at the
  // unknown byte.
  gifbuild::Builder b;
  b.screen(1, 1, 4).image(one_pixel());
  *offset = b.bytes().size();
  return b.raw({introducer}).bytes();
}

// Newlines are dropped, so "a" and "a\n" both give one line, and empty text gives none. A test
// that cares about the final newline has to compare the whole text as well.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// compare() clamps the length to what s holds, so a string shorter than the prefix compares
// unequal and gives false instead of reading past its end.
bool starts_with(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// ---------------------------------------------------------------------------------------------

const char* const help_text = R"('Tessark' manipulates GIF images. Its most common uses include combining
single images into animations, adding transparency, optimizing animations for
space, and printing information about GIFs.

Usage: tessark [OPTION | FILE | FRAME]...

Mode options: at most one, before any filenames.
  -m, --merge                   Merge mode: combine inputs, write stdout.
  -b, --batch                   Batch mode: modify inputs, write back to
                                same filenames.
  -e, --explode                 Explode mode: write N files for each input,
                                one per frame, to 'input.frame-number'.
  -E, --explode-by-name         Explode mode, but write 'input.name'.

General options: Also --no-OPTION for info and verbose.
  -I, --info                    Print info about input GIFs. Two -I's means
                                normal output is not suppressed.
      --color-info, --cinfo     --info plus colormap details.
      --extension-info, --xinfo --info plus extension details.
      --size-info, --sinfo      --info plus compression information.
  -V, --verbose                 Prints progress information.
  -h, --help                    Print this message and exit.
      --version                 Print version number and exit.
  -o, --output FILE             Write output to FILE.
  -w, --no-warnings             Don't report warnings.
      --conserve-memory         Conserve memory at the expense of speed.
      --multifile               Support concatenated GIF files.

Frame selections:               #num, #num1-num2, #num1-, #name

Frame change options:
  --delete FRAMES               Delete FRAMES from input.
  --insert-before FRAME GIFS    Insert GIFS before FRAMES in input.
  --append GIFS                 Append GIFS to input.
  --replace FRAMES GIFS         Replace FRAMES with GIFS in input.
  --done                        Done with frame changes.

Image options: Also --no-OPTION and --same-OPTION.
  -B, --background COL          Make COL the background color.
      --crop X,Y+WxH, --crop X,Y-X2,Y2
                                Crop the image.
      --crop-transparency       Crop transparent borders off the image.
      --flip-horizontal, --flip-vertical
                                Flip the image.
  -i, --interlace               Turn on interlacing.
  -S, --logical-screen WxH      Set logical screen to WxH.
  -p, --position X,Y            Set frame position to (X,Y).
      --rotate-90, --rotate-180, --rotate-270, --no-rotate
                                Rotate the image.
  -t, --transparent COL         Make COL transparent.

Extension options: Also --no-OPTION and --same-OPTION.
  -x, --app-extension N D       Add an app extension named N with data D.
  -c, --comment TEXT            Add a comment before the next frame.
      --extension N D           Add an extension number N with data D.
  -n, --name TEXT               Set next frame's name.

Animation options: Also --no-OPTION and --same-OPTION.
  -d, --delay TIME              Set frame delay to TIME (in 1/100sec).
  -D, --disposal METHOD         Set frame disposal to METHOD.
  -l, --loopcount[=N]           Set loop extension to N (default forever).
  -O, --optimize[=LEVEL]        Optimize output GIFs.
  -U, --unoptimize              Unoptimize input GIFs.

Whole-GIF options: Also --no-OPTION.
      --careful                 Write larger GIFs that avoid bugs in other
                                programs.
      --change-color COL1 COL2  Change COL1 to COL2 throughout.
  -k, --colors N                Reduce the number of colors to N.
      --color-method METHOD     Set method for choosing reduced colors:
                                diversity, blend-diversity, median-cut or
                                refine.
  -f, --dither                  Dither image after changing colormap.
      --gamma G                 Set gamma for color reduction [srgb].
      --lossy[=STRENGTH]        Order pixel patterns to create smaller
                                GIFs at cost of artifacts and noise.
      --resize WxH              Resize the output GIF to WxH.
      --resize-width W          Resize to width W and proportional height.
      --resize-height H         Resize to height H and proportional width.
      --resize-fit WxH          Resize if necessary to fit within WxH.
      --scale XFACTOR[xYFACTOR] Scale the output GIF by XFACTORxYFACTOR.
      --resize-method METHOD    Set resizing method.
      --resize-colors N         Resize can add new colors up to N.
      --transform-colormap CMD  Transform each output colormap by shell CMD.
      --use-colormap CMAP       Set output GIF's colormap to CMAP, which can
                                be 'web', 'gray', 'bw', or a GIF file.

Report problems and suggestions through the project's issue tracker.
Too much information? Try 'tessark --help | more'.
)";

// "--he" checks that a shortened long option reaches the same text as the full one.
TEST(CliHelp, HelpTextLineForLine) {
  for (const char* arg : {"--help", "-h", "--he"}) {
    CliResult r = run_tessark({.args = {arg}});
    EXPECT_EQ(r.status, 0) << arg;
    EXPECT_EQ(r.err, "") << arg;
    const std::vector<std::string> got = lines_of(r.out), want = lines_of(help_text);
    // Must stop the test on a mismatch, because the loop below indexes both vectors by the size of
    // want.
    ASSERT_EQ(got.size(), want.size()) << arg;
    // Comparing line by line names the first differing line by number; the full comparison after
    // it also catches a missing or extra final newline, which the split hides.
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << arg << " line " << i + 1;
    EXPECT_EQ(r.out, help_text) << arg;
  }
}

TEST(CliHelp, BadOptionEndsWithShortUsage) {
  CliResult r = run_tessark({.args = {"--no-such-option"}});
  EXPECT_EQ(r.status, 1);
  // Guards the subtraction below: with a shorter message the unsigned difference would wrap round
  // to a huge position and substr would throw. Only the tail is compared, so the wording before
  // the usage text is left open.
  ASSERT_GE(r.err.size(), std::string(short_usage_text).size());
  EXPECT_EQ(r.err.substr(r.err.size() - std::string(short_usage_text).size()), short_usage_text);
}

// Each structured value type once, so that every parser is reached from the command line
// with its message, in both quotation styles.
TEST(CliValues, RejectedValuesReportAndStop) {
  // One rejected command line and its message, without the "tessark: " prefix and the usage text,
  // which the loop adds. args must not be empty, since args[0] labels failures.
  struct Case {
    std::vector<std::string> args;
    const char* message;  // %< and %> stand for the quotation marks
  };
  // The values sit just outside what is accepted: "#abcd" has four digits where three or six are
  // wanted, and 256 is one past the last index of a 256-color table. The two --change-color rows
  // differ in kind: the first lacks its second color, the second supplies one that can't be
  // parsed.
  const Case cases[] = {
      {{"--logical-screen", "5"}, "invalid dimensions <5> (want WxH)"},
      {{"--position", "5"}, "invalid position <5> (want 'X,Y')"},
      {{"--crop", "1,2"}, "invalid rectangle <1,2> (want X1,Y1-X2,Y2 or X1,Y1+WxH"},
      {{"--scale", "2x1/0"}, "invalid scale factor <2x1/0> (want XxY)"},
      {{"--background", "#abcd"}, "invalid color <#abcd> (want #RGB or #RRGGBB)"},
      {{"--transparent", "256"}, "invalid color <256>"},
      {{"--change-color", "1"}, "<--change-color> takes two color arguments"},
      {{"--change-color", "1", "2,3"}, "invalid color <2,3>"},
  };
  for (bool utf8 : {false, true}) {
    for (const Case& c : cases) {
      std::string want = "tessark: ";
      // Expands the quotation placeholders: each bare '<' or '>' in the message becomes a quote,
      // so a message can't contain either as a literal character. For example "invalid dimensions
      // <5> (want WxH)" yields '5' in plain style, and in UTF-8 style the three-byte sequences for
      // U+2018 and U+2019 around the 5.
      for (const char* m = c.message; *m; ++m) {
        if (*m == '<') want += utf8 ? "\xE2\x80\x98" : "'";
        else if (*m == '>') want += utf8 ? "\xE2\x80\x99" : "'";
        else want += *m;
      }
      want += "\n";
      want += short_usage_text;
      std::vector<std::string> env;
      // The locale is what switches the quotation style; the run without this entry expects plain
      // apostrophes.
      if (utf8) env.push_back("LANG=en_US.UTF-8");
      CliResult r = run_tessark({.args = c.args, .env = env});
      EXPECT_EQ(r.status, 1) << c.args[0];
      // The whole of standard error is compared, so a second message after the first rejection
      // would fail the test.
      EXPECT_EQ(r.err, want) << c.args[0] << (utf8 ? " (UTF-8)" : "");
    }
  }
}

TEST(CliValues, FrameSelectionBeforeAnyInputReadsStandardInput) {
  const gifbuild::Bytes two = frames_gif(2);
  // Built from iterators and not from a C string, because GIF data contains zero bytes that would
  // cut it short.
  const std::string gif(two.begin(), two.end());
  CliResult r = run_tessark({.args = {"-I", "#1"}, .input = gif});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // Frame numbers start at zero, so "#1" is the second of the two frames. The count printed is
  // that of the whole input, not of the selection.
  EXPECT_NE(r.out.find("* <stdin> 2 images"), std::string::npos) << r.out;

  // With two frames the valid numbers are 0 and 1, so "#5" is rejected with the frame count in the
  // message.
  r = run_tessark({.args = {"-I", "#5"}, .input = gif});
  EXPECT_EQ(r.err, "tessark: frame '#5' out of range, image has 2 frames\n");
}

// ---------------------------------------------------------------------------------------------
// Progress line

TEST(CliProgress, InputsWrapBeforeColumn80) {
  TempDir dir;
  std::vector<std::string> names;
  for (int i = 0; i < 4; ++i) {
    // A different letter for each file keeps the names distinct at equal length.
    names.push_back(std::string(20, char('a' + i)) + ".gif");  // 24 characters
    dir.write(names.back(), frames_gif(1));
  }
  std::vector<std::string> args = {"-V", "-I"};
  args.insert(args.end(), names.begin(), names.end());
  // Running inside the directory keeps paths out of the progress line; a longer name would move
  // the wrapping point. Each group is 24 characters plus two brackets, 26 in all: 26 + 1 + 26 = 53
  // for two, and another space and group would make 80.
  CliResult r = run_tessark({.args = args, .cwd = dir.path().string()});
  // Two groups take 53 columns; a third would end in column 80.
  const std::string want =
      "<" + names[0] + "> <" + names[1] + ">\n<" + names[2] + "> <" + names[3] + ">";
  // Only the beginning is fixed, since more progress output may follow the inputs; the loop below
  // holds the rest to at most 79 columns as well.
  EXPECT_TRUE(starts_with(r.err, want)) << r.err;
  for (const std::string& line : lines_of(r.err)) EXPECT_LT(line.size(), 80u) << line;
}

TEST(CliProgress, MessageStartsOnANewLine) {
  TempDir dir;
  dir.write("good.gif", frames_gif(1));
  dir.write("bad.gif", bad_loops_gif(1));
  CliResult r =
      run_tessark({.args = {"-V", "-I", "good.gif", "bad.gif"}, .cwd = dir.path().string()});
  // The error arrives while the group for bad.gif is still open. The message therefore starts on a
  // fresh line, and the closing bracket lands on the line after it.
  EXPECT_TRUE(starts_with(r.err, "<good.gif> <bad.gif\n"
                                  "tessark:bad.gif:#0: read error: bad loop extension\n"
                                  ">"))
      << r.err;
  EXPECT_EQ(r.status, 1);
}

// ---------------------------------------------------------------------------------------------
// Read errors

TEST(CliReadErrors, RepeatedMessagesCollapse) {
  TempDir dir;
  dir.write("loops.gif", bad_loops_gif(3));
  dir.write("once.gif", bad_loops_gif(1));
  CliResult r =
      run_tessark({.args = {"-w", "-I", "loops.gif", "once.gif"}, .cwd = dir.path().string()});
  // Three equal errors become one line with a count, while a single one gets no count. The count
  // belongs to one file: the same error in once.gif is not added to the three from loops.gif. Both
  // lines appear despite -w, which silences warnings but not read errors.
  EXPECT_EQ(r.err,
            "tessark:loops.gif:#0: read error: bad loop extension (3 times)\n"
            "tessark:once.gif:#0: read error: bad loop extension\n");
  EXPECT_EQ(r.status, 1);
}

TEST(CliReadErrors, TenDistinctMessagesPerRun) {
  TempDir dir;
  std::vector<std::string> args = {"-w", "-I"};
  std::string want;
  for (int i = 0; i < 11; ++i) {
    // Runs from 0x10 to 0x1A, below the real GIF introducers 0x21, 0x2C and 0x3B, so each one is
    // unknown. The message prints it in decimal: u0.gif reports type 16 and u10.gif type 26.
    const uint8_t introducer = uint8_t(0x10 + i);
    const std::string name = "u" + std::to_string(i) + ".gif";
    // Filled in by unknown_block_gif, so it may be read only after that call.
    size_t offset;
    dir.write(name, unknown_block_gif(introducer, &offset));
    args.push_back(name);
    // The eleventh file is damaged too, but its message is replaced by the closing line added
    // after the loop.
    if (i < 10)
      want += "tessark:" + name + ":#1: read error: unknown block type " +
              std::to_string(introducer) + " at file offset " + std::to_string(offset) + "\n";
  }
  want += "tessark: (plus more errors; is this GIF corrupt?)\n";
  // Later inputs report nothing more, repeated or new.
  dir.write("later.gif", bad_loops_gif(2));
  args.push_back("later.gif");
  // later.gif would bring a new message and u0.gif one already printed; the exact comparison below
  // shows that neither adds output once the limit is reached.
  args.push_back("u0.gif");
  CliResult r = run_tessark({.args = args, .cwd = dir.path().string()});
  EXPECT_EQ(r.err, want);
  EXPECT_EQ(r.status, 1);
}

// Whatever the damage, messages name the file (and the frame when there are several), a run
// of one message is one line, and the status says whether an error was reported.
TEST(CliReadErrors, DamagedCorpusMessagesAreGrouped) {
  for (const fs::path& file : testsupport::corpus_files("damaged")) {
    const std::string name = file.filename().string();
    CliResult r =
        run_tessark({.args = {"-w", "-I", name}, .cwd = file.parent_path().string()});
    // Damage may or may not be reported, so 0 and 1 both pass. A higher status ends the test at
    // once, leaving the remaining corpus files unchecked.
    ASSERT_LT(r.status, 2) << name << ": " << r.err;
    const std::vector<std::string> lines = lines_of(r.err);
    bool any_error = false;
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      // Compares neighbours only: the same text may return later in the output, but two equal
      // lines in a row mean that a run was not collapsed. This covers every line, not just read
      // errors.
      if (i > 0) {
        EXPECT_NE(line, lines[i - 1]) << name;
      }
      // Lines of other kinds are exempt from the prefix check and don't count as a reported error.
      if (line.find(" read error: ") == std::string::npos) continue;
      any_error = true;
      EXPECT_TRUE(starts_with(line, "tessark:" + name + ": ") ||
                  starts_with(line, "tessark:" + name + ":#"))
          << name << ": " << line;
    }
    // The status is fixed only when a read error was seen; without one, the check above still
    // limits it to 0 or 1.
    if (any_error) {
      EXPECT_EQ(r.status, 1) << name << ": " << r.err;
    }
  }
}

TEST(CliReadErrors, FrameNumberOnlyWhenThereAreSeveral) {
  const fs::path dir = testsupport::corpus_dir("damaged");
  // One image whose size is zero; the second image of an animation placed off the screen.
  CliResult one =
      run_tessark({.args = {"-w", "-I", "pillow-zero_width.gif"}, .cwd = dir.string()});
  // The file's single image leaves the number out, whereas the animation below gives "#1", its
  // second image counted from zero.
  EXPECT_EQ(one.err, "tessark:pillow-zero_width.gif: read error: image has zero width and/or "
                     "height\n");
  CliResult several =
      run_tessark({.args = {"-w", "-I", "pillow-decompression_bomb_extents.gif"},
                   .cwd = dir.string()});
  EXPECT_EQ(several.err, "tessark:pillow-decompression_bomb_extents.gif:#1: read error: image "
                         "position and/or dimensions out of range\n");
}

// Only a pass that decodes pixels (unoptimizing, or building the output) meets the missing
// pixels; inputs themselves are read compressed.
TEST(CliReadErrors, TooManyMissingPixelsIsFatal) {
  TempDir dir;
  // The frame claims 200 by 100 pixels but its code stream holds none, so all 20000 are missing,
  // the number the message reports.
  gifbuild::Frame empty = {.width = 200, .height = 100, .codes = gifbuild::codes_for_pixels(2, {})};
  dir.write("big.gif", gifbuild::Builder().screen(200, 100, 4).image(empty).trailer().bytes());
  // -U forces the decoding that exposes the gap.
  CliResult r =
      run_tessark({.args = {"-w", "-U", "big.gif", "-o", "out.gif"}, .cwd = dir.path().string()});
  EXPECT_EQ(r.err,
            "tessark:big.gif: read error: missing 20000 pixels of image data\n"
            "tessark:big.gif: fatal error: too many missing pixels, giving up\n");
  EXPECT_EQ(r.status, 1);
  // After the fatal error no output file may be left behind, not even an incomplete one.
  EXPECT_FALSE(fs::exists(dir / "out.gif"));
}

}  // namespace
