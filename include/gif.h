// The tessark GIF library: a GIF file in memory as plain records with counted references,
// a tolerant reader and a writer with an LZW encoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

struct Gif_Stream;
struct Gif_Image;
struct Gif_Colormap;
struct Gif_Comment;
struct Gif_Extension;

using Gif_Code = uint16_t;

// Releases a buffer owned by an image or extension; none means the buffer is borrowed.
using Gif_ReleaseFunc = void (*)(void*);

// Name used by the library's fatal messages; the program's entry sets it.
extern const char* program_name;

// ---------------------------------------------------------------------------------------------
// Allocation. Every allocation of the library goes through Gif_Realloc, which ends the program
// with a message instead of returning failure.

void* Gif_Realloc(void* p, size_t s, size_t n, const char* file, int line);
void Gif_Free(void* p);
// The one way out when memory runs short, for the library and its callers alike. huge: the
// size asked for could not even be represented.
[[noreturn]] void Gif_OutOfMemory(int huge);
// Called once after the out-of-memory message and before the program ends, so that a caller
// can say what it leaves undone. It must not return to where memory ran out.
void Gif_SetOutOfMemoryHook(void (*hook)());

// Pixel buffers of at least n bytes, not initialised. Large ones are recycled after
// Gif_FreePixels, so decoding frame after frame reuses memory already mapped. Either release
// function may free a buffer of either kind.
uint8_t* Gif_NewPixels(size_t n);
void Gif_FreePixels(void* p);

#define Gif_New(t) (static_cast<t*>(Gif_Realloc(nullptr, sizeof(t), 1, __FILE__, __LINE__)))
#define Gif_NewArray(t, n) \
  (static_cast<t*>(Gif_Realloc(nullptr, sizeof(t), (n), __FILE__, __LINE__)))
#define Gif_ReArray(p, t, n) \
  ((p) = static_cast<t*>(Gif_Realloc((p), sizeof(t), (n), __FILE__, __LINE__)))
#define Gif_Delete(p) Gif_Free(p)
#define Gif_DeleteArray(p) Gif_Free(p)

// ---------------------------------------------------------------------------------------------
// Records

struct Gif_Color {
  uint8_t haspixel;  // scratch mark of the pass that uses it
  struct {
    struct {
      uint8_t red, green, blue;
    } comp;
  } c;
  uint32_t pixel;  // scratch value of the pass that uses it
};

struct Gif_Colormap {
  int ncol;      // entries in use
  int capacity;  // entries allocated
  uint32_t userflags;
  int refcount;
  Gif_Color* col;
};

struct Gif_Comment {
  char** str;  // byte strings, not terminated, any byte allowed
  int* len;
  int count;
  int cap;
};

struct Gif_Image {
  char* identifier;      // name, or none; owned
  Gif_Comment* comment;  // comments before this image; owned
  Gif_Colormap* local;   // one reference held
  int16_t transparent;   // -1: none
  uint16_t delay;        // hundredths of a second
  uint8_t disposal;      // 0..7
  uint16_t left, top, width, height;
  uint8_t interlace;

  // Uncompressed form: img[y] is screen row y (height + 1 entries, last none).
  uint8_t** img;
  uint8_t* image_data;
  Gif_ReleaseFunc free_image_data;

  // Compressed form: min code size byte, sub-blocks, zero terminator.
  uint32_t compressed_len;
  uint8_t* compressed;
  Gif_ReleaseFunc free_compressed;

  void* user_data;
  Gif_ReleaseFunc free_user_data;
  int refcount;
};

struct Gif_Extension {
  int kind;       // label 0..255; 255 is an application extension
  char* appname;  // kind 255: terminated identifier, owned
  int applength;
  uint8_t* data;
  uint32_t length;
  int position;        // index of the image this precedes; >= nimages: after the last
  int packetized;      // 1: data holds length-prefixed sub-blocks as read
  Gif_Stream* stream;  // stream whose list holds this, or none
  Gif_Extension* next;
  Gif_ReleaseFunc free_data;
};

struct Gif_Stream {
  Gif_Colormap* global;  // one reference held
  uint8_t background;
  uint16_t screen_width, screen_height;
  long loopcount;        // -1: no loop extension; 0: forever; n: n times
  Gif_Comment* comment;  // comments after the last image
  Gif_Image** images;    // one reference held to each
  int nimages;
  int imagescap;
  Gif_Extension* extensions;  // ordered by position
  unsigned errors;            // errors met while reading
  int userflags;
  const char* landmark;  // not owned
  int refcount;
};

// ---------------------------------------------------------------------------------------------
// Creation, sharing, copying and deletion

Gif_Stream* Gif_NewStream();
Gif_Image* Gif_NewImage();
Gif_Colormap* Gif_NewColormap();
Gif_Colormap* Gif_NewFullColormap(int count, int capacity);
Gif_Comment* Gif_NewComment();
Gif_Extension* Gif_NewExtension(int kind, const char* appname, int applength);
char* Gif_CopyString(const char* s);

int Gif_AddImage(Gif_Stream* gfs, Gif_Image* gfi);
void Gif_RemoveImage(Gif_Stream* gfs, int inum);
int Gif_AddComment(Gif_Comment* gfcom, const char* x, int xlen);
int Gif_AddCommentTake(Gif_Comment* gfcom, char* x, int xlen);
[[nodiscard]] int Gif_AddExtension(Gif_Stream* gfs, Gif_Extension* gfex, int pos);
// Gif_AddExtension for a caller that adds many extensions, mostly in order of position: the
// search for the place starts after *last, the extension this call last added to gfs (none at
// first), when that is as far as pos, so adding a file's worth costs linear time. *last must
// still be in gfs's list.
[[nodiscard]] int Gif_AddExtensionAfter(Gif_Stream* gfs, Gif_Extension* gfex, int pos,
                                        Gif_Extension** last);

int Gif_ImageNumber(const Gif_Stream* gfs, const Gif_Image* gfi);
Gif_Image* Gif_GetImage(Gif_Stream* gfs, int n);
Gif_Image* Gif_GetNamedImage(Gif_Stream* gfs, const char* name);
Gif_Extension* Gif_GetExtension(Gif_Stream* gfs, int kind, Gif_Extension* search_from);

void Gif_DeleteStream(Gif_Stream* gfs);
void Gif_DeleteImage(Gif_Image* gfi);
void Gif_DeleteColormap(Gif_Colormap* gfcm);
void Gif_DeleteComment(Gif_Comment* gfcom);
void Gif_DeleteExtension(Gif_Extension* gfex);

Gif_Colormap* Gif_CopyColormap(const Gif_Colormap* src);
Gif_Image* Gif_CopyImage(const Gif_Image* src);
Gif_Stream* Gif_CopyStreamSkeleton(const Gif_Stream* gfs);
Gif_Stream* Gif_CopyStreamImages(const Gif_Stream* gfs);

// Deletion hooks, called when an object of their kind is destroyed; newest first.
enum { GIF_T_STREAM = 0, GIF_T_IMAGE = 1, GIF_T_COLORMAP = 2 };
using Gif_DeletionHookFunc = void (*)(int kind, void* obj, void* callback_data);
struct Gif_DeletionHook {
  int kind;
  Gif_DeletionHookFunc func;
  void* callback_data;
  Gif_DeletionHook* next;
};
int Gif_AddDeletionHook(int kind, Gif_DeletionHookFunc func, void* callback_data);
void Gif_RemoveDeletionHook(int kind, Gif_DeletionHookFunc func, void* callback_data);

void Gif_Debug(const char* format, ...);

// ---------------------------------------------------------------------------------------------
// Pixel data and colors

[[nodiscard]] int Gif_SetUncompressedImage(Gif_Image* gfi, uint8_t* image_data,
                                           Gif_ReleaseFunc free_data, int data_interlaced);
int Gif_CreateUncompressedImage(Gif_Image* gfi, int data_interlaced);
void Gif_ReleaseUncompressedImage(Gif_Image* gfi);
void Gif_ReleaseCompressedImage(Gif_Image* gfi);
int Gif_InterlaceLine(int line, int height);
[[nodiscard]] int Gif_ClipImage(Gif_Image* gfi, int left, int top, int width, int height);
void Gif_MakeImageEmpty(Gif_Image* gfi);
void Gif_CalculateScreenSize(Gif_Stream* gfs, int force);

int Gif_ColorEq(const Gif_Color* c1, const Gif_Color* c2);
int Gif_FindColor(const Gif_Colormap* gfcm, const Gif_Color* c);
int Gif_AddColor(Gif_Colormap* gfcm, const Gif_Color* c, int look_from);
int Gif_ImageColorBound(const Gif_Image* gfi);

// ---------------------------------------------------------------------------------------------
// Reading

struct Gif_Reader {
  FILE* f;           // file source
  const uint8_t* v;  // memory source: next byte
  uint32_t w;        // memory source: bytes left
  uint32_t length;   // memory source: total bytes
  int is_record;     // 1: memory, 0: file
  int is_eoi;
  uint8_t (*byte_getter)(Gif_Reader*);
  uint32_t (*block_getter)(uint8_t* p, uint32_t s, Gif_Reader*);
  uint32_t (*offseter)(Gif_Reader*);
  int (*eofer)(Gif_Reader*);
};

struct Gif_Record {
  const uint8_t* data;
  uint32_t length;
};

enum {
  READ_KEEP_COMPRESSED = 1,
  READ_DECODE_PIXELS = 2,
  READ_BORROW_DATA = 4,  // memory records only; implies READ_KEEP_COMPRESSED
  READ_NO_TRAILER_CHECK = 8,
};

// is_error: 1 error, 0 warning, -1 the one call that ends a read (no message, no image).
using Gif_ReadErrorHandler = void (*)(Gif_Stream* gfs, Gif_Image* gfi, int is_error,
                                      const char* message);

[[nodiscard]] Gif_Stream* Gif_FullReadFile(FILE* f, int read_flags, const char* landmark,
                                           Gif_ReadErrorHandler handler);
[[nodiscard]] Gif_Stream* Gif_FullReadRecord(const Gif_Record* gifrec, int read_flags,
                                             const char* landmark, Gif_ReadErrorHandler handler);
[[nodiscard]] Gif_Stream* Gif_ReadFile(FILE* f);
[[nodiscard]] Gif_Stream* Gif_ReadRecord(const Gif_Record* gifrec);
void Gif_SetErrorHandler(Gif_ReadErrorHandler handler);
[[nodiscard]] int Gif_FullUncompressImage(Gif_Stream* gfs, Gif_Image* gfi,
                                          Gif_ReadErrorHandler handler);
// Gif_FullUncompressImage that, when it gives gfi pixels from its data, also sets shown[v]
// (256 entries) to 1 for each value v among them and to 0 for the others.
[[nodiscard]] int Gif_UncompressImageValues(Gif_Stream* gfs, Gif_Image* gfi,
                                            Gif_ReadErrorHandler handler, uint8_t* shown);

// ---------------------------------------------------------------------------------------------
// Writing

enum {
  Gif_CompressCareful = 1,
  Gif_CompressClearWhenFull = 2,
  Gif_CompressTryBoth = 4,
  Gif_CompressKeepSmaller = 8,
};

struct Gif_CompressInfo {
  int flags;
  int loss;          // 0: lossless; > 0: per-pixel tolerance 10 * loss
  void* padding[6];  // room for later settings; always copied whole
};

void Gif_InitCompressInfo(Gif_CompressInfo* gcinfo);
[[nodiscard]] int Gif_FullWriteFile(Gif_Stream* gfs, const Gif_CompressInfo* gcinfo, FILE* f);
[[nodiscard]] int Gif_WriteFile(Gif_Stream* gfs, FILE* f);
[[nodiscard]] int Gif_FullCompressImage(Gif_Stream* gfs, Gif_Image* gfi,
                                        const Gif_CompressInfo* gcinfo);
[[nodiscard]] int Gif_CompressImage(Gif_Stream* gfs, Gif_Image* gfi);

// ---------------------------------------------------------------------------------------------
// Unoptimization: every frame becomes a full-screen frame. Over a global colormap alone, frames
// index it; returns 0 when a frame needed a transparent index with all 256 taken (that frame
// keeps its own rectangle). With local colormaps (or none global), each frame indexes the
// global colormap where it holds the frame's colors and a table of its own otherwise; returns
// 0, changing nothing, when a frame shows more than 256 colors counting transparency. Flag
// bit 0: give a frame the clearing disposal only when the next frame uncovers opaque pixels.
// Screens of more than 2^25 pixels are refused too.

[[nodiscard]] int Gif_FullUnoptimize(Gif_Stream* gfs, int flags);
[[nodiscard]] int Gif_Unoptimize(Gif_Stream* gfs);

// ---------------------------------------------------------------------------------------------
// Owners for C++ callers, so that a function that fails half-way cannot leak.

struct Gif_StreamDelete {
  void operator()(Gif_Stream* s) const { Gif_DeleteStream(s); }
};
struct Gif_ImageDelete {
  void operator()(Gif_Image* i) const { Gif_DeleteImage(i); }
};
struct Gif_ColormapDelete {
  void operator()(Gif_Colormap* c) const { Gif_DeleteColormap(c); }
};
struct Gif_CommentDelete {
  void operator()(Gif_Comment* c) const { Gif_DeleteComment(c); }
};
struct Gif_ExtensionDelete {
  void operator()(Gif_Extension* e) const { Gif_DeleteExtension(e); }
};
struct Gif_FreeDelete {
  void operator()(void* p) const { Gif_Free(p); }
};

using Gif_StreamPtr = std::unique_ptr<Gif_Stream, Gif_StreamDelete>;
using Gif_ImagePtr = std::unique_ptr<Gif_Image, Gif_ImageDelete>;
using Gif_ColormapPtr = std::unique_ptr<Gif_Colormap, Gif_ColormapDelete>;
using Gif_CommentPtr = std::unique_ptr<Gif_Comment, Gif_CommentDelete>;
using Gif_ExtensionPtr = std::unique_ptr<Gif_Extension, Gif_ExtensionDelete>;
template <typename T>
using Gif_Buffer = std::unique_ptr<T, Gif_FreeDelete>;
