// Information reports through the built binary: destinations, standard input and the detail
// options in their long and short forms.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli.h"
#include "gifbuild.h"
#include "tempdir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::CliResult;
using testsupport::run_tessark;

gifbuild::Bytes text_bytes(const std::string& s) { return gifbuild::Bytes(s.begin(), s.end()); }

// Eight pixels fill the 4x2 first frame and two fill the 2x1 second one. The codes are kept here
// because the fixture and the expected size lines must both be built from the same lists.
const std::vector<int> codes_a0 = gifbuild::codes_for_pixels(2, gifbuild::pixels("01100110"));
const std::vector<int> codes_a1 = gifbuild::codes_for_pixels(2, gifbuild::pixels("13"));

// Two frames, a loop block, a comment before the first frame and an extension at the end.
gifbuild::Bytes fixture_a() {
  // The arguments reappear in the expected report: a delay of 20 prints as 0.20s, a transparent
  // index of -1 prints nothing, and index 1 prints "transparent 1". The last extension follows the
  // final image, so it is reported as "at end".
  return gifbuild::Builder()
      .screen(4, 2, 2, 1)
      .loop(0)
      .comment("hi")
      .graphic_control(1, 20, -1)
      .image({.width = 4, .height = 2, .codes = codes_a0})
      .graphic_control(0, 0, 1)
      .image({.left = 1, .top = 1, .width = 2, .height = 1, .local_colors = 4,
              .codes = codes_a1})
      .extension(0x01, {text_bytes("ab")})
      .trailer()
      .bytes();
}

gifbuild::Bytes fixture_b() {
  // No color table is requested, so the expected report for this stream has neither a color table
  // line nor a background line.
  return gifbuild::Builder()
      .screen(1, 1)
      .image({.codes = gifbuild::codes_for_pixels(2, gifbuild::pixels("."))})
      .trailer()
      .bytes();
}

// The size is computed with the same builder that encodes the frames, so the expectation follows
// any change to the pixels. The code size of 2 must match the one used to make the codes.
std::string size_line(const std::vector<int>& codes) {
  return "    compressed size " + std::to_string(gifbuild::lzw_data(2, codes).size()) + "\n";
}

// Report pieces of fixture_a, assembled per option below.
const std::string a_head = "* a.gif 2 images\n  logical screen 4x2\n  global color table [2]\n";
// Entries follow a pattern: red is the index, green is 255 minus it and blue is 37 times it, so
// entry 3 of the local table is 03 FC 6F.
const std::string a_global_entries = "  |   0: #00FF00       1: #01FE25\n";
const std::string a_mid = "  background 1\n  loop forever\n";
const std::string a_ext_count = "  extensions 1\n";
// Replaces the count line when extensions are detailed. The dump keeps the sub-block length: 02,
// then 61 62 for "ab".
const std::string a_ext_listing =
    "  extension 0: 0x01 at end packetized\n"
    "    00000000: 0261 62                                  .ab\n";
// Kept apart from the rest of the frame's text because the compressed size line goes directly
// after this heading.
const std::string a_image0 = "  + image #0 4x2\n";
const std::string a_image0_rest = "    comment hi\n    disposal asis delay 0.20s\n";
const std::string a_image1 = "  + image #1 2x1 at 1,1 transparent 1\n";
const std::string a_local = "    local color table [4]\n";
const std::string a_local_entries =
    "    |   0: #00FF00       1: #01FE25       2: #02FD4A       3: #03FC6F\n";

// Built during static initialization, so the pieces it joins must stay defined above it.
const std::string a_plain =
    a_head + a_mid + a_ext_count + a_image0 + a_image0_rest + a_image1 + a_local;
const std::string b_plain = "* b.gif 1 image\n  logical screen 1x1\n  + image #0 1x1\n";

class CliReport : public ::testing::Test {
 protected:
  // Runs before each test, so every test starts with both inputs freshly written.
  void SetUp() override {
    write("a.gif", fixture_a());
    write("b.gif", fixture_b());
  }
  // The temporary stream closes at the end of the statement, so the bytes are on disk before the
  // program is run.
  void write(const std::string& name, const gifbuild::Bytes& bytes) {
    std::ofstream(dir_ / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  // A file that cannot be opened reads as an empty string, which then fails the comparison with
  // the expected report.
  std::string read(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Running inside the temporary directory lets tests pass bare file names, which are also the
  // names the report prints.
  CliResult run(std::vector<std::string> args, std::string input = "") {
    return run_tessark({.args = std::move(args), .input = std::move(input), .cwd = dir_.string()});
  }
  testsupport::TempDir tmp_{"tessark-report"};
  // Initialized from tmp_, so it must stay declared after it.
  const fs::path dir_ = tmp_.path();
};

// The detail options are given without -I and still produce the full report. The last case passes
// them in a different order from their lines in the output, showing that the report layout is
// fixed.
TEST_F(CliReport, DetailOptionsInBothForms) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"-I", "a.gif"}, a_plain},
      {{"--info", "a.gif"}, a_plain},
      {{"--color-info", "a.gif"},
       a_head + a_global_entries + a_mid + a_ext_count + a_image0 + a_image0_rest + a_image1 +
           a_local + a_local_entries},
      {{"--cinfo", "a.gif"},
       a_head + a_global_entries + a_mid + a_ext_count + a_image0 + a_image0_rest + a_image1 +
           a_local + a_local_entries},
      {{"--extension-info", "a.gif"},
       a_head + a_mid + a_ext_listing + a_image0 + a_image0_rest + a_image1 + a_local},
      {{"--xinfo", "a.gif"},
       a_head + a_mid + a_ext_listing + a_image0 + a_image0_rest + a_image1 + a_local},
      {{"--size-info", "a.gif"},
       a_head + a_mid + a_ext_count + a_image0 + size_line(codes_a0) + a_image0_rest + a_image1 +
           size_line(codes_a1) + a_local},
      {{"--sinfo", "--xinfo", "--cinfo", "a.gif"},
       a_head + a_global_entries + a_mid + a_ext_listing + a_image0 + size_line(codes_a0) +
           a_image0_rest + a_image1 + size_line(codes_a1) + a_local + a_local_entries},
  };
  for (const Case& c : cases) {
    CliResult r = run(c.args);
    // The argument list labels each failure, since all cases share the same assertions.
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, 0) << label;
    EXPECT_EQ(r.err, "") << label;
    EXPECT_EQ(r.out, c.out) << label;
  }
}

TEST_F(CliReport, StandardInputIsNamedStdin) {
  const gifbuild::Bytes b = fixture_b();
  const std::string input(b.begin(), b.end());
  const std::string want = "* <stdin> 1 image\n  logical screen 1x1\n  + image #0 1x1\n";
  // With no file argument and with "-" alike, the program reads the piped bytes. The argument
  // count, 1 or 2, tells the two cases apart in a failure.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-I"},
                                               std::vector<std::string>{"-I", "-"}}) {
    CliResult r = run(args, input);
    EXPECT_EQ(r.status, 0) << args.size();
    EXPECT_EQ(r.out, want) << args.size();
  }
}

// Each stream once, followed by its selected frames; detail follows each input's frames.
TEST_F(CliReport, StreamsFramesAndPerInputDetail) {
  // Selecting "#1" drops the first frame's lines, but the heading still says 2 images and the
  // stream-level lines remain.
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"-I", "a.gif", "b.gif"}, a_plain + b_plain},
      {{"-I", "a.gif", "#1"}, a_head + a_mid + a_ext_count + a_image1 + a_local},
      {{"-I", "b.gif", "--cinfo", "a.gif"},
       b_plain + a_head + a_global_entries + a_mid + a_ext_count + a_image0 + a_image0_rest +
           a_image1 + a_local + a_local_entries},
  };
  for (const Case& c : cases) {
    CliResult r = run(c.args);
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, 0) << label;
    EXPECT_EQ(r.out, c.out) << label;
  }
}

TEST_F(CliReport, OutputFileTakesTheReport) {
  // The relative output name resolves in the temporary directory, where read() looks for it.
  CliResult r = run({"-I", "a.gif", "-o", "report.txt"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read("report.txt"), a_plain);
}

TEST_F(CliReport, UnopenableReportFileIsAnError) {
  // The parent directories do not exist, so opening fails; the report must not fall back to
  // standard output.
  CliResult r = run({"-I", "a.gif", "-o", "no/such/dir/report.txt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tessark:no/such/dir/report.txt: No such file or directory\n");
}

// The open progress line is ended first, so the report starts a line of its own.
TEST_F(CliReport, DoubleInfoReportsOnStandardErrorAfterTheProgressLine) {
  // With -I doubled, the report goes to standard error instead of the file named by -o. Only the
  // start of that stream is compared, and a shorter output simply compares unequal.
  CliResult r = run({"-I", "-I", "b.gif", "-o", "out.gif"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.substr(0, b_plain.size()), b_plain);
  r = run({"-V", "-I", "-I", "b.gif", "-o", "out.gif"});
  // The newline after "<b.gif>" is the one that ends the progress line; without it the report's
  // first line would run on from the name.
  const std::string want = "<b.gif>\n" + b_plain;
  EXPECT_EQ(r.err.substr(0, want.size()), want);
}

}  // namespace
