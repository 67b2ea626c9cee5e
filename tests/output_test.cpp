// The output passes as the pipeline runs them in-process.
#include <gtest/gtest.h>

#include <string>

#include "capture.h"
#include "tessark.h"

namespace {

// Runs the output passes in-process on a hand-built stream and checks both the stream they leave
// and what they print. The fixture resets the driver state before each test and gives it a new
// stream, then takes the color-change transforms off the global output_transforms list and frees
// the stream. A test fills the stream or that list first and then calls run, which returns the
// captured stderr text, so an empty string means the passes printed nothing.
class OutputPasses : public testing::Test {
 protected:
  void SetUp() override {
    reset_driver_state();
    out = Gif_NewStream();
  }
  void TearDown() override {
    output_transforms = delete_color_transforms(output_transforms, color_change_transformer);
    Gif_DeleteStream(out);
  }
  std::string run(const Gt_OutputData& od, bool colormap_change) {
    testsupport::AsciiStderrCapture err;
    run_output_passes(out, &od, colormap_change);
    return err.text();
  }
  Gif_Stream* out = nullptr;
};

// The level runs the optimizer, which drops a frame that changes nothing; the keep-empty
// flag alone asks for no optimization.
TEST_F(OutputPasses, OptimizationFollowsTheLevel) {
  for (int i = 0; i < 2; ++i) {
    Gif_Image* gfi = Gif_NewImage();
    gfi->width = gfi->height = 1;
    gfi->delay = 5;
    Gif_CreateUncompressedImage(gfi, 0);
    Gif_AddImage(out, gfi);
  }
  out->global = Gif_NewFullColormap(2, 2);
  ++out->global->refcount;
  Gt_OutputData od = active_output_data;
  od.optimizing = optimize_keep_empty;
  EXPECT_EQ(run(od, false), "");
  EXPECT_EQ(out->nimages, 2);
  od.optimizing = 2;
  EXPECT_EQ(run(od, false), "");
  ASSERT_EQ(out->nimages, 1);
  // The dropped frame's time goes to the frame that stays: 5 + 5 = 10.
  EXPECT_EQ(out->images[0]->delay, 10);
}

TEST_F(OutputPasses, ColorChangesReachTheOutputColormaps) {
  out->global = Gif_NewFullColormap(2, 2);
  out->global->col[1] = Gif_Color{0, {{1, 2, 3}}, 0};
  const Gif_Color from{0, {{1, 2, 3}}, 0};
  const Gif_Color to{0, {{9, 8, 7}}, 0};
  output_transforms = append_color_change(nullptr, from, to);
  EXPECT_EQ(run(active_output_data, false), "");
  EXPECT_TRUE(Gif_ColorEq(&out->global->col[1], &to));
}

}  // namespace
