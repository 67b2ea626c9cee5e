// Mean PSNR over frames of two raw RGB24 frame sequences: the reference file named on the
// command line and the candidate on standard input, both width x height per frame.
//
//   tessark_psnr REFERENCE.rgb WIDTH HEIGHT < CANDIDATE.rgb
//
// Prints the mean of the per-frame PSNRs in dB (identical frames count as 99 dB) and the number
// of frames compared; exits 1 when the frame counts differ.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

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
  const size_t frame = size_t(std::atol(argv[2])) * size_t(std::atol(argv[3])) * 3;
  if (frame == 0) return 2;
  std::vector<unsigned char> a(frame), b(frame);
  double sum = 0;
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
    double se = 0;
    for (size_t i = 0; i < frame; ++i) {
      const double d = double(a[i]) - double(b[i]);
      se += d * d;
    }
    const double mse = se / double(frame);
    sum += mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
    ++frames;
  }
  if (frames == 0) return 1;
  std::printf("%.2f %ld\n", sum / double(frames), frames);
  return 0;
}
