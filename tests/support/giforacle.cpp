/*
 * Brings GIFs from two sides, giflib and the project's own Gif_Stream, into the same OracleGif
 * form, so that one compare can find the first difference between them. from_giflib and
 * describe_stream are the two converters; both copy everything out, so a result outlives the
 * decoder or stream it came from. Failures travel in the error field instead of being thrown, and
 * compare looks at that field before anything else. Two further paths build on giflib and
 * OracleGif: one re-encodes a file through giflib's encoder, the other plays a description's
 * frames onto a canvas.
 */
#include "giforacle.h"

#include <gif_lib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "readcalls.h"

namespace testsupport {
namespace {

// ------------------------------------------------------------------ giflib side

struct MemorySource {
  // Read position for read_memory: the next byte and how many remain. It borrows the buffer, which
  // has to stay alive until giflib closes the file.
  const uint8_t* p;
  size_t left;
};

// giflib's read callback. Near the end it hands over fewer bytes than wanted, and giflib takes the
// short count as a read failure; a negative request yields 0 bytes.
int read_memory(GifFileType* gif, GifByteType* out, int want) {
  auto* src = static_cast<MemorySource*>(gif->UserData);
  size_t n = std::min(src->left, static_cast<size_t>(want < 0 ? 0 : want));
  std::memcpy(out, src->p, n);
  src->p += n;
  src->left -= n;
  return static_cast<int>(n);
}

std::vector<OracleColor> giflib_colors(const ColorMapObject* map) {
  std::vector<OracleColor> out;
  for (int i = 0; i < map->ColorCount; ++i)
    out.push_back({map->Colors[i].Red, map->Colors[i].Green, map->Colors[i].Blue});
  return out;
}

// The length is tested first because the identifier has no terminator and a shorter block would be
// read past its end.
bool is_loop_app(const ExtensionBlock& b) {
  return b.ByteCount == 11 && (std::memcmp(b.Bytes, "NETSCAPE2.0", 11) == 0 ||
                               std::memcmp(b.Bytes, "ANIMEXTS1.0", 11) == 0);
}

// Walks one extension list. giflib stores each sub-block after an extension's first as a
// CONTINUE block, so a comment is the concatenation of its run.
void scan_extensions(const ExtensionBlock* blocks, int count, OracleImage* image,
                     std::vector<std::string>* comments, long* loopcount) {
  // For blocks after the last image the caller passes a null image, so graphic controls there are
  // ignored. Comments are appended, and when several loop blocks occur the last one wins.
  for (int i = 0; i < count; ++i) {
    const ExtensionBlock& b = blocks[i];
    if (b.Function == GRAPHICS_EXT_FUNC_CODE && image) {
      GraphicsControlBlock gcb;
      // A block giflib cannot parse leaves the image's defaults: no transparent index, delay 0,
      // disposal 0. giflib also uses -1 for no transparent color, so the value can be copied as it
      // is.
      if (DGifExtensionToGCB(b.ByteCount, b.Bytes, &gcb) == GIF_OK) {
        image->disposal = gcb.DisposalMode;
        image->delay = gcb.DelayTime;
        image->transparent = gcb.TransparentColor;
      }
    } else if (b.Function == COMMENT_EXT_FUNC_CODE) {
      std::string text(reinterpret_cast<const char*>(b.Bytes), b.ByteCount);
      // Moving i along here consumes the run. A 300-byte comment stored as 255 + 45 bytes comes
      // out as one string, not two.
      while (i + 1 < count && blocks[i + 1].Function == CONTINUE_EXT_FUNC_CODE) {
        ++i;
        text.append(reinterpret_cast<const char*>(blocks[i].Bytes), blocks[i].ByteCount);
      }
      comments->push_back(std::move(text));
    } else if (b.Function == APPLICATION_EXT_FUNC_CODE && is_loop_app(b) && i + 1 < count &&
               blocks[i + 1].Function == CONTINUE_EXT_FUNC_CODE &&
               blocks[i + 1].ByteCount == 3) {
      // Byte 0 is the sub-block's id, and the count follows with its low byte first: 1, 10, 0
      // means 10 and 1, 0, 1 means 256.
      const GifByteType* d = blocks[i + 1].Bytes;
      *loopcount = d[1] | (d[2] << 8);
    }
  }
}

// Describes one image as giflib saved it. The pixels stay empty when giflib has no raster for it.
// A loop block can sit in front of any image, so loopcount belongs to the whole file and is passed
// through.
OracleImage giflib_image(const SavedImage& sp, long* loopcount) {
  OracleImage im;
  const GifImageDesc& d = sp.ImageDesc;
  im.left = d.Left;
  im.top = d.Top;
  im.width = d.Width;
  im.height = d.Height;
  im.interlace = d.Interlace;
  if (d.ColorMap) {
    im.has_local = true;
    im.local = giflib_colors(d.ColorMap);
  }
  scan_extensions(sp.ExtensionBlocks, sp.ExtensionBlockCount, &im, &im.comments, loopcount);
  // DGifSlurp already stores interlaced rows in screen order.
  if (sp.RasterBits && d.Width > 0 && d.Height > 0)
    im.pixels.assign(sp.RasterBits, sp.RasterBits + size_t(d.Width) * size_t(d.Height));
  return im;
}

// Takes over gif and closes it before returning, so callers must not use it afterwards. A null gif
// means opening failed, with the reason in open_error.
OracleGif from_giflib(GifFileType* gif, int open_error) {
  OracleGif out;
  if (!gif) {
    out.error = GifErrorString(open_error);
    return out;
  }
  // A failed read does not end the conversion: the screen, colors and images giflib got so far are
  // still described next to the error.
  if (DGifSlurp(gif) != GIF_OK) {
    const char* why = GifErrorString(gif->Error);
    out.error = why ? why : "unknown giflib error";
  }
  out.screen_width = gif->SWidth;
  out.screen_height = gif->SHeight;
  out.background = gif->SBackGroundColor;
  if (gif->SColorMap) {
    out.has_global = true;
    out.global = giflib_colors(gif->SColorMap);
  }
  for (int i = 0; i < gif->ImageCount && gif->SavedImages; ++i)
    out.images.push_back(giflib_image(gif->SavedImages[i], &out.loopcount));
  // What remains in the file's own list are the extensions after the last image.
  scan_extensions(gif->ExtensionBlocks, gif->ExtensionBlockCount, nullptr, &out.comments,
                  &out.loopcount);
  int close_error = 0;
  DGifCloseFile(gif, &close_error);
  return out;
}

// ------------------------------------------------------------------ project side

std::vector<OracleColor> project_colors(const Gif_Colormap* map) {
  std::vector<OracleColor> out;
  for (int i = 0; i < map->ncol; ++i)
    out.push_back({map->col[i].c.comp.red, map->col[i].c.comp.green, map->col[i].c.comp.blue});
  return out;
}

// A null comment list gives an empty result. Lengths come from len, so zero bytes inside a comment
// survive.
std::vector<std::string> project_comments(const Gif_Comment* com) {
  std::vector<std::string> out;
  for (int i = 0; com && i < com->count; ++i) out.emplace_back(com->str[i], com->len[i]);
  return out;
}


// Rows come from img because a clipped image's row stride differs from its width.
bool project_pixels(const Gif_Stream& gfs, const Gif_Image& gfi, std::vector<uint8_t>* out) {
  // Returns false when the image has neither rows nor compressed data, or when decoding leaves no
  // rows. src points either at the caller's image or into decoded, which therefore has to live
  // until the rows are copied.
  const Gif_Image* src = &gfi;
  Gif_ImagePtr decoded;
  if (!gfi.img) {
    if (!gfi.compressed) return false;
    decoded.reset(Gif_CopyImage(&gfi));
    (void)Gif_FullUncompressImage(const_cast<Gif_Stream*>(&gfs), decoded.get(), testsupport::quiet);
    // The decoder's return value is ignored; what counts is whether the copy now has rows.
    if (!decoded->img) return false;
    src = decoded.get();
  }
  out->clear();
  out->reserve(size_t(src->width) * src->height);
  for (int y = 0; y < src->height; ++y) out->insert(out->end(), src->img[y], src->img[y] + src->width);
  return true;
}

// ------------------------------------------------------------------ comparison

template <typename T>
std::string str(const T& v) {
  // Prints through operator<<, so a uint8_t would come out as a character; callers convert pixel
  // values to int first.
  std::ostringstream s;
  s << v;
  return s.str();
}

// Quotes a comment for a message, writing quotes, backslashes and bytes outside printable ASCII as
// hex: a newline shows as \x0a. The loop variable is unsigned so that bytes from 128 up do not
// turn negative.
std::string show(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 32 && c < 127 && c != '"' && c != '\\') {
      out += char(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out + "\"";
}

std::string show(const OracleColor& c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "#%02X%02X%02X", c.r, c.g, c.b);
  return buf;
}

template <typename T>
std::string differ(const std::string& what, const T& have, const T& want) {
  return what + ": have " + str(have) + ", want " + str(want);
}

// Presence is compared apart from size, so an absent colormap differs from a present one with no
// entries. The sizes must match before the loop, which indexes both sides with the same i.
std::string compare_colormaps(const std::string& what, bool have_present,
                              const std::vector<OracleColor>& have, bool want_present,
                              const std::vector<OracleColor>& want) {
  if (have_present != want_present)
    return what + ": have " + (have_present ? "one" : "none") + ", want " +
           (want_present ? "one" : "none");
  if (have.size() != want.size()) return differ(what + " size", have.size(), want.size());
  for (size_t i = 0; i < have.size(); ++i)
    if (!(have[i] == want[i]))
      return what + " entry " + str(i) + ": have " + show(have[i]) + ", want " + show(want[i]);
  return {};
}

std::string compare_comments(const std::string& what, const std::vector<std::string>& have,
                             const std::vector<std::string>& want) {
  if (have.size() != want.size()) return differ(what + " count", have.size(), want.size());
  for (size_t i = 0; i < have.size(); ++i)
    if (have[i] != want[i])
      return what + " " + str(i) + ": have " + show(have[i]) + ", want " + show(want[i]);
  return {};
}

// Reports the first differing pixel by its coordinates in the image. The size test has to come
// first, because this form of std::mismatch reads as many elements from want as have holds.
std::string compare_pixels(const std::string& what, const OracleImage& have,
                           const OracleImage& want) {
  if (have.pixels.size() != want.pixels.size())
    return differ(what + " pixel count", have.pixels.size(), want.pixels.size());
  auto [h, w] = std::mismatch(have.pixels.begin(), have.pixels.end(), want.pixels.begin());
  if (h == have.pixels.end()) return {};
  // In an image 5 wide, offset 13 is column 13 % 5 = 3 of row 13 / 5 = 2. The lower bound of 1
  // keeps a zero width out of the division.
  size_t at = size_t(h - have.pixels.begin());
  size_t width = size_t(std::max(want.width, 1));
  return what + " pixel (" + str(at % width) + "," + str(at / width) + "): have " +
         str(int(*h)) + ", want " + str(int(*w));
}

// Compares the rectangle before the rest, so that by the time pixels are compared both sides have
// the same width and one coordinate fits both.
std::string compare_image(size_t n, const OracleImage& have, const OracleImage& want) {
  const std::string what = "image " + str(n);
  auto rect = [](const OracleImage& im) {
    return str(im.width) + "x" + str(im.height) + "+" + str(im.left) + "+" + str(im.top);
  };
  if (rect(have) != rect(want)) return differ(what + " rectangle", rect(have), rect(want));
  if (have.interlace != want.interlace)
    return differ(what + " interlace", have.interlace, want.interlace);
  // An empty string from a helper means equal, so only a nonempty one ends the comparison.
  if (auto d = compare_colormaps(what + " local colormap", have.has_local, have.local,
                                 want.has_local, want.local);
      !d.empty())
    return d;
  if (have.transparent != want.transparent)
    return differ(what + " transparent", have.transparent, want.transparent);
  if (have.delay != want.delay) return differ(what + " delay", have.delay, want.delay);
  if (have.disposal != want.disposal)
    return differ(what + " disposal", have.disposal, want.disposal);
  if (auto d = compare_comments(what + " comment", have.comments, want.comments); !d.empty())
    return d;
  return compare_pixels(what, have, want);
}

}  // namespace

OracleGif oracle_read_file(const std::filesystem::path& path) {
  int error = 0;
  GifFileType* gif = DGifOpenFileName(path.c_str(), &error);
  return from_giflib(gif, error);
}

namespace {

// giflib's write callback. Returning n reports that all bytes were taken; a smaller count would
// count as a write error.
int write_memory(GifFileType* gif, const GifByteType* data, int n) {
  auto* out = static_cast<std::vector<uint8_t>*>(gif->UserData);
  out->insert(out->end(), data, data + n);
  return n;
}

// GifErrorString returns null for codes it does not know, and a std::string must not be built from
// null.
std::string giflib_error(int code) {
  const char* why = GifErrorString(code);
  return why ? why : "unknown giflib error";
}

// Rows in the order they are stored: DGifSlurp keeps interlaced images in screen order.
std::vector<int> row_order(int height, bool interlaced) {
  std::vector<int> rows;
  if (!interlaced) {
    for (int y = 0; y < height; ++y) rows.push_back(y);
    return rows;
  }
  // The four interlace passes. For height 10 they give rows 0 8, then 4, then 2 6, then 1 3 5 7 9.
  // In low images some passes are empty: height 1 yields row 0 alone.
  const int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass)
    for (int y = start[pass]; y < height; y += step[pass]) rows.push_back(y);
  return rows;
}

// giflib lists an extension as its first block followed by CONTINUE blocks.
bool put_extensions(GifFileType* out, const ExtensionBlock* blocks, int count) {
  // Writes each run as leader, blocks, trailer. A comment saved as 255 + 45 bytes gets one leader,
  // two blocks and one trailer, the trailer falling due when the next block is not a CONTINUE one.
  for (int i = 0; i < count; ++i) {
    const ExtensionBlock& b = blocks[i];
    if (b.Function != CONTINUE_EXT_FUNC_CODE && EGifPutExtensionLeader(out, b.Function) != GIF_OK)
      return false;
    if (EGifPutExtensionBlock(out, b.ByteCount, b.Bytes) != GIF_OK) return false;
    const bool last = i + 1 == count || blocks[i + 1].Function != CONTINUE_EXT_FUNC_CODE;
    if (last && EGifPutExtensionTrailer(out) != GIF_OK) return false;
  }
  return true;
}

}  // namespace

// Decodes the whole file, then encodes it piece by piece into bytes. After the output is opened,
// ok gathers the outcome: once it is false, no further image data is written, but both files are
// still closed.
std::vector<uint8_t> oracle_rewrite_file(const std::filesystem::path& path, std::string* error) {
  int err = 0;
  GifFileType* in = DGifOpenFileName(path.c_str(), &err);
  if (!in) {
    *error = giflib_error(err);
    return {};
  }
  std::vector<uint8_t> bytes;
  if (DGifSlurp(in) != GIF_OK) {
    *error = giflib_error(in->Error);
    DGifCloseFile(in, &err);
    return {};
  }
  GifFileType* out = EGifOpen(&bytes, write_memory, &err);
  bool ok = out != nullptr;
  if (ok) {
    // Selects the GIF89a signature. It has to be set before the screen descriptor, since that call
    // writes the signature too.
    EGifSetGifVersion(out, true);
    ok = EGifPutScreenDesc(out, in->SWidth, in->SHeight, in->SColorResolution,
                           in->SBackGroundColor, in->SColorMap) == GIF_OK;
  }
  for (int i = 0; ok && i < in->ImageCount; ++i) {
    const SavedImage& sp = in->SavedImages[i];
    const GifImageDesc& d = sp.ImageDesc;
    // Extensions go ahead of their image, because a graphic control applies to the image that
    // follows it.
    ok = put_extensions(out, sp.ExtensionBlocks, sp.ExtensionBlockCount);
    // giflib keeps a copy of the last local colormap and loses it when an image without one
    // follows; dropping it here keeps the oracle free of leaks.
    GifFreeMapObject(out->Image.ColorMap);
    // Without this, giflib would still hold the freed map and free it again later.
    out->Image.ColorMap = nullptr;
    ok = ok && EGifPutImageDesc(out, d.Left, d.Top, d.Width, d.Height, d.Interlace,
                                d.ColorMap) == GIF_OK;
    // EGifPutLine encodes rows in the order it gets them, so an interlaced image has to be fed in
    // pass order while the raster is indexed by screen row. With height 10, the second row written
    // is row 8.
    for (int y : row_order(d.Height, d.Interlace))
      ok = ok && EGifPutLine(out, sp.RasterBits + size_t(y) * size_t(d.Width), d.Width) == GIF_OK;
  }
  ok = ok && put_extensions(out, in->ExtensionBlocks, in->ExtensionBlockCount);
  DGifCloseFile(in, &err);
  // Closing writes the GIF trailer byte, so bytes is complete only after this and a failure here
  // spoils the result. The output is closed even when an earlier step failed.
  if (out && EGifCloseFile(out, &err) != GIF_OK) ok = false;
  if (!ok) {
    *error = "giflib could not write it";
    return {};
  }
  return bytes;
}

OracleGif oracle_read_bytes(const uint8_t* data, size_t size) {
  // src may live on the stack because from_giflib finishes reading and closes the file before it
  // returns.
  MemorySource src{data, size};
  int error = 0;
  GifFileType* gif = DGifOpen(&src, read_memory, &error);
  return from_giflib(gif, error);
}

// Builds the description from the project's stream, field by field, so that it can stand on either
// side of compare.
OracleGif describe_stream(const Gif_Stream& gfs) {
  OracleGif out;
  out.screen_width = gfs.screen_width;
  out.screen_height = gfs.screen_height;
  out.background = gfs.background;
  if (gfs.global) {
    out.has_global = true;
    out.global = project_colors(gfs.global);
  }
  out.loopcount = gfs.loopcount;
  out.comments = project_comments(gfs.comment);
  for (int i = 0; i < gfs.nimages; ++i) {
    const Gif_Image& gfi = *gfs.images[i];
    OracleImage im;
    im.left = gfi.left;
    im.top = gfi.top;
    im.width = gfi.width;
    im.height = gfi.height;
    im.interlace = gfi.interlace != 0;
    if (gfi.local) {
      im.has_local = true;
      im.local = project_colors(gfi.local);
    }
    im.transparent = gfi.transparent;
    im.delay = gfi.delay;
    im.disposal = gfi.disposal;
    im.comments = project_comments(gfi.comment);
    // Only the first image without pixels is named. The loop goes on, so the description still has
    // an entry for each image.
    if (!project_pixels(gfs, gfi, &im.pixels) && out.error.empty())
      out.error = "image " + str(i) + " has neither pixels nor compressed data";
    out.images.push_back(std::move(im));
  }
  return out;
}

OracleGif describe_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  Gif_Record rec{bytes.data(), uint32_t(bytes.size())};
  const Gif_ReadErrorHandler quiet = [](Gif_Stream*, Gif_Image*, int, const char*) {};
  Gif_Stream* gfs = Gif_FullReadRecord(&rec, READ_KEEP_COMPRESSED, nullptr, quiet);
  if (!gfs) return OracleGif{.error = "unreadable"};
  // This has to come before the description, which copies the screen size as it stands.
  Gif_CalculateScreenSize(gfs, 0);
  OracleGif out = describe_stream(*gfs);
  Gif_DeleteStream(gfs);
  return out;
}

// An error on either side counts as a difference even if both failed for the same reason, so two
// unreadable files do not pass as equal. The checks go from the screen to the images to the
// trailing comments, and only the first mismatch is reported.
std::string compare(const OracleGif& have, const OracleGif& want) {
  if (!have.error.empty()) return "have error: " + have.error;
  if (!want.error.empty()) return "want error: " + want.error;
  auto screen = [](const OracleGif& g) {
    return str(g.screen_width) + "x" + str(g.screen_height);
  };
  if (screen(have) != screen(want)) return differ("screen", screen(have), screen(want));
  if (have.background != want.background)
    return differ("background", have.background, want.background);
  if (auto d = compare_colormaps("global colormap", have.has_global, have.global,
                                 want.has_global, want.global);
      !d.empty())
    return d;
  if (have.loopcount != want.loopcount)
    return differ("loop count", have.loopcount, want.loopcount);
  // The loop below indexes want.images by have's count, so the counts must agree first.
  if (have.images.size() != want.images.size())
    return differ("image count", have.images.size(), want.images.size());
  for (size_t i = 0; i < have.images.size(); ++i)
    if (auto d = compare_image(i, have.images[i], want.images[i]); !d.empty()) return d;
  return compare_comments("trailing comment", have.comments, want.comments);
}

std::string compare(const Gif_Stream& have, const OracleGif& want) {
  return compare(describe_stream(have), want);
}

// Returns one snapshot per image, each taken after the image is painted and before its disposal is
// applied. The disposal therefore shows only in the next frame.
std::vector<OracleFrame> composite(const OracleGif& gif) {
  const size_t sw = size_t(gif.screen_width), sh = size_t(gif.screen_height);
  OracleFrame canvas;
  canvas.rgba.assign(sw * sh * 4, 0);
  canvas.index.assign(sw * sh, -1);
  std::vector<OracleFrame> frames;
  for (const OracleImage& im : gif.images) {
    const std::vector<OracleColor>& map = im.has_local ? im.local : gif.global;
    // Kept from before painting, for disposal 3. It already reflects the disposal of the previous
    // image.
    OracleFrame before = canvas;
    for (int y = 0; y < im.height; ++y) {
      size_t sy = size_t(im.top) + size_t(y);
      if (sy >= sh) break;
      for (int x = 0; x < im.width; ++x) {
        size_t sx = size_t(im.left) + size_t(x);
        size_t at = size_t(y) * size_t(im.width) + size_t(x);
        // Pixels right of the screen are skipped, and so are positions for which a truncated image
        // has no data; the canvas shows through there.
        if (sx >= sw || at >= im.pixels.size()) continue;
        int px = im.pixels[at];
        if (px == im.transparent) continue;
        // On a screen 10 wide, column 3 of row 2 is p = 23, and its color takes bytes 92 to 95 of
        // rgba.
        size_t p = sy * sw + sx;
        OracleColor c = size_t(px) < map.size() ? map[size_t(px)] : OracleColor{};
        canvas.index[p] = px;
        canvas.rgba[p * 4] = c.r;
        canvas.rgba[p * 4 + 1] = c.g;
        canvas.rgba[p * 4 + 2] = c.b;
        canvas.rgba[p * 4 + 3] = 255;
      }
    }
    canvas.delay = im.delay;
    frames.push_back(canvas);
    if (im.disposal == 2) {
      // Clears the full rectangle within the screen, including spots where this image was
      // transparent and older frames showed through.
      for (size_t sy = size_t(im.top); sy < sh && sy < size_t(im.top) + size_t(im.height); ++sy)
        for (size_t sx = size_t(im.left); sx < sw && sx < size_t(im.left) + size_t(im.width);
             ++sx) {
          canvas.index[sy * sw + sx] = -1;
          std::fill_n(canvas.rgba.begin() + std::ptrdiff_t((sy * sw + sx) * 4), 4, 0);
        }
    } else if (im.disposal == 3) {
      // This also brings back the older delay, which does no harm since the next image sets its
      // own before its snapshot is taken.
      canvas = std::move(before);
    }
  }
  return frames;
}

}  // namespace testsupport
