// The probe over any bytes: reading, decoding, the block walk and the JSON writer. Images
// above a few million pixels are left undecoded so that no input reaches the out-of-memory
// exit.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "probe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 24)) return 0;
  const ProbeReport r = probe_gif(data, size, "fuzz", "fuzz", {.max_decode_pixels = 4u << 20});
  const std::string json = probe_json(r, (size & 1) != 0);
  // One object per line: a raw control byte would break both the line and the JSON.
  for (const char c : json)
    if (static_cast<unsigned char>(c) < 0x20 && c != '\n') abort();
  if ((size & 1) == 0 && json.find('\n') != std::string::npos) abort();
  return 0;
}
