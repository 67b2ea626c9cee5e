// The output passes as the pipeline runs them in-process.
#include <gtest/gtest.h>

#include <string>

#include "capture.h"
#include "tessark.h"

namespace {

class OutputPasses : public testing::Test {
 protected:
  void SetUp() override {
    reset_run_state();
    initialize_def_output_data();
    no_warnings = 0;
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

TEST_F(OutputPasses, EachMissingPassWarnsOncePerRun) {
  Gt_OutputData od = active_output_data;
  EXPECT_EQ(run(od, false), "");
  od.optimizing = 2;
  const std::string both =
      "tessark: warning: optimization is not supported yet; output not optimized\n";
  EXPECT_EQ(run(od, false), both);
  EXPECT_EQ(run(od, true), "");
  reset_run_state();
  EXPECT_EQ(run(od, false), both);

  // Keeping empty frames alone asks for no optimization.
  reset_run_state();
  od = active_output_data;
  od.optimizing = optimize_keep_empty;
  EXPECT_EQ(run(od, false), "");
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
