// Output assembly of every frame of a GIF, with frame options (crop, crop to content, flips,
// rotation, transparency, a replacing nested set, a deleted frame), unoptimized or not, and
// output options taken from the input's last four bytes, which a GIF reader ignores after the
// trailer. The merged stream must be well formed (its pixels within their colormaps, for
// inputs without damage), be written, and read back with as many images.
//
// Inputs implying more than a few million pixels are dropped after a read that allocates no
// pixels: a fuzz input must never reach the out-of-memory exit.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz_support.h"
#include "gif.h"
#include "tessark.h"

namespace {

using fuzzsupport::quiet;

int read_problems = 0;
void count_problems(Gif_Stream*, Gif_Image*, int is_error, const char*) {
  if (is_error >= 0) ++read_problems;
}

// Damaged image data leaves pixels the decoder never wrote, which no pass can account for;
// pixel values are checked only for inputs that decode without complaint.
bool decodes_cleanly(const uint8_t* data, size_t size) {
  read_problems = 0;
  Gif_Record rec{data, static_cast<uint32_t>(size)};
  Gif_StreamPtr gfs(Gif_FullReadRecord(&rec, READ_KEEP_COMPRESSED, "fuzz", count_problems));
  if (!gfs) return false;
  for (int i = 0; i < gfs->nimages; ++i)
    (void)Gif_FullUncompressImage(gfs.get(), gfs->images[i], count_problems);
  return read_problems == 0;
}

struct Options {
  uint8_t o[4] = {};
  bool bit(int byte, int b) const { return (o[byte] >> b) & 1; }
};

void set_frame_options(const Options& op, Gif_Stream* gfs) {
  initialize_def_frame();
  def_frame.flip_horizontal = op.bit(0, 0);
  def_frame.flip_vertical = op.bit(0, 1);
  def_frame.rotation = (op.o[0] >> 2) & 3;
  if (op.bit(0, 4)) {
    def_frame.crop = copy_crop(nullptr);
    def_frame.crop->transparent_edges = op.bit(0, 5);
    def_frame.crop->spec_x = (op.o[1] & 15) - 4;
    def_frame.crop->spec_y = (op.o[1] >> 4) - 4;
    def_frame.crop->spec_w = (op.o[2] & 15) - 8;
    def_frame.crop->spec_h = (op.o[2] >> 4) - 8;
  }
  switch (op.o[3] & 3) {
    case 1:
      def_frame.transparent.haspixel = 2;
      def_frame.transparent.pixel = op.o[3] >> 4;
      break;
    case 2: def_frame.transparent.haspixel = 255; break;
    case 3:
      if (gfs->global && gfs->global->ncol > 0) def_frame.transparent = gfs->global->col[0];
      def_frame.transparent.haspixel = 1;
      break;
    default: break;
  }
}

void set_output_options(const Options& op) {
  initialize_def_output_data();
  Gt_OutputData& od = active_output_data;
  if (op.bit(3, 3)) {
    od.background.haspixel = op.bit(3, 2) ? 2 : 1;
    od.background.pixel = op.o[2];
  }
  od.optimizing = op.bit(1, 0);  // lets unchanged images keep their LZW bytes
  od.screen_width = op.bit(1, 1) ? op.o[2] : -1;
  od.loopcount = op.bit(1, 2) ? -1 : -2;
}

// Frames of gfs; with the option, the first frame is replaced by a nested set of the others.
Gt_Frameset* make_frames(const Options& op, Gif_Stream* gfs) {
  Gt_Frameset* fset = new_frameset(16);
  const bool nest = op.bit(1, 3) && gfs->nimages > 1;
  for (int i = 0; i < gfs->nimages; ++i) {
    Gt_Frameset* into = fset;
    if (nest && i > 0) {
      if (!fset->f[0].nest) fset->f[0].nest = new_frameset(8);
      into = fset->f[0].nest;
    }
    add_frame(into, gfs, gfs->images[i])->position_is_offset = op.bit(0, 6);
  }
  if (nest) fset->f[0].use = -1;
  // A deleted frame makes its successor draw over another predecessor.
  if (op.bit(1, 4) && fset->count > 2) fset->f[1].use = 0;
  return fset;
}

void check_output(const Gif_Stream* out, int compress_immediately, bool check_pixels) {
  if (!out || out->nimages == 0 || !out->global) abort();
  for (int i = 0; i < out->nimages; ++i) {
    const Gif_Image* gfi = out->images[i];
    if (compress_immediately ? (!gfi->compressed || gfi->img) : (!gfi->img || gfi->compressed))
      abort();
    const Gif_Colormap* cm = gfi->local ? gfi->local : out->global;
    if (gfi->transparent > cm->ncol) abort();
    if (!gfi->img || !check_pixels) continue;
    for (int y = 0; y < gfi->height; ++y)
      for (int x = 0; x < gfi->width; ++x) {
        const int p = gfi->img[y][x];
        if (p >= cm->ncol && p != gfi->transparent) abort();
      }
  }
}

void check_written(Gif_Stream* out) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  if (!f) return;
  if (!Gif_FullWriteFile(out, &gif_write_info, f)) abort();
  fclose(f);
  Gif_Record rec{reinterpret_cast<uint8_t*>(buf), static_cast<uint32_t>(len)};
  Gif_StreamPtr back(Gif_FullReadRecord(&rec, READ_KEEP_COMPRESSED, "fuzz", quiet));
  free(buf);
  if (!back || back->nimages != out->nimages) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1u << 22)) return 0;
  Options op;
  for (size_t k = 0; k < 4 && k < size; ++k) op.o[k] = data[size - 1 - k];

  Gif_Record rec{data, static_cast<uint32_t>(size)};
  Gif_Stream* gfs = Gif_FullReadRecord(&rec, READ_KEEP_COMPRESSED, "fuzz", quiet);
  if (!gfs) return 0;
  // Frames placed far out widen the screen that pictures are played on.
  if (gfs->nimages > 0) Gif_CalculateScreenSize(gfs, 0);
  if (gfs->nimages == 0 || !fuzzsupport::small_enough(gfs)) {
    Gif_DeleteStream(gfs);
    return 0;
  }
  reset_driver_state();
  no_warnings = 1;
  warn_local_colormaps = 0;
  Gif_SetErrorHandler(quiet);

  // Unoptimized frames are whole screens; only when they all stay few pixels.
  if (op.bit(1, 5) && long(gfs->nimages) * gfs->screen_width * gfs->screen_height <= (4L << 20))
    (void)Gif_FullUnoptimize(gfs, 1);
  set_frame_options(op, gfs);
  set_output_options(op);
  Gt_Frameset* fset = make_frames(op, gfs);
  const int compress_immediately = op.bit(0, 7);
  int huge = 0;
  Gif_StreamPtr out(
      merge_frame_interval(fset, 0, -1, &active_output_data, compress_immediately, &huge));
  // A refusal (a frame placed past 65535) gives no stream, and must have said why.
  if (!out && error_count == 0) abort();
  if (out) check_output(out.get(), compress_immediately || huge, decodes_cleanly(data, size));
  // Every selected frame gave up its references; the stream went with the last of them.
  for (int i = 0; i < fset->count; ++i)
    if (fset->f[i].use > 0 && (fset->f[i].stream || fset->f[i].image)) abort();
  blank_frameset(fset, 0, 0, 1);
  if (out) check_written(out.get());
  return 0;
}
