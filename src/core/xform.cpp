// Crop, flip and rotate single decoded images, keeping the picture where the frame's options
// put it on the screen; change colormaps by color changes and by commands.
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tessark.h"

namespace {

// Edits decoded images in place and rewrites colormaps. Cropping, flipping and rotating rearrange
// rows or pixels, move the image to its matching place on the screen, and drop the compressed data
// that no longer fits. Color transforms form a linked list run in order over the global and local
// colormaps; a node holds either a chain of color changes or a shell command. A command receives
// the colormap as text on its input, and its output comes back through a temporary file and
// read_colormap_file.
struct Rect {
  int x, y, w, h;
};

// The crop in image coordinates, clipped to the image; sizes may still be negative.
Rect clip_crop(const Gt_Crop* crop, const Gif_Image* gfi) {
  Rect r{crop->x - gfi->left, crop->y - gfi->top, crop->w, crop->h};
  // A crop starting left of the image loses the part that sticks out: x -10 with width 50 becomes
  // x 0 with width 40.
  if (r.x < 0) {
    r.w += r.x;
    r.x = 0;
  }
  if (r.y < 0) {
    r.h += r.y;
    r.y = 0;
  }
  if (r.w > 0 && r.x + r.w > gfi->width) r.w = gfi->width - r.x;
  if (r.h > 0 && r.y + r.h > gfi->height) r.h = gfi->height - r.y;
  return r;
}

// Positions wrap as 16-bit values when an image lies partly off the screen.
uint16_t wrap16(int v) { return static_cast<uint16_t>(v); }

// Pixels have changed, so stored LZW data no longer describes them.
void drop_stale_compressed(Gif_Image* gfi) { Gif_ReleaseCompressedImage(gfi); }

// Only the row pointers are swapped; the pixel bytes stay where they are.
void reverse_rows(Gif_Image* gfi) { std::reverse(gfi->img, gfi->img + gfi->height); }

void reverse_pixels(Gif_Image* gfi) {
  const int w = gfi->width;
  for (int y = 0; y < gfi->height; ++y) std::reverse(gfi->img[y], gfi->img[y] + w);
}

// New row r is old column r read from the bottom row up.
void rotate_clockwise(uint8_t* const* src, int w, int h, uint8_t* dst) {
  for (int r = 0; r < w; ++r) {
    uint8_t* out = dst + static_cast<size_t>(r) * h;
    for (int c = 0; c < h; ++c) out[c] = src[h - 1 - c][r];
  }
}

// New row r is old column w - 1 - r read from the top row down.
void rotate_counterclockwise(uint8_t* const* src, int w, int h, uint8_t* dst) {
  for (int r = 0; r < w; ++r) {
    uint8_t* out = dst + static_cast<size_t>(r) * h;
    const int col = w - 1 - r;
    for (int c = 0; c < h; ++c) out[c] = src[c][col];
  }
}

}  // namespace

void combine_crop(Gt_Crop* dstcrop, const Gt_Crop* srccrop, const Gif_Image* gfi) {
  const Rect r = clip_crop(srccrop, gfi);
  dstcrop->x = r.x;
  dstcrop->y = r.y;
  // A crop that misses the image comes out of clip_crop with a negative size, stored here as 0.
  dstcrop->w = std::max(r.w, 0);
  dstcrop->h = std::max(r.h, 0);
}

// Returns 1 if the frame survives and 0 if nothing is left of it or it has no decoded pixels. With
// preserve_total_crop, a frame cropped away entirely is kept as a placeholder.
int crop_image(Gif_Image* gfi, const Gt_Crop* crop, int preserve_total_crop) {
  if (!gfi->img) return 0;
  const Rect r = clip_crop(crop, gfi);
  uint8_t** old_rows = gfi->img;
  int kept = 1;

  if (r.w > 0 && r.h > 0) {
    uint8_t** rows = Gif_NewArray(uint8_t*, static_cast<size_t>(r.h) + 1);
    // The new rows point into the existing pixel data, shifted right by r.x, so no pixels are
    // copied and that data must outlive them.
    for (int j = 0; j < r.h; ++j) rows[j] = old_rows[r.y + j] + r.x;
    rows[r.h] = nullptr;
    gfi->img = rows;
    gfi->left = wrap16(gfi->left + r.x - crop->left_offset);
    gfi->top = wrap16(gfi->top + r.y - crop->top_offset);
    gfi->width = static_cast<uint16_t>(r.w);
    gfi->height = static_cast<uint16_t>(r.h);
  } else if (preserve_total_crop && old_rows[0]) {
    // One pixel made transparent keeps the frame's place (and delay) in the animation.
    uint8_t** rows = Gif_NewArray(uint8_t*, 2);
    rows[0] = old_rows[0];
    rows[1] = nullptr;
    gfi->img = rows;
    gfi->width = gfi->height = 1;
    // The remaining pixel's own value becomes the transparent index, so it shows nothing whatever
    // color it had.
    gfi->transparent = rows[0][0];
  } else if (preserve_total_crop) {
    // A 0-sized image has no first row to borrow a pixel from.
    Gif_MakeImageEmpty(gfi);
    return 1;
  } else {
    uint8_t** rows = Gif_NewArray(uint8_t*, 1);
    rows[0] = nullptr;
    gfi->img = rows;
    gfi->width = gfi->height = 0;
    kept = 0;
  }

  // Only the old pointer array is freed, and only now, since the branches above still read from
  // it.
  Gif_DeleteArray(old_rows);
  drop_stale_compressed(gfi);
  return kept;
}

// Width and height are those of the screen, so the image is mirrored within it: on a screen 100
// high, an image 20 high at top 10 moves to top 70.
void flip_image(Gif_Image* gfi, int width, int height, int is_vert) {
  if (!gfi->img) return;
  if (is_vert) {
    reverse_rows(gfi);
    gfi->top = wrap16(height - gfi->height - gfi->top);
  } else {
    reverse_pixels(gfi);
    gfi->left = wrap16(width - gfi->width - gfi->left);
  }
  drop_stale_compressed(gfi);
}

int rotate_image(Gif_Image* gfi, int width, int height, int rotation) {
  assert(rotation == 1 || rotation == 3);
  // Repeats the assertion for builds where NDEBUG removes it, and refuses images without decoded
  // pixels.
  if ((rotation != 1 && rotation != 3) || !gfi->img) return 0;
  const int w = gfi->width;
  const int h = gfi->height;
  // At least one byte is requested, so an image of zero size still gets a real buffer.
  const size_t size = std::max<size_t>(static_cast<size_t>(w) * static_cast<size_t>(h), 1);
  uint8_t* data = Gif_NewArray(uint8_t, size);

  // The old position is saved because each branch overwrites one coordinate before reading the
  // other.
  const int left = gfi->left;
  const int top = gfi->top;
  if (rotation == 1) {
    rotate_clockwise(gfi->img, w, h, data);
    // On a screen 100 by 80, a 30 by 20 image at 10,5 turns clockwise to left 80 - 20 - 5 = 55 and
    // top 10; counterclockwise it lands at left 5 and top 100 - 30 - 10 = 60.
    gfi->left = wrap16(height - h - top);
    gfi->top = wrap16(left);
  } else {
    rotate_counterclockwise(gfi->img, w, h, data);
    gfi->top = wrap16(width - w - left);
    gfi->left = wrap16(top);
  }

  // The old pixels can go only after the rotation has read them. The swapped size is then set
  // before the new buffer is attached, with Gif_Free as its release function.
  Gif_ReleaseUncompressedImage(gfi);
  drop_stale_compressed(gfi);
  gfi->width = static_cast<uint16_t>(h);
  gfi->height = static_cast<uint16_t>(w);
  return Gif_SetUncompressedImage(gfi, data, Gif_Free, 0);
}

// ---------------------------------------------------------------------------------------------
// Colormap transformations: color changes and commands run on every colormap.

Gt_ColorTransform* input_transforms = nullptr;
Gt_ColorTransform* output_transforms = nullptr;

// Returns the head of the list, which is the new node when the list was empty, so the caller must
// store the result. Appending at the end keeps transforms in the order given.
Gt_ColorTransform* append_color_transform(Gt_ColorTransform* list, color_transform_func func,
                                          void* data) {
  Gt_ColorTransform* t = new Gt_ColorTransform{nullptr, func, data};
  if (!list) return t;
  Gt_ColorTransform* last = list;
  while (last->next) last = last->next;
  last->next = t;
  return list;
}

namespace {

void delete_color_changes(Gt_ColorChange* cc) {
  while (cc) {
    Gt_ColorChange* next = cc->next;
    delete cc;
    cc = next;
  }
}

}  // namespace

// A color-change node owns its list of changes; command texts belong to the command line.
Gt_ColorTransform* delete_color_transforms(Gt_ColorTransform* list, color_transform_func func) {
  Gt_ColorTransform** pp = &list;
  while (*pp) {
    Gt_ColorTransform* t = *pp;
    if (t->func != func) {
      pp = &t->next;
      continue;
    }
    *pp = t->next;
    if (func == color_change_transformer)
      delete_color_changes(static_cast<Gt_ColorChange*>(t->data));
    delete t;
  }
  return list;
}

void apply_color_transforms(Gt_ColorTransform* list, Gif_Stream* gfs) {
  // One transform finishes with all the colormaps before the next begins, so a later one sees the
  // colors an earlier one produced.
  for (Gt_ColorTransform* t = list; t; t = t->next) {
    if (gfs->global) t->func(gfs->global, t->data);
    for (int i = 0; i < gfs->nimages; ++i)
      if (gfs->images[i]->local) t->func(gfs->images[i]->local, t->data);
  }
}

Gt_ColorTransform* append_color_change(Gt_ColorTransform* list, Gif_Color old_color,
                                       Gif_Color new_color) {
  Gt_ColorChange* cc = new Gt_ColorChange{nullptr, old_color, new_color};
  Gt_ColorTransform* last = list;
  while (last && last->next) last = last->next;
  // Changes join the last node only if it already holds changes. After a command a new node is
  // started, so the change still runs after that command.
  if (last && last->func == color_change_transformer) {
    Gt_ColorChange* tail = static_cast<Gt_ColorChange*>(last->data);
    while (tail->next) tail = tail->next;
    tail->next = cc;
    return list;
  }
  return append_color_transform(list, color_change_transformer, cc);
}

void color_change_transformer(Gif_Colormap* gfcm, void* thunk) {
  for (int i = 0; i < gfcm->ncol; ++i)
    for (const Gt_ColorChange* cc = static_cast<const Gt_ColorChange*>(thunk); cc; cc = cc->next) {
      bool match = cc->old_color.haspixel ? uint32_t(i) == cc->old_color.pixel
                                          : Gif_ColorEq(&gfcm->col[i], &cc->old_color);
      if (match) {
        gfcm->col[i] = cc->new_color;
        // The first match wins and its result is not matched again within the chain: with red to
        // blue followed by blue to green, a red entry ends up blue.
        break;
      }
    }
}

namespace {

[[nodiscard]] bool write_colormap_lines(FILE* f, const Gif_Colormap* gfcm) {
  // A command that exits without reading must not kill the program.
  void (*old_handler)(int) = signal(SIGPIPE, SIG_IGN);
  bool ok = true;
  for (int i = 0; i < gfcm->ncol && ok; ++i) {
    const Gif_Color& c = gfcm->col[i];
    ok = fprintf(f, "%d %d %d\n", c.c.comp.red, c.c.comp.green, c.c.comp.blue) > 0;
  }
  // The pipe is buffered, so a closed reader may show up only at this flush, which therefore comes
  // before the old SIGPIPE handler is restored.
  fflush(f);
  signal(SIGPIPE, old_handler);
  return ok;
}

// Returns the colormap the command printed, or null after an error. Whether all the input was
// written is not considered; the exit status and the output decide.
Gif_Colormap* run_color_command(const char* command, const char* tmp_file,
                                const Gif_Colormap* gfcm) {
  // The command reads the colormap from the pipe, and the shell sends its standard output to the
  // temporary file.
  std::string line = std::string(command) + "  >" + tmp_file;
  FILE* f = popen(line.c_str(), "w");
  if (!f) {
    remove(tmp_file);
    fatal_error("can%,t run color transformation command: %s", strerror(errno));
  }
  (void)write_colormap_lines(f, gfcm);
  clearerr(f);
  errno = 0;
  // Waits for the command to end, so its output is complete before the file is opened.
  int status = pclose(f);
  if (status < 0) {
    error(1, "color transformation error: %s", strerror(errno));
    return nullptr;
  }
  if (status != 0) {
    error(1, "color transformation command failed");
    return nullptr;
  }
  FILE* result = fopen(tmp_file, "r");
  if (!result) {
    error(1, "color transformation command generated no output");
    return nullptr;
  }
  Gif_Colormap* cm = read_colormap_file("<color transformation>", result);
  // read_colormap_file leaves a stream it was given open, so it is closed here.
  fclose(result);
  return cm;
}

}  // namespace

void pipe_color_transformer(Gif_Colormap* gfcm, void* thunk) {
  char tmp_file[] = "/tmp/tessark.XXXXXX";
  int fd = mkstemp(tmp_file);
  if (fd < 0) fatal_error("can%,t create temporary file!");
  // Only the name is needed from here on, because the shell opens the file itself.
  close(fd);
  Gif_Colormap* cm = run_color_command(static_cast<const char*>(thunk), tmp_file, gfcm);
  if (cm) {
    int n = cm->ncol;
    if (n < gfcm->ncol) {
      warning(1, "too few colors in color transformation results");
    } else if (n > gfcm->ncol) {
      warning(1, "too many colors in color transformation results");
      n = gfcm->ncol;
    }
    // Colors are replaced in place and ncol stays the same, so pixel indexes keep their meaning.
    // If a command returns 10 colors for a map of 16, entries 10 to 15 keep their old values.
    for (int i = 0; i < n; ++i) gfcm->col[i] = cm->col[i];
  }
  remove(tmp_file);
  Gif_DeleteColormap(cm);
}
