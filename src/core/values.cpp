// Structured option values: dimensions, positions, scale factors,
// rectangles and colors, and the colormap files that --use-colormap reads.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "colornames.h"
#include "tessark.h"

// Turns option argument text into numbers and colors, and loads palettes from text or GIF input.
// The option callbacks return 1 after storing their result in the shared globals here, and 0 on
// bad text, reporting it if complain is set. A failed parse may already have overwritten some
// globals, so they count only after a 1 and must be used before a later parse replaces them. The
// numeric readers hand an end pointer along, and an argument is accepted when that pointer reaches
// the terminator. The colormap reader looks at one byte of input to choose between its two
// formats.
int dimensions_x = 0;
int dimensions_y = 0;
int position_x = 0;
int position_y = 0;
Gif_Color parsed_color = {};
Gif_Color parsed_color2 = {};
double parsed_scale_factor_x = 0;
double parsed_scale_factor_y = 0;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Text without digits gives 0 and leaves *end at s, so a caller that needs a number must compare
// the two pointers. Out-of-range values are clamped, not refused.
int read_int(const char* s, const char** end) {
  char* e;
  long v = std::strtol(s, &e, 10);
  if (v > INT_MAX) v = INT_MAX;
  // The lower bound is -INT_MAX rather than INT_MIN, so a result can be negated without overflow.
  if (v < -INT_MAX) v = -INT_MAX;
  *end = e;
  return int(v);
}

namespace {

// strtod for decimal text only: hexadecimal, infinite and not-a-number forms read as
// nothing, so that "0x2" is 0 by 2 and a factor is always finite.
double read_real(const char* s, const char** end) {
  const char* t = s;
  while (std::isspace(static_cast<unsigned char>(*t))) ++t;
  if (*t == '+' || *t == '-') ++t;
  if (!is_digit(*t) && !(*t == '.' && is_digit(t[1]))) {
    *end = s;
    return 0;
  }
  // Stopping just after the 0 leaves the x for the caller, which takes it as the separator between
  // two factors.
  if (t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    *end = t + 1;
    return 0;
  }
  char* e;
  const double v = std::strtod(s, &e);
  // An overflowing number such as 1e999 reads as nothing, and the caller then meets its first
  // character and rejects it.
  if (!std::isfinite(v)) {
    *end = s;
    return 0;
  }
  *end = e;
  return v;
}

// Reads a number or a quotient: "3/4" gives 0.75. With a missing or zero denominator *end stays on
// the slash, so "1/0" fails the caller's check for the end of the text.
double strtod_fraction(const char* s, const char** end) {
  double v = read_real(s, end);
  if (*end != s && **end == '/') {
    const char* denom_start = *end + 1;
    const char* denom_end;
    const double d = read_real(denom_start, &denom_end);
    if (denom_end != denom_start && d != 0) {
      v /= d;
      *end = denom_end;
    }
  }
  return v;
}

int reject(Optr_Parser* p, int complain, const char* fmt, const char* arg) {
  if (complain) Optr_OptionError(p, fmt, arg);
  return 0;
}

// The WxH form shared by dimensions and the X,Y+WxH rectangle.
bool read_dimensions(const char* s) {
  // An underscore stands for a size of 0, but here only directly before the x, and in the second
  // place only as the last character: "_x50" stores 0 and 50.
  if (s[0] == '_' && s[1] == 'x') {
    dimensions_x = 0;
    ++s;
  } else {
    dimensions_x = read_int(s, &s);
  }
  if (*s != 'x') return false;
  ++s;
  if (s[0] == '_' && s[1] == 0) {
    dimensions_y = 0;
    ++s;
  } else {
    dimensions_y = read_int(s, &s);
  }
  return *s == 0;
}

// Expects a hexadecimal digit; callers make sure of that with strspn over hex_digits first.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

const char hex_digits[] = "0123456789ABCDEFabcdef";

// Splits the digits into three equal groups. A single digit is multiplied by 17, which doubles it,
// so "F80" gives 255, 136, 0; from longer groups the first two digits are used.
bool read_hex_color(const char* digits, Gif_Color* c) {
  const size_t n = std::strspn(digits, hex_digits);
  if (n == 0 || digits[n] != 0 || n % 3 != 0) return false;
  const size_t per = n / 3;
  uint8_t comp[3];
  for (int k = 0; k < 3; ++k) {
    const char* g = digits + k * per;
    comp[k] = uint8_t(per == 1 ? hex_value(g[0]) * 17 : hex_value(g[0]) * 16 + hex_value(g[1]));
  }
  *c = Gif_Color{};
  c->c.comp.red = comp[0];
  c->c.comp.green = comp[1];
  c->c.comp.blue = comp[2];
  return true;
}

bool in_byte_range(int v) { return v >= 0 && v <= 255; }

bool read_decimal_color(const char* s, Gif_Color* c) {
  const int a = read_int(s, &s);
  *c = Gif_Color{};
  // A lone number is a colormap index, not a color: "5" sets haspixel and pixel 5, which
  // color_change_transformer later compares with the entry's position.
  if (*s == 0) {
    if (!in_byte_range(a)) return false;
    c->haspixel = 1;
    c->pixel = uint32_t(a);
    return true;
  }
  int rgb[3] = {a, 0, 0};
  for (int k = 1; k < 3; ++k) {
    if (*s != ',' && *s != '/') return false;
    const char* start = s + 1;
    rgb[k] = read_int(start, &s);
    // No progress means an empty component, as in "1,,2", which would otherwise read as 0.
    if (s == start) return false;
  }
  if (*s != 0) return false;
  // The range check comes before the narrowing to uint8_t, which would turn 256 into 0.
  for (int v : rgb)
    if (!in_byte_range(v)) return false;
  c->c.comp.red = uint8_t(rgb[0]);
  c->c.comp.green = uint8_t(rgb[1]);
  c->c.comp.blue = uint8_t(rgb[2]);
  return true;
}

}  // namespace

int parse_dimensions(Optr_Parser* p, const char* arg, int complain, void*) {
  if (read_dimensions(arg)) return 1;
  return reject(p, complain, "invalid dimensions %<%s%> (want WxH)", arg);
}

int parse_position(Optr_Parser* p, const char* arg, int complain, void*) {
  const char* s;
  position_x = read_int(arg, &s);
  if (*s == ',') {
    position_y = read_int(s + 1, &s);
    if (*s == 0) return 1;
  }
  return reject(p, complain, "invalid position %<%s%> (want 'X,Y')", arg);
}

int parse_scale_factor(Optr_Parser* p, const char* arg, int complain, void*) {
  const char* s;
  // A single factor serves both axes, so "1/2" scales x and y by 0.5, while "2x1/2" sets them
  // apart.
  parsed_scale_factor_x = strtod_fraction(arg, &s);
  if (*s == 0) {
    parsed_scale_factor_y = parsed_scale_factor_x;
    return 1;
  }
  if (*s == 'x') {
    parsed_scale_factor_y = strtod_fraction(s + 1, &s);
    if (*s == 0) return 1;
  }
  return reject(p, complain, "invalid scale factor %<%s%> (want XxY)", arg);
}

namespace {

// Tells three forms apart by the character after the first number: "10x20" is a size at position
// 0,0; "5,6+10x20" is a position and size; "5,6-15,26" is two corners and also gives 10 by 20.
bool read_rectangle(const char* s) {
  const int x1 = read_int(s, &s);
  if (*s == 'x') {
    dimensions_x = x1;
    dimensions_y = read_int(s + 1, &s);
    position_x = position_y = 0;
    return *s == 0;
  }
  if (*s != ',') return false;
  const int y1 = read_int(s + 1, &s);
  position_x = x1;
  position_y = y1;
  if (*s == '+') return read_dimensions(s + 1);
  if (*s != '-') return false;
  const int x2 = read_int(s + 1, &s);
  if (*s != ',') return false;
  const int y2 = read_int(s + 1, &s);
  if (*s != 0 || x1 < 0 || y1 < 0 || (x2 > 0 && x2 <= x1) || (y2 > 0 && y2 <= y1)) return false;
  dimensions_x = x2 > 0 ? x2 - x1 : -x2;
  dimensions_y = y2 > 0 ? y2 - y1 : -y2;
  return true;
}

}  // namespace

int parse_rectangle(Optr_Parser* p, const char* arg, int complain, void*) {
  if (read_rectangle(arg)) return 1;
  return reject(p, complain, "invalid rectangle %<%s%> (want X1,Y1-X2,Y2 or X1,Y1+WxH", arg);
}

int parse_color(Optr_Parser* p, const char* arg, int complain, void*) {
  if (arg[0] == '#') {
    if (read_hex_color(arg + 1, &parsed_color)) return 1;
    return reject(p, complain, "invalid color %<%s%> (want #RGB or #RRGGBB)", arg);
  }
  // A digit-led argument that fails as a decimal color falls through to the name lookup, whose
  // failure reports the error.
  if (is_digit(arg[0]) && read_decimal_color(arg, &parsed_color)) return 1;
  // Names begin with a letter, so no other form of color can read as one.
  if (lookup_color_name(arg, &parsed_color)) return 1;
  return reject(p, complain, "invalid color %<%s%>", arg);
}

int parse_two_colors(Optr_Parser* p, const char* arg, int complain, void*) {
  if (!parse_color(p, arg, complain, nullptr)) return 0;
  // parse_color writes only to parsed_color, so the first color is saved before the second parse
  // and put back afterwards.
  const Gif_Color first = parsed_color;
  // The option's second color is the next command-line argument, taken from the parser here.
  const char* second = Optr_Shift(p, 0);
  if (!second) {
    if (complain) Optr_OptionError(p, "%<%O%> takes two color arguments");
    return 0;
  }
  if (!parse_color(p, second, complain, nullptr)) return 0;
  parsed_color2 = parsed_color;
  parsed_color = first;
  return 1;
}

// ---------------------------------------------------------------------------------------------
// Colormap files

namespace {

constexpr int max_colormap_colors = 256;
constexpr size_t colormap_line_max = 8192;  // 8191 characters and the terminator

uint8_t text_component(double v) {
  if (!(v > 0)) return 0;  // negative, and not-a-number
  if (v >= 255) return 255;
  // Adding a half before truncation rounds to nearest, so 127.5 becomes 128; the tests above keep
  // the sum below 256.
  return uint8_t(v + 0.5);
}

bool hex_color_line(const char* line, Gif_Color* c) {
  if (line[0] != '#') return false;
  const char* digits = line + 1;
  const size_t n = std::strspn(digits, hex_digits);
  const char after = digits[n];
  // Whitespace after the digits ends the color, so "#ff8000 orange" is accepted with the rest
  // ignored, while "#ff80001" is not.
  if ((n != 3 && n != 6) || (after != 0 && !std::isspace(static_cast<unsigned char>(after))))
    return false;
  for (int k = 0; k < 3; ++k) {
    const int v = n == 3 ? hex_value(digits[k]) * 17
                         : hex_value(digits[2 * k]) * 16 + hex_value(digits[2 * k + 1]);
    (k == 0 ? c->c.comp.red : k == 1 ? c->c.comp.green : c->c.comp.blue) = uint8_t(v);
  }
  return true;
}

bool color_line(const char* line, Gif_Color* c) {
  *c = Gif_Color{};
  double r, g, b;
  // All three numbers must convert, and text after them is ignored. A line starting with # cannot
  // match, so it goes on to the hexadecimal form.
  if (std::sscanf(line, "%lg %lg %lg", &r, &g, &b) == 3) {
    c->c.comp.red = text_component(r);
    c->c.comp.green = text_component(g);
    c->c.comp.blue = text_component(b);
    return true;
  }
  return hex_color_line(line, c);
}

// Reads one line into buf; the rest of an over-long line is skipped.
bool read_line(FILE* f, char* buf, size_t size) {
  if (!std::fgets(buf, int(size), f)) return false;
  const size_t len = std::strlen(buf);
  // A full buffer without a newline means the line was cut. Skipping its tail keeps that from
  // being read as another color line.
  if (len > 0 && buf[len - 1] != '\n' && len + 1 == size) {
    int ch;
    while ((ch = std::getc(f)) != EOF && ch != '\n') {
    }
  }
  return true;
}

Gif_Colormap* read_text_colormap(FILE* f, const char* landmark) {
  Gif_ColormapPtr cm(Gif_NewFullColormap(0, max_colormap_colors));
  std::vector<char> line(colormap_line_max);
  while (read_line(f, line.data(), line.size())) {
    Gif_Color c;
    // Lines that hold no color are skipped, which lets comments and blank lines stand in the file.
    if (!color_line(line.data(), &c)) continue;
    // Tested only once a further color has been read, so trailing comments after color 256 are
    // harmless. The first 256 colors are still returned after the error.
    if (cm->ncol == max_colormap_colors) {
      lerror(landmark, "maximum 256 colors allowed in colormap");
      return cm.release();
    }
    cm->col[cm->ncol++] = c;
  }
  if (cm->ncol == 0) {
    lerror(landmark, "file not in colormap format");
    return nullptr;
  }
  return cm.release();
}

Gif_Colormap* read_gif_colormap(FILE* f, const char* landmark) {
  Gif_StreamPtr gfs(Gif_FullReadFile(f, READ_KEEP_COMPRESSED, landmark, no_gifread_error));
  if (!gfs) {
    lerror(landmark, "file not in GIF format");
    return nullptr;
  }
  // A table without entries is no palette either.
  auto usable = [](const Gif_Colormap* cm) { return cm && cm->ncol > 0 ? cm : nullptr; };
  const Gif_Colormap* src = usable(gfs->global);
  // Without a usable global table, the first image's local one serves as the palette.
  if (!src && gfs->nimages > 0) src = usable(gfs->images[0]->local);
  if (!src) {
    lerror(landmark, "can%,t use as palette (no global color table)");
    return nullptr;
  }
  if (gfs->errors) lwarning(landmark, "there were errors reading this GIF");
  // The result is a copy because src belongs to the stream, which is released on return.
  return Gif_CopyColormap(src);
}

}  // namespace

// Returns a new colormap for the caller to delete, or null after an error has been reported. A
// stream passed in as f is read but left open for its owner, and name then only labels messages.
Gif_Colormap* read_colormap_file(const char* name, FILE* f) {
  const bool named = name && std::strcmp(name, "-") != 0;
  const char* landmark = named ? name : "<stdin>";
  bool close_at_end = false;
  if (!f && named) {
    f = std::fopen(name, "rb");
    if (!f) {
      lerror(landmark, "%s", std::strerror(errno));
      return nullptr;
    }
    close_at_end = true;
  } else if (!f) {
    // Standard input stays open: a later read of it must not meet a closed stream.
    f = stdin;
  }

  if (verbosing) verbose_open('<', landmark);
  // GIF data starts with G, so one byte decides the reader and is pushed back for it. Empty input
  // goes to the text reader, which reports that it found no colors.
  const int first = std::getc(f);
  if (first != EOF) std::ungetc(first, f);
  Gif_Colormap* cm =
      first == 'G' ? read_gif_colormap(f, landmark) : read_text_colormap(f, landmark);
  if (verbosing) verbose_close('>');
  if (close_at_end) std::fclose(f);
  return cm;
}
