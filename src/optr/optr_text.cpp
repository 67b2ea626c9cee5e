// Option parser text: UTF-8 characters, growable message buffers, option names as typed, and
// the pieces every message is built from.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "optr_internal.h"

namespace optr_detail {

// ---- UTF-8 ----

namespace {

// A zero byte is outside this range, so the checks in utf8_decode stop at the terminator and do
// not read past it.
bool is_cont(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

const unsigned char* skip_conts(const unsigned char* s) {
  while (is_cont(*s)) ++s;
  return s;
}

// Decodes one character. Malformed input gives U+FFFD; *next is where the next one starts.
int utf8_decode(const char* text, const char** next) {
  auto s = reinterpret_cast<const unsigned char*>(text);
  unsigned char c = s[0];
  // Every return goes through here, so *next is set on each path, malformed or not.
  auto done = [&](const unsigned char* at, int cp) {
    *next = reinterpret_cast<const char*>(at);
    return cp;
  };
  if (c < 0x80) return done(s + 1, c);
  // Bytes 0x80 to 0xC1 cannot start a character: they are continuations or could only begin an
  // overlong two-byte form. The continuations that follow are swallowed too, so one bad run gives
  // one U+FFFD rather than one per byte.
  if (c < 0xC2 || c > 0xF4) return done(skip_conts(s + 1), kReplacement);
  // The byte that broke the sequence is not consumed, because it may start a character itself: C3
  // 41 gives U+FFFD and then 'A'. If it is the terminator, the caller still gets to see it.
  if (!is_cont(s[1])) return done(s + 1, kReplacement);
  // C3 A9 gives (3 << 6) | 0x29 = 0xE9.
  if (c < 0xE0) return done(s + 2, ((c & 0x1F) << 6) | (s[1] & 0x3F));
  if (!is_cont(s[2])) return done(s + 2, kReplacement);
  if (c < 0xF0) {
    int cp = ((c & 0x0F) << 12) | ((s[1] & 0x3F) << 6) | (s[2] & 0x3F);
    // The bit pattern alone admits overlong forms and surrogates, so the value is checked after
    // assembly: E0 80 80 yields 0, which is below 0x800 and is refused.
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return done(skip_conts(s + 3), kReplacement);
    return done(s + 3, cp);
  }
  if (!is_cont(s[3])) return done(s + 3, kReplacement);
  int cp = ((c & 0x07) << 18) | ((s[1] & 0x3F) << 12) | ((s[2] & 0x3F) << 6) | (s[3] & 0x3F);
  // F4 90 80 80 has a permitted lead byte but yields 0x110000, so the upper bound is needed here
  // as well.
  if (cp < 0x10000 || cp > 0x10FFFF) return done(skip_conts(s + 4), kReplacement);
  return done(s + 4, cp);
}

// Writes 1 to 4 bytes; out-of-range values and surrogates become U+FFFD.
int utf8_encode(int c, char* out) {
  // Replacing bad values first means the branches below see only encodable ones. The result is not
  // terminated, so callers must use the returned length. For example 0x20AC takes the three-byte
  // branch and gives E2 82 AC.
  if (c < 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
  auto u = static_cast<unsigned>(c);
  if (u < 0x80) {
    out[0] = static_cast<char>(u);
    return 1;
  }
  if (u < 0x800) {
    out[0] = static_cast<char>(0xC0 | (u >> 6));
    out[1] = static_cast<char>(0x80 | (u & 0x3F));
    return 2;
  }
  if (u < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (u >> 12));
    out[1] = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (u & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (u >> 18));
  out[1] = static_cast<char>(0x80 | ((u >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (u & 0x3F));
  return 4;
}

}  // namespace

// One character of text: a UTF-8 sequence in UTF-8 mode, else one byte.
int decode_char(const char* text, bool utf8, const char** next) {
  // Both modes step over a terminator as if it were a character, so a caller walking a string must
  // test for the end before calling.
  if (utf8) return utf8_decode(text, next);
  *next = text + 1;
  // Without the cast, bytes from 0x80 up would come out negative where char is signed.
  return static_cast<unsigned char>(*text);
}

int char_length(const char* text, bool utf8) {
  const char* next;
  decode_char(text, utf8, &next);
  return static_cast<int>(next - text);
}

// One more than the largest value decode_char can return in that mode.
int char_limit(bool utf8) { return utf8 ? 0x110000 : 256; }

// ---- build strings ----

namespace {

// Makes room for extra bytes plus a terminator. Failure is sticky: the buffer is released and all
// three pointers become null, so later appends do nothing and deliver_message notices at the end.
// That is why callers need not check each append.
[[nodiscard]] bool bs_reserve(Optr_BuildString* bs, size_t extra) {
  if (!bs->data) return false;
  size_t used = static_cast<size_t>(bs->pos - bs->data);
  size_t cap = static_cast<size_t>(bs->end_data - bs->data);
  // The comparison is strict to keep one byte spare: with 6 bytes left, 5 more fit and 6 make the
  // buffer grow.
  if (extra < cap - used)  // room for a terminator too
    return true;
  size_t want = cap;
  // With cap 256, used 250 and extra 300, want goes to 512 (262 free, too few) and then 1024 (774
  // free). If doubling would overflow size_t, want becomes 0, which is handled below like a failed
  // allocation.
  while (extra >= want - used) {
    if (want > SIZE_MAX / 2) want = 0;
    if (!want) break;
    want *= 2;
  }
  char* grown = nullptr;
  if (want) {
    // buf is not a heap block, so it cannot be passed to realloc; the first growth allocates and
    // copies by hand.
    if (bs->data == bs->buf) {
      grown = static_cast<char*>(std::malloc(want));
      if (grown) std::memcpy(grown, bs->data, used);
    } else {
      grown = static_cast<char*>(std::realloc(bs->data, want));
    }
  }
  // A failed realloc leaves the old block allocated, so it has to be freed here.
  if (!grown) {
    if (bs->data != bs->buf) std::free(bs->data);
    bs->data = bs->pos = bs->end_data = nullptr;
    return false;
  }
  bs->data = grown;
  bs->pos = grown + used;
  bs->end_data = grown + want;
  return true;
}

// Terminated text, or null when the buffer failed.
const char* bs_text(Optr_BuildString* bs) {
  if (!bs->data) return nullptr;
  *bs->pos = 0;  // bs_reserve always leaves room for this byte
  return bs->data;
}

}  // namespace

// s must not point into bs itself, since growing may move or free the buffer before the copy.
void bs_append(Optr_BuildString* bs, const char* s, size_t n) {
  if (!bs_reserve(bs, n)) return;
  std::memcpy(bs->pos, s, n);
  bs->pos += n;
}

void bs_puts(Optr_BuildString* bs, const char* s) { bs_append(bs, s, std::strlen(s)); }

void bs_putc(Optr_BuildString* bs, char c) { bs_append(bs, &c, 1); }

size_t bs_length(const Optr_BuildString* bs) {
  return bs->data ? static_cast<size_t>(bs->pos - bs->data) : 0;
}

// ---- option names ----

const char* row_name(const Optr_Option* opt, const Optr_InternOption* iopt) {
  // The result points into opt->long_name, so it lasts only as long as that string.
  return opt->long_name + iopt->ilongoff;
}

// Splits the name into up to three pieces: the option characters, "no-" and the name. Pieces carry
// lengths because the short name in np->encoded is not terminated. That piece points into np
// itself, so np must stay in place while the pieces are used.
void current_option_pieces(const Optr_Parser* p, NamePieces* np) {
  np->count = 0;
  const Optr_Internal* in = p ? p->internal : nullptr;
  auto add = [np](const char* s, int n) {
    np->part[np->count] = s;
    np->len[np->count] = n;
    ++np->count;
  };
  // A negative current_option must be caught before it is used as an index below.
  if (!in || in->current_option < 0) {
    add("(no current option!)", 20);
    return;
  }
  const Optr_Option* row = &in->opt[in->current_option];
  add(in->option_chars, static_cast<int>(std::strlen(in->option_chars)));
  if (in->current_short) {
    int n = 1;
    if (in->utf8)
      n = utf8_encode(row->short_name, np->encoded);
    else
      np->encoded[0] = static_cast<char>(row->short_name & 0xFF);
    add(np->encoded, n);
    return;
  }
  if (in->negated_by_no) add("no-", 3);
  const char* name = row_name(row, &in->iopt[in->current_option]);
  add(name, static_cast<int>(std::strlen(name)));
}

void append_current_option(const Optr_Parser* p, Optr_BuildString* bs) {
  NamePieces np;
  current_option_pieces(p, &np);
  for (int i = 0; i < np.count; ++i) bs_append(bs, np.part[i], static_cast<size_t>(np.len[i]));
}

// Appends the option and then its value, if there is one. With option characters "--" a long
// option reads "--out=x"; with "-" a short one reads "-o x" when imandatory is set and "-ox" when
// not.
void append_current_value(const Optr_Parser* p, Optr_BuildString* bs) {
  append_current_option(p, bs);
  const Optr_Internal* in = p ? p->internal : nullptr;
  if (!in || in->current_option < 0 || !p->have_val || !p->vstr) return;
  if (!in->current_short)
    bs_putc(bs, '=');
  else if (in->iopt[in->current_option].imandatory)
    bs_putc(bs, ' ');
  bs_puts(bs, p->vstr);
}

// ---- formatting ----

bool parser_utf8(const Optr_Parser* p) { return p && p->internal && p->internal->utf8; }

// Makes a character visible in a message: 10 becomes "^J" (10 + 64 is 'J'), and in byte mode 200
// becomes the octal escape "\310". Values too large for the mode become "\?".
void append_shown_char(Optr_BuildString* bs, int c, bool utf8) {
  char tmp[8];
  if (c >= 32 && c <= 126) {
    bs_putc(bs, static_cast<char>(c));
  } else if (c < 32) {
    tmp[0] = '^';
    tmp[1] = static_cast<char>(static_cast<unsigned char>(static_cast<unsigned>(c) + 64));
    bs_append(bs, tmp, 2);
  } else if (utf8 && c <= 0x10FFFF) {
    bs_append(bs, tmp, static_cast<size_t>(utf8_encode(c, tmp)));
  } else if (!utf8 && c <= 255) {
    tmp[0] = '\\';
    tmp[1] = static_cast<char>('0' + ((c >> 6) & 7));
    tmp[2] = static_cast<char>('0' + ((c >> 3) & 7));
    tmp[3] = static_cast<char>('0' + (c & 7));
    bs_append(bs, tmp, 4);
  } else {
    bs_append(bs, "\\?", 2);
  }
}

// Fills tmp backwards from its end, since the lowest digit comes out first. The longest result,
// -2147483648, takes 11 of the 16 bytes.
void append_decimal(Optr_BuildString* bs, int v) {
  char tmp[16];
  char* end = tmp + sizeof tmp;
  char* s = end;
  // Negating as unsigned is defined even for INT_MIN, where -v would overflow.
  unsigned u = v < 0 ? 0u - static_cast<unsigned>(v) : static_cast<unsigned>(v);
  do {
    *--s = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u);
  if (v < 0) *--s = '-';
  bs_append(bs, s, static_cast<size_t>(end - s));
}

const char* open_quote(bool utf8) { return utf8 ? "\xE2\x80\x98" : "'"; }

const char* close_quote(bool utf8) { return utf8 ? "\xE2\x80\x99" : "'"; }

namespace {

// Starts a message line with the program-name prefix.
void append_prefix(const Optr_Parser* p, Optr_BuildString* bs) {
  const char* name = p && p->internal ? p->internal->program_name : nullptr;
  if (name && *name) {
    bs_puts(bs, name);
    bs_append(bs, ": ", 2);
  }
}

// Sends the finished text to the handler, or to stderr without one, and returns its length in
// bytes. After a failed append a fixed text takes the place of the whole message. The text belongs
// to bs, so a handler that wants it later must copy it.
int deliver_message(Optr_Parser* p, Optr_BuildString* bs) {
  const char* text = bs_text(bs);
  size_t len = bs_length(bs);
  if (!text) {
    text = "out of memory\n";
    len = std::strlen(text);
  }
  Optr_ErrorHandler handler = p && p->internal ? p->internal->error_handler : nullptr;
  if (handler)
    handler(p, text);
  else
    std::fwrite(text, 1, len, stderr);
  return static_cast<int>(len);
}

// Names at most four candidates. Two read "a and b", three read "a, b, and c", and six show four
// and then ", and others".
void append_candidates(const Optr_Parser* p, Optr_BuildString* bs, const Candidates& c,
                       const char* prefix) {
  bool utf8 = parser_utf8(p);
  int shown = c.n < 4 ? c.n : 4;
  bs_puts(bs, "(Possibilities are");
  for (int i = 0; i < shown; ++i) {
    // The index is compared with c.n, not shown, so "and" appears only before a candidate that is
    // really the last.
    if (i == 0)
      bs_putc(bs, ' ');
    else if (i == c.n - 1)
      bs_puts(bs, c.n == 2 ? " and " : ", and ");
    else
      bs_puts(bs, ", ");
    int v = c.values[i];
    // A negative value means the "no-" form of row ~v: -3 is row 2 negated. Using the complement
    // rather than the minus sign lets row 0 be negated too, as -1.
    int row = v < 0 ? ~v : v;
    bs_puts(bs, open_quote(utf8));
    bs_puts(bs, prefix);
    if (v < 0) bs_puts(bs, "no-");
    bs_puts(bs, row_name(&c.opt[row], &c.iopt[row]));
    bs_puts(bs, close_quote(utf8));
  }
  if (c.n > 4) bs_puts(bs, ", and others");
  bs_puts(bs, ".)\n");
}

}  // namespace

int vreport(Optr_Parser* p, const char* format, va_list val) {
  BuildString b;
  append_prefix(p, &b.bs);
  Optr_vbsprintf(p, &b.bs, format, val);
  bs_putc(&b.bs, '\n');
  return deliver_message(p, &b.bs);
}

// Builds both lines in one buffer and delivers once, so a handler receives the error and its
// candidates together. The result is 0 whatever was printed, unlike vreport, which returns the
// length.
int ambiguity_error(Optr_Parser* p, const Candidates& c, const char* prefix, const char* format,
                    ...) {
  BuildString b;
  append_prefix(p, &b.bs);
  va_list val;
  va_start(val, format);
  Optr_vbsprintf(p, &b.bs, format, val);
  va_end(val);
  bs_putc(&b.bs, '\n');
  append_prefix(p, &b.bs);
  append_candidates(p, &b.bs, c, prefix);
  deliver_message(p, &b.bs);
  return 0;
}
}  // namespace optr_detail
