// Mean PSNR and mean luma SSIM over frames of two raw RGB24 frame sequences: the reference file
// named on the command line and the candidate on standard input, both width x height per frame.
//
//   tessark_psnr REFERENCE.rgb WIDTH HEIGHT < CANDIDATE.rgb
//
// Prints the mean of the per-frame PSNRs in dB (identical frames count as 99 dB), the mean of
// the per-frame SSIMs of luma (BT.601 weights; 8x8 windows every 4 pixels, the usual
// constants) and the number of frames compared; exits 1 when the frame counts differ.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

double frame_psnr(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
  double se = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = double(a[i]) - double(b[i]);
    se += d * d;
  }
  const double mse = se / double(a.size());
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

void to_luma(const std::vector<unsigned char>& rgb, std::vector<double>& y) {
  for (size_t i = 0; i < y.size(); ++i)
    y[i] = 0.299 * rgb[3 * i] + 0.587 * rgb[3 * i + 1] + 0.114 * rgb[3 * i + 2];
}

double frame_ssim(const std::vector<double>& x, const std::vector<double>& y, long w, long h) {
  constexpr long win = 8, step = 4;
  constexpr double c1 = (0.01 * 255) * (0.01 * 255), c2 = (0.03 * 255) * (0.03 * 255);
  if (w < win || h < win) return 1.0;
  double sum = 0;
  long windows = 0;
  for (long top = 0; top + win <= h; top += step)
    for (long left = 0; left + win <= w; left += step) {
      double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
      for (long r = top; r < top + win; ++r)
        for (long c = left; c < left + win; ++c) {
          const double a = x[size_t(r * w + c)], b = y[size_t(r * w + c)];
          sx += a;
          sy += b;
          sxx += a * a;
          syy += b * b;
          sxy += a * b;
        }
      const double n = win * win, mx = sx / n, my = sy / n;
      const double vx = sxx / n - mx * mx, vy = syy / n - my * my, cxy = sxy / n - mx * my;
      sum += (2 * mx * my + c1) * (2 * cxy + c2) / ((mx * mx + my * my + c1) * (vx + vy + c2));
      ++windows;
    }
  return sum / double(windows);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s REFERENCE.rgb WIDTH HEIGHT < CANDIDATE.rgb\n", argv[0]);
    return 2;
  }
  FILE* ref = std::fopen(argv[1], "rb");
  if (!ref) {
    std::perror(argv[1]);
    return 2;
  }
  const long w = std::atol(argv[2]), h = std::atol(argv[3]);
  const size_t frame = size_t(w) * size_t(h) * 3;
  if (w <= 0 || h <= 0) return 2;
  std::vector<unsigned char> a(frame), b(frame);
  std::vector<double> ya(frame / 3), yb(frame / 3);
  double psnr = 0, ssim = 0;
  long frames = 0;
  for (;;) {
    const size_t ra = std::fread(a.data(), 1, frame, ref);
    const size_t rb = std::fread(b.data(), 1, frame, stdin);
    if (ra < frame || rb < frame) {
      if (ra != rb) {
        std::fprintf(stderr, "frame counts differ after %ld frames\n", frames);
        return 1;
      }
      break;
    }
    psnr += frame_psnr(a, b);
    to_luma(a, ya);
    to_luma(b, yb);
    ssim += frame_ssim(ya, yb, w, h);
    ++frames;
  }
  if (frames == 0) return 1;
  std::printf("%.2f %.4f %ld\n", psnr / double(frames), ssim / double(frames), frames);
  return 0;
}
