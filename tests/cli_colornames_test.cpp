// Color names on the command line: each option that takes a color reaches the named color's
// value, in any case; "transparent" and unknown words stay invalid.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli.h"
#include "gifbuild.h"
#include "giforacle.h"

namespace {

using testsupport::OracleColor;

struct Named {
  const char* typed;
  OracleColor value;
  int index;  // where the fixture's colormap holds it
};

// The fixture's colormap, in index order, with a spelling of each name to type.
const Named named[] = {
    {"white", {255, 255, 255}, 0},       {"NAVY", {0, 0, 128}, 1},
    {"Red", {255, 0, 0}, 2},             {"rebeccapurple", {0x66, 0x33, 0x99}, 3},
    {"LightGoldenRodYellow", {0xfa, 0xfa, 0xd2}, 4}, {"grey", {128, 128, 128}, 5},
    {"cyan", {0, 255, 255}, 6},          {"black", {0, 0, 0}, 7},
};

// An 8x1 image showing each entry of an eight-color global colormap made of the names.
std::string fixture() {
  gifbuild::Bytes b = {'G', 'I', 'F', '8', '9', 'a', 8, 0, 1, 0, 0x82, 0, 0};
  for (const Named& n : named) b.insert(b.end(), {n.value.r, n.value.g, n.value.b});
  b.insert(b.end(), {',', 0, 0, 0, 0, 8, 0, 1, 0, 0});
  const gifbuild::Bytes data = gifbuild::lzw_data(3, gifbuild::codes_for_pixels(3, {0, 1, 2, 3, 4, 5, 6, 7}));
  b.insert(b.end(), data.begin(), data.end());
  b.push_back(';');
  return {b.begin(), b.end()};
}

testsupport::OracleGif run(const std::vector<std::string>& options) {
  std::vector<std::string> args = options;
  args.insert(args.end(), {"-", "-o", "-"});
  const auto r = testsupport::run_tessark({.args = args, .input = fixture()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  return testsupport::oracle_read_bytes(reinterpret_cast<const uint8_t*>(r.out.data()),
                                        r.out.size());
}

OracleColor shown(const testsupport::OracleGif& gif, int x) {
  if (gif.images.size() != 1 || gif.images[0].pixels.size() != 8) return {};
  const size_t index = gif.images[0].pixels[size_t(x)];
  return index < gif.global.size() ? gif.global[index] : OracleColor{};
}

TEST(ColorNames, ReachTheNamedValueThroughEveryColorOption) {
  for (const Named& n : named) {
    SCOPED_TRACE(n.typed);
    const auto t = run({"-t", n.typed});
    ASSERT_EQ(t.images.size(), 1u);
    EXPECT_EQ(t.images[0].transparent, n.index);

    const auto bg = run({"-B", n.typed});
    ASSERT_LT(bg.background, int(bg.global.size()));
    EXPECT_EQ(bg.global[size_t(bg.background)], n.value);

    // As the color to replace, and as the replacement of the last entry; pixel i of the
    // fixture shows entry i.
    EXPECT_EQ(shown(run({"--change-color", n.typed, "1,2,3"}), n.index), (OracleColor{1, 2, 3}));
    EXPECT_EQ(shown(run({"--change-color", "7", n.typed}), 7), n.value);
  }
}

TEST(ColorNames, TransparentAndUnknownWordsStayInvalid) {
  for (const char* word : {"transparent", "whitey", "whit", "navy blue", "red-"}) {
    const auto r = testsupport::run_tessark({.args = {"-t", word, "-", "-o", "-"},
                                             .input = fixture()});
    EXPECT_EQ(r.status, 1) << word;
    EXPECT_EQ(r.err.rfind("tessark: invalid color '" + std::string(word) + "'\n", 0), 0u)
        << r.err;
  }
}

}  // namespace
