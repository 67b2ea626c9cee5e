// Frame sets, output promotion, messages, read-error grouping, escaped output and the
// structured option values.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "capture.h"
#include "gif.h"
#include "gifbuild.h"
#include "optr.h"
#include "tempdir.h"
#include "tessark.h"

namespace {

namespace fs = std::filesystem;
using testsupport::StderrCapture;


// Runs body in a child process and expects it to exit with 0: for state that lives for the
// whole run (read-error grouping) and for paths that end the process.
void isolated(const std::function<void()>& body) {
  // A failed expectation in the child would not reach the parent's test result, so it is turned
  // into exit status 1, which the parent then reports. What body changes in global state is lost
  // with the child.
  EXPECT_EXIT(
      {
        body();
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A parser whose option messages are collected instead of printed.
std::string parser_messages;
// Appends, so several messages from one call show up together; tests clear the string before the
// call they check.
void collect_message(Optr_Parser*, const char* message) { parser_messages += message; }

struct TestParser {
  explicit TestParser(std::vector<const char*> args = {}) {
    // argv is laid out as main() would get it. With one extra argument it holds the program name,
    // that argument and a null pointer, and the count passed on is 3 - 1 = 2.
    argv.push_back("tessark");
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(nullptr);
    p = Optr_NewParser(int(argv.size()) - 1, argv.data(), 1, rows);
    Optr_SetUTF8(p, 0);
    Optr_SetErrorHandler(p, collect_message);
    // The string is shared by all parsers, so text left from an earlier one is dropped here.
    parser_messages.clear();
  }
  // Runs before the argv member is destroyed, so the parser's argument array exists for as long as
  // the parser does.
  ~TestParser() { Optr_DeleteParser(p); }
  TestParser(const TestParser&) = delete;
  TestParser& operator=(const TestParser&) = delete;

  static constexpr Optr_Option rows[1] = {{"x", 0, 1, 0, 0}};
  std::vector<const char*> argv;
  Optr_Parser* p;
};

// Messages of the program go through the driver's parser; ASCII quotes keep texts stable.
class DriverState : public ::testing::Test {
 protected:
  // optr is set after the reset, so it points to this fixture's parser whatever the reset does to
  // it.
  DriverState() : parser_() {
    reset_driver_state();
    optr = parser_.p;
  }
  // The body runs before parser_ is destroyed, so optr does not keep pointing to a deleted parser.
  ~DriverState() override { optr = nullptr; }
  TestParser parser_;
};

// Decimal text makes a failed comparison readable and lets whole palettes be compared as lists of
// strings.
std::string rgb(const Gif_Color& c) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d,%d,%d", c.c.comp.red, c.c.comp.green, c.c.comp.blue);
  return buf;
}

// The caller owns the result and releases it with Gif_DeleteStream. Problems in the data are not
// reported by no_gifread_error, so callers that depend on the stream check it for null.
Gif_Stream* read_bytes(const gifbuild::Bytes& bytes, const char* landmark = "test.gif") {
  Gif_Record rec{bytes.data(), uint32_t(bytes.size())};
  return Gif_FullReadRecord(&rec, READ_KEEP_COMPRESSED, landmark, no_gifread_error);
}

// Sets no local colors, so an image made from it depends on the screen's global colors; the
// palette tests rely on that.
gifbuild::Frame one_pixel() {
  return {.width = 1, .height = 1, .codes = gifbuild::codes_for_pixels(2, gifbuild::pixels("1"))};
}

// A GIF of n one-pixel frames, frame i named names[i] when given.
gifbuild::Bytes animation(int n, const std::vector<std::string>& names = {}) {
  // The screen has 4 global colors. A name is written ahead of its image and belongs to the image
  // that follows, so {"", "fish"} leaves frame 0 unnamed and calls frame 1 fish.
  gifbuild::Builder b;
  b.screen(1, 1, 4);
  for (int i = 0; i < n; ++i) {
    if (i < int(names.size()) && !names[i].empty()) b.name(names[i]);
    b.image(one_pixel());
  }
  return b.trailer().bytes();
}

struct TempDir : testsupport::TempDir {
  TempDir() : testsupport::TempDir("support_test") {}
  // Returns the path of the written file. contents carries its own length, so binary data with
  // zero bytes is written whole.
  fs::path file(const std::string& name, const std::string& contents) const {
    return write(name, contents);
  }
};

// ---------------------------------------------------------------------------------------------
// Structured option values

struct ValueCase {
  const char* text;
  bool ok;
  // Left empty for rejected texts, whose results are not looked at.
  std::vector<double> want;  // results in the order the test names them
  std::string message;       // the parser message on rejection
};

// The parsers leave their values in globals, so results fetches them after a successful parse.
// Each text is parsed twice: with complain set, checking value and message, and without it, where
// the return value must be the same and nothing may be reported.
void check_values(Optr_ValParseFunc parse, const std::vector<ValueCase>& cases,
                  const std::function<std::vector<double>()>& results) {
  for (const ValueCase& c : cases) {
    // A new parser for each case also starts with an empty message string.
    TestParser tp;
    const int r = parse(tp.p, c.text, 1, nullptr);
    EXPECT_EQ(r, c.ok ? 1 : 0) << c.text;
    if (c.ok) {
      EXPECT_EQ(results(), c.want) << c.text;
      EXPECT_EQ(parser_messages, "") << c.text;
    } else {
      EXPECT_EQ(parser_messages, std::string("tessark: ") + c.message + "\n") << c.text;
    }
    // Without this, the message from the first parse would be taken for one from the second.
    parser_messages.clear();
    EXPECT_EQ(parse(tp.p, c.text, 0, nullptr), c.ok ? 1 : 0) << c.text;
    EXPECT_EQ(parser_messages, "") << c.text << ": no message without complain";
  }
}

TEST(ValueParsers, Dimensions) {
  // A lone underscore leaves that side at 0. It cannot be followed by digits, so 100x_5 is
  // rejected, as is anything after the second number.
  check_values(parse_dimensions,
               {
                   {"20x30", true, {20, 30}, ""},
                   {"_x100", true, {0, 100}, ""},
                   {"100x_", true, {100, 0}, ""},
                   {"100x100x", false, {}, "invalid dimensions '100x100x' (want WxH)"},
                   {"100", false, {}, "invalid dimensions '100' (want WxH)"},
                   {"100x_5", false, {}, "invalid dimensions '100x_5' (want WxH)"},
               },
               [] { return std::vector<double>{double(dimensions_x), double(dimensions_y)}; });
}

TEST(ValueParsers, Position) {
  // Negative coordinates are accepted; the text must hold exactly two numbers, so both one and
  // three are rejected.
  check_values(parse_position,
               {
                   {"10,20", true, {10, 20}, ""},
                   {"-5,3", true, {-5, 3}, ""},
                   {"10", false, {}, "invalid position '10' (want 'X,Y')"},
                   {"1,2,3", false, {}, "invalid position '1,2,3' (want 'X,Y')"},
               },
               [] { return std::vector<double>{double(position_x), double(position_y)}; });
}

TEST(ValueParsers, ScaleFactor) {
  // One factor applies to both axes, and either side of the x may be a fraction: 2x1/4 gives 2 and
  // 0.25. The expected values are exact in binary, so comparing doubles for equality works. A zero
  // denominator and infinity are rejected.
  check_values(parse_scale_factor,
               {
                   {"0.5", true, {0.5, 0.5}, ""},
                   {"1/2", true, {0.5, 0.5}, ""},
                   {"50/100", true, {0.5, 0.5}, ""},
                   {"2x1/4", true, {2, 0.25}, ""},
                   // Decimal only: this is 0 by 2, not hexadecimal 2.
                   {"0x2", true, {0, 2}, ""},
                   {"2x1/0", false, {}, "invalid scale factor '2x1/0' (want XxY)"},
                   {"inf", false, {}, "invalid scale factor 'inf' (want XxY)"},
                   {"2y3", false, {}, "invalid scale factor '2y3' (want XxY)"},
               },
               [] {
                 return std::vector<double>{parsed_scale_factor_x, parsed_scale_factor_y};
               });
}

TEST(ValueParsers, Rectangle) {
  auto message = [](const std::string& text) {
    return "invalid rectangle '" + text + "' (want X1,Y1-X2,Y2 or X1,Y1+WxH";
  };
  // Both notations end up as position and size: 10,10-30,40 has the far corner 30,40, so the size
  // is 30 - 10 = 20 by 40 - 10 = 30. A size alone starts at 0,0. A far corner of -3,0 is stored as
  // 3,0. A positive far corner left of the near one is rejected, and so is a negative near corner.
  check_values(parse_rectangle,
               {
                   {"10,10-30,40", true, {10, 10, 20, 30}, ""},
                   {"10,10+20x30", true, {10, 10, 20, 30}, ""},
                   {"20x30", true, {0, 0, 20, 30}, ""},
                   {"5,5+_x10", true, {5, 5, 0, 10}, ""},
                   // Non-positive far corners count back from the far edges.
                   {"1,2--3,0", true, {1, 2, 3, 0}, ""},
                   {"30,10-10,40", false, {}, message("30,10-10,40")},
                   {"-1,0-5,5", false, {}, message("-1,0-5,5")},
                   {"1,2", false, {}, message("1,2")},
                   {"1,2-3", false, {}, message("1,2-3")},
                   {"20x30x", false, {}, message("20x30x")},
               },
               [] {
                 return std::vector<double>{double(position_x), double(position_y),
                                            double(dimensions_x), double(dimensions_y)};
               });
}

TEST(ValueParsers, Color) {
  // Results: haspixel, then pixel for an index or red, green, blue for a color.
  auto color = [] {
    const Gif_Color& c = parsed_color;
    // An index and a color are told apart by haspixel, so the first number keeps {1, 7} from being
    // confused with a color.
    if (c.haspixel) return std::vector<double>{1, double(c.pixel)};
    return std::vector<double>{0, double(c.c.comp.red), double(c.c.comp.green),
                               double(c.c.comp.blue)};
  };
  // With three hex digits each is doubled: a becomes 0xaa, which is 170. With nine, each group of
  // three keeps its upper two, so 123 becomes 0x12. One plain number is an index up to 255, and
  // three numbers are a color whose separators may be mixed. Names ignore case but must match
  // whole.
  check_values(parse_color,
               {
                   {"#abc", true, {0, 170, 187, 204}, ""},
                   {"#ABCDEF", true, {0, 171, 205, 239}, ""},
                   {"#123456789", true, {0, 0x12, 0x45, 0x78}, ""},
                   {"255/0/0", true, {0, 255, 0, 0}, ""},
                   {"255,0/0", true, {0, 255, 0, 0}, ""},
                   {"7", true, {1, 7}, ""},
                   {"0", true, {1, 0}, ""},
                   {"#abcd", false, {}, "invalid color '#abcd' (want #RGB or #RRGGBB)"},
                   {"#", false, {}, "invalid color '#' (want #RGB or #RRGGBB)"},
                   {"#ggg", false, {}, "invalid color '#ggg' (want #RGB or #RRGGBB)"},
                   {"256", false, {}, "invalid color '256'"},
                   {"1,2", false, {}, "invalid color '1,2'"},
                   {"1,,2", false, {}, "invalid color '1,,2'"},
                   {"1,2,300", false, {}, "invalid color '1,2,300'"},
                   {"1,2,3x", false, {}, "invalid color '1,2,3x'"},
                   {"red", true, {0, 255, 0, 0}, ""},
                   {"NaVy", true, {0, 0, 0, 128}, ""},
                   {"transparent", false, {}, "invalid color 'transparent'"},
                   {"reds", false, {}, "invalid color 'reds'"},
               },
               color);
}

TEST(ValueParsers, TwoColorsTakeTheNextArgument) {
  {
    // The option's own value is the first color and the parser's next argument the second, so "3"
    // gives index 3 and "#fff" gives white.
    TestParser tp({"#fff"});
    ASSERT_EQ(parse_two_colors(tp.p, "3", 1, nullptr), 1);
    EXPECT_EQ(parsed_color.haspixel, 1);
    EXPECT_EQ(parsed_color.pixel, 3u);
    EXPECT_EQ(parsed_color2.haspixel, 0);
    EXPECT_EQ(rgb(parsed_color2), "255,255,255");
  }
  {
    // The first color is valid here; the call fails on the second, and the message quotes that
    // one.
    TestParser tp({"#ff"});
    EXPECT_EQ(parse_two_colors(tp.p, "3", 1, nullptr), 0);
    EXPECT_EQ(parser_messages, "tessark: invalid color '#ff' (want #RGB or #RRGGBB)\n");
  }
}

class FrameSpec : public DriverState {
 protected:
  // Five frames in which 1 and 3 share the name fish and 4 is bird. files_given tells the parser
  // that an input was named, which matters once input is null.
  FrameSpec() {
    input = read_bytes(animation(5, {"", "fish", "", "fish", "bird"}));
    files_given = 1;
  }
  ~FrameSpec() override {
    // The stream belongs to the fixture. Clearing the globals keeps a later test from reaching the
    // deleted stream.
    Gif_DeleteStream(input);
    input = nullptr;
    files_given = 0;
  }
};

TEST_F(FrameSpec, NumbersRangesAndNames) {
  ASSERT_NE(input, nullptr);
  ASSERT_EQ(input->nimages, 5);
  struct Case {
    const char* text;
    int result, first, last;
    const char* name;
    const char* message;
  };
  // With 5 frames a negative number counts from the end: #-1 is 5 - 1 = 4, and #-6 gives -1, out
  // of range. #4-2 keeps its reversed order. A missing start means 0, so #--1 is 0 to 4. #fish
  // picks the first of the two frames with that name. The bounds are checked for rejected texts
  // too, which pins down what a failed call leaves in the globals.
  const Case cases[] = {
      {"#0", 1, 0, 0, nullptr, ""},
      {"#-1", 1, 4, 4, nullptr, ""},
      {"#2-4", 1, 2, 4, nullptr, ""},
      {"#4-2", 1, 4, 2, nullptr, ""},
      {"#2-", 1, 2, 4, nullptr, ""},
      {"#1--1", 1, 1, 4, nullptr, ""},
      {"#--1", 1, 0, 4, nullptr, ""},
      {"#fish", 1, 1, 1, "fish", ""},
      {"#bird", 1, 4, 4, "bird", ""},
      {"#5", 0, 5, 5, nullptr, "tessark: frame '#5' out of range, image has 5 frames\n"},
      {"#-6", 0, -1, -1, nullptr, "tessark: frame '#-6' out of range, image has 5 frames\n"},
      {"#", 0, 0, -1, nullptr, "tessark: frame '#' out of range, image has 5 frames\n"},
      // A trailing '-' after any frame number runs to the end; alone it is a name.
      {"#0-", 1, 0, 4, nullptr, ""},
      {"#4-", 1, 4, 4, nullptr, ""},
      {"#-2-", 1, 3, 4, nullptr, ""},
      {"#-", 0, 0, -1, nullptr, "tessark: no frame named '#-'\n"},
      {"#2x", 0, 2, 2, nullptr, "tessark: no frame named '#2x'\n"},
      {"2", 0, 0, -1, nullptr, "tessark: frame specifications must start with #\n"},
  };
  for (const Case& c : cases) {
    // One parser serves all the cases, so the previous message has to go first.
    parser_messages.clear();
    EXPECT_EQ(parse_frame_spec(optr, c.text, 1, nullptr), c.result) << c.text;
    EXPECT_EQ(frame_spec_1, c.first) << c.text;
    EXPECT_EQ(frame_spec_2, c.last) << c.text;
    EXPECT_STREQ(frame_spec_name, c.name) << c.text;
    EXPECT_EQ(parser_messages, c.message) << c.text;
  }
}

TEST_F(FrameSpec, UnknownNameIsQuietWhenAsked) {
  parser_messages.clear();
  // Passing -1 for complain gives an unknown name a result of its own, so a caller can tell it
  // from other failures; passing 0 gives the plain 0. Neither reports anything.
  EXPECT_EQ(parse_frame_spec(optr, "#cat", -1, nullptr), -97);
  EXPECT_EQ(parse_frame_spec(optr, "#cat", 0, nullptr), 0);
  EXPECT_EQ(parser_messages, "");
}

TEST_F(FrameSpec, NoInputSelectsNothing) {
  // Deletes the fixture's stream early; input must be nulled with it, as the destructor deletes
  // whatever input points to.
  Gif_DeleteStream(input);
  input = nullptr;
  parser_messages.clear();
  // An input was named but failed to load.
  EXPECT_EQ(parse_frame_spec(optr, "#0", 1, nullptr), 0);
  // Nothing named: standard input would be read first; the library alone reads nothing.
  files_given = 0;
  EXPECT_EQ(parse_frame_spec(optr, "#0", 1, nullptr), 0);
  EXPECT_EQ(parser_messages, "");
}

// ---------------------------------------------------------------------------------------------
// Colormap files

std::vector<std::string> colors_of(const Gif_Colormap* cm) {
  std::vector<std::string> out;
  // A null colormap gives an empty list, so a failed read shows up as a mismatch and not as a
  // crash.
  for (int i = 0; cm && i < cm->ncol; ++i) out.push_back(rgb(cm->col[i]));
  return out;
}

class ColormapFile : public DriverState {
 protected:
  // The null stream makes the reader open path itself. messages is replaced on each call and holds
  // what this read wrote to standard error.
  Gif_ColormapPtr read(const fs::path& path, std::string* messages) {
    StderrCapture cap;
    Gif_ColormapPtr cm(read_colormap_file(path.c_str(), nullptr));
    *messages = cap.text();
    return cm;
  }
  TempDir dir;
};

TEST_F(ColormapFile, TextColorsCommentsAndBlankLines) {
  // Components are limited to 0..255 and rounded, so 300 -5 12.6 becomes 255,0,13 and 2.5 becomes
  // 3. A # line counts as a color when 3 or 6 hex digits follow; #1234, #12345g and plain words
  // are skipped without a message. Of the ten lines, five give colors.
  const fs::path f = dir.file("pal.txt",
                              "0 0 0\n"
                              "# a comment\n"
                              "\n"
                              "#fff\n"
                              "300 -5 12.6\n"
                              "#12345g\n"
                              "#a0b1c2 trailing words\n"
                              "  1.4\t2.5 3\n"
                              "not a color\n"
                              "#1234\n");
  std::string messages;
  Gif_ColormapPtr cm = read(f, &messages);
  ASSERT_NE(cm, nullptr);
  EXPECT_EQ(colors_of(cm.get()), (std::vector<std::string>{"0,0,0", "255,255,255", "255,0,13",
                                                           "160,177,194", "1,3,3"}));
  EXPECT_EQ(messages, "");
  EXPECT_EQ(error_count, 0);
}

TEST_F(ColormapFile, OverLongLineIsSkippedWhole) {
  // The tail of a long line must not be read as a line of its own.
  const fs::path f = dir.file("long.txt", "1 2 3 " + std::string(9000, ' ') + "\n4 5 6\n" +
                                              std::string(8190, 'x') + " 7 8 9\n10 11 12\n");
  // The first line still gives its color, because the numbers stand at its start. In the third, 7
  // 8 9 follows 8190 filler characters, so a reader that went on after a full buffer as if on a
  // new line would add a fourth color.
  std::string messages;
  Gif_ColormapPtr cm = read(f, &messages);
  EXPECT_EQ(colors_of(cm.get()), (std::vector<std::string>{"1,2,3", "4,5,6", "10,11,12"}));
}

TEST_F(ColormapFile, TextErrors) {
  std::string many;
  // One line more than a colormap can hold. The last one is dropped with an error, but the first
  // 256 colors are still returned.
  for (int i = 0; i < 257; ++i) many += std::to_string(i % 256) + " 0 0\n";
  std::string messages;
  Gif_ColormapPtr cm = read(dir.file("many.txt", many), &messages);
  ASSERT_NE(cm, nullptr);
  EXPECT_EQ(cm->ncol, 256);
  EXPECT_EQ(messages, "tessark:" + (dir / "many.txt").string() +
                          ": maximum 256 colors allowed in colormap\n");

  // Comments and blank lines alone give no color, and an empty palette is a failure, not an empty
  // colormap.
  const fs::path empty = dir.file("empty.txt", "# nothing\n\n");
  EXPECT_EQ(read(empty, &messages), nullptr);
  EXPECT_EQ(messages, "tessark:" + empty.string() + ": file not in colormap format\n");

  const fs::path missing = dir / "missing.txt";
  EXPECT_EQ(read(missing, &messages), nullptr);
  EXPECT_EQ(messages, "tessark:" + missing.string() + ": No such file or directory\n");
  // One error for each of the three files, including the one whose colors could still be used.
  EXPECT_EQ(error_count, 3);
}

TEST_F(ColormapFile, GifColormaps) {
  std::string messages;
  // The bytes go through a string built from iterators, so zero bytes in the GIF do not end it
  // early.
  auto gif = [&](const gifbuild::Bytes& bytes, const char* name) {
    return read(dir.file(name, std::string(bytes.begin(), bytes.end())), &messages);
  };

  Gif_ColormapPtr global = gif(animation(1), "global.gif");
  ASSERT_NE(global, nullptr);
  ASSERT_EQ(global->ncol, 4);
  const gifbuild::Rgb c2 = gifbuild::palette_color(2);
  EXPECT_EQ(rgb(global->col[2]), std::to_string(c2.r) + "," + std::to_string(c2.g) + "," +
                                     std::to_string(c2.b));
  EXPECT_EQ(messages, "");

  // With no global colors, the palette comes from the image's local map; its size of 8 differs
  // from the 4 above, so the two cannot be mixed up.
  gifbuild::Frame local = one_pixel();
  local.local_colors = 8;
  Gif_ColormapPtr from_local =
      gif(gifbuild::Builder().screen(1, 1).image(local).trailer().bytes(), "local.gif");
  ASSERT_NE(from_local, nullptr);
  EXPECT_EQ(from_local->ncol, 8);
  EXPECT_EQ(messages, "");

  const std::string no_palette = (dir / "none.gif").string();
  // Neither a global nor a local map: the GIF itself is well formed, yet there is nothing to use
  // as a palette.
  EXPECT_EQ(gif(gifbuild::Builder().screen(1, 1).image(one_pixel()).trailer().bytes(),
                "none.gif"),
            nullptr);
  EXPECT_EQ(messages, "tessark:" + no_palette + ": can't use as palette (no global color table)\n");

  const std::string not_gif = (dir / "g.gif").string();
  // The message speaks of GIF format, unlike the one for an empty text palette, so this file went
  // down the GIF path and was refused there.
  EXPECT_EQ(read(dir.file("g.gif", "Garbage\n"), &messages), nullptr);
  EXPECT_EQ(messages, "tessark:" + not_gif + ": file not in GIF format\n");

  // A loop block of the wrong length: the palette is still usable.
  const gifbuild::Bytes netscape = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};
  const std::string damaged = (dir / "damaged.gif").string();
  Gif_ColormapPtr from_damaged = gif(gifbuild::Builder()
                                         .screen(1, 1, 2)
                                         .extension(0xFF, {netscape, {1, 0}})
                                         .image(one_pixel())
                                         .trailer()
                                         .bytes(),
                                     "damaged.gif");
  ASSERT_NE(from_damaged, nullptr);
  EXPECT_EQ(from_damaged->ncol, 2);
  EXPECT_EQ(messages, "tessark:" + damaged + ": warning: there were errors reading this GIF\n");
}

TEST_F(ColormapFile, GivenStreamIsReadAndLeftOpen) {
  const fs::path f = dir.file("pal.txt", "1 2 3\n");
  std::FILE* stream = std::fopen(f.c_str(), "rb");
  ASSERT_NE(stream, nullptr);
  // With verbosing on, the name of the palette being read becomes part of the progress line; "-"
  // is shown as <<stdin>>.
  verbosing = 1;
  StderrCapture cap;
  Gif_ColormapPtr cm(read_colormap_file("-", stream));
  // Progress text stays on an open line, and this call supplies the newline that the expected text
  // ends with.
  verbose_endline();
  EXPECT_EQ(cap.text(), "<<stdin>>\n");
  EXPECT_EQ(colors_of(cm.get()), std::vector<std::string>{"1,2,3"});
  EXPECT_EQ(std::fgetc(stream), EOF);  // still open: reading it is defined
  std::fclose(stream);
}

// ---------------------------------------------------------------------------------------------
// Frames and frame sets

class Frames : public DriverState {
 protected:
  Frames() {
    gfs = read_bytes(animation(2));
    // With this reference the stream outlives the frames that are released, so the counts can
    // still be read. The null check leaves a failed read to be reported by the tests themselves.
    if (gfs) gfs->refcount++;  // the test's own reference
  }
  ~Frames() override {
    // Drops the fixture's own reference. The hook goes afterwards; left registered, it would go on
    // counting the streams of later tests.
    Gif_DeleteStream(gfs);
    Gif_RemoveDeletionHook(GIF_T_STREAM, count_deletion, nullptr);
  }
  static void count_deletion(int, void*, void*) { ++deleted_streams; }
  static inline int deleted_streams = 0;
  Gif_Stream* gfs;
};

TEST_F(Frames, OnceOptionsGoToOneFrame) {
  ASSERT_NE(gfs, nullptr);
  // Name and comment are meant for a single frame and move out of def_frame into the first one
  // added. The delay stays in def_frame and so reaches the second frame as well.
  def_frame.name = "first";
  def_frame.comment = Gif_NewComment();
  Gif_AddComment(def_frame.comment, "hello", 5);
  def_frame.delay = 7;
  // Room for one frame, so the second add_frame has to enlarge the array.
  Gt_Frameset* fset = new_frameset(1);
  Gt_Frame* a = add_frame(fset, gfs, gfs->images[0]);
  EXPECT_STREQ(a->name, "first");
  ASSERT_NE(a->comment, nullptr);
  EXPECT_EQ(a->comment->count, 1);
  EXPECT_EQ(def_frame.name, nullptr);
  EXPECT_EQ(def_frame.comment, nullptr);

  Gt_Frame* b = add_frame(fset, gfs, gfs->images[1]);  // grows the array
  EXPECT_EQ(b->name, nullptr);
  EXPECT_EQ(b->comment, nullptr);
  EXPECT_EQ(b->delay, 7);
  EXPECT_EQ(fset->count, 2);
  // Read through the set again and not through a, because enlarging the array may have moved the
  // frames.
  EXPECT_STREQ(fset->f[0].name, "first");
  EXPECT_EQ(fset->f[1].image, gfs->images[1]);
  blank_frameset(fset, 0, 0, 1);
}

TEST_F(Frames, ReleasingFramesDropsTheirReferences) {
  ASSERT_NE(gfs, nullptr);
  Gt_Frameset* fset = new_frameset(8);
  for (int i = 0; i < 2; ++i) add_frame(fset, gfs, gfs->images[i]);
  // The nested set belongs to frame 1 and holds one more reference to the stream and to image 0.
  fset->f[1].nest = new_frameset(8);
  add_frame(fset->f[1].nest, gfs, gfs->images[0]);
  // The stream has the fixture's reference and one from each of three frames, 1 + 3 = 4. Image 0
  // has the stream's and two frames', 1 + 2 = 3.
  EXPECT_EQ(gfs->refcount, 4);
  EXPECT_EQ(gfs->images[0]->refcount, 3);

  clear_frameset(fset, 2);  // nothing beyond the end
  EXPECT_EQ(fset->count, 2);
  EXPECT_EQ(gfs->refcount, 4);

  clear_frameset(fset, 1);  // frame 1 and its nested set
  EXPECT_EQ(fset->count, 1);
  // Frame 1 and the nested frame are gone, so two of the four stream references went with them.
  // Image 1 is left with the stream's reference alone.
  EXPECT_EQ(gfs->refcount, 2);
  EXPECT_EQ(gfs->images[0]->refcount, 2);
  EXPECT_EQ(gfs->images[1]->refcount, 1);

  // The counter is static and may hold deletions from earlier tests, so it starts again just
  // before the hook is added.
  deleted_streams = 0;
  Gif_AddDeletionHook(GIF_T_STREAM, count_deletion, nullptr);
  blank_frameset(fset, 0, 0, 1);
  EXPECT_EQ(gfs->refcount, 1);
  EXPECT_EQ(gfs->images[0]->refcount, 1);
  // The last frame is gone, but the fixture's reference remains; releasing one reference too many
  // would have deleted the stream here.
  EXPECT_EQ(deleted_streams, 0);
}

// ---------------------------------------------------------------------------------------------
// Promoting output options

class Promotion : public DriverState {
 protected:
  ~Promotion() override {
    // The active record holds a reference to its fixed colormap. It is released and the pointer
    // cleared, so the next test does not start with a deleted map.
    Gif_DeleteColormap(active_output_data.colormap_fixed);
    active_output_data.colormap_fixed = nullptr;
  }
  // Returns the warnings of one promotion as text; the promotion itself works on the global
  // records.
  std::string combine() {
    StderrCapture cap;
    combine_output_options();
    return cap.text();
  }
};

TEST_F(Promotion, StagedFieldsMoveAndRepeatsWarn) {
  def_output_data.loopcount = 2;
  def_output_data.output_name = "a.gif";
  def_output_data.screen_width = 9;  // not staged: stays behind
  // The bits in next_output choose which groups of fields move from the default record to the
  // active one. Screen is not among them, so the width of 9 stays in the default record until its
  // bit is set below.
  next_output = OUTPUT_LOOPCOUNT | OUTPUT_FILE;
  EXPECT_EQ(combine(), "");
  EXPECT_EQ(active_output_data.loopcount, 2);
  EXPECT_STREQ(active_output_data.output_name, "a.gif");
  EXPECT_EQ(active_output_data.screen_width, -1);
  EXPECT_EQ(def_output_data.output_name, nullptr);
  // The staged bits move to active_next_output, where they stay until an output uses them; a
  // second option of the same kind is recognised by them.
  EXPECT_EQ(next_output, 0);
  EXPECT_EQ(active_next_output, OUTPUT_LOOPCOUNT | OUTPUT_FILE);

  // The first loopcount never reached an output; the explanation comes once per run.
  def_output_data.loopcount = 3;
  next_output = OUTPUT_LOOPCOUNT | OUTPUT_SCREEN;
  EXPECT_EQ(combine(),
            "tessark: warning: redundant loopcount option\n"
            "  (The loopcount option was overridden by another loopcount option\n"
            "  before it had any effect.)\n");
  EXPECT_EQ(active_output_data.loopcount, 3);
  EXPECT_EQ(active_output_data.screen_width, 9);
  EXPECT_EQ(active_next_output, OUTPUT_LOOPCOUNT | OUTPUT_FILE | OUTPUT_SCREEN);

  // Screen was promoted just above without being used, so it is redundant now, and this second
  // warning comes without the explanation.
  next_output = OUTPUT_SCREEN;
  EXPECT_EQ(combine(), "tessark: warning: redundant logical screen option\n");

  // Once an output used them, the same options are no longer redundant.
  active_next_output = 0;
  next_output = OUTPUT_LOOPCOUNT;
  EXPECT_EQ(combine(), "");
}

TEST_F(Promotion, ColorTransformationsAreNotPromoted) {
  next_output = OUTPUT_COLOR_TRANSFORM | OUTPUT_GAMMA;
  def_output_data.colormap_gamma_type = gamma_numeric;
  def_output_data.colormap_gamma = 1.5;
  combine();
  // Both bits were staged, but the color transformation bit is left out of the active set while
  // gamma and its type go through.
  EXPECT_EQ(active_next_output, OUTPUT_GAMMA);
  EXPECT_EQ(active_output_data.colormap_gamma_type, gamma_numeric);
  EXPECT_EQ(active_output_data.colormap_gamma, 1.5);
}

TEST_F(Promotion, FixedColormapReferenceMoves) {
  Gif_Colormap* first = Gif_NewFullColormap(2, 2);
  def_output_data.colormap_fixed = first;
  next_output = OUTPUT_COLORMAP;
  combine();
  EXPECT_EQ(active_output_data.colormap_fixed, first);
  // The pointer moves and the default record lets go of it, so the active record holds the one
  // reference.
  EXPECT_EQ(first->refcount, 1);
  EXPECT_EQ(def_output_data.colormap_fixed, nullptr);

  // Later outputs keep it until another colormap option replaces it.
  next_output = OUTPUT_LOOPCOUNT;
  combine();
  EXPECT_EQ(active_output_data.colormap_fixed, first);

  // The hook has to be a plain function, so the lambda captures nothing and counts in a static
  // variable. That keeps its value between runs of the test, hence the reset.
  static int deleted;
  deleted = 0;
  // Called for each deleted colormap, but counts just the one registered as watched, so other maps
  // do not disturb the result.
  auto hook = [](int, void* obj, void* watched) { deleted += obj == watched; };
  Gif_AddDeletionHook(GIF_T_COLORMAP, hook, first);
  Gif_Colormap* second = Gif_NewFullColormap(4, 4);
  def_output_data.colormap_fixed = second;
  next_output = OUTPUT_COLORMAP;
  combine();
  // Removed before the checks and before the fixture deletes second. Replacing the map must have
  // released first exactly once.
  Gif_RemoveDeletionHook(GIF_T_COLORMAP, hook, first);
  EXPECT_EQ(deleted, 1);
  EXPECT_EQ(active_output_data.colormap_fixed, second);
}

TEST_F(Promotion, OwnedDitherMatrixIsCopied) {
  const uint8_t matrix[] = {2, 2, 4, 4, 0, 1, 2, 3};
  // Allocated with the library's array function because it is released with Gif_DeleteArray below.
  uint8_t* owned = Gif_NewArray(uint8_t, sizeof matrix);
  std::memcpy(owned, matrix, sizeof matrix);
  def_output_data.dither_type = dither_ordered_new;
  def_output_data.dither_data = owned;
  next_output = OUTPUT_DITHER;
  combine();
  // A later --dither frees the default record's matrix; the active one must not share it.
  Gif_DeleteArray(owned);
  def_output_data.dither_type = dither_none;
  def_output_data.dither_data = nullptr;
  ASSERT_NE(active_output_data.dither_data, nullptr);
  EXPECT_EQ(active_output_data.dither_type, dither_ordered_new);
  EXPECT_EQ(std::memcmp(active_output_data.dither_data, matrix, sizeof matrix), 0);

  next_output = OUTPUT_DITHER;  // back to no dithering frees the copy
  combine();
  EXPECT_EQ(active_output_data.dither_type, dither_none);
  EXPECT_EQ(active_output_data.dither_data, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Messages and progress

class Messages : public DriverState {};

TEST_F(Messages, PrefixesAndCounting) {
  StderrCapture cap;
  // The error count of 4 is made up of bad thing, the quote, the two lines and the empty landmark.
  // Warnings do not count, and an empty message is neither printed nor counted. A newline is added
  // where the text lacks one, and %< and %> become quotes.
  error(0, "bad %s", "thing");
  lerror("a.gif", "bad %<quote%>");
  warning(0, "careful");
  lwarning("a.gif", "ends with newline\n");
  error(0, "two lines\n  second");
  error(0, "");
  lerror("", "empty landmark");
  EXPECT_EQ(cap.text(),
            "tessark: bad thing\n"
            "tessark:a.gif: bad 'quote'\n"
            "tessark: warning: careful\n"
            "tessark:a.gif: warning: ends with newline\n"
            "tessark: two lines\n  second\n"
            "tessark: empty landmark\n");
  EXPECT_EQ(error_count, 4);
}

TEST_F(Messages, NoWarningsDropsOnlyWarnings) {
  no_warnings = 1;
  StderrCapture cap;
  warning(0, "hidden");
  lwarning("a.gif", "hidden");
  error(0, "shown");
  EXPECT_EQ(cap.text(), "tessark: shown\n");
  EXPECT_EQ(error_count, 1);
}

TEST_F(Messages, OutputNameIsTheLandmarkOutsideMerge) {
  // The first argument of error() asks for the output file's name in front of the message. Merge
  // and blank modes give none, batch and explode do, and insert goes by the mode it is nested in.
  active_output_data.active_output_name = "out.gif";
  struct Case {
    int mode, nested;
    const char* want;
  };
  const Case cases[] = {
      {mode_batch, 0, "tessark:out.gif: x\n"},
      {mode_explode, 0, "tessark:out.gif: x\n"},
      {mode_merge, 0, "tessark: x\n"},
      {mode_blank, 0, "tessark: x\n"},
      {mode_insert, mode_merge, "tessark: x\n"},
      {mode_insert, mode_batch, "tessark:out.gif: x\n"},
  };
  for (const Case& c : cases) {
    mode = c.mode;
    nested_mode = c.nested;
    StderrCapture cap;
    error(1, "x");
    error(0, "");  // nothing
    EXPECT_EQ(cap.text(), c.want) << "mode " << c.mode << " nested " << c.nested;
  }
  mode = mode_batch;
  StderrCapture cap;
  // The mode still has an output name, so the missing landmark comes from the 0 alone. lerror()
  // uses the landmark it is given, whatever the mode.
  error(0, "x");  // need_file 0: no landmark
  lerror("in.gif", "x");
  EXPECT_EQ(cap.text(), "tessark: x\ntessark:in.gif: x\n");
}

TEST_F(Messages, LongTextIsCutAtTheMessageLimit) {
  const std::string big(10000, 'z');
  StderrCapture cap;
  error(0, "%s", big.c_str());
  const std::string text = cap.text();
  // The limit covers the whole message with its prefix of 9 characters, so no more than 8183 of
  // the 10000 letters can appear.
  EXPECT_EQ(text.size(), 8192u);
  EXPECT_EQ(text.substr(0, 9), "tessark: ");
}

TEST_F(Messages, FatalErrorExits) {
  // Runs in a child process, as the call does not return. The anchors make the pattern cover
  // everything written to standard error.
  EXPECT_EXIT(fatal_error("too late to change %s", "modes"), ::testing::ExitedWithCode(1),
              "^tessark: fatal error: too late to change modes\n$");
}

TEST_F(Messages, ProgressLineWrapsAndMessagesStartOnANewLine) {
  StderrCapture cap;
  const std::string name(30, 'n');
  verbose_open('<', "a.gif");
  verbose_close('>');
  verbose_open('[', "#stdout#");
  // The open progress line is ended first, so the message starts in column 0, and the next name
  // begins a new line without a leading space.
  error(0, "oops");
  verbose_open('<', name.c_str());  // column 31
  verbose_close('>');               // 32
  verbose_open('<', name.c_str());  // 64, the space counted
  verbose_open('<', name.c_str());  // 64 + 30 + 3 > 79: wraps
  verbose_endline();
  verbose_endline();  // nothing open
  optr_error_handler(optr, "tessark: parser message\n");
  EXPECT_EQ(cap.text(), "<a.gif> [#stdout#\n"
                        "tessark: oops\n"
                        "<" + name + "> <" + name + "\n<" + name + "\n"
                        "tessark: parser message\n");
}

TEST_F(Messages, OptionMessagesEndTheProgressLine) {
  StderrCapture cap;
  verbose_open('<', "a.gif");
  // The handler gets the finished text and adds no prefix, but it has to end the open progress
  // line as error() does.
  optr_error_handler(optr, "tessark: bad option\n");
  EXPECT_EQ(cap.text(), "<a.gif\ntessark: bad option\n");
  // A rejected value that falls back to a default still fails the run.
  EXPECT_EQ(error_count, 1);
}

// ---------------------------------------------------------------------------------------------
// Read errors

// A reader's view: n images in a stream with the given landmark.
struct ReadStream {
  explicit ReadStream(int n, const char* landmark = "f.gif") : gfs(read_bytes(animation(n))) {
    gfs->landmark = landmark;
  }
  ~ReadStream() { Gif_DeleteStream(gfs); }
  ReadStream(const ReadStream&) = delete;
  ReadStream& operator=(const ReadStream&) = delete;
  Gif_Image* image(int i) const { return gfs->images[i]; }
  // A null image and a null message mark the end of a read. Messages are held back so that repeats
  // can be counted, so the last run is printed at this call.
  void end() const { gifread_error(gfs, nullptr, -1, nullptr); }
  Gif_Stream* gfs;
};

void prepare_messages() {
  // Static, so the parser stays alive after the function returns and optr remains valid until the
  // process ends.
  static TestParser tp;
  optr = tp.p;
  error_count = 0;
  no_warnings = 0;
}

TEST(ReadErrors, RunsCollapseWithCounts) {
  isolated([] {
    prepare_messages();
    StderrCapture cap;
    {
      ReadStream one(1);
      // Twenty equal messages become one line with a count. The stream has a single image, so its
      // number is left out of the landmark; with three images below, #0 and #2 appear.
      for (int i = 0; i < 20; ++i)
        gifread_error(one.gfs, one.image(0), 1, "image corrupted, code out of range");
      gifread_error(one.gfs, one.image(0), 1, "(not reporting more errors)");
      gifread_error(one.gfs, nullptr, 0, "trailing garbage after GIF ignored");
      one.end();
    }
    {
      ReadStream three(3, "g.gif");
      gifread_error(three.gfs, three.image(0), 1, "bad");
      gifread_error(three.gfs, three.image(2), 1, "bad");  // another landmark: another run
      gifread_error(three.gfs, three.image(2), 0, "odd");
      gifread_error(three.gfs, three.image(2), 0, "odd");
      three.end();
    }
    {
      // An image being read is not in the stream yet: it is frame number nimages.
      ReadStream one(1, "h.gif");
      // The stream holds one image, number 0, so the one still being read is shown as #1. It does
      // not belong to the stream and is deleted by the test.
      Gif_Image* reading = Gif_NewImage();
      gifread_error(one.gfs, reading, 1, "bad");
      one.end();
      Gif_DeleteImage(reading);
    }
    EXPECT_EQ(cap.text(),
              "tessark:f.gif: read error: image corrupted, code out of range (20 times)\n"
              "tessark:f.gif: read error: (not reporting more errors)\n"
              "tessark:f.gif: warning: trailing garbage after GIF ignored\n"
              "tessark:g.gif:#0: read error: bad\n"
              "tessark:g.gif:#2: read error: bad\n"
              "tessark:g.gif:#2: warning: odd (2 times)\n"
              "tessark:h.gif:#1: read error: bad\n");
    // A run counts once however long it is: two error lines for f.gif, two for g.gif and one for
    // h.gif make 5.
    EXPECT_EQ(error_count, 5);  // reader warnings are not counted
  });
}

TEST(ReadErrors, NoWarningsIgnoresReaderWarnings) {
  isolated([] {
    prepare_messages();
    no_warnings = 1;
    StderrCapture cap;
    ReadStream one(1);
    // The two errors are joined to "(2 times)" although a warning comes between them, so warnings
    // must be dropped before a message is compared with the run in progress.
    gifread_error(one.gfs, one.image(0), 0, "odd");
    gifread_error(one.gfs, one.image(0), 1, "bad");
    gifread_error(one.gfs, one.image(0), 0, "odd");  // ignored: does not end the run
    gifread_error(one.gfs, one.image(0), 1, "bad");
    one.end();
    EXPECT_EQ(cap.text(), "tessark:f.gif: read error: bad (2 times)\n");
  });
}

TEST(ReadErrors, TenDistinctMessagesPerRun) {
  isolated([] {
    prepare_messages();
    StderrCapture cap;
    {
      ReadStream one(1);
      // Eleven different messages, each sent twice. The first ten are printed with their counts;
      // in place of the eleventh comes the closing line.
      for (int i = 0; i < 11; ++i) {
        const std::string m = "problem " + std::to_string(i);
        gifread_error(one.gfs, one.image(0), 1, m.c_str());
        gifread_error(one.gfs, one.image(0), 1, m.c_str());
      }
      one.end();
    }
    {
      // The limit holds for the whole process, not for one stream: neither a known text nor a new
      // one from another file is printed, and the closing line does not come again.
      ReadStream later(1, "later.gif");
      gifread_error(later.gfs, later.image(0), 1, "problem 0");
      gifread_error(later.gfs, later.image(0), 1, "new problem");
      later.end();
    }
    std::string want;
    for (int i = 0; i < 10; ++i)
      want += "tessark:f.gif: read error: problem " + std::to_string(i) + " (2 times)\n";
    want += "tessark: (plus more errors; is this GIF corrupt?)\n";
    EXPECT_EQ(cap.text(), want);
    // Equal to the number of lines printed, ten messages and the closing line.
    EXPECT_EQ(error_count, 11);
  });
}

TEST(ReadErrors, TooManyMissingPixelsIsFatal) {
  isolated([] {
    prepare_messages();
    StderrCapture cap;
    ReadStream one(1);
    // 10000 is the largest number tolerated. It is judged message by message, so two of them,
    // 20000 pixels together, are still not fatal.
    gifread_error(one.gfs, one.image(0), 1, "missing 10000 pixels of image data");
    gifread_error(one.gfs, one.image(0), 1, "missing 10000 pixels of image data");
    one.end();
    EXPECT_EQ(cap.text(), "tessark:f.gif: read error: missing 10000 pixels of image data "
                          "(2 times)\n");
  });
  // One pixel more ends the program without waiting for the end of the read. What was held back is
  // printed first, so the warning and the error stand before the fatal message.
  EXPECT_EXIT(
      {
        prepare_messages();
        ReadStream one(1);
        gifread_error(one.gfs, one.image(0), 0, "odd");
        gifread_error(one.gfs, one.image(0), 1, "missing 10001 pixels of image data");
      },
      ::testing::ExitedWithCode(1),
      "^tessark:f.gif: warning: odd\n"
      "tessark:f.gif: read error: missing 10001 pixels of image data\n"
      "tessark:f.gif: fatal error: too many missing pixels, giving up\n$");
}

// ---------------------------------------------------------------------------------------------
// Escaped output

TEST(SafePuts, EscapesEverythingUnprintable) {
  struct Case {
    std::string in, want;
  };
  // Strings with zero bytes need an explicit length. A single zero at the very end is left out, so
  // two zeros give one \000, while a zero before other text is kept. Other unprintable bytes
  // become three octal digits: 0xC8 is 200, or 3 * 64 + 1 * 8 + 0, giving \310.
  const Case cases[] = {
      {std::string("a\t\xC8\0", 4), "a\\t\\310"},
      {std::string("\0x", 2), "\\000x"},
      {std::string("\0\0", 2), "\\000"},
      {"back\\slash", "back\\\\slash"},
      {"\a\b\t\n\v\f\r", "\\a\\b\\t\\n\\v\\f\\r"},
      {"\x1b\x7f\x06\x0e ~", "\\033\\177\\006\\016 ~"},
      {"", ""},
  };
  for (const Case& c : cases) {
    char* buf = nullptr;
    size_t len = 0;
    std::FILE* f = open_memstream(&buf, &len);
    safe_puts(c.in.data(), uint32_t(c.in.size()), f);
    // The stream has to be closed before buf and len are read, since they are not up to date until
    // then. The buffer belongs to the caller, which frees it.
    std::fclose(f);
    EXPECT_EQ(std::string(buf, len), c.want);
    std::free(buf);
  }
}

}  // namespace
