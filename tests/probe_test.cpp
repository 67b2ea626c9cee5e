// tessark-probe: its JSON read by a real parser and checked against the shipped schema, its
// frames against giflib, its errors against what tessark prints, and one small fixture per
// playback hazard.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "cli.h"
#include "corpus.h"
#include "gifbuild.h"
#include "giforacle.h"
#include "probe.h"

namespace {

namespace fs = std::filesystem;
using gifbuild::Bytes;
using testsupport::CliRun;

// Tests the probe both in-process and as a program. Some tests build a GIF in memory or read one
// from the corpus, hand it to probe_gif and inspect the ProbeReport; others run tessark-probe and
// check its status, stdout and stderr. For corpus files the expected values come from elsewhere:
// giflib through the oracle, a Python schema checker, or tessark's own messages. The hazard tests
// start from the clean Animation, spoil it, and compare the warnings as the one string that kinds
// makes of them.
constexpr const char* python = "/usr/bin/python3";

// Both name arguments are fixed, so this suits tests that look at warnings, durations or counts
// and not at the file name.
ProbeReport probe_bytes(const Bytes& b) { return probe_gif(b.data(), b.size(), "t.gif", "t.gif"); }

// Keeps the report's order and ends every entry with a space, so one short delay in frame 1 gives
// "short_delay@1 ". A negative frame number marks a warning about the whole file and prints as
// "-", as in "no_loop@- ".
std::string kinds(const ProbeReport& r) {
  std::string out;
  for (const ProbeWarning& w : r.warnings)
    out += w.kind + "@" + (w.frame < 0 ? std::string("-") : std::to_string(w.frame)) + " ";
  return out;
}

// The constructor only picks a path; the file appears with write and goes with the destructor,
// which does no harm if it was never written. The process id keeps parallel test processes apart,
// so two live objects in one process need different stems.
struct TempFile {
  fs::path path;
  explicit TempFile(const std::string& stem)
      : path(fs::temp_directory_path() / (stem + "-" + std::to_string(getpid()))) {}
  ~TempFile() { fs::remove(path); }
  // The unnamed stream is closed when the statement ends, so a program started afterwards sees the
  // whole content. A second call replaces the first one's text.
  void write(const std::string& s) const { std::ofstream(path, std::ios::binary) << s; }
};

TEST(ProbeCli, EveryCorpusFileGivesOneSchemaValidObject) {
  // A developer's machine may lack the checker; tools/run-tests installs it.
  if (access(python, X_OK) != 0) GTEST_SKIP() << python << " is not installed";
  // The interpreter can be there without the module, so the import is tried by itself and a
  // failure skips the test instead of failing it.
  const auto import =
      testsupport::run_program(python, "python3", {.args = {"-c", "import jsonschema"}});
  if (import.status != 0)
    GTEST_SKIP() << "python3-jsonschema is not installed (tools/run-tests installs it)";
  CliRun run;
  // Counts the arguments as they are added, to be compared at the end with the number the checker
  // prints.
  size_t files = 0;
  for (const char* folder : {"real", "damaged"})
    for (const fs::path& p : testsupport::corpus_files(folder)) run.args.push_back(p), ++files;
  // Text from the file that is not plain: bad UTF-8, controls, quotes, a line break in a key.
  TempFile odd("probe-odd.gif");
  // The application identifier fills its 11 bytes with a line break, a quote, a backslash, a lone
  // 0xff and a valid two-byte character. The comment needs its explicit length because of the NUL
  // inside it; 7 also takes in the literal's closing NUL.
  const Bytes odd_bytes =
      gifbuild::Builder()
          .screen(1, 1, 2)
          .extension(0xFF, {{'A', '\n', '"', '\\', 0xff, 0xc3, 0xa9, 0x01, 'x', 'y', 'z'}, {1}})
          .comment(std::string("\xe9t\xe9\0\x7f\t", 7))
          .name("\xff\xfe")
          .image({.codes = gifbuild::codes_for_pixels(2, {1})})
          .trailer()
          .bytes();
  odd.write(std::string(odd_bytes.begin(), odd_bytes.end()));
  run.args.push_back(odd.path), ++files;
  const auto probe = testsupport::run_program(testsupport::probe_path(), "tessark-probe", run);
  // Status 0 is expected even with the damaged files among the arguments: damage is described in a
  // file's object and does not fail the run.
  EXPECT_EQ(probe.status, 0) << probe.err;
  TempFile out("probe-corpus.jsonl");
  out.write(probe.out);
  const auto check = testsupport::run_program(
      python, "python3",
      {.args = {std::string(TESSARK_SOURCE_DIR) + "/tests/scripts/validate_probe.py",
                std::string(TESSARK_SOURCE_DIR) + "/docs/probe.schema.json", out.path}});
  ASSERT_EQ(check.status, 0) << check.err;
  // The checker's count must equal the number of files, so a file that gave no object or more than
  // one is noticed even if all the output is valid.
  EXPECT_EQ(check.out, std::to_string(files) + "\n");
}

TEST(ProbeCorpus, FramesAndLoopAgreeWithGiflib) {
  for (const fs::path& p : testsupport::corpus_files("real")) {
    SCOPED_TRACE(p.filename().string());
    const Bytes bytes = testsupport::read_bytes(p);
    const ProbeReport r = probe_gif(bytes.data(), bytes.size(), p, p);
    const testsupport::OracleGif want = testsupport::oracle_read_bytes(bytes);
    ASSERT_TRUE(r.readable);
    // giflib stops at damage it refuses; what it read must still agree.
    if (want.error.empty()) {
      EXPECT_EQ(r.frames.size(), want.images.size());
      EXPECT_EQ(r.loop, want.loopcount);
    }
    EXPECT_EQ(r.screen_width, want.screen_width);
    EXPECT_EQ(r.screen_height, want.screen_height);
    // The shorter length is used because giflib may have stopped early; the frames both sides read
    // are still compared one by one.
    for (size_t i = 0; i < std::min(r.frames.size(), want.images.size()); ++i) {
      const ProbeFrame& f = r.frames[i];
      const testsupport::OracleImage& w = want.images[i];
      // Comparing the seven values as one vector shows them all in a single failure message, in
      // the order listed after it.
      EXPECT_EQ(std::vector<int>({f.left, f.top, f.width, f.height, f.delay_cs, f.disposal,
                                  f.transparent}),
                std::vector<int>({w.left, w.top, w.width, w.height, w.delay, w.disposal,
                                  w.transparent}))
          << "frame " << i << ": left top width height delay disposal transparent";
      // A count of 0 stands for a frame without a colormap of its own.
      EXPECT_EQ(f.local_colors, w.has_local ? int(w.local.size()) : 0) << "frame " << i;
    }
  }
}

// Only the reader's lines of tessark's messages: the driver adds its own warnings.
std::vector<std::string> tessark_read_messages(const std::string& err) {
  static const char* const reader_texts[] = {
      ": read error: ",         "superfluous pixels of image data",
      "trailing garbage after", ": fatal error: too many missing pixels",
      "(plus more errors",      ": file not in GIF format"};
  std::vector<std::string> out;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    // Searching backwards from position 0 can match only there, so this is a test for the prefix.
    if (line.rfind("tessark:", 0) != 0) continue;
    bool reader = false;
    for (const char* t : reader_texts) reader = reader || line.find(t) != std::string::npos;
    if (!reader) continue;
    // Drops the 8 characters of "tessark:" and then at most one space. Both "tessark:a.gif: read
    // error: x" and "tessark: a.gif: read error: x" become "a.gif: read error: x", the form the
    // probe's errors take.
    line.erase(0, 8);
    if (!line.empty() && line[0] == ' ') line.erase(0, 1);
    out.push_back(line);
  }
  return out;
}

TEST(ProbeCorpus, ErrorsAreWordedAsTessarkWordsThem) {
  for (const fs::path& p : testsupport::corpus_files("damaged")) {
    SCOPED_TRACE(p.filename().string());
    const Bytes bytes = testsupport::read_bytes(p);
    const ProbeReport r = probe_gif(bytes.data(), bytes.size(), p, p);
    // Both sides get the same path, since it can be part of a message. The written GIF is thrown
    // away and the exit status is not looked at; only the messages count here.
    const auto run = testsupport::run_tessark({.args = {p, "-o", "/dev/null"}});
    // Whole lists are compared, so the number and order of the errors must agree as well as the
    // words.
    EXPECT_EQ(r.errors, tessark_read_messages(run.err)) << run.err;
  }
}

// A clean two-frame animation that each case below spoils in one way.
struct Animation {
  // Four colors are just enough for the pixels 0 to 3 used by both frames; lowering this number
  // alone puts pixels 2 and 3 past the colormap.
  int colors = 4;
  bool loop = true;
  int delay1 = 10;
  int disposal0 = 1, disposal1 = 1;
  int transparent0 = -1;
  gifbuild::Frame frame0{.width = 2, .height = 2,
                         .codes = gifbuild::codes_for_pixels(2, gifbuild::pixels("0123"))};
  // This is a copy made when the object is built, so a case that changes frame0 later leaves
  // frame1 as it was.
  gifbuild::Frame frame1 = frame0;
  Bytes between;  // raw bytes between the frames
  bool trailer = true;
  Bytes after;  // raw bytes after the trailer

  // Builds the file from the current fields, so changes must come before the call. The first delay
  // is fixed at 10 and only the second can vary. A graphic control goes directly before the image
  // it applies to, which is why the raw bytes in between follow the whole first frame.
  Bytes bytes() const {
    gifbuild::Builder b;
    b.screen(2, 2, colors);
    if (loop) b.loop(0);
    b.graphic_control(disposal0, 10, transparent0).image(frame0).raw(between);
    b.graphic_control(disposal1, delay1, -1).image(frame1);
    if (trailer) b.trailer();
    return b.raw(after).bytes();
  }
};

// The function in spoil edits a fresh Animation in place, and want uses the format of kinds, with
// a space after every entry.
struct HazardCase {
  const char* name;
  std::function<void(Animation&)> spoil;
  std::string want;  // kind@frame, in report order
};

TEST(ProbeHazards, EachKindHasAFixtureAndACleanFileHasNone) {
  // Only the code size is unusual: the pixels are still 0 to 3 and fit the four colors, so no
  // second warning joins large_code_size.
  const auto code_size_9 = gifbuild::Frame{
      .width = 2, .height = 2, .min_code_size = 9,
      .codes = gifbuild::codes_for_pixels(9, gifbuild::pixels("0123"))};
  // The cases also fix the limits: delays 0 and 1 warn and 2 does not. A frame moved to left 1
  // with width 2 ends at 3 on a screen 2 wide. Shrinking the colors spoils both frames, since they
  // share the global colormap, and so gives two warnings.
  const HazardCase cases[] = {
      {"clean", [](Animation&) {}, ""},
      {"delay 0", [](Animation& a) { a.delay1 = 0; }, "short_delay@1 "},
      {"delay 1", [](Animation& a) { a.delay1 = 1; }, "short_delay@1 "},
      {"delay 2", [](Animation& a) { a.delay1 = 2; }, ""},
      {"beyond the screen", [](Animation& a) { a.frame1.left = 1; }, "outside_screen@1 "},
      {"code size 9", [&](Animation& a) { a.frame1 = code_size_9; }, "large_code_size@1 "},
      {"disposal 5", [](Animation& a) { a.disposal1 = 5; }, "bad_disposal@1 "},
      {"pixel 3 of 2 colors", [](Animation& a) { a.colors = 2; },
       "pixel_beyond_colormap@0 pixel_beyond_colormap@1 "},
      {"transparent pixel past the colors",
       [](Animation& a) {
         // With two colors, pixel 3 lies past the colormap but is the transparent index of frame
         // 0, so it is not drawn and gives no warning. Frame 1 has no transparent index, so its
         // pixels must stay at 0 and 1.
         a.colors = 2;
         a.transparent0 = 3;
         a.frame0.codes = gifbuild::codes_for_pixels(2, gifbuild::pixels("0103"));
         a.frame1.codes = gifbuild::codes_for_pixels(2, gifbuild::pixels("0101"));
       },
       ""},
      {"no colormap", [](Animation& a) { a.colors = 0; }, "no_colormap@0 no_colormap@1 "},
      {"background after opaque first", [](Animation& a) { a.disposal0 = 2; },
       "background_disposal@0 "},
      {"background after a first frame smaller than the screen",
       [](Animation& a) {
         // The 1 by 2 frame covers only the left half of the screen. It is still opaque, so the
         // warning is expected just as for a full first frame.
         a.disposal0 = 2;
         a.frame0 = {.width = 1, .height = 2,
                     .codes = gifbuild::codes_for_pixels(2, gifbuild::pixels("01"))};
       },
       "background_disposal@0 "},
      {"background after see-through first",
       [](Animation& a) {
         // Pixel 0 of the first frame is now see-through, and that alone makes the same disposal
         // pass without a warning.
         a.disposal0 = 2;
         a.transparent0 = 0;
       },
       ""},
      {"no loop", [](Animation& a) { a.loop = false; }, "no_loop@- "},
      {"stray byte", [](Animation& a) { a.between = {0x00}; }, "stray_bytes@- "},
      {"data after the trailer", [](Animation& a) { a.after = {'G', 'I', 'F'}; },
       "trailing_data@- "},
      {"no trailer", [](Animation& a) { a.trailer = false; }, "missing_trailer@- "},
  };
  for (const HazardCase& c : cases) {
    // A new object for each case keeps one case's damage out of the next.
    Animation a;
    c.spoil(a);
    const ProbeReport r = probe_bytes(a.bytes());
    EXPECT_EQ(kinds(r), c.want) << c.name;
  }
}

// The delay of 0 and the missing loop would give short_delay and no_loop in an animation. With a
// single frame nothing is played, so there is no warning and the duration is 0.
TEST(ProbeHazards, OneFrameNeedsNoLoopAndNoDelay) {
  const Bytes still = gifbuild::Builder()
                          .screen(1, 1, 2)
                          .graphic_control(0, 0, -1)
                          .image({.codes = gifbuild::codes_for_pixels(2, {1})})
                          .trailer()
                          .bytes();
  const ProbeReport r = probe_bytes(still);
  EXPECT_EQ(kinds(r), "");
  EXPECT_EQ(r.duration_ms, 0);
}

TEST(ProbeReport, DurationCountsShortDelaysAsBrowsersPlayThem) {
  Animation a;
  a.delay1 = 1;  // 10 + 1 cs, played as 100 ms + 100 ms
  // The short delay counts as 100 ms, not 10, so the sum is 200 and not 110.
  EXPECT_EQ(probe_bytes(a.bytes()).duration_ms, 200);
  // A delay of 25 cs is taken as it stands: 100 + 250 = 350 ms.
  a.delay1 = 25;
  EXPECT_EQ(probe_bytes(a.bytes()).duration_ms, 350);
}

TEST(ProbeReport, ExtensionsAreCountedByKind) {
  const Bytes b = gifbuild::Builder()
                      .screen(1, 1, 2)
                      .loop(3)
                      .extension(0xFF, {{'X', 'M', 'P', ' ', 'D', 'a', 't', 'a', 'X', 'M', 'P'},
                                        {1}})
                      .comment("one")
                      .comment("two")
                      .extension(0x01, {{1, 2}})
                      .extension(0x42, {{1}})
                      .name("first")
                      .graphic_control(0, 0, -1)
                      .image({.codes = gifbuild::codes_for_pixels(2, {1})})
                      .comment("last")
                      .trailer()
                      .bytes();
  const ProbeReport r = probe_bytes(b);
  // An application extension is counted under its whole 11-byte identifier, and a label without a
  // name of its own under its hex value, as with 0x42. The 3 comments are those before and after
  // the image taken together.
  const std::map<std::string, int> want = {
      {"0x42", 1},    {"application:NETSCAPE2.0", 1}, {"application:XMP DataXMP", 1},
      {"comment", 3}, {"graphic_control", 1},         {"name", 1},
      {"plain_text", 1}};
  EXPECT_EQ(r.extensions, want);
  EXPECT_EQ(r.loop, 3);
  ASSERT_EQ(r.frames.size(), 1u);
  EXPECT_EQ(r.frames[0].name, "first");
  // Names and comments belong to the image that follows them. "last" has no image after it, so it
  // goes to the report itself, not to the frame before it.
  EXPECT_EQ(r.frames[0].comments, std::vector<std::string>({"one", "two"}));
  EXPECT_EQ(r.comments, std::vector<std::string>({"last"}));
}

TEST(ProbeJson, StringsAreEscapedAndNeverCarryRawBadBytes) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"q\"b\\", "q\\\"b\\\\"},
      {"\n\t\r\b\f", "\\n\\t\\r\\b\\f"},
      {std::string("\0\x1f\x7f", 3), "\\u0000\\u001f\\u007f"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"caf\xe9", "caf\\u00e9"},                   // Latin-1, not UTF-8
      {"\xc0\xaf", "\\u00c0\\u00af"},              // overlong
      {"\xed\xa0\x80", "\\u00ed\\u00a0\\u0080"},   // surrogate
      {"\xf4\x90\x80\x80", "\\u00f4\\u0090\\u0080\\u0080"},  // past U+10FFFF
      {"\xe2\x82", "\\u00e2\\u0082"},              // cut short
  };
  for (const auto& c : cases) EXPECT_EQ(json_escape(c.in), c.want) << c.want;
}

TEST(ProbeJson, CompactObjectHasTheDocumentedKeysInOrder) {
  // Kept in a variable because the same codes make the image and, further down, the expected
  // compressed size.
  const std::vector<int> codes = gifbuild::codes_for_pixels(2, gifbuild::pixels("0101"));
  // Values differ from one another where possible, so that swapped keys show up: the screen is 3
  // by 2, and the frame at left 1 with width 2 ends exactly at its edge.
  const Bytes b = gifbuild::Builder()
                      .screen(3, 2, 2, 1, "GIF87a")
                      .name("n\xff")
                      .graphic_control(2, 7, 1)
                      .image({.left = 1, .width = 2, .height = 2, .local_colors = 4,
                              .interlace = true,
                              .codes = codes})
                      .trailer()
                      .bytes();
  const ProbeReport r = probe_gif(b.data(), b.size(), "in.gif", "in.gif");
  // The text is compared whole, so the order of keys is part of the check. The two sizes are
  // computed from the built data. With no loop extension loop is null, and the single frame's
  // delay of 7 still leaves the duration at 0.
  const std::string want =
      R"({"file":"in.gif","bytes":)" + std::to_string(b.size()) +
      R"(,"readable":true,"version":"87a","screen":{"width":3,"height":2},"background":1,)"
      R"("global_colors":2,"loop":null,"frames":[{"left":1,"top":0,"width":2,"height":2,)"
      R"("delay_cs":7,"disposal":"background","transparent":1,"interlaced":true,)"
      R"("local_colors":4,"compressed_bytes":)" +
      std::to_string(gifbuild::lzw_data(2, codes).size()) +
      R"(,"min_code_size":2,"name":"n\u00ff","comments":[]}],)"
      R"("extensions":{"graphic_control":1,"name":1},"comments":[],"duration_ms":0,)"
      R"("errors":[],"warnings":[]})";
  EXPECT_EQ(probe_json(r, false), want);
  const std::string pretty = probe_json(r, true);
  // The indented form is checked only in parts: two more spaces for each level, a space after the
  // colon, and an empty list kept on one line.
  EXPECT_NE(pretty.find("{\n  \"file\": \"in.gif\",\n  \"bytes\": "), std::string::npos) << pretty;
  EXPECT_NE(pretty.find("\"screen\": {\n    \"width\": 3,\n    \"height\": 2\n  },"),
            std::string::npos)
      << pretty;
  EXPECT_NE(pretty.find("\"comments\": [],"), std::string::npos) << pretty;
}

TEST(ProbeCli, UnreadableFilesAreReportedAndGiveStatusOne) {
  const std::string real = testsupport::corpus_files("real").front();
  // The lines field is the number of lines on stdout, one for each object. An unreadable file
  // still gets its object, so a missing file between two good ones gives 3 lines and status 1. A
  // bad option stops the run before any output, and no arguments at all means stdin.
  const struct {
    const char* name;
    CliRun run;
    int status;
    int lines;
    std::string err;
  } cases[] = {
      {"one good file", {.args = {real}}, 0, 1, ""},
      {"missing file among good ones",
       {.args = {real, "/nonexistent.gif", real}},
       1,
       3,
       "tessark-probe:/nonexistent.gif: No such file or directory\n"},
      {"not a GIF on stdin",
       {.args = {"-"}, .input = "hello"},
       1,
       1,
       "tessark-probe:<stdin>: file not in GIF format\n"},
      {"empty stdin", {.args = {}}, 1, 1, "tessark-probe:<stdin>: empty file\n"},
      {"bad option",
       {.args = {"--pretty", "--bogus", real}},
       1,
       0,
       "tessark-probe: unrecognized option '--bogus'\n"
       "Usage: tessark-probe [--pretty] [FILE | -]...\n"
       "Try 'tessark-probe --help' for more information.\n"},
      {"file named like an option after --", {.args = {"--", "--pretty"}}, 1, 1,
       "tessark-probe:--pretty: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    const auto res = testsupport::run_program(testsupport::probe_path(), "tessark-probe", c.run);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.err, c.err) << c.name;
    EXPECT_EQ(std::count(res.out.begin(), res.out.end(), '\n'), c.lines) << c.name;
  }
}

TEST(ProbeCli, OutputThatCannotBeWrittenFailsTheRun) {
  const std::string real = testsupport::corpus_files("real").front();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version"}, {"--help"}, {real}}) {
    // The word after the command text becomes $0, here the probe's path, and the later ones become
    // "$@". With exec the probe replaces the shell, so the status is its own. Writing to /dev/full
    // fails with "No space left on device".
    std::vector<std::string> sh = {"-c", "exec \"$0\" \"$@\" >/dev/full",
                                   testsupport::probe_path()};
    sh.insert(sh.end(), args.begin(), args.end());
    const auto r = testsupport::run_program("/bin/sh", "sh", {.args = sh});
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.err, "tessark-probe:<stdout>: No space left on device\n") << args[0];
  }
}

TEST(ProbeCli, StandardInputIsDescribedLikeAFile) {
  const fs::path p = testsupport::corpus_files("real").front();
  const Bytes bytes = testsupport::read_bytes(p);
  const auto from_file =
      testsupport::run_program(testsupport::probe_path(), "tessark-probe", {.args = {p}});
  const auto from_stdin = testsupport::run_program(
      testsupport::probe_path(), "tessark-probe",
      {.args = {"-"}, .input = std::string(bytes.begin(), bytes.end())});
  ASSERT_EQ(from_stdin.status, 0) << from_stdin.err;
  std::string want = from_file.out;
  const std::string quoted = "\"" + p.string() + "\"";
  // Only the name may differ between the two outputs; the byte count and the rest must match. The
  // quoted path has to appear in the output exactly as written, without escapes, or find returns
  // npos and replace throws.
  want.replace(want.find(quoted), quoted.size(), "\"-\"");
  EXPECT_EQ(from_stdin.out, want);
}

}  // namespace
