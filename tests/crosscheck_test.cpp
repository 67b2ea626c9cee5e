// Every real GIF of the corpus read by this library and by giflib must describe the same
// screen, colormaps, frames, metadata and pixel indexes, however this library reads it; and
// what giflib writes of it this library must read as giflib does.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include "corpus.h"
#include "gif.h"
#include "giforacle.h"
#include "readcalls.h"

namespace {

using testsupport::OracleGif;

// Files giflib itself refuses, with its reason and the errors this library reports for them.
// They are still read here and must give the same result through both of this library's paths.
struct Refusal {
  std::string giflib;
  std::string errors;
};
const std::map<std::string, Refusal> giflib_refuses = {
    // A comment extension with no sub-blocks at all.
    {"pillow-hopper_zero_comment_subblocks.gif", {"Wrong record type detected", ""}},
    {"pillow-issue_2811.gif", {"Failed to read from given file", ""}},
    // A second GIF follows the first image where the trailer belongs.
    {"pillow-test_extents_transparency.gif",
     {"Wrong record type detected", "unknown block type 71 at file offset 207\n"}},
};

struct Messages {
  std::string errors;  // is_error 1 only; warnings are allowed on real files
};
Messages* current = nullptr;
void collect(Gif_Stream*, Gif_Image*, int is_error, const char* message) {
  if (current && is_error == 1) current->errors += std::string(message ? message : "") + "\n";
}

// Compressed data kept and pixels decoded at once, from a file.
Gif_StreamPtr read_file_decoded(const std::filesystem::path& path, Messages* m) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return nullptr;
  current = m;
  Gif_StreamPtr gfs(Gif_FullReadFile(f, READ_KEEP_COMPRESSED | READ_DECODE_PIXELS,
                                     path.c_str(), collect));
  current = nullptr;
  std::fclose(f);
  return gfs;
}

// Compressed only, borrowed from memory, then each image decoded on its own.
Gif_StreamPtr read_record_then_uncompress(const std::vector<uint8_t>& bytes, Messages* m) {
  Gif_Record rec{bytes.data(), uint32_t(bytes.size())};
  current = m;
  Gif_StreamPtr gfs(Gif_FullReadRecord(&rec, READ_BORROW_DATA, "record", collect));
  if (gfs) {
    for (int i = 0; i < gfs->nimages; ++i) {
      Gif_Image* gfi = gfs->images[i];
      EXPECT_EQ(gfi->img, nullptr) << "image " << i << " decoded without READ_DECODE_PIXELS";
      EXPECT_EQ(Gif_FullUncompressImage(gfs.get(), gfi, collect), 1) << "image " << i;
    }
  }
  current = nullptr;
  return gfs;
}

class RealCorpus : public testing::TestWithParam<std::filesystem::path> {};

TEST_P(RealCorpus, SameAsGiflib) {
  const auto& path = GetParam();
  const std::string name = path.filename().string();
  const auto bytes = testsupport::read_bytes(path);
  const OracleGif want = testsupport::oracle_read_file(path);

  Messages file_msgs, record_msgs;
  Gif_StreamPtr from_file = read_file_decoded(path, &file_msgs);
  Gif_StreamPtr from_record = read_record_then_uncompress(bytes, &record_msgs);
  ASSERT_TRUE(from_file && from_record);

  auto refused = giflib_refuses.find(name);
  const std::string want_errors = refused != giflib_refuses.end() ? refused->second.errors : "";
  EXPECT_EQ(file_msgs.errors, want_errors);
  EXPECT_EQ(record_msgs.errors, want_errors);
  if (refused != giflib_refuses.end()) {
    EXPECT_EQ(want.error, refused->second.giflib) << "giflib's verdict changed";
    EXPECT_EQ(testsupport::compare(testsupport::describe_stream(*from_record),
                                   testsupport::describe_stream(*from_file)),
              "");
    return;
  }
  ASSERT_EQ(want.error, "") << "giflib fails: list the file in giflib_refuses";
  EXPECT_EQ(testsupport::compare(*from_file, want), "") << "file, decoded while reading";
  EXPECT_EQ(testsupport::compare(*from_record, want), "") << "record, decoded afterwards";
  for (int flags : {int(READ_DECODE_PIXELS), int(READ_KEEP_COMPRESSED),
                    READ_KEEP_COMPRESSED | READ_DECODE_PIXELS}) {
    Gif_Record rec{bytes.data(), uint32_t(bytes.size())};
    Gif_StreamPtr gfs(Gif_FullReadRecord(&rec, flags, "record", testsupport::quiet));
    ASSERT_TRUE(gfs);
    EXPECT_EQ(testsupport::compare(*gfs, want), "") << "record, flags " << flags;
  }
}

TEST_P(RealCorpus, ReadsWhatGiflibWrites) {
  const auto& path = GetParam();
  if (giflib_refuses.count(path.filename().string())) GTEST_SKIP() << "giflib refuses it";
  std::string error;
  const std::vector<uint8_t> written = testsupport::oracle_rewrite_file(path, &error);
  ASSERT_EQ(error, "");
  const OracleGif want = testsupport::oracle_read_bytes(written);
  ASSERT_EQ(want.error, "");
  Messages msgs;
  current = &msgs;
  Gif_Record rec{written.data(), uint32_t(written.size())};
  Gif_StreamPtr gfs(Gif_FullReadRecord(&rec, READ_DECODE_PIXELS, "written", collect));
  current = nullptr;
  ASSERT_TRUE(gfs);
  EXPECT_EQ(msgs.errors, "");
  EXPECT_EQ(testsupport::compare(*gfs, want), "");
}

TEST(RealCorpusList, RefusedFilesExist) {
  for (const auto& [name, refusal] : giflib_refuses)
    EXPECT_TRUE(std::filesystem::is_regular_file(testsupport::corpus_dir("real") / name))
        << name;
}

INSTANTIATE_TEST_SUITE_P(Files, RealCorpus,
                         testing::ValuesIn(testsupport::corpus_files("real")),
                         testsupport::corpus_test_name);

}  // namespace
