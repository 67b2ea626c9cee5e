/*
 * These tests pin down the GIF object library by calling it directly on small hand-built streams,
 * images, colormaps, extensions and comments, with no GIF files read. Two recorders back the
 * ownership checks: deletion hooks report which objects die, and a stand-alone release function
 * logs the buffers it is handed. Both write to state that outlives a single call, so hooks must be
 * removed and global logs cleared before they are used again. Pixel checks read through the row
 * pointers in img, which shows interlaced or clipped images as the screen would. Objects under
 * test are held raw where the deletion itself is being examined, and by smart pointers elsewhere.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gif.h"

// Sanitizer allocators report impossible sizes themselves instead of returning none.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define UNDER_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The inner test stands on its own line because a preprocessor that lacks __has_feature could not
// parse the call, even behind a defined() check in the same expression.
#define UNDER_SANITIZER_ALLOCATOR 1
#endif
#endif

namespace {

// Records every deletion of the hooked kinds, so tests can see when an object really dies.
struct Deaths {
  // Kind and address, in order of deletion. The addresses are for comparing, since the objects
  // behind them are gone.
  std::vector<std::pair<int, void*>> seen;
  // Being static, it has no object of its own; the recorder comes back through data, so several
  // recorders can be active with the same function.
  static void hook(int kind, void* obj, void* data) {
    static_cast<Deaths*>(data)->seen.emplace_back(kind, obj);
  }
  // The hooks hold this as their data, so the recorder has to stay at one address until its
  // destructor runs.
  explicit Deaths(std::initializer_list<int> kinds) : kinds_(kinds) {
    for (int k : kinds_) Gif_AddDeletionHook(k, hook, this);
  }
  // Removal names the same kind, function and data as the registration. A hook left behind would
  // write into a destroyed recorder at the next deletion.
  ~Deaths() {
    for (int k : kinds_) Gif_RemoveDeletionHook(k, hook, this);
  }
  // Matches by address alone, whatever the kind. A later object given the same address would also
  // count as dead, so ask soon after the deletion.
  bool died(void* obj) const {
    for (auto& [k, o] : seen)
      if (o == obj) return true;
    return false;
  }

 private:
  std::vector<int> kinds_;
};

// A release function that counts calls instead of freeing, for borrowed-vs-owned checks.
std::vector<void*> released;
// Since nothing is freed here, stack arrays can be handed over as if they were owned buffers.
void count_release(void* p) {
  released.push_back(p);
}

// The zeroed start leaves the scratch fields haspixel and pixel at 0, so a test that wants them
// has to set them itself.
Gif_Color rgb(uint8_t r, uint8_t g, uint8_t b) {
  Gif_Color c{};
  c.c.comp = {r, g, b};
  return c;
}

// The image has a size but no pixels yet, and nobody holds it: the caller must add it to a stream,
// wrap it or delete it. Values are cut to 16 bits, so keep them within 0 to 65535.
Gif_Image* image_sized(int w, int h, int left = 0, int top = 0) {
  Gif_Image* gfi = Gif_NewImage();
  gfi->width = uint16_t(w);
  gfi->height = uint16_t(h);
  gfi->left = uint16_t(left);
  gfi->top = uint16_t(top);
  return gfi;
}

// Rows as strings of digits, read through img.
std::vector<std::string> rows(const Gif_Image* gfi) {
  // Needs img to be set and pixel values from 0 to 9, as larger ones run past the digits. Height 0
  // gives an empty list, while width 0 gives one empty string per row.
  std::vector<std::string> out;
  for (int y = 0; y < gfi->height; ++y) {
    std::string r;
    for (int x = 0; x < gfi->width; ++x) r += char('0' + gfi->img[y][x]);
    out.push_back(r);
  }
  return out;
}

// ------------------------------------------------------------------ references and deletion

TEST(GifRefcount, ImageSharedByTwoStreamsDiesWithTheLast) {
  Deaths deaths({GIF_T_IMAGE, GIF_T_COLORMAP});
  Gif_Stream* a = Gif_NewStream();
  Gif_Stream* b = Gif_NewStream();
  Gif_Image* gfi = image_sized(2, 2);
  Gif_Colormap* cm = Gif_NewFullColormap(2, 2);
  gfi->local = cm;
  // Assigning the local field does not count a holder, so the image's hold on the colormap is
  // added by hand.
  ++cm->refcount;
  Gif_AddImage(a, gfi);
  Gif_AddImage(b, gfi);
  EXPECT_EQ(gfi->refcount, 2);

  // The count goes from 2 to 1, so the image must survive and still be reachable through b. The
  // colormap hangs on the image and dies with it in the second deletion.
  Gif_DeleteStream(a);
  EXPECT_FALSE(deaths.died(gfi));
  EXPECT_EQ(gfi->refcount, 1);
  EXPECT_EQ(Gif_GetImage(b, 0), gfi);

  Gif_DeleteStream(b);
  EXPECT_TRUE(deaths.died(gfi));
  EXPECT_TRUE(deaths.died(cm));
}

// New objects start with no holders, so one delete is enough to end them. Exactly three deaths
// also means that none of them took another hooked object along.
TEST(GifRefcount, FreshObjectsDieOnFirstDelete) {
  Deaths deaths({GIF_T_STREAM, GIF_T_IMAGE, GIF_T_COLORMAP});
  Gif_Stream* gfs = Gif_NewStream();
  Gif_Image* gfi = Gif_NewImage();
  Gif_Colormap* cm = Gif_NewColormap();
  Gif_DeleteStream(gfs);
  Gif_DeleteImage(gfi);
  Gif_DeleteColormap(cm);
  EXPECT_EQ(deaths.seen.size(), 3u);
  Gif_DeleteStream(nullptr);
  Gif_DeleteImage(nullptr);
  Gif_DeleteColormap(nullptr);
}

TEST(GifRefcount, RemoveImageReleasesOnlyValidIndexes) {
  Deaths deaths({GIF_T_IMAGE});
  Gif_StreamPtr gfs(Gif_NewStream());
  Gif_Image* im[3];
  // The raw pointers kept in im hold no reference; the stream is the one holder, so removing an
  // image from it ends that image.
  for (auto*& p : im) {
    p = Gif_NewImage();
    Gif_AddImage(gfs.get(), p);
  }
  // With three images the valid indexes are 0 to 2, and these two calls sit just outside either
  // end.
  Gif_RemoveImage(gfs.get(), -1);
  Gif_RemoveImage(gfs.get(), 3);
  EXPECT_EQ(gfs->nimages, 3);
  EXPECT_TRUE(deaths.seen.empty());

  Gif_RemoveImage(gfs.get(), 1);
  ASSERT_EQ(gfs->nimages, 2);
  EXPECT_TRUE(deaths.died(im[1]));
  EXPECT_EQ(gfs->images[0], im[0]);
  EXPECT_EQ(gfs->images[1], im[2]);
  EXPECT_EQ(Gif_ImageNumber(gfs.get(), im[2]), 1);
  // im[1] has been freed by now, so this lookup must work from its address without reading through
  // it.
  EXPECT_EQ(Gif_ImageNumber(gfs.get(), im[1]), -1);
}

// Long streams answer from a remembered index, which every change to the list must keep true.
TEST(GifLookup, ImageNumbersOfLongStreamsFollowEveryChange) {
  Gif_StreamPtr gfs(Gif_NewStream()), other(Gif_NewStream());
  std::vector<Gif_Image*> im;
  // Each image is shared by both streams, so removing one from gfs leaves it alive in other and
  // its pointer can still be looked up.
  for (int i = 0; i < 40; ++i) {
    im.push_back(Gif_NewImage());
    Gif_AddImage(gfs.get(), im.back());
    Gif_AddImage(other.get(), im.back());
  }
  Gif_AddImage(gfs.get(), im[5]);  // twice in one stream: the first place counts
  EXPECT_EQ(Gif_ImageNumber(gfs.get(), im[5]), 5);
  EXPECT_EQ(Gif_ImageNumber(gfs.get(), im[39]), 39);

  Gif_Image* late = Gif_NewImage();
  Gif_AddImage(gfs.get(), late);  // appended after the index was built
  EXPECT_EQ(Gif_ImageNumber(gfs.get(), late), 41);
  // The same image can have a number in one stream and none in another, so what is remembered for
  // gfs must not answer for other.
  EXPECT_EQ(Gif_ImageNumber(other.get(), late), -1);
  EXPECT_EQ(Gif_ImageNumber(other.get(), im[7]), 7);

  // Before this, gfs has im[5] at 5 and 40 and late at 41. Removing index 5 shifts all later
  // entries down by one, so im[6] becomes 5, the copy 39 and late 40.
  Gif_RemoveImage(gfs.get(), 5);  // the later copy of im[5] moves down to 39
  EXPECT_EQ(Gif_ImageNumber(gfs.get(), im[5]), 39);
  EXPECT_EQ(Gif_ImageNumber(gfs.get(), im[6]), 5);
  EXPECT_EQ(Gif_ImageNumber(gfs.get(), late), 40);
  Gif_RemoveImage(gfs.get(), 39);
  EXPECT_EQ(Gif_ImageNumber(gfs.get(), im[5]), -1);

  // A stream made where a deleted one was must not inherit its numbers.
  other.reset();
  Gif_StreamPtr again(Gif_NewStream());
  // im[5] lost its last holder when other was reset, so it must be skipped. The rest are still
  // held by gfs. Adding them backwards gives them numbers that differ from their old ones.
  for (int i = 39; i >= 0; --i)
    if (i != 5) Gif_AddImage(again.get(), im[i]);
  // The 39 images above fill 0 to 38, so late lands on 39 and 40, and the first place is the one
  // reported.
  Gif_AddImage(again.get(), late);
  Gif_AddImage(again.get(), late);
  EXPECT_EQ(Gif_ImageNumber(again.get(), im[39]), 0);
  EXPECT_EQ(Gif_ImageNumber(again.get(), late), 39);
}

TEST(GifRelease, OwnedBuffersGoThroughTheirFunctionBorrowedOnesStay) {
  // The log is global and survives from test to test, so it has to be emptied before its contents
  // are compared.
  released.clear();
  uint8_t pixels[4] = {}, code[3] = {2, 0, 0}, ext_body[2] = {}, user = 0;

  Gif_Image* owned = image_sized(2, 2);
  ASSERT_EQ(Gif_SetUncompressedImage(owned, pixels, count_release, 0), 1);
  owned->compressed = code;
  owned->compressed_len = 3;
  owned->free_compressed = count_release;
  owned->user_data = &user;
  owned->free_user_data = count_release;
  Gif_DeleteImage(owned);
  // The comparison fixes the order too: pixels first, then the compressed data, then the user
  // data.
  EXPECT_EQ(released, (std::vector<void*>{pixels, code, &user}));

  // Stack buffers: freeing any of them would be an ASan finding.
  released.clear();
  Gif_Image* borrowed = image_sized(2, 2);
  ASSERT_EQ(Gif_SetUncompressedImage(borrowed, pixels, nullptr, 0), 1);
  // No release function is set for the compressed or user data, and a new image has none for them
  // by default, which is what marks them as borrowed.
  borrowed->compressed = code;
  borrowed->compressed_len = 3;
  borrowed->user_data = &user;
  Gif_DeleteImage(borrowed);

  Gif_Stream* gfs = Gif_NewStream();
  // Both extensions point at the same bytes and differ in free_data alone, so one release, not
  // two, is expected from deleting the stream.
  Gif_Extension* kept = Gif_NewExtension(1, nullptr, 0);
  kept->data = ext_body;
  kept->free_data = count_release;
  Gif_Extension* lent = Gif_NewExtension(2, nullptr, 0);
  lent->data = ext_body;
  ASSERT_EQ(Gif_AddExtension(gfs, kept, 0), 1);
  ASSERT_EQ(Gif_AddExtension(gfs, lent, 0), 1);
  Gif_DeleteStream(gfs);
  // The log was cleared before the borrowed image was deleted, so this single entry also shows
  // that the image released nothing.
  EXPECT_EQ(released, (std::vector<void*>{ext_body}));
}

// ------------------------------------------------------------------------------------ hooks

std::vector<std::string> hook_log;
// An image without a name logs just the letter and the kind, as in the a1 expected at the end of
// the hook test.
void log_a(int kind, void* obj, void*) {
  // Image hooks run before the image's fields are freed.
  const char* name = kind == GIF_T_IMAGE ? static_cast<Gif_Image*>(obj)->identifier : "";
  hook_log.push_back("a" + std::to_string(kind) + (name ? name : ""));
}
// The data pointer must be a C string. It tells apart registrations that share this function.
void log_b(int kind, void*, void* data) {
  hook_log.push_back("b" + std::to_string(kind) + static_cast<const char*>(data));
}

TEST(GifHooks, NewestFirstByKindWithoutDuplicates) {
  hook_log.clear();
  // Static storage keeps the hook data valid for as long as the hooks could be registered. The two
  // arrays serve as distinct data pointers as well as labels.
  static char x[] = "x", y[] = "y";
  Gif_AddDeletionHook(GIF_T_IMAGE, log_a, nullptr);
  Gif_AddDeletionHook(GIF_T_IMAGE, log_b, x);
  Gif_AddDeletionHook(GIF_T_IMAGE, log_b, y);
  Gif_AddDeletionHook(GIF_T_IMAGE, log_b, x);  // moves to the head, not doubled
  Gif_AddDeletionHook(GIF_T_STREAM, log_b, x);

  Gif_Stream* gfs = Gif_NewStream();
  Gif_Image* gfi = Gif_NewImage();
  gfi->identifier = Gif_CopyString("n");
  Gif_AddImage(gfs, gfi);
  Gif_DeleteStream(gfs);
  // Adding x again turns the image hooks from y, x, a into x, y, a. Image entries carry kind 1 and
  // stream entries kind 0, so the log also shows the image dying before the stream's own hook
  // runs.
  EXPECT_EQ(hook_log, (std::vector<std::string>{"b1x", "b1y", "a1n", "b0x"}));

  hook_log.clear();
  Gif_RemoveDeletionHook(GIF_T_IMAGE, log_b, x);
  Gif_RemoveDeletionHook(GIF_T_IMAGE, log_b, y);
  Gif_RemoveDeletionHook(GIF_T_STREAM, log_b, x);
  Gif_RemoveDeletionHook(GIF_T_STREAM, log_b, y);  // not there: nothing happens
  // Only log_a is left for images, and this image has no name, so it logs a1. The second deletion
  // below comes after the last hook is gone and must add nothing.
  Gif_DeleteImage(Gif_NewImage());
  Gif_RemoveDeletionHook(GIF_T_IMAGE, log_a, nullptr);
  Gif_DeleteImage(Gif_NewImage());
  EXPECT_EQ(hook_log, (std::vector<std::string>{"a1"}));
}

// ------------------------------------------------------------------------------- extensions

TEST(GifExtensions, OrderedByPositionThenByArrival) {
  Gif_StreamPtr gfs(Gif_NewStream());
  Gif_Extension* e[4];
  // Entry i gets kind i. Positions 2, 0, 2, 1 sort to entries 1, 3, 0, 2: the two at position 2
  // keep their order of arrival, so 0 comes before 2.
  const int pos[4] = {2, 0, 2, 1};
  for (int i = 0; i < 4; ++i) {
    e[i] = Gif_NewExtension(i, nullptr, 0);
    EXPECT_EQ(Gif_AddExtension(gfs.get(), e[i], pos[i]), 1);
  }
  std::vector<Gif_Extension*> order;
  for (Gif_Extension* x = gfs->extensions; x; x = x->next) order.push_back(x);
  EXPECT_EQ(order, (std::vector<Gif_Extension*>{e[1], e[3], e[0], e[2]}));
  EXPECT_EQ(e[3]->position, 1);
  EXPECT_EQ(e[3]->stream, gfs.get());

  Gif_StreamPtr other(Gif_NewStream());
  // An extension that already belongs to a stream is refused with 0, and the second stream's list
  // stays empty.
  EXPECT_EQ(Gif_AddExtension(other.get(), e[0], 0), 0);
  EXPECT_EQ(other->extensions, nullptr);

  // The last argument is where the search resumes: null starts at the head, otherwise it begins
  // after the given extension. Kind 0 lies after e[3] but not after e[2], which is the tail.
  EXPECT_EQ(Gif_GetExtension(gfs.get(), 2, nullptr), e[2]);
  EXPECT_EQ(Gif_GetExtension(gfs.get(), 0, e[2]), nullptr);
  EXPECT_EQ(Gif_GetExtension(gfs.get(), 0, e[3]), e[0]);

  Gif_DeleteExtension(e[0]);  // unlinks from the middle
  order.clear();
  for (Gif_Extension* x = gfs->extensions; x; x = x->next) order.push_back(x);
  EXPECT_EQ(order, (std::vector<Gif_Extension*>{e[1], e[3], e[2]}));
}

// Starting after the last one added gives the list that a search from the head gives, in order
// or not, and after the last one was placed anywhere.
TEST(GifExtensions, AddingAfterTheLastOneAddedKeepsTheOrder) {
  for (const std::vector<int>& positions :
       {std::vector<int>{0, 0, 1, 3, 3, 7}, {2, 0, 2, 1}, {5, 4, 3, 2, 1, 0}, {1, 3, 2, 3, 0, 3}}) {
    Gif_StreamPtr plain(Gif_NewStream()), after(Gif_NewStream());
    // Null means nothing has been added yet. Each call then moves last to the extension just
    // placed, and that pointer feeds the next call.
    Gif_Extension* last = nullptr;
    for (size_t i = 0; i < positions.size(); ++i) {
      const int kind = int(i);
      ASSERT_EQ(Gif_AddExtension(plain.get(), Gif_NewExtension(kind, nullptr, 0), positions[i]),
                1);
      ASSERT_EQ(Gif_AddExtensionAfter(after.get(), Gif_NewExtension(kind, nullptr, 0),
                                      positions[i], &last), 1);
      EXPECT_EQ(last->kind, kind);
    }
    // The kind doubles as the arrival number, so comparing pairs also catches a wrong order among
    // equal positions. For positions 2, 0, 2, 1 both lists read kinds 1, 3, 0, 2.
    std::vector<std::pair<int, int>> want, have;  // kind, position
    for (const Gif_Extension* x = plain->extensions; x; x = x->next)
      want.push_back({x->kind, x->position});
    for (const Gif_Extension* x = after->extensions; x; x = x->next)
      have.push_back({x->kind, x->position});
    EXPECT_EQ(have, want);
  }
}

TEST(GifExtensions, AppnameIsCopiedAndTerminated) {
  const char id[] = "NETSCAPE2.0garbage";
  // Length 11 covers NETSCAPE2.0 and leaves the rest off. The string comparison below passes only
  // if the copy adds its own terminator.
  Gif_ExtensionPtr e(Gif_NewExtension(255, id, 11));
  EXPECT_STREQ(e->appname, "NETSCAPE2.0");
  EXPECT_NE(e->appname, id);
  EXPECT_EQ(e->applength, 11);
  EXPECT_EQ(e->data, nullptr);
  EXPECT_EQ(e->stream, nullptr);
  Gif_ExtensionPtr plain(Gif_NewExtension(0xF9, nullptr, 0));
  EXPECT_EQ(plain->appname, nullptr);
}

// --------------------------------------------------------------------------------- comments

TEST(GifComments, CopyDropsEmptyTakeKeepsIt) {
  Gif_CommentPtr com(Gif_NewComment());
  // Copying zero bytes returns 0 and adds no entry, whereas taking a null buffer of length 0
  // returns 1 and stores an entry with length 0.
  EXPECT_EQ(Gif_AddComment(com.get(), "abc", 0), 0);
  EXPECT_EQ(com->count, 0);
  EXPECT_EQ(Gif_AddCommentTake(com.get(), nullptr, 0), 1);
  ASSERT_EQ(com->count, 1);
  EXPECT_EQ(com->len[0], 0);

  // The zero byte in the middle shows that an explicit length is obeyed. A length of -1, used
  // further down, means measure up to the terminator.
  const char bytes[] = {'a', 0, 'b'};
  EXPECT_EQ(Gif_AddComment(com.get(), bytes, 3), 1);
  EXPECT_EQ(Gif_AddComment(com.get(), "terminated", -1), 1);
  char* taken = Gif_CopyString("owned");
  // The buffer now belongs to the comment, which stores this very pointer, so the test must not
  // free it.
  EXPECT_EQ(Gif_AddCommentTake(com.get(), taken, -1), 1);
  ASSERT_EQ(com->count, 4);
  EXPECT_EQ(std::string(com->str[1], size_t(com->len[1])), std::string(bytes, 3));
  EXPECT_NE(com->str[1], bytes);
  EXPECT_EQ(std::string(com->str[2], size_t(com->len[2])), "terminated");
  EXPECT_EQ(com->str[3], taken);
  EXPECT_EQ(com->len[3], 5);
  EXPECT_GE(com->cap, 4);
}

// ---------------------------------------------------------------------------------- copying

TEST(GifCopy, ImageCopiesNamePixelsCommentsAndColormap) {
  Gif_ImagePtr src(image_sized(3, 4, 5, 6));
  src->identifier = Gif_CopyString("frame");
  src->comment = Gif_NewComment();
  Gif_AddComment(src->comment, "c1", -1);
  Gif_AddCommentTake(src->comment, nullptr, 0);
  src->local = Gif_NewFullColormap(2, 4);
  // The source image's hold on its colormap, counted by hand as no call does it here.
  src->local->refcount = 1;
  src->local->col[1] = rgb(1, 2, 3);
  src->transparent = 1;
  src->interlace = 1;
  src->delay = 7;
  src->disposal = 2;
  src->user_data = &src;
  // Interlaced storage: stored rows 0..3 are screen rows 0, 2, 1, 3.
  uint8_t* data = Gif_NewArray(uint8_t, 12);
  // The literal holds embedded zero bytes, so it is copied by length; a string copy would stop at
  // the first byte.
  std::memcpy(data, "\0\0\0\2\2\2\1\1\1\3\3\3", 12);
  ASSERT_EQ(Gif_SetUncompressedImage(src.get(), data, Gif_Free, 1), 1);
  ASSERT_EQ(rows(src.get()), (std::vector<std::string>{"000", "111", "222", "333"}));

  Gif_ImagePtr dst(Gif_CopyImage(src.get()));
  // The copy starts with no holders, while its colormap is a new one whose single holder is the
  // copy.
  EXPECT_EQ(dst->refcount, 0);
  EXPECT_STREQ(dst->identifier, "frame");
  EXPECT_NE(dst->identifier, src->identifier);
  ASSERT_NE(dst->comment, nullptr);
  ASSERT_EQ(dst->comment->count, 2);
  EXPECT_EQ(std::string(dst->comment->str[0], 2), "c1");
  EXPECT_EQ(dst->comment->len[1], 0);
  ASSERT_NE(dst->local, src->local);
  EXPECT_EQ(dst->local->refcount, 1);
  EXPECT_EQ(dst->local->ncol, 2);
  EXPECT_EQ(dst->local->capacity, 4);
  EXPECT_TRUE(Gif_ColorEq(&dst->local->col[1], &src->local->col[1]));
  EXPECT_EQ(std::make_tuple(dst->left, dst->top, dst->width, dst->height),
            std::make_tuple(5, 6, 3, 4));
  // The interlace flag is carried over although the copied pixels lie in screen order: it is a
  // property of the image, not a description of the buffer.
  EXPECT_EQ(std::make_tuple(dst->transparent, dst->interlace, dst->delay, dst->disposal),
            std::make_tuple(1, 1, 7, 2));
  EXPECT_EQ(dst->user_data, nullptr);
  EXPECT_EQ(rows(dst.get()), rows(src.get()));
  // Packed in screen order in the copy's own buffer.
  EXPECT_NE(dst->image_data, src->image_data);
  EXPECT_EQ(std::memcmp(dst->image_data, "\0\0\0\1\1\1\2\2\2\3\3\3", 12), 0);
  // The row table has one entry more than the height, and that last entry is null.
  EXPECT_EQ(dst->img[4], nullptr);
}

TEST(GifCopy, CompressedBytesCopiedWhenOwnedSharedWhenBorrowed) {
  static const uint8_t code[4] = {2, 1, 0x44, 0};
  Gif_ImagePtr owner(image_sized(1, 1));
  owner->compressed = Gif_NewArray(uint8_t, 4);
  std::memcpy(owner->compressed, code, 4);
  owner->compressed_len = 4;
  owner->free_compressed = Gif_Free;
  // An owned buffer has to be duplicated, since two images freeing the same bytes would be a
  // double free. Copying does not decode: img stays null.
  Gif_ImagePtr copy(Gif_CopyImage(owner.get()));
  EXPECT_NE(copy->compressed, owner->compressed);
  EXPECT_NE(copy->free_compressed, nullptr);
  EXPECT_EQ(copy->compressed_len, 4u);
  EXPECT_EQ(std::memcmp(copy->compressed, code, 4), 0);
  EXPECT_EQ(copy->img, nullptr);

  Gif_ImagePtr borrower(image_sized(1, 1));
  // The cast drops const from static data. Without a release function the bytes are borrowed, so
  // copies may share the pointer as long as the data outlives them.
  borrower->compressed = const_cast<uint8_t*>(code);
  borrower->compressed_len = 4;
  Gif_Image* shared = Gif_CopyImage(borrower.get());
  EXPECT_EQ(shared->compressed, code);
  EXPECT_EQ(shared->free_compressed, nullptr);
  Gif_DeleteImage(shared);  // must not free static bytes
}

TEST(GifCopy, ClippedSourceCopiesVisibleRows) {
  Gif_ImagePtr src(image_sized(4, 3));
  Gif_CreateUncompressedImage(src.get(), 0);
  // Pixels hold their column number in a buffer 4 wide. Taking the first four bytes of that buffer
  // as a 2 by 2 image would give 01 and 23; following the rows gives 01 and 01.
  for (int i = 0; i < 12; ++i) src->image_data[i] = uint8_t(i % 4);
  ASSERT_EQ(Gif_ClipImage(src.get(), 0, 0, 2, 2), 1);
  Gif_ImagePtr dst(Gif_CopyImage(src.get()));
  EXPECT_EQ(rows(dst.get()), (std::vector<std::string>{"01", "01"}));
}

TEST(GifCopy, ColormapAndStreams) {
  Gif_ColormapPtr cm(Gif_NewFullColormap(2, 8));
  cm->col[0] = rgb(9, 8, 7);
  cm->refcount = 1;
  cm->userflags = 5;
  Gif_ColormapPtr cc(Gif_CopyColormap(cm.get()));
  // Size and capacity are copied, but the holder count and userflags start again at 0.
  EXPECT_EQ(std::make_tuple(cc->ncol, cc->capacity, cc->refcount, cc->userflags),
            std::make_tuple(2, 8, 0, 0u));
  EXPECT_TRUE(Gif_ColorEq(&cc->col[0], &cm->col[0]));
  Gif_ColormapPtr empty_src(Gif_NewColormap());
  Gif_ColormapPtr empty(Gif_CopyColormap(empty_src.get()));
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->ncol, 0);
  EXPECT_EQ(Gif_CopyColormap(nullptr), nullptr);
  EXPECT_EQ(Gif_CopyImage(nullptr), nullptr);

  Gif_StreamPtr gfs(Gif_NewStream());
  gfs->global = Gif_CopyColormap(cm.get());
  gfs->global->refcount = 1;
  gfs->background = 3;
  gfs->screen_width = 20;
  gfs->screen_height = 10;
  // Set to 0 because a new stream starts at -1, so the value seen in the copy must have come from
  // here.
  gfs->loopcount = 0;
  gfs->landmark = "in.gif";
  gfs->comment = Gif_NewComment();
  Gif_AddComment(gfs->comment, "c", 1);
  ASSERT_EQ(Gif_AddExtension(gfs.get(), Gif_NewExtension(1, nullptr, 0), 0), 1);
  Gif_AddImage(gfs.get(), image_sized(1, 1));
  Gif_AddImage(gfs.get(), image_sized(2, 2));

  Gif_StreamPtr skel(Gif_CopyStreamSkeleton(gfs.get()));
  ASSERT_NE(skel->global, nullptr);
  EXPECT_NE(skel->global, gfs->global);
  EXPECT_EQ(skel->global->refcount, 1);
  EXPECT_EQ(std::make_tuple(skel->background, skel->screen_width, skel->screen_height,
                            skel->loopcount),
            std::make_tuple(3, 20, 10, 0L));
  // The skeleton keeps the screen settings and its own copy of the global colormap, but leaves out
  // images, comment, extensions and landmark.
  EXPECT_EQ(std::make_tuple(skel->nimages, skel->comment, skel->extensions, skel->landmark),
            std::make_tuple(0, nullptr, nullptr, nullptr));

  Gif_StreamPtr all(Gif_CopyStreamImages(gfs.get()));
  ASSERT_EQ(all->nimages, 2);
  EXPECT_NE(all->images[1], gfs->images[1]);
  EXPECT_EQ(all->images[1]->width, 2);
  // The images are fresh copies held by the new stream, not the originals with a further holder.
  EXPECT_EQ(all->images[1]->refcount, 1);
}

// -------------------------------------------------------------------------- lookups, misc

TEST(GifLookup, ByNumberAndName) {
  Gif_StreamPtr gfs(Gif_NewStream());
  // A null name asks for the first image, so an empty stream has none to give.
  EXPECT_EQ(Gif_GetNamedImage(gfs.get(), nullptr), nullptr);
  Gif_Image* a = Gif_NewImage();
  Gif_Image* b = Gif_NewImage();
  Gif_Image* c = Gif_NewImage();
  b->identifier = Gif_CopyString("two");
  c->identifier = Gif_CopyString("two");
  for (Gif_Image* p : {a, b, c}) Gif_AddImage(gfs.get(), p);
  EXPECT_EQ(gfs->imagescap, 4);
  EXPECT_EQ(Gif_GetNamedImage(gfs.get(), nullptr), a);
  // Two images share this name and the earlier one wins. The shorter tw must not match, as names
  // are compared whole.
  EXPECT_EQ(Gif_GetNamedImage(gfs.get(), "two"), b);
  EXPECT_EQ(Gif_GetNamedImage(gfs.get(), "tw"), nullptr);
  EXPECT_EQ(Gif_GetImage(gfs.get(), 2), c);
  EXPECT_EQ(Gif_GetImage(gfs.get(), 3), nullptr);
  EXPECT_EQ(Gif_GetImage(gfs.get(), -1), nullptr);
  EXPECT_EQ(Gif_ImageNumber(nullptr, a), -1);
  EXPECT_EQ(Gif_ImageNumber(gfs.get(), nullptr), -1);
}

TEST(GifCreate, Defaults) {
  Gif_StreamPtr gfs(Gif_NewStream());
  EXPECT_EQ(gfs->loopcount, -1);
  EXPECT_EQ(gfs->nimages, 0);
  Gif_ImagePtr gfi(Gif_NewImage());
  EXPECT_EQ(gfi->transparent, -1);
  EXPECT_NE(gfi->free_image_data, nullptr);
  EXPECT_EQ(gfi->img, nullptr);

  // A capacity of 0 or a negative count yields no colormap. A count above the capacity is accepted
  // and raises it, so 6 and 2 below give a capacity of 6.
  EXPECT_EQ(Gif_NewFullColormap(4, 0), nullptr);
  EXPECT_EQ(Gif_NewFullColormap(-1, 4), nullptr);
  Gif_ColormapPtr cm(Gif_NewFullColormap(6, 2));
  EXPECT_EQ(std::make_tuple(cm->ncol, cm->capacity, cm->refcount), std::make_tuple(6, 6, 0));
  const Gif_Color black = rgb(0, 0, 0);
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(Gif_ColorEq(&cm->col[i], &black));
  EXPECT_EQ(Gif_CopyString(nullptr), nullptr);
}

TEST(GifAlloc, ReallocZeroFreesAndOverflowExits) {
  void* p = Gif_Realloc(nullptr, 8, 4, __FILE__, __LINE__);
  ASSERT_NE(p, nullptr);
  // Null is the proper result of a request for zero bytes, so the captured output must show no
  // out-of-memory message for it.
  testing::internal::CaptureStderr();
  EXPECT_EQ(Gif_Realloc(p, 8, 0, __FILE__, __LINE__), nullptr);
  EXPECT_EQ(Gif_Realloc(nullptr, 0, 5, __FILE__, __LINE__), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // Half of SIZE_MAX times 3 does not fit in size_t, and a wrapped product would yield a block
  // that is too small. The exit checks run in a child process, so the test program itself goes on.
  EXPECT_EXIT(Gif_Realloc(nullptr, SIZE_MAX / 2, 3, __FILE__, __LINE__),
              testing::ExitedWithCode(1), "^tessark: Out of memory, giving up \\(huge allocation\\)\n$");
#ifndef UNDER_SANITIZER_ALLOCATOR
  // A failing malloc.
  EXPECT_EXIT(Gif_Realloc(nullptr, 1, SIZE_MAX - 4096, __FILE__, __LINE__),
              testing::ExitedWithCode(1), "^tessark: Out of memory, giving up\n$");
#endif
}

// ------------------------------------------------------------------------------ pixel data

TEST(GifInterlace, EveryStoredRowLandsOnOneScreenRow) {
  // With as many stored rows as screen rows, all in range and none hit twice, the mapping is a
  // permutation: no row is lost or overwritten.
  for (int height = 1; height <= 2000; ++height) {
    std::vector<int> hits(size_t(height), 0);
    for (int line = 0; line < height; ++line) {
      int row = Gif_InterlaceLine(line, height);
      ASSERT_TRUE(row >= 0 && row < height) << "height " << height << " line " << line;
      ++hits[size_t(row)];
    }
    for (int row = 0; row < height; ++row)
      ASSERT_EQ(hits[size_t(row)], 1) << "height " << height << " row " << row;
  }
}

TEST(GifInterlace, PassOrder) {
  std::vector<int> order;
  // For height 10 the passes give rows 0 and 8, then 4, then 2 and 6, then the odd rows 1 to 9.
  for (int line = 0; line < 10; ++line) order.push_back(Gif_InterlaceLine(line, 10));
  EXPECT_EQ(order, (std::vector<int>{0, 8, 4, 2, 6, 1, 3, 5, 7, 9}));
  // The pass structure itself, for a height where all four passes are long.
  const int height = 37;
  // Each pair is the first row and the step of one pass. At height 37 the passes hold 5, 5, 9 and
  // 18 rows, which add up to 37.
  std::vector<int> want;
  for (auto [start, step] : {std::pair{0, 8}, {4, 8}, {2, 4}, {1, 2}})
    for (int r = start; r < height; r += step) want.push_back(r);
  std::vector<int> have;
  for (int line = 0; line < height; ++line) have.push_back(Gif_InterlaceLine(line, height));
  EXPECT_EQ(have, want);
}

// Damaged data can leave pixels unwritten; they must not carry stale heap bytes into outputs
// (the sanitizer's allocator fills fresh blocks with garbage, so this fails there without zeroing).
// Large buffers are recycled rather than freed, which must not let old pixels through either.
TEST(GifPixels, CreatedBuffersStartAtColorZero) {
  for (auto [w, h] : {std::pair{64, 48}, std::pair{512, 300}}) {
    // The image dies at the end of each round, so the next round can be given the same dirtied
    // block. Odd rounds ask for the interlaced layout.
    for (int round = 0; round < 4; ++round) {
      Gif_ImagePtr gfi(image_sized(w, h));
      ASSERT_EQ(Gif_CreateUncompressedImage(gfi.get(), round & 1), 1);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) ASSERT_EQ(gfi->img[y][x], 0) << x << "," << y;
      std::memset(gfi->image_data, 0xAB, size_t(w) * h);  // dirty the memory for the next round
    }
  }
}

// Either release function takes a buffer of either kind, and recycled blocks hold the size
// asked for.
TEST(GifPixels, PixelBuffersMixWithPlainAllocations) {
  // Each size crosses both ways: a pixel buffer goes to the plain release, then a plain block to
  // the pixel release. The third buffer may reuse either one and is filled to its full length.
  for (size_t n : {size_t(1), size_t(100000), size_t(300000)}) {
    uint8_t* a = Gif_NewPixels(n);
    std::memset(a, 1, n);
    Gif_Free(a);
    uint8_t* b = Gif_NewArray(uint8_t, n);
    Gif_FreePixels(b);
    uint8_t* c = Gif_NewPixels(n);
    std::memset(c, 2, n);  // the sanitizer build checks the block is as large as asked
    Gif_FreePixels(c);
  }
  Gif_FreePixels(nullptr);
}

TEST(GifPixels, SetCreateAndRelease) {
  Gif_ImagePtr gfi(image_sized(2, 3));
  EXPECT_EQ(Gif_CreateUncompressedImage(gfi.get(), 0), 1);
  uint8_t* first = gfi->image_data;
  // Rows are 2 bytes wide, so row 1 starts 2 bytes into the buffer.
  EXPECT_EQ(gfi->img[1], first + 2);
  EXPECT_EQ(gfi->img[3], nullptr);

  // Reinstalling the buffer the image holds keeps it alive.
  EXPECT_EQ(Gif_SetUncompressedImage(gfi.get(), first, Gif_Free, 1), 1);
  EXPECT_EQ(gfi->img[2], first + 2);  // stored row 1 is screen row 2
  first[2] = 9;
  EXPECT_EQ(gfi->img[2][0], 9);

  // Installing null reports failure with 0 and also drops the pixels the image held, so first is
  // no longer valid after this.
  EXPECT_EQ(Gif_SetUncompressedImage(gfi.get(), nullptr, Gif_Free, 0), 0);
  EXPECT_EQ(gfi->img, nullptr);
  EXPECT_EQ(gfi->image_data, nullptr);

  // An image of no size still gets a non-null buffer, and its row table consists of the closing
  // null alone.
  Gif_ImagePtr zero(image_sized(0, 0));
  EXPECT_EQ(Gif_CreateUncompressedImage(zero.get(), 0), 1);
  EXPECT_NE(zero->image_data, nullptr);
  EXPECT_EQ(zero->img[0], nullptr);

  static const uint8_t code[3] = {3, 0, 0};
  zero->compressed = const_cast<uint8_t*>(code);
  zero->compressed_len = 3;
  // The bound comes from the first compressed byte, the LZW minimum code size: 3 bits give 8
  // colors. With the compressed data gone it falls back to 256.
  EXPECT_EQ(Gif_ImageColorBound(zero.get()), 8);
  Gif_ReleaseCompressedImage(zero.get());
  EXPECT_EQ(std::make_tuple(zero->compressed, zero->compressed_len), std::make_tuple(nullptr, 0u));
  EXPECT_EQ(Gif_ImageColorBound(zero.get()), 256);
}

TEST(GifPixels, MakeImageEmptyKeepsPlacementAndColormap) {
  Gif_ImagePtr gfi(image_sized(5, 5, 3, 4));
  gfi->delay = 9;
  gfi->disposal = 2;
  gfi->local = Gif_NewFullColormap(2, 2);
  gfi->local->refcount = 1;
  Gif_CreateUncompressedImage(gfi.get(), 1);
  gfi->compressed = Gif_NewArray(uint8_t, 2);
  gfi->compressed_len = 2;
  gfi->free_compressed = Gif_Free;
  Gif_MakeImageEmpty(gfi.get());
  // The frame shrinks to one pixel of value 0 with 0 as the transparent index, so it draws
  // nothing, while its place, delay and disposal still take part in the animation.
  EXPECT_EQ(std::make_tuple(gfi->left, gfi->top, gfi->width, gfi->height, gfi->transparent),
            std::make_tuple(3, 4, 1, 1, 0));
  EXPECT_EQ(std::make_tuple(gfi->delay, gfi->disposal), std::make_tuple(9, 2));
  EXPECT_NE(gfi->local, nullptr);
  EXPECT_EQ(gfi->compressed, nullptr);
  ASSERT_NE(gfi->img, nullptr);
  EXPECT_EQ(gfi->img[0][0], 0);
  EXPECT_EQ(gfi->img[1], nullptr);
}

TEST(GifClip, AgainstScreenRectangles) {
  struct Case {
    const char* name;
    int left, top, width, height;  // image
    int cl, ct, cw, ch;            // clip rectangle
    int want_left, want_top, want_width, want_height;
    // An image cut to no width keeps one empty string per row, and one cut to no height has no
    // rows at all.
    std::vector<std::string> want_rows;
  };
  // Pixel value = column, so a row shows which columns survived.
  const Case cases[] = {
      {"inside", 1, 1, 3, 2, 0, 0, 10, 10, 1, 1, 3, 2, {"012", "012"}},
      {"right edge", 8, 0, 4, 2, 0, 0, 10, 10, 8, 0, 2, 2, {"01", "01"}},
      {"bottom edge", 0, 9, 2, 3, 0, 0, 10, 10, 0, 9, 2, 1, {"01"}},
      {"exactly fits", 6, 7, 4, 3, 0, 0, 10, 10, 6, 7, 4, 3, {"0123", "0123", "0123"}},
      {"outside right", 12, 0, 3, 2, 0, 0, 10, 10, 12, 0, 0, 2, {"", ""}},
      {"outside below", 0, 11, 3, 2, 0, 0, 10, 10, 0, 11, 3, 0, {}},
      {"left and top cut", 1, 1, 4, 3, 2, 3, 10, 10, 2, 3, 3, 1, {"123"}},
  };
  // In the last case the image covers columns 1 to 4 and rows 1 to 3, and the clip starts at
  // column 2, row 3. Columns 2 to 4 of row 3 remain, so the first pixel column is lost and the row
  // reads 123.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gif_ImagePtr gfi(image_sized(c.width, c.height, c.left, c.top));
    EXPECT_EQ(Gif_ClipImage(gfi.get(), c.cl, c.ct, c.cw, c.ch), 0);  // no pixels yet
    Gif_CreateUncompressedImage(gfi.get(), 0);
    for (int i = 0; i < c.width * c.height; ++i) gfi->image_data[i] = uint8_t(i % c.width);
    EXPECT_EQ(Gif_ClipImage(gfi.get(), c.cl, c.ct, c.cw, c.ch), 1);
    EXPECT_EQ(std::make_tuple(int(gfi->left), int(gfi->top), int(gfi->width), int(gfi->height)),
              std::make_tuple(c.want_left, c.want_top, c.want_width, c.want_height));
    EXPECT_EQ(rows(gfi.get()), c.want_rows);
    // The closing null has to move up with the reduced height, or code that walks rows until null
    // would run on into clipped ones.
    EXPECT_EQ(gfi->img[gfi->height], nullptr);
  }
}

TEST(GifScreen, CalculateScreenSize) {
  struct Img {
    int left, top, width, height;
  };
  struct Case {
    const char* name;
    int sw, sh, force;
    std::vector<Img> images;
    int want_w, want_h;
  };
  // An extent is offset plus size: 600 + 100 gives width 700, and the last case takes 10 + 5 and
  // 20 + 3 from different images. Without images, 640 and 480 fill in for each dimension that is
  // 0, or for both when forced.
  const Case cases[] = {
      {"empty stream, empty screen", 0, 0, 0, {}, 640, 480},
      {"empty stream keeps a set width", 100, 0, 0, {}, 100, 480},
      {"forced empty stream", 100, 50, 1, {}, 640, 480},
      {"image grows the screen", 640, 480, 0, {{600, 0, 100, 10}}, 700, 480},
      {"screen never shrinks", 640, 480, 0, {{0, 0, 50, 40}}, 640, 480},
      {"force fits the images", 640, 480, 1, {{0, 0, 50, 40}}, 50, 40},
      {"largest extent over images", 0, 0, 1, {{10, 0, 5, 5}, {0, 20, 3, 3}}, 15, 23},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gif_StreamPtr gfs(Gif_NewStream());
    gfs->screen_width = uint16_t(c.sw);
    gfs->screen_height = uint16_t(c.sh);
    for (const Img& i : c.images)
      Gif_AddImage(gfs.get(), image_sized(i.width, i.height, i.left, i.top));
    Gif_CalculateScreenSize(gfs.get(), c.force);
    EXPECT_EQ(std::make_pair(int(gfs->screen_width), int(gfs->screen_height)),
              std::make_pair(c.want_w, c.want_h));
  }
}

// ----------------------------------------------------------------------------------- colors

TEST(GifColors, FindAndAdd) {
  Gif_ColormapPtr cm(Gif_NewFullColormap(0, 2));
  Gif_Color red = rgb(255, 0, 0), blue = rgb(0, 0, 255);
  // The scratch fields are set so that the checks on col[0] can show that adding copies the whole
  // color, not just its components.
  red.haspixel = 1;
  red.pixel = 77;
  EXPECT_EQ(Gif_AddColor(cm.get(), &red, 0), 0);
  EXPECT_EQ(Gif_AddColor(cm.get(), &blue, 0), 1);
  EXPECT_EQ(cm->col[0].pixel, 77u);
  EXPECT_EQ(cm->col[0].haspixel, 1);

  // Same components as red but without the scratch values, so finding it at index 0 depends on the
  // components alone.
  Gif_Color red_again = rgb(255, 0, 0);
  EXPECT_EQ(Gif_AddColor(cm.get(), &red_again, 0), 0);   // found, not added
  EXPECT_EQ(Gif_AddColor(cm.get(), &red_again, 1), 2);   // search starts after it
  EXPECT_EQ(Gif_AddColor(cm.get(), &red_again, -1), 3);  // never searches
  EXPECT_EQ(cm->ncol, 4);
  EXPECT_EQ(cm->capacity, 4);
  // The four earlier entries fill the capacity, which had already doubled from 2 to 4. This fifth
  // one doubles it to 8, and the existing entries must come through the move.
  EXPECT_EQ(Gif_AddColor(cm.get(), &blue, -1), 4);
  EXPECT_EQ(cm->capacity, 8);
  EXPECT_TRUE(Gif_ColorEq(&cm->col[4], &blue));
  EXPECT_TRUE(Gif_ColorEq(&cm->col[1], &blue));  // survived the growth

  // Red now sits at 0, 2 and 3, and the search reports the first of them.
  EXPECT_EQ(Gif_FindColor(cm.get(), &red_again), 0);
  Gif_Color green = rgb(0, 255, 0);
  EXPECT_EQ(Gif_FindColor(cm.get(), &green), -1);
  // Scratch fields do not take part in equality.
  EXPECT_TRUE(Gif_ColorEq(&red, &red_again));
  EXPECT_FALSE(Gif_ColorEq(&red, &blue));
}

}  // namespace
