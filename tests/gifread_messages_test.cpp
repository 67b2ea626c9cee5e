// Read-message grouping shared by the program and the probe.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gif_internal.h"

namespace {

// Turns each callback into one string, in call order, so a test can compare a whole read at once.
// Any nonzero is_error prints as E, -1 included.
class Lines : public Gif_ReadMessages::Sink {
 public:
  std::vector<std::string> lines;

 private:
  void message(const std::string& landmark, int is_error, const std::string& text,
               int times) override {
    lines.push_back(landmark + (is_error ? " E " : " W ") + text + " x" + std::to_string(times));
  }
  void more_errors() override { lines.push_back("more"); }
  void giving_up(const std::string& landmark) override { lines.push_back("give up " + landmark); }
};

struct Message {
  int frame;  // -1: the file
  int is_error;
  const char* text;  // none: the end of a read
};

// Runs the messages through one grouping over a stream of two images, so frame may be -1, 0 or 1.
// A run still waiting when the list ends is missing from the result; close the list with a null
// text to get its line.
std::vector<std::string> grouped(const std::vector<Message>& messages) {
  Gif_StreamPtr gfs(Gif_NewStream());
  gfs->landmark = "f.gif";
  for (int i = 0; i < 2; ++i) Gif_AddImage(gfs.get(), Gif_NewImage());
  Lines sink;
  Gif_ReadMessages grouping(sink);
  for (const Message& m : messages)
    grouping.handle(gfs.get(), m.frame < 0 ? nullptr : gfs->images[m.frame], m.is_error, m.text);
  return sink.lines;
}

// The messages point into the static strings, so finish with one result before calling again. The
// pointers are taken in a second loop because growing texts could move the strings.
std::vector<Message> distinct(int n) {
  static std::vector<std::string> texts;
  texts.clear();
  for (int i = 0; i < n; ++i) texts.push_back("m" + std::to_string(i));
  std::vector<Message> v;
  for (const std::string& t : texts) v.push_back({0, 1, t.c_str()});
  return v;
}

TEST(ReadMessages, RunsBecomeOneLineUntilTheEndOfARead) {
  EXPECT_EQ(grouped({{0, 1, "bad"}, {0, 1, "bad"}, {0, 1, "bad"}, {-1, -1, nullptr}}),
            (std::vector<std::string>{"f.gif:#0 E bad x3"}));
  // Another frame, another kind or another text starts a new line; the first of a run keeps
  // its kind.
  EXPECT_EQ(
      grouped({{0, 0, "odd"}, {1, 0, "odd"}, {1, 1, "odd"}, {-1, -1, "x"}, {-1, -1, nullptr}}),
      (std::vector<std::string>{"f.gif:#0 W odd x1", "f.gif:#1 W odd x2", "f.gif E x x1"}));
  EXPECT_EQ(grouped({{0, 1, "pending"}}), std::vector<std::string>{});
}

TEST(ReadMessages, TenDistinctMessagesThenSilence) {
  std::vector<Message> m = distinct(13);
  m.push_back({-1, -1, nullptr});
  std::vector<std::string> want;
  // m0 to m9 are said, m10 brings the single "more", and m11 and m12 add nothing.
  for (int i = 0; i < 10; ++i) want.push_back("f.gif:#0 E m" + std::to_string(i) + " x1");
  want.push_back("more");
  EXPECT_EQ(grouped(m), want);
}

// The line about 10001 pixels is still said before the file is given up, and "after" leaves no
// trace. With 10000 pixels the read goes on as usual.
TEST(ReadMessages, TooManyMissingPixelsGivesTheFileUp) {
  const char* missing = "missing 10001 pixels of image data";
  EXPECT_EQ(
      grouped({{0, 1, "bad"}, {1, 1, missing}, {1, 1, "after"}, {-1, -1, nullptr}}),
      (std::vector<std::string>{"f.gif:#0 E bad x1", "f.gif:#1 E " + std::string(missing) + " x1",
                                "give up f.gif:#1"}));
  EXPECT_EQ(grouped({{0, 1, "missing 10000 pixels of image data"}, {-1, -1, nullptr}}),
            (std::vector<std::string>{"f.gif:#0 E missing 10000 pixels of image data x1"}));
  // Past the tenth distinct message the line in waiting is not said even then.
  std::vector<Message> m = distinct(11);
  m.push_back({1, 1, missing});
  const std::vector<std::string> lines = grouped(m);
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[10], "more");
  EXPECT_EQ(lines[11], "give up f.gif:#1");
}

}  // namespace
