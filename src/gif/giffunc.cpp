/*
 * Builds, links, copies, edits and frees the in-memory parts of a GIF: streams, images, color
 * maps, comments and extensions. Streams, images and color maps carry a reference count that
 * starts at zero, rises when a holder takes them, and lets the delete functions free them once the
 * last holder lets go. Pixels sit in one buffer reached through a table of row pointers, and the
 * buffer travels with its own release function. A process-wide table speeds up image number
 * lookups in long streams, and it relies on image lists changing through the add and remove
 * functions here.
 */
#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "gif.h"
#include "gifread.h"

namespace {

// Newest first; lives for the whole process.
Gif_DeletionHook* all_hooks = nullptr;

void run_hooks(int kind, void* obj) {
  for (Gif_DeletionHook* h = all_hooks; h;) {
    Gif_DeletionHook* next = h->next;  // a hook may remove itself
    if (h->kind == kind) h->func(kind, obj, h->callback_data);
    h = next;
  }
}

// The numbers of one long stream's images, so that numbering every image of an animation
// costs time linear in its length. Adding, removing and deleting keep it true for the stream
// they touch; the library changes image lists only through them.
struct ImageNumbers {
  static constexpr int min_images = 32;  // shorter streams are searched directly
  std::mutex mutex;
  // Atomic, so that changes to other streams can be told apart without taking the mutex. The
  // fields below are touched only under the mutex. Null means the table serves no stream.
  std::atomic<const Gif_Stream*> gfs{nullptr};
  Gif_Image* const* images = nullptr;  // the stream's array and count when last checked
  int nimages = 0;
  std::unordered_map<const Gif_Image*, int> first;  // image -> its first index
};

ImageNumbers& image_numbers() {
  static ImageNumbers* numbers = new ImageNumbers;  // never destroyed, like the images
  return *numbers;
}

// Needed on every removal: taking out one image and adding another can leave the same array and
// count, so Gif_ImageNumber would accept stale numbers. A deleted stream must go too, since a new
// one may get its address.
void forget_image_numbers(const Gif_Stream* gfs) {
  ImageNumbers& in = image_numbers();
  if (in.gfs.load(std::memory_order_relaxed) != gfs) return;
  std::lock_guard lock(in.mutex);
  // Checked again because a lookup in another stream may have taken the table over before the lock
  // was held. The map keeps its entries until the next rebuild clears it.
  if (in.gfs.load(std::memory_order_relaxed) == gfs) in.gfs.store(nullptr);
}

void note_added_image(const Gif_Stream* gfs) {
  ImageNumbers& in = image_numbers();
  if (in.gfs.load(std::memory_order_relaxed) != gfs) return;
  std::lock_guard lock(in.mutex);
  // The table is extended only if it covered every image but the new one, such as 40 entries for a
  // stream that now has 41. Otherwise the differing count makes the next lookup rebuild it.
  if (in.gfs.load(std::memory_order_relaxed) != gfs || in.nimages != gfs->nimages - 1) return;
  // An image that is already in the stream keeps its lower index, as try_emplace does not
  // overwrite.
  in.first.try_emplace(gfs->images[in.nimages], in.nimages);
  // Growing the list may have moved the array.
  in.images = gfs->images;
  in.nimages = gfs->nimages;
}

template <typename T>
T* new_zeroed() {
  T* p = Gif_New(T);
  std::memset(static_cast<void*>(p), 0, sizeof(T));
  return p;
}

// Doubles *cap (starting at 2) until it holds one more than used.
template <typename T>
void grow_for_one(T*& array, int used, int* cap) {
  // Capacity runs 2, 4, 8 and so on, so appending stays cheap on average. A full color map of 256
  // entries grows to 512.
  if (used < *cap) return;
  *cap = *cap > 0 ? *cap * 2 : 2;
  Gif_ReArray(array, T, static_cast<size_t>(*cap));
}

// Copies arrive with a count of 0; this gives the new owner its reference. Null passes through, so
// a missing color map needs no test by the caller.
Gif_Colormap* hold(Gif_Colormap* gfcm) {
  if (gfcm) ++gfcm->refcount;
  return gfcm;
}

void copy_comments(const Gif_Comment* src, Gif_Comment* dst) {
  for (int i = 0; i < src->count; ++i) {
    int len = src->len[i];
    // Empty comments go through the taking form, which keeps them.
    char* s = Gif_NewArray(char, static_cast<size_t>(len));
    if (len > 0) std::memcpy(s, src->str[i], static_cast<size_t>(len));
    Gif_AddCommentTake(dst, s, len);
  }
}

// Reads through the source's row pointers, so an interlaced or clipped source comes out as packed
// rows in screen order. dst must already have the source's width and height, because its buffer is
// sized from them.
void copy_pixels(const Gif_Image* src, Gif_Image* dst) {
  Gif_CreateUncompressedImage(dst, 0);
  const size_t w = src->width;
  for (int y = 0; y < src->height; ++y)
    if (w) std::memcpy(dst->img[y], src->img[y], w);
}

void copy_compressed(const Gif_Image* src, Gif_Image* dst) {
  dst->compressed_len = src->compressed_len;
  if (!src->free_compressed) {
    // Both images now point at the lender's memory, which must outlive them both.
    dst->compressed = src->compressed;  // borrowed bytes stay borrowed
    dst->free_compressed = nullptr;
    return;
  }
  dst->compressed = Gif_NewArray(uint8_t, src->compressed_len);
  if (dst->compressed) std::memcpy(dst->compressed, src->compressed, src->compressed_len);
  dst->free_compressed = dst->compressed ? Gif_Free : nullptr;
}

void destroy_extension_list(Gif_Stream* gfs) {
  while (Gif_Extension* gfex = gfs->extensions) {
    gfs->extensions = gfex->next;
    // With no stream set, Gif_DeleteExtension skips its search of the list, from which this entry
    // is already unlinked.
    gfex->stream = nullptr;
    Gif_DeleteExtension(gfex);
  }
}

// Intersects a span with lo..hi, hi excluded. Position 10 and length 20 clipped to 15..25 gives
// start 15 and length 10. Without overlap the length is 0 and the start may lie outside the span.
int clip_span(int pos, int len, int lo, int hi, int* new_pos) {
  int a = std::max(pos, lo), b = std::min(pos + len, hi);
  *new_pos = a;
  return std::max(b - a, 0);
}

}  // namespace

// ------------------------------------------------------------------------------ creation

Gif_Stream* Gif_NewStream() {
  Gif_Stream* gfs = new_zeroed<Gif_Stream>();
  // The reader stores loop counts from 0 to 65535, so -1 can only mean that none was given.
  gfs->loopcount = -1;
  return gfs;
}

Gif_Image* Gif_NewImage() {
  Gif_Image* gfi = new_zeroed<Gif_Image>();
  // Matches no pixel value; the 0 left by zeroing would make color 0 transparent.
  gfi->transparent = -1;
  gfi->free_image_data = Gif_Free;
  return gfi;
}

Gif_Colormap* Gif_NewColormap() {
  return new_zeroed<Gif_Colormap>();
}

// Returns null for a negative count or a capacity below 1. A capacity smaller than the count is
// raised to it, so 5 colors with capacity 3 get room for 5.
Gif_Colormap* Gif_NewFullColormap(int count, int capacity) {
  if (capacity <= 0 || count < 0) return nullptr;
  Gif_Colormap* gfcm = new_zeroed<Gif_Colormap>();
  gfcm->ncol = count;
  gfcm->capacity = std::max(count, capacity);
  // Zeroed so that an entry a caller forgets to set is black, not heap garbage.
  gfcm->col = Gif_NewArray(Gif_Color, static_cast<size_t>(gfcm->capacity));
  std::memset(static_cast<void*>(gfcm->col), 0, sizeof(Gif_Color) * size_t(gfcm->capacity));
  return gfcm;
}

Gif_Comment* Gif_NewComment() {
  return new_zeroed<Gif_Comment>();
}

Gif_Extension* Gif_NewExtension(int kind, const char* appname, int applength) {
  Gif_Extension* gfex = new_zeroed<Gif_Extension>();
  gfex->kind = kind;
  if (appname) {
    // A negative length asks for strlen. Names read from a file carry no terminator, so they need
    // an explicit length; the copy gets a terminator either way.
    if (applength < 0) applength = static_cast<int>(std::strlen(appname));
    gfex->appname = Gif_NewArray(char, static_cast<size_t>(applength) + 1);
    std::memcpy(gfex->appname, appname, static_cast<size_t>(applength));
    gfex->appname[applength] = 0;
    gfex->applength = applength;
  }
  return gfex;
}

char* Gif_CopyString(const char* s) {
  if (!s) return nullptr;
  size_t n = std::strlen(s) + 1;
  char* copy = Gif_NewArray(char, n);
  std::memcpy(copy, s, n);
  return copy;
}

// ----------------------------------------------------------------------- adding, removing

int Gif_AddImage(Gif_Stream* gfs, Gif_Image* gfi) {
  assert(gfi);
  grow_for_one(gfs->images, gfs->nimages, &gfs->imagescap);
  gfs->images[gfs->nimages++] = gfi;
  // Each place in a list holds its own reference, so one image may appear in several streams or
  // twice in one.
  ++gfi->refcount;
  note_added_image(gfs);
  return 1;
}

void Gif_RemoveImage(Gif_Stream* gfs, int inum) {
  if (inum < 0 || inum >= gfs->nimages) return;
  forget_image_numbers(gfs);
  // Gives up this stream's reference only; the image survives if it is held elsewhere. Later
  // images then move down by one index.
  Gif_DeleteImage(gfs->images[inum]);
  std::copy(gfs->images + inum + 1, gfs->images + gfs->nimages, gfs->images + inum);
  --gfs->nimages;
}

// Takes ownership of x, which must come from the library allocator because Gif_DeleteComment frees
// it. A negative length means strlen, or 0 for null.
int Gif_AddCommentTake(Gif_Comment* gfcom, char* x, int xlen) {
  if (xlen < 0) xlen = x ? static_cast<int>(std::strlen(x)) : 0;
  if (gfcom->count >= gfcom->cap) {
    const int cap = gfcom->cap > 0 ? gfcom->cap * 2 : 2;
    Gif_ReArray(gfcom->str, char*, static_cast<size_t>(cap));
    Gif_ReArray(gfcom->len, int, static_cast<size_t>(cap));
    // Stored once both arrays have grown, as they share this one capacity.
    gfcom->cap = cap;
  }
  gfcom->str[gfcom->count] = x;
  gfcom->len[gfcom->count] = xlen;
  ++gfcom->count;
  return 1;
}

// Empty text is refused here, while the taking form stores it. The stored copy has no terminating
// zero, so readers must go by its length.
int Gif_AddComment(Gif_Comment* gfcom, const char* x, int xlen) {
  if (!x) return 0;
  if (xlen < 0) xlen = static_cast<int>(std::strlen(x));
  if (xlen == 0) return 0;
  char* copy = Gif_NewArray(char, static_cast<size_t>(xlen));
  std::memcpy(copy, x, static_cast<size_t>(xlen));
  return Gif_AddCommentTake(gfcom, copy, xlen);
}

int Gif_AddExtension(Gif_Stream* gfs, Gif_Extension* gfex, int pos) {
  Gif_Extension* none = nullptr;
  return Gif_AddExtensionAfter(gfs, gfex, pos, &none);
}

// Inserts behind entries of equal position, so extensions with the same position keep the order in
// which they were added. Passing the previous insertion in *last saves walking the list from its
// head. A result of 0 means gfex already belongs to a stream and nothing changed.
int Gif_AddExtensionAfter(Gif_Stream* gfs, Gif_Extension* gfex, int pos, Gif_Extension** last) {
  if (gfex->stream) return 0;
  // The list is ordered by position, so everything up to *last goes before gfex as well.
  const bool from_last = *last && (*last)->stream == gfs && (*last)->position <= pos;
  Gif_Extension** link = from_last ? &(*last)->next : &gfs->extensions;
  while (*link && (*link)->position <= pos) link = &(*link)->next;
  *last = gfex;
  gfex->next = *link;
  *link = gfex;
  gfex->position = pos;
  gfex->stream = gfs;
  return 1;
}

// -------------------------------------------------------------------------------- lookups

int Gif_ImageNumber(const Gif_Stream* gfs, const Gif_Image* gfi) {
  if (!gfs || !gfi) return -1;
  if (gfs->nimages < ImageNumbers::min_images) {
    for (int i = 0; i < gfs->nimages; ++i)
      if (gfs->images[i] == gfi) return i;
    return -1;
  }
  ImageNumbers& in = image_numbers();
  std::lock_guard lock(in.mutex);
  if (in.gfs.load(std::memory_order_relaxed) != gfs || in.images != gfs->images ||
      in.nimages != gfs->nimages) {
    in.first.clear();
    // Runs backwards so that the lowest index is written last and wins: for images A, B, A the
    // entry for A is first 2, then 0.
    for (int i = gfs->nimages - 1; i >= 0; --i) in.first[gfs->images[i]] = i;
    in.images = gfs->images;
    in.nimages = gfs->nimages;
    in.gfs.store(gfs);
  }
  auto it = in.first.find(gfi);
  return it == in.first.end() ? -1 : it->second;
}

Gif_Image* Gif_GetImage(Gif_Stream* gfs, int n) {
  return n >= 0 && n < gfs->nimages ? gfs->images[n] : nullptr;
}

Gif_Image* Gif_GetNamedImage(Gif_Stream* gfs, const char* name) {
  if (!name) return gfs->nimages > 0 ? gfs->images[0] : nullptr;
  for (int i = 0; i < gfs->nimages; ++i)
    if (gfs->images[i]->identifier && std::strcmp(gfs->images[i]->identifier, name) == 0)
      return gfs->images[i];
  return nullptr;
}

// The search includes search_from itself, so continuing after a match means passing its next
// entry. A null next would start again at the head of the list.
Gif_Extension* Gif_GetExtension(Gif_Stream* gfs, int kind, Gif_Extension* search_from) {
  for (Gif_Extension* e = search_from ? search_from : gfs->extensions; e; e = e->next)
    if (e->kind == kind) return e;
  return nullptr;
}

// ------------------------------------------------------------------------------- deletion

void Gif_DeleteStream(Gif_Stream* gfs) {
  if (!gfs || --gfs->refcount > 0) return;
  // Has to come before the stream's memory is freed and its address can be reused.
  forget_image_numbers(gfs);
  Gif_DeleteColormap(gfs->global);
  Gif_DeleteComment(gfs->comment);
  for (int i = 0; i < gfs->nimages; ++i) Gif_DeleteImage(gfs->images[i]);
  Gif_DeleteArray(gfs->images);
  destroy_extension_list(gfs);
  // The parts are already gone here, so a stream hook can use the address as a key but must not
  // follow the stream's pointers to them.
  run_hooks(GIF_T_STREAM, gfs);
  Gif_Delete(gfs);
}

void Gif_DeleteImage(Gif_Image* gfi) {
  if (!gfi || --gfi->refcount > 0) return;
  // Unlike for streams, the hook runs while the image's fields are still intact.
  run_hooks(GIF_T_IMAGE, gfi);
  Gif_DeleteArray(gfi->identifier);
  Gif_DeleteComment(gfi->comment);
  Gif_DeleteColormap(gfi->local);
  Gif_ReleaseUncompressedImage(gfi);
  Gif_ReleaseCompressedImage(gfi);
  if (gfi->user_data && gfi->free_user_data) gfi->free_user_data(gfi->user_data);
  Gif_Delete(gfi);
}

void Gif_DeleteColormap(Gif_Colormap* gfcm) {
  if (!gfcm || --gfcm->refcount > 0) return;
  run_hooks(GIF_T_COLORMAP, gfcm);
  Gif_DeleteArray(gfcm->col);
  Gif_Delete(gfcm);
}

void Gif_DeleteComment(Gif_Comment* gfcom) {
  if (!gfcom) return;
  for (int i = 0; i < gfcom->count; ++i) Gif_DeleteArray(gfcom->str[i]);
  Gif_DeleteArray(gfcom->str);
  Gif_DeleteArray(gfcom->len);
  Gif_Delete(gfcom);
}

void Gif_DeleteExtension(Gif_Extension* gfex) {
  if (!gfex) return;
  if (gfex->data && gfex->free_data) gfex->free_data(gfex->data);
  Gif_DeleteArray(gfex->appname);
  if (gfex->stream) {
    Gif_Extension** link = &gfex->stream->extensions;
    while (*link && *link != gfex) link = &(*link)->next;
    if (*link) *link = gfex->next;
  }
  Gif_Delete(gfex);
}

int Gif_AddDeletionHook(int kind, Gif_DeletionHookFunc func, void* callback_data) {
  // Drops an equal registration first, so a hook is never listed twice; adding it again moves it
  // to the front.
  Gif_RemoveDeletionHook(kind, func, callback_data);
  Gif_DeletionHook* hook = Gif_New(Gif_DeletionHook);
  *hook = {kind, func, callback_data, all_hooks};
  all_hooks = hook;
  return 1;
}

void Gif_RemoveDeletionHook(int kind, Gif_DeletionHookFunc func, void* callback_data) {
  for (Gif_DeletionHook** link = &all_hooks; *link; link = &(*link)->next) {
    Gif_DeletionHook* h = *link;
    if (h->kind == kind && h->func == func && h->callback_data == callback_data) {
      *link = h->next;
      Gif_Delete(h);
      return;
    }
  }
}

// -------------------------------------------------------------------------------- copying

Gif_Colormap* Gif_CopyColormap(const Gif_Colormap* src) {
  if (!src) return nullptr;
  const int capacity = std::max(src->capacity, src->ncol);
  // Gif_NewFullColormap refuses a capacity of 0, so an empty map without storage is copied as a
  // plain new one.
  Gif_Colormap* dst = capacity > 0 ? Gif_NewFullColormap(src->ncol, capacity) : Gif_NewColormap();
  if (src->ncol > 0)
    std::memcpy(static_cast<void*>(dst->col), src->col, sizeof(Gif_Color) * size_t(src->ncol));
  return dst;
}

// The copy starts with a count of 0 and shares no color map or comment with the source. user_data
// is not carried over.
Gif_Image* Gif_CopyImage(const Gif_Image* src) {
  if (!src) return nullptr;
  Gif_Image* dst = Gif_NewImage();
  dst->identifier = Gif_CopyString(src->identifier);
  if (src->comment) {
    dst->comment = Gif_NewComment();
    copy_comments(src->comment, dst->comment);
  }
  dst->local = hold(Gif_CopyColormap(src->local));
  dst->transparent = src->transparent;
  dst->interlace = src->interlace;
  dst->delay = src->delay;
  dst->disposal = src->disposal;
  dst->left = src->left;
  dst->top = src->top;
  dst->width = src->width;
  dst->height = src->height;
  // Has to follow the width and height above, from which the new buffer is sized.
  if (src->img) copy_pixels(src, dst);
  if (src->compressed) copy_compressed(src, dst);
  return dst;
}

// Takes over the color map, screen, background and loop count; images, comment and extensions stay
// behind.
Gif_Stream* Gif_CopyStreamSkeleton(const Gif_Stream* gfs) {
  if (!gfs) return nullptr;
  Gif_Stream* dst = Gif_NewStream();
  dst->global = hold(Gif_CopyColormap(gfs->global));
  dst->background = gfs->background;
  dst->screen_width = gfs->screen_width;
  dst->screen_height = gfs->screen_height;
  dst->loopcount = gfs->loopcount;
  return dst;
}

Gif_Stream* Gif_CopyStreamImages(const Gif_Stream* gfs) {
  Gif_Stream* dst = Gif_CopyStreamSkeleton(gfs);
  if (!dst) return nullptr;
  for (int i = 0; i < gfs->nimages; ++i) Gif_AddImage(dst, Gif_CopyImage(gfs->images[i]));
  return dst;
}

void Gif_Debug(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vfprintf(stderr, format, ap);
  va_end(ap);
  std::fputc(' ', stderr);
}

// ----------------------------------------------------------------------------- pixel data

int Gif_SetUncompressedImage(Gif_Image* gfi, uint8_t* image_data, Gif_ReleaseFunc free_data,
                             int data_interlaced) {
  // Installing the buffer the image already holds must not free it first.
  if (image_data && image_data == gfi->image_data) gfi->image_data = nullptr;
  Gif_ReleaseUncompressedImage(gfi);
  if (!image_data) return 0;
  const int height = gfi->height;
  const size_t width = gfi->width;
  // One extra slot holds the null that ends the row table.
  uint8_t** img = Gif_NewArray(uint8_t*, size_t(height) + 1);
  if (data_interlaced) {
    // Data row k goes to its screen row, so img is always indexed in screen order, whatever the
    // order of the buffer.
    for (int k = 0; k < height; ++k)
      img[Gif_InterlaceLine(k, height)] = image_data + size_t(k) * width;
  } else {
    for (int y = 0; y < height; ++y) img[y] = image_data + size_t(y) * width;
  }
  img[height] = nullptr;
  gfi->img = img;
  gfi->image_data = image_data;
  gfi->free_image_data = free_data;
  return 1;
}

// The pixels hold leftover bytes, so the caller must write or clear all of them. A size of at
// least 1 keeps the buffer non-null even for an image without area.
int gif_create_uncleared_image(Gif_Image* gfi, int data_interlaced) {
  // 16-bit sides: the product cannot overflow size_t.
  const size_t size = std::max<size_t>(size_t(gfi->width) * gfi->height, 1);
  return Gif_SetUncompressedImage(gfi, Gif_NewPixels(size), Gif_FreePixels, data_interlaced);
}

int Gif_CreateUncompressedImage(Gif_Image* gfi, int data_interlaced) {
  gif_create_uncleared_image(gfi, data_interlaced);
  // Zeroed, so that pixels that damaged data leaves unwritten are color 0 in every run, never
  // stale bytes copied into an output file.
  std::memset(gfi->image_data, 0, std::max<size_t>(size_t(gfi->width) * gfi->height, 1));
  return 1;
}

void Gif_ReleaseUncompressedImage(Gif_Image* gfi) {
  Gif_DeleteArray(gfi->img);
  // Frees from image_data and not from img[0], which interlacing or clipping may have moved.
  // Without a release function the buffer is borrowed and stays.
  if (gfi->image_data && gfi->free_image_data) gfi->free_image_data(gfi->image_data);
  gfi->img = nullptr;
  gfi->image_data = nullptr;
  gfi->free_image_data = nullptr;
}

void Gif_ReleaseCompressedImage(Gif_Image* gfi) {
  if (gfi->compressed && gfi->free_compressed) gfi->free_compressed(gfi->compressed);
  gfi->compressed = nullptr;
  gfi->compressed_len = 0;
  gfi->free_compressed = nullptr;
}

// Counts passes from their far end so that no pass table or loop is needed: the last row of
// each pass lands on the last screen row of that pass's residue class.
int Gif_InterlaceLine(int line, int height) {
  const int h = height - 1;
  if (line > h / 2) return line * 2 - (h | 1);
  if (line > h / 4) return line * 4 - ((h & ~3) + 2);
  if (line > h / 8) return line * 8 - ((h & ~7) + 4);
  return line * 8;
}

// General rectangles shift the row pointers; the program itself clips only at the origin.
int Gif_ClipImage(Gif_Image* gfi, int left, int top, int width, int height) {
  if (!gfi->img) return 0;
  int new_left = 0, new_top = 0;
  const int new_width = clip_span(gfi->left, gfi->width, left, left + width, &new_left);
  const int new_height = clip_span(gfi->top, gfi->height, top, top + height, &new_top);
  // Without overlap the new start may lie beyond the image, so no shift is made.
  const int dx = new_width > 0 ? new_left - gfi->left : 0;
  const int dy = new_height > 0 ? new_top - gfi->top : 0;
  if (dx > 0 || dy > 0) {
    // Going upwards is needed: row y + dy is read before a later turn overwrites it. Only pointers
    // move; the buffer stays as it was.
    for (int y = 0; y < new_height; ++y) gfi->img[y] = gfi->img[y + dy] + dx;
    gfi->left = static_cast<uint16_t>(gfi->left + dx);
    gfi->top = static_cast<uint16_t>(gfi->top + dy);
  }
  gfi->width = static_cast<uint16_t>(new_width);
  gfi->height = static_cast<uint16_t>(new_height);
  gfi->img[new_height] = nullptr;
  return 1;
}

// Leaves a 1 by 1 image whose only pixel is transparent; its position is not changed.
void Gif_MakeImageEmpty(Gif_Image* gfi) {
  Gif_ReleaseUncompressedImage(gfi);
  Gif_ReleaseCompressedImage(gfi);
  gfi->width = gfi->height = 1;
  gfi->transparent = 0;
  Gif_CreateUncompressedImage(gfi, 0);
  gfi->img[0][0] = 0;
}

void Gif_CalculateScreenSize(Gif_Stream* gfs, int force) {
  int w = 0, h = 0;
  for (int i = 0; i < gfs->nimages; ++i) {
    const Gif_Image* gfi = gfs->images[i];
    w = std::max(w, gfi->left + gfi->width);
    h = std::max(h, gfi->top + gfi->height);
  }
  if (w == 0 && (gfs->screen_width == 0 || force)) w = 640;
  if (h == 0 && (gfs->screen_height == 0 || force)) h = 480;
  // Without force the screen can only grow: images reaching to 110 widen a screen of 50 to 110 but
  // leave one of 200 alone.
  if (!force) {
    w = std::max<int>(w, gfs->screen_width);
    h = std::max<int>(h, gfs->screen_height);
  }
  // An image can reach past 65535; the screen field cannot.
  gfs->screen_width = static_cast<uint16_t>(std::min(w, 65535));
  gfs->screen_height = static_cast<uint16_t>(std::min(h, 65535));
}

// ---------------------------------------------------------------------------------- colors

int Gif_ColorEq(const Gif_Color* c1, const Gif_Color* c2) {
  return c1->c.comp.red == c2->c.comp.red && c1->c.comp.green == c2->c.comp.green &&
         c1->c.comp.blue == c2->c.comp.blue;
}

int Gif_FindColor(const Gif_Colormap* gfcm, const Gif_Color* c) {
  for (int i = 0; i < gfcm->ncol; ++i)
    if (Gif_ColorEq(&gfcm->col[i], c)) return i;
  return -1;
}

// Returns the index of an equal color at or after look_from, or appends. A negative look_from
// skips the search and always appends, even a duplicate.
int Gif_AddColor(Gif_Colormap* gfcm, const Gif_Color* c, int look_from) {
  if (look_from >= 0)
    for (int i = look_from; i < gfcm->ncol; ++i)
      if (Gif_ColorEq(&gfcm->col[i], c)) return i;
  grow_for_one(gfcm->col, gfcm->ncol, &gfcm->capacity);
  gfcm->col[gfcm->ncol] = *c;
  return gfcm->ncol++;
}

// An exclusive upper bound taken from the minimum code size in the first data byte: 8 gives 256,
// and 1 gives 4. Without data it is 256.
int Gif_ImageColorBound(const Gif_Image* gfi) {
  if (!gfi->compressed || gfi->compressed_len == 0) return 256;
  // The decoder reads code sizes below 2 as 2, so such data can still hold values 2 and 3.
  // Keep the shift defined for damaged code sizes of 31.
  return 1 << std::clamp(gfi->compressed[0] & 31, 2, 30);
}

void Gif_InitCompressInfo(Gif_CompressInfo* gcinfo) {
  std::memset(static_cast<void*>(gcinfo), 0, sizeof(*gcinfo));
  gcinfo->flags = 0;
  gcinfo->loss = 0;
}
