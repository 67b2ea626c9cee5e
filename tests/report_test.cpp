// Information report texts, byte for byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "corpus.h"
#include "gif.h"
#include "gifbuild.h"
#include "giforacle.h"
#include "tessark.h"

namespace {

// Captures what a report function writes.
class Capture {
 public:
  // open_memstream keeps the addresses of buf_ and len_ and refreshes both on a flush or close, so
  // the object has to stay where it was built.
  Capture() : f_(open_memstream(&buf_, &len_)) {}
  // Close before free: fclose does a last flush that may still reallocate the buffer and update
  // buf_. After that the buffer belongs to the caller, and freeing a null buf_ does nothing.
  ~Capture() {
    if (f_) std::fclose(f_);
    std::free(buf_);
  }
  // A copy would close the same stream and free the same buffer a second time.
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  FILE* file() { return f_; }
  // buf_ and len_ are only current after a flush, hence the fflush before reading them. The stream
  // stays open, so more can be written and text() called again. The explicit length keeps zero
  // bytes in the result.
  std::string text() {
    std::fflush(f_);
    return std::string(buf_, len_);
  }

 private:
  // Members are initialized in declaration order, so buf_ and len_ must come before f_. Declared
  // after it, their default values would be stored on top of whatever open_memstream had already
  // put there.
  char* buf_ = nullptr;
  size_t len_ = 0;
  FILE* f_;
};

// gfs and filename go through unchecked, so tests can pass null for either. The text is copied out
// before c closes its stream and frees the buffer.
std::string stream_text(const Gif_Stream* gfs, const char* filename, int flags) {
  Capture c;
  stream_info(c.file(), gfs, filename, flags);
  return c.text();
}

std::string image_text(const Gif_Stream* gfs, const Gif_Image* gfi, int flags) {
  Capture c;
  image_info(c.file(), gfs, gfi, flags);
  return c.text();
}

// Entry i is (i, 2i, 3i) so the listing shows which entry landed where.
Gif_Colormap* ramp_colormap(int n) {
  // With n = 0 the count is 0 but the capacity asked for is still 1, so the empty table used by
  // the listing tests is a real object rather than a null one.
  Gif_Colormap* gfcm = Gif_NewFullColormap(n, n > 0 ? n : 1);
  for (int i = 0; i < n; ++i) {
    // Clears the fields outside the three color components too, so nothing in the entry is left
    // unset.
    gfcm->col[i] = Gif_Color{};
    gfcm->col[i].c.comp.red = static_cast<uint8_t>(i);
    // The casts wrap at 256: entry 192 gets green 384 - 256 = 128 and blue 576 - 512 = 64, listed
    // as #C08040.
    gfcm->col[i].c.comp.green = static_cast<uint8_t>(2 * i);
    gfcm->col[i].c.comp.blue = static_cast<uint8_t>(3 * i);
  }
  return gfcm;
}

// Storing the pointer does not count the reference, so the count is raised by hand. A table
// already in gfs->global would be overwritten without being released, so call this once per
// stream.
void set_global(Gif_Stream* gfs, Gif_Colormap* gfcm) {
  gfs->global = gfcm;
  ++gfcm->refcount;
}

// The image joins the stream with just its size set. Callers fill in the other fields through the
// returned pointer, and the report number (#0, #1) follows the order of these calls.
Gif_Image* add_image(Gif_Stream* gfs, int w, int h) {
  Gif_Image* gfi = Gif_NewImage();
  gfi->width = static_cast<uint16_t>(w);
  gfi->height = static_cast<uint16_t>(h);
  Gif_AddImage(gfs, gfi);
  return gfi;
}

// The pointer is taken by reference so that the first comment can create the list and store it
// back into the stream or image. Later calls append to the same list.
void add_comment(Gif_Comment*& gfcom, const std::string& s) {
  if (!gfcom) gfcom = Gif_NewComment();
  Gif_AddComment(gfcom, s.data(), static_cast<int>(s.size()));
}

Gif_Extension* add_extension(Gif_Stream* gfs, int kind, const std::string& appname,
                             const std::string& data, int pos, int packetized) {
  // An empty appname is passed as a null pointer with length 0, which is how the extensions that
  // are not of the application kind are made here.
  Gif_Extension* gfex = Gif_NewExtension(kind, appname.empty() ? nullptr : appname.data(),
                                         static_cast<int>(appname.size()));
  // The spare byte keeps the allocation above zero size when data is empty, as it is for kind 0x7F
  // below. length still counts just the real bytes.
  gfex->data = Gif_NewArray(uint8_t, data.size() + 1);
  std::memcpy(gfex->data, data.data(), data.size());
  gfex->length = static_cast<uint32_t>(data.size());
  // The deallocator has to match Gif_NewArray above, since the extension now owns the buffer.
  gfex->free_data = Gif_Free;
  gfex->packetized = packetized;
  EXPECT_TRUE(Gif_AddExtension(gfs, gfex, pos));
  return gfex;
}

// gfs is a plain view of the stream that owner holds. It reads owner in its initializer, so owner
// must be declared first. Each test gets a fresh fixture and so starts from an untouched stream.
struct StreamFixture : ::testing::Test {
  Gif_StreamPtr owner{Gif_NewStream()};
  Gif_Stream* gfs = owner.get();
};

using StreamReport = StreamFixture;

// With no flags set, the table is reported by its size alone, without a listing of its entries.
TEST_F(StreamReport, SingleImageHasNoPluralAndFourStreamLines) {
  gfs->screen_width = 16;
  gfs->screen_height = 16;
  set_global(gfs, ramp_colormap(4));
  Gif_Image* gfi = add_image(gfs, 16, 16);
  EXPECT_EQ(stream_text(gfs, "one.gif", 0),
            "* one.gif 1 image\n"
            "  logical screen 16x16\n"
            "  global color table [4]\n"
            "  background 0\n");
  EXPECT_EQ(image_text(gfs, gfi, 0), "  + image #0 16x16\n");
}

TEST_F(StreamReport, StandardInputPluralAndNoGlobalTable) {
  gfs->screen_width = 300;
  gfs->screen_height = 2;
  gfs->background = 7;  // no global table: no background line either
  // Zero images take the plural just as two do.
  EXPECT_EQ(stream_text(gfs, nullptr, 0), "* <stdin> 0 images\n  logical screen 300x2\n");
  add_image(gfs, 1, 1);
  add_image(gfs, 1, 1);
  EXPECT_EQ(stream_text(gfs, nullptr, 0), "* <stdin> 2 images\n  logical screen 300x2\n");
}

// Zero is a real setting that means forever, while -1 stands for no loop setting and prints no
// line. One stream serves all cases because just loopcount changes between them.
TEST_F(StreamReport, LoopLines) {
  struct Case {
    long loopcount;
    const char* line;
  } cases[] = {{-1, ""}, {0, "  loop forever\n"}, {3, "  loop count 3\n"},
               {65535, "  loop count 65535\n"}};
  for (const Case& c : cases) {
    gfs->loopcount = c.loopcount;
    EXPECT_EQ(stream_text(gfs, "a", 0), std::string("* a 0 images\n  logical screen 0x0\n") + c.line)
        << "loopcount " << c.loopcount;
  }
}

TEST_F(StreamReport, EndCommentsAreEscaped) {
  add_image(gfs, 1, 1);
  add_comment(gfs->comment, "plain");
  // The length of 10 takes in the final zero byte, which a plain literal would lose. The expected
  // text ends at \377, so a zero byte at the very end of a comment prints nothing.
  add_comment(gfs->comment, std::string("a\nb\\c\td\x01\xff\0", 10));
  EXPECT_EQ(stream_text(gfs, "c.gif", 0),
            "* c.gif 1 image\n"
            "  logical screen 0x0\n"
            "  end comment plain\n"
            "  end comment a\\nb\\\\c\\td\\001\\377\n");
}

TEST_F(StreamReport, ExtensionsAreCountedWithoutExtensionInfo) {
  add_image(gfs, 1, 1);
  add_extension(gfs, 0x01, "", "abc", 0, 1);
  add_extension(gfs, 0xFF, "XMP DataXMP", "zz", 1, 1);
  const std::string head = "* x 1 image\n  logical screen 0x0\n";
  // The two flags passed are the ones unrelated to extensions, which shows that neither turns the
  // count line into a detailed listing.
  EXPECT_EQ(stream_text(gfs, "x", info_colormaps | info_sizes), head + "  extensions 2\n");
}

TEST_F(StreamReport, ExtensionKindsPositionsAndDumps) {
  gfs->loopcount = 0;
  add_image(gfs, 1, 1);
  add_image(gfs, 1, 1);
  // The literal is split after \x01 because a hex escape takes in every hex digit that follows,
  // and C, D, E and F would be read as part of it. The packetized data carries its own length
  // byte: 3, then three bytes.
  add_extension(gfs, 0xFF, "AB\x01" "CDEFGH1.0", "\x03\x01\x02\x03", 0, 1);
  add_extension(gfs, 'x', "", "Hi!", 1, 0);
  // Seventeen bytes, one more than a dump row holds, so a second row starts at offset 00000010.
  // 0x7F is shown as a dot.
  add_extension(gfs, 0x01, "", "0123456789abcdef\x7f", 2, 1);
  add_extension(gfs, 0x7F, "", "", 5, 0);
  // The explicit length is needed because the data starts with a zero byte. Added last but at
  // position 1, it is listed as extension 2: numbering follows position, and insertion order
  // within one position. Space and ~ print as themselves, the two ends of the printable range.
  add_extension(gfs, 0x1F, "", std::string("\0\x20\x7e", 3), 1, 0);
  EXPECT_EQ(stream_text(gfs, "e.gif", info_extensions),
            "* e.gif 2 images\n"
            "  logical screen 0x0\n"
            "  loop forever\n"
            "  extension 0: app 'AB\\001CDEFGH1.0' before #0 packetized\n"
            "    00000000: 0301 0203                                ....\n"
            "  extension 1: 'x' (0x78) before #1\n"
            "    00000000: 4869 21                                  Hi!\n"
            "  extension 2: 0x1F before #1\n"
            "    00000000: 0020 7e                                  . ~\n"
            "  extension 3: 0x01 at end packetized\n"
            "    00000000: 3031 3233 3435 3637 3839 6162 6364 6566  0123456789abcdef\n"
            "    00000010: 7f                                       .\n"
            "  extension 4: 0x7F at end\n");
}

// The row count is n / 4 rounded up, and entries run down each column. Five entries need 2 rows,
// so the columns start at 0, 2 and 4 and the fourth stays empty. An empty table still prints one
// bare row.
TEST(ColormapListing, FourColumnsColumnMajor) {
  struct Case {
    int n;
    const char* rows;
  } cases[] = {
      {0, "  |\n"},
      {1, "  |   0: #000000\n"},
      {4, "  |   0: #000000       1: #010203       2: #020406       3: #030609\n"},
      {5,
       "  |   0: #000000       2: #020406       4: #04080C\n"
       "  |   1: #010203       3: #030609\n"},
      {6,
       "  |   0: #000000       2: #020406       4: #04080C\n"
       "  |   1: #010203       3: #030609       5: #050A0F\n"},
      {9,
       "  |   0: #000000       3: #030609       6: #060C12\n"
       "  |   1: #010203       4: #04080C       7: #070E15\n"
       "  |   2: #020406       5: #050A0F       8: #081018\n"},
  };
  for (const Case& c : cases) {
    // A new stream for each case, because set_global does not release a table that is already
    // there.
    Gif_StreamPtr gfs(Gif_NewStream());
    set_global(gfs.get(), ramp_colormap(c.n));
    EXPECT_EQ(stream_text(gfs.get(), "m", info_colormaps),
              "* m 0 images\n  logical screen 0x0\n  global color table [" + std::to_string(c.n) +
                  "]\n" + c.rows + "  background 0\n")
        << c.n << " entries";
  }
}

TEST(ColormapListing, WideIndexesAndColors) {
  Gif_StreamPtr gfs(Gif_NewStream());
  set_global(gfs.get(), ramp_colormap(256));
  const std::string text = stream_text(gfs.get(), "m", info_colormaps);
  // 256 entries make 64 rows, so neighbours in a row differ by 64. The leading newline in the
  // pattern ties the match to the start of a line.
  EXPECT_NE(text.find("\n  |   0: #000000      64: #4080C0     128: #800080     192: #C08040\n"),
            std::string::npos);
  // Running on into the background line proves that row 63 is the last one.
  EXPECT_NE(text.find("\n  |  63: #3F7EBD     127: #7FFE7D     191: #BF7E3D     255: #FFFEFD\n"
                      "  background 0\n"),
            std::string::npos);
}

using ImageReport = StreamFixture;

TEST_F(ImageReport, EveryLineKind) {
  // Present just so that the image under test is reported as #1 rather than #0.
  add_image(gfs, 5, 5);
  Gif_Image* gfi = add_image(gfs, 20, 10);
  gfi->identifier = Gif_CopyString("frame one");
  gfi->left = 3;
  gfi->top = 0;
  gfi->interlace = 1;
  // Index 0 is a valid transparent color and must be reported; a plain test for nonzero would miss
  // it.
  gfi->transparent = 0;
  gfi->disposal = 2;
  // Delays are in hundredths of a second, so 150 prints as 1.50s.
  gfi->delay = 150;
  add_comment(gfi->comment, "first");
  add_comment(gfi->comment, "second\r");
  gfi->local = ramp_colormap(2);
  ++gfi->local->refcount;
  static uint8_t lzw[] = {2, 2, 0x44, 0x01, 0};
  gfi->compressed = lzw;
  gfi->compressed_len = sizeof lzw;

  EXPECT_EQ(image_text(gfs, gfi, info_colormaps | info_sizes),
            "  + image #1 #frame one 20x10 at 3,0 interlaced transparent 0\n"
            "    compressed size 5\n"
            "    comment first\n"
            "    comment second\\r\n"
            "    local color table [2]\n"
            "    |   0: #000000       1: #010203\n"
            "    disposal background delay 1.50s\n");
  // Without the detail flags the size and the entries go.
  EXPECT_EQ(image_text(gfs, gfi, info_extensions),
            "  + image #1 #frame one 20x10 at 3,0 interlaced transparent 0\n"
            "    comment first\n"
            "    comment second\\r\n"
            "    local color table [2]\n"
            "    disposal background delay 1.50s\n");
  // The array is static, not from the heap, so the image gives it up before the fixture destroys
  // the stream. The checks above are EXPECT, which does not return early, so these lines run even
  // after a mismatch.
  gfi->compressed = nullptr;
  gfi->compressed_len = 0;
}

// One nonzero coordinate is enough to show both, as 0,4 does.
TEST_F(ImageReport, PositionShownUnlessAtOrigin) {
  Gif_Image* gfi = add_image(gfs, 2, 3);
  struct Case {
    int left, top;
    const char* line;
  } cases[] = {{0, 0, "  + image #0 2x3\n"},
               {0, 4, "  + image #0 2x3 at 0,4\n"},
               {65535, 65535, "  + image #0 2x3 at 65535,65535\n"}};
  for (const Case& c : cases) {
    gfi->left = static_cast<uint16_t>(c.left);
    gfi->top = static_cast<uint16_t>(c.top);
    EXPECT_EQ(image_text(gfs, gfi, 0), c.line);
  }
}

// The line appears when either value is nonzero. Disposals 4 and 7 have no name and print as
// numbers, and the hundredths keep two digits, so 5 gives 0.05s.
TEST_F(ImageReport, DisposalAndDelayLine) {
  Gif_Image* gfi = add_image(gfs, 1, 1);
  struct Case {
    int disposal, delay;
    const char* line;
  } cases[] = {
      {0, 0, ""},
      {0, 5, "    delay 0.05s\n"},
      {0, 100, "    delay 1.00s\n"},
      {0, 65535, "    delay 655.35s\n"},
      {1, 0, "    disposal asis\n"},
      {3, 7, "    disposal previous delay 0.07s\n"},
      {4, 0, "    disposal 4\n"},
      {7, 10, "    disposal 7 delay 0.10s\n"},
  };
  for (const Case& c : cases) {
    gfi->disposal = static_cast<uint8_t>(c.disposal);
    gfi->delay = static_cast<uint16_t>(c.delay);
    EXPECT_EQ(image_text(gfs, gfi, 0), std::string("  + image #0 1x1\n") + c.line)
        << "disposal " << c.disposal << " delay " << c.delay;
  }
}

TEST_F(ImageReport, NameIsEscapedLikeComments) {
  Gif_Image* gfi = add_image(gfs, 1, 1);
  // The [ is no hex digit and ends the \x1b escape. The escape byte must come out as the text
  // \033, or a name could send control sequences to the terminal.
  gfi->identifier = Gif_CopyString("a\nb\x1b[2J");
  EXPECT_EQ(image_text(gfs, gfi, 0), "  + image #0 #a\\nb\\033[2J 1x1\n");
}

TEST_F(ImageReport, CompressedSizeNeedsCompressedData) {
  Gif_Image* gfi = add_image(gfs, 1, 1);
  EXPECT_EQ(image_text(gfs, gfi, info_sizes), "  + image #0 1x1\n");
}

TEST(NoneReports, PrintNothing) {
  Gif_StreamPtr gfs(Gif_NewStream());
  Gif_Image* gfi = add_image(gfs.get(), 1, 1);
  EXPECT_EQ(stream_text(nullptr, "x", 7), "");
  EXPECT_EQ(image_text(nullptr, gfi, 7), "");
  EXPECT_EQ(image_text(gfs.get(), nullptr, 7), "");
}

gifbuild::Bytes text_bytes(const std::string& s) { return gifbuild::Bytes(s.begin(), s.end()); }

// The record points into bytes without copying them, so bytes must live through the read. Keeping
// the compressed data is what gives the report a compressed size to print. The result is empty if
// the reader returns null, so callers test it.
Gif_StreamPtr read_record(const gifbuild::Bytes& bytes) {
  Gif_Record rec{bytes.data(), static_cast<uint32_t>(bytes.size())};
  return Gif_StreamPtr(Gif_FullReadRecord(&rec, READ_KEEP_COMPRESSED, nullptr, nullptr));
}

// One Capture takes all the calls, so the stream's lines come first and the images follow in
// order. Unlike stream_text, this needs a non-null gfs because the loop reads nimages.
std::string full_report(const Gif_Stream* gfs, const char* filename, int flags) {
  Capture c;
  stream_info(c.file(), gfs, filename, flags);
  for (int i = 0; i < gfs->nimages; ++i) image_info(c.file(), gfs, gfs->images[i], flags);
  return c.text();
}

// What the reader stores (packetized extensions, names, comment placement) as the report shows
// it with every detail on.
TEST(ReadReport, BuiltFileWithEveryDetail) {
  const auto codes0 = gifbuild::codes_for_pixels(2, gifbuild::pixels("01230123"));
  const auto codes1 = gifbuild::codes_for_pixels(2, gifbuild::pixels(std::string(32, '.')));
  // Block order decides ownership: the comment, control block and name before the first image go
  // to image #0, while the comment after the last image becomes the end comment. The loop block is
  // reported as a loop count, so the XMP block is extension 0. The two 'x' blocks are stored with
  // their length bytes, 1 + 3 + 1 + 17 = 22 bytes, hence a dump of 16 and 6.
  const gifbuild::Bytes bytes =
      gifbuild::Builder()
          .screen(8, 4, 4, 2)
          .loop(3)
          .extension(0xFF, {text_bytes("XMP DataXMP"), text_bytes("<x>")})
          .comment("hello")
          .graphic_control(2, 150, 1)
          .name("first")
          .image({.left = 2, .top = 1, .width = 4, .height = 2, .local_colors = 2,
                  .interlace = true, .codes = codes0})
          .image({.width = 8, .height = 4, .codes = codes1})
          .extension('x', {text_bytes("abc"), text_bytes("defghijklmnopqrst")})
          .comment("bye")
          .trailer()
          .bytes();
  Gif_StreamPtr gfs = read_record(bytes);
  ASSERT_TRUE(gfs);
  const size_t size0 = gifbuild::lzw_data(2, codes0).size();
  const size_t size1 = gifbuild::lzw_data(2, codes1).size();
  EXPECT_EQ(full_report(gfs.get(), "built.gif", info_colormaps | info_extensions | info_sizes),
            "* built.gif 2 images\n"
            "  logical screen 8x4\n"
            "  global color table [4]\n"
            "  |   0: #00FF00       1: #01FE25       2: #02FD4A       3: #03FC6F\n"
            "  background 2\n"
            "  end comment bye\n"
            "  loop count 3\n"
            "  extension 0: app 'XMP DataXMP' before #0 packetized\n"
            "    00000000: 033c 783e                                .<x>\n"
            "  extension 1: 'x' (0x78) at end packetized\n"
            "    00000000: 0361 6263 1164 6566 6768 696a 6b6c 6d6e  .abc.defghijklmn\n"
            "    00000010: 6f70 7172 7374                           opqrst\n"
            "  + image #0 #first 4x2 at 2,1 interlaced transparent 1\n"
            "    compressed size " + std::to_string(size0) + "\n"
            "    comment hello\n"
            "    local color table [2]\n"
            "    |   0: #00FF00       1: #01FE25\n"
            "    disposal background delay 1.50s\n"
            "  + image #1 8x4\n"
            "    compressed size " + std::to_string(size1) + "\n");
}

// The structural lines of a report as the independent decoder sees the file.
std::string oracle_structure(const testsupport::OracleGif& g, const std::string& name) {
  // Must follow the wording and line order of the report with no flags set, since the two texts
  // are compared whole.
  std::ostringstream o;
  const size_t n = g.images.size();
  o << "* " << name << " " << n << " image" << (n == 1 ? "" : "s") << "\n";
  o << "  logical screen " << g.screen_width << "x" << g.screen_height << "\n";
  if (g.has_global)
    o << "  global color table [" << g.global.size() << "]\n  background " << g.background
      << "\n";
  if (g.loopcount == 0) o << "  loop forever\n";
  if (g.loopcount > 0) o << "  loop count " << g.loopcount << "\n";
  // Indexed by disposal, so "none" holds slot 0 although a disposal of 0 is never printed. The
  // mask below keeps the index within the eight entries.
  static const char* const disposals[] = {"none", "asis", "background", "previous",
                                          "4",    "5",    "6",          "7"};
  for (size_t i = 0; i < n; ++i) {
    const testsupport::OracleImage& im = g.images[i];
    o << "  + image #" << i << " " << im.width << "x" << im.height;
    if (im.left || im.top) o << " at " << im.left << "," << im.top;
    if (im.interlace) o << " interlaced";
    if (im.transparent >= 0) o << " transparent " << im.transparent;
    o << "\n";
    if (im.has_local) o << "    local color table [" << im.local.size() << "]\n";
    if (im.disposal || im.delay) {
      // Three spaces, because each part that may follow begins with its own; the line is indented
      // by four whichever part comes first.
      o << "   ";
      if (im.disposal) o << " disposal " << disposals[im.disposal & 7];
      if (im.delay) {
        char delay[32];
        std::snprintf(delay, sizeof delay, " delay %d.%02ds", im.delay / 100, im.delay % 100);
        o << delay;
      }
      o << "\n";
    }
  }
  return o.str();
}

// Drops the lines the decoder has no view of: comments and extensions.
std::string structural_lines(const std::string& report) {
  std::istringstream in(report);
  std::string line, out;
  while (std::getline(in, line)) {
    // rfind with position 0 matches at the start of the line only. Dropping one line per comment
    // is enough, since newlines inside comments are escaped. The prefix "  extensions " is the
    // count line, so the report must be made without info_extensions.
    if (line.rfind("  end comment ", 0) == 0 || line.rfind("  extensions ", 0) == 0 ||
        line.rfind("    comment ", 0) == 0)
      continue;
    out += line + "\n";
  }
  return out;
}

TEST(CorpusReport, StructureMatchesIndependentDecoder) {
  int checked = 0;
  for (const auto& path : testsupport::corpus_files("real")) {
    const testsupport::OracleGif want = testsupport::oracle_read_file(path);
    // Files the decoder itself rejects give nothing to compare with.
    if (!want.error.empty()) continue;
    const auto bytes = testsupport::read_bytes(path);
    Gif_Record rec{bytes.data(), static_cast<uint32_t>(bytes.size())};
    Gif_StreamPtr gfs(Gif_FullReadRecord(&rec, READ_KEEP_COMPRESSED, nullptr, nullptr));
    // A file the decoder accepts must also be readable here. The assertion ends the test, as the
    // lines below use the stream.
    ASSERT_TRUE(gfs) << path;
    const std::string name = path.filename().string();
    EXPECT_EQ(structural_lines(full_report(gfs.get(), name.c_str(), 0)),
              oracle_structure(want, name));
    ++checked;
  }
  // Guards against passing with nothing compared, for example when the corpus is not found or the
  // decoder rejects most of it.
  EXPECT_GT(checked, 40);
}

// Repaired streams (empty images, missing tables, odd extensions) report with every detail on;
// the sanitizers judge.
TEST(CorpusReport, DamagedFilesReportInFull) {
  for (const auto& path : testsupport::corpus_files("damaged")) {
    const auto bytes = testsupport::read_bytes(path);
    Gif_Record rec{bytes.data(), static_cast<uint32_t>(bytes.size())};
    Gif_StreamPtr gfs(Gif_FullReadRecord(&rec, READ_KEEP_COMPRESSED, nullptr, nullptr));
    // The reader may give up on a damaged file altogether, which is not a failure here.
    if (!gfs) continue;
    const std::string text =
        full_report(gfs.get(), "d", info_colormaps | info_extensions | info_sizes);
    // What survives repair differs from file to file, so just the start of the report is checked.
    EXPECT_EQ(text.rfind("* d ", 0), 0u) << path;
  }
}

}  // namespace
