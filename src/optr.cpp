// Option parser: table compilation, argument scanning, value types and messages.
//
// Everything here reports allocation failure by return value; storage is malloc-based and
// checked, and scanning itself allocates nothing.
#include "optr.h"

#include <cassert>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// Scans an argument vector against a caller's option table and converts option values through
// registered parse functions. Optr_SetOptions first turns each row into match flags and then
// compares all rows to find how short each long name may be cut. Optr_Next takes a word or the
// next character of a short cluster through next_argument, looks it up with find_short or
// find_long, and passes rows that want a value to take_value. The read position, the compiled
// table and the character classes live in this struct, and a change of class or UTF-8 mode may
// force the table to be compared again. Messages are built whole in a growable buffer and
// delivered in one call.
struct Optr_Internal {
  const Optr_Option* opt;
  int nopt;
  Optr_InternOption* iopt;
  int iopt_capacity;
  // Compared with the number in a saved state, so that a state taken under another table loses its
  // row index instead of pointing at an unrelated row.
  int opt_generation;

  Optr_ValType* valtype;  // sorted by val_type
  int nvaltype;

  // Next argument to read and how many are left; a null element also ends the vector.
  const char* const* argv;
  // Counts down with each word taken, while argv moves up; the two must change together.
  int argc;

  Optr_Oclass oclass[Optr_MaxOclass];
  int noclass;
  // Set while some character class has both positive bits, so that one prefix character can
  // introduce a short name or a long one. Only then can a one-character long name clash with a
  // short name; long1neg is the negated counterpart.
  int long1pos;
  int long1neg;
  int utf8;

  // Prefix of the current word: empty, "--", or one character of at most four bytes, plus a
  // terminator.
  char option_chars[5];
  // Unread text of the current word, after its prefix. In a short cluster it points at the option
  // character last handled and moves on one character per read.
  const char* xtext;

  // Borrowed, either from argv[0] or from the caller; the parser does not free it.
  const char* program_name;
  Optr_ErrorHandler error_handler;

  // Cleared by a "--" word, after which Optr_Next returns words as plain arguments until this is
  // switched on again.
  int option_processing;
  // Row index in opt, or -1 when there is no current option; messages and name queries depend on
  // it.
  int current_option;
  // Nonzero while xtext lies inside a short cluster, which makes next_argument go on there instead
  // of taking a new word.
  int is_short;
  // Negation that comes from the prefix character itself. It holds for the whole word, and so for
  // each option of a cluster.
  int whole_negated;
  // Set when the prefix also permits a short reading, which Optr_Next tries if the long lookup
  // fails.
  int could_be_short;
  // Copy of is_short made when the option matched. Reading a value can end the cluster and clear
  // is_short, while messages still need to know how the option was written.
  int current_short;
  int negated_by_no;

  // Counts past four, although just the first four candidates are stored; the surplus tells the
  // report to add "and others".
  int ambiguous;
  // Row indexes, complemented for candidates found after a "no-" was dropped. A complement keeps
  // row 0 distinct, since ~0 is -1, where a minus sign would not.
  int ambiguous_values[4];
};

namespace {

// The option_id of each sentinel equals the result it stands for.
const Optr_Option sentinels[4] = {
    {"", 0, Optr_ResultArgument, 0, 0},
    {"", 0, Optr_ResultDone, 0, 0},
    {"", 0, Optr_ResultInvalid, 0, 0},
    {"", 0, Optr_ResultNoType, 0, 0},
};

// Indexes by the negated result, so the result constants must run from 0 down to -3 in the order
// of the table.
const Optr_Option* sentinel_for(int result) { return &sentinels[-result]; }

// Shared by all parsers, so a table number from one parser does not match the table of another.
int generation_counter = 0;

constexpr int kNone = -1;  // "no character": never equals a real one
constexpr int kReplacement = 0xFFFD;

// ---- UTF-8 ----

bool is_cont(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// Absorbs the tail of a malformed sequence, so that it yields one replacement character rather
// than one per byte. The terminator is not a continuation byte and stops the loop.
const unsigned char* skip_conts(const unsigned char* s) {
  while (is_cont(*s)) ++s;
  return s;
}

// Decodes one character. Malformed input gives U+FFFD; *next is where the next one starts.
int utf8_decode(const char* text, const char** next) {
  auto s = reinterpret_cast<const unsigned char*>(text);
  unsigned char c = s[0];
  auto done = [&](const unsigned char* at, int cp) {
    *next = reinterpret_cast<const char*>(at);
    return cp;
  };
  // A zero byte also counts as a one-byte character, which moves *next beyond the terminator. Code
  // that walks a string must test for the end before decoding.
  if (c < 0x80) return done(s + 1, c);
  // Rejects stray continuation bytes, the leads C0 and C1 that could only begin overlong forms,
  // and leads above F4, which would exceed U+10FFFF.
  if (c < 0xC2 || c > 0xF4) return done(skip_conts(s + 1), kReplacement);
  // When a continuation byte is missing, *next stays on the byte that broke the sequence. That
  // byte may be the terminator or a good character: E2 followed by "A" gives U+FFFD and then "A".
  if (!is_cont(s[1])) return done(s + 1, kReplacement);
  // For example C3 A9 gives (3 << 6) | 0x29, which is 0xE9. Overlong two-byte forms were already
  // turned away by the lead test.
  if (c < 0xE0) return done(s + 2, ((c & 0x1F) << 6) | (s[1] & 0x3F));
  if (!is_cont(s[2])) return done(s + 2, kReplacement);
  if (c < 0xF0) {
    int cp = ((c & 0x0F) << 12) | ((s[1] & 0x3F) << 6) | (s[2] & 0x3F);
    // Three bytes can still spell a value below 0x800 or a surrogate: ED A0 80 computes to 0xD800
    // and is replaced.
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return done(skip_conts(s + 3), kReplacement);
    return done(s + 3, cp);
  }
  if (!is_cont(s[3])) return done(s + 3, kReplacement);
  int cp = ((c & 0x07) << 18) | ((s[1] & 0x3F) << 12) | ((s[2] & 0x3F) << 6) | (s[3] & 0x3F);
  // The lead F4 alone does not keep the value in range: F4 90 80 80 computes to 0x110000, one past
  // the last character.
  if (cp < 0x10000 || cp > 0x10FFFF) return done(skip_conts(s + 4), kReplacement);
  return done(s + 4, cp);
}

// Writes 1 to 4 bytes; out-of-range values and surrogates become U+FFFD.
int utf8_encode(int c, char* out) {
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
    // For example U+2018 has 2 in the top bits, 0 in the middle six and 0x18 in the low six,
    // giving E2 80 98, the opening quote used in UTF-8 messages.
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

// One character of text: a UTF-8 sequence in UTF-8 mode, else one byte.
int decode_char(const char* text, bool utf8, const char** next) {
  if (utf8) return utf8_decode(text, next);
  *next = text + 1;
  return static_cast<unsigned char>(*text);
}

// At least 1, even at the terminator, and possibly more than 4 for a malformed sequence with a
// long run of continuation bytes.
int char_length(const char* text, bool utf8) {
  const char* next;
  decode_char(text, utf8, &next);
  return static_cast<int>(next - text);
}

// Exclusive upper bound for short names and for characters that can be given a class.
int char_limit(bool utf8) { return utf8 ? 0x110000 : 256; }

// ---- build strings ----

[[nodiscard]] bool bs_reserve(Optr_BuildString* bs, size_t extra) {
  // A null data pointer marks a failed buffer. The failure sticks: later appends do nothing and
  // bs_text returns null, so callers can append freely and check once at the end.
  if (!bs->data) return false;
  size_t used = static_cast<size_t>(bs->pos - bs->data);
  size_t cap = static_cast<size_t>(bs->end_data - bs->data);
  if (extra < cap - used)  // room for a terminator too
    return true;
  size_t want = cap;
  // Doubles until the free space exceeds extra. With 200 of 256 bytes used and 100 more wanted, 56
  // free bytes are too few, and 512 leaves 312.
  while (extra >= want - used) {
    // Doubling again would overflow size_t. Zero marks the request as impossible and leads to the
    // failure path below.
    if (want > SIZE_MAX / 2) want = 0;
    if (!want) break;
    want *= 2;
  }
  char* grown = nullptr;
  if (want) {
    // The first block is the array inside the struct, which realloc must not be given, so the
    // first growth allocates and copies by hand.
    if (bs->data == bs->buf) {
      grown = static_cast<char*>(std::malloc(want));
      if (grown) std::memcpy(grown, bs->data, used);
    } else {
      grown = static_cast<char*>(std::realloc(bs->data, want));
    }
  }
  if (!grown) {
    // A failed realloc leaves the old block allocated, so it has to be released here before the
    // pointers are cleared.
    if (bs->data != bs->buf) std::free(bs->data);
    bs->data = bs->pos = bs->end_data = nullptr;
    return false;
  }
  bs->data = grown;
  // Rebuilt from the offset because the block may have moved.
  bs->pos = grown + used;
  bs->end_data = grown + want;
  return true;
}

// The source must not lie inside this same buffer, since growing may move or free the block before
// the copy.
void bs_append(Optr_BuildString* bs, const char* s, size_t n) {
  if (!bs_reserve(bs, n)) return;
  std::memcpy(bs->pos, s, n);
  bs->pos += n;
}

void bs_puts(Optr_BuildString* bs, const char* s) { bs_append(bs, s, std::strlen(s)); }

void bs_putc(Optr_BuildString* bs, char c) { bs_append(bs, &c, 1); }

// A failed buffer counts as empty, which lets callers skip reading its null data.
size_t bs_length(const Optr_BuildString* bs) {
  return bs->data ? static_cast<size_t>(bs->pos - bs->data) : 0;
}

// Terminated text, or null when the buffer failed.
const char* bs_text(Optr_BuildString* bs) {
  if (!bs->data) return nullptr;
  *bs->pos = 0;  // bs_reserve always leaves room for this byte
  return bs->data;
}

// Owns a build string for one message.
struct BuildString {
  Optr_BuildString bs;
  BuildString() { Optr_BuildStringInit(&bs); }
  ~BuildString() { Optr_BuildStringCleanup(&bs); }
  // No copies: data may point at the buffer inside the source object, and a copied heap pointer
  // would be freed twice.
  BuildString(const BuildString&) = delete;
  BuildString& operator=(const BuildString&) = delete;
};

// ---- option names ----

const char* row_name(const Optr_Option* opt, const Optr_InternOption* iopt) {
  // The offset is 3 for rows whose table name begins with "no-", so "no-color" is matched and
  // shown as "color" while its negation is kept in the flags. The row must have a long name.
  return opt->long_name + iopt->ilongoff;
}

// The current option's name as typed, in at most three pieces.
struct NamePieces {
  const char* part[3];
  int len[3];
  int count;
  // Backs the piece for a short name, so that piece lives only as long as this struct; it is not
  // terminated and must be read by its length.
  char encoded[4];
};

// Builds the name from the matched row and the stored prefix: prefix and character for a short
// option, else prefix, an optional "no-" and the table's name. An abbreviated "--verb" therefore
// comes out as "--verbose". Without a current option a fixed placeholder is given.
void current_option_pieces(const Optr_Parser* p, NamePieces* np) {
  np->count = 0;
  const Optr_Internal* in = p ? p->internal : nullptr;
  auto add = [np](const char* s, int n) {
    np->part[np->count] = s;
    np->len[np->count] = n;
    ++np->count;
  };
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

// Joins name and value in a form that would scan the same way: "--size=3" for a long option, "-s
// 3" for a short one that requires its value, and "-s3" where the value is optional and must be
// attached. Without a value just the name is added.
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

void append_shown_char(Optr_BuildString* bs, int c, bool utf8) {
  char tmp[8];
  if (c >= 32 && c <= 126) {
    bs_putc(bs, static_cast<char>(c));
  } else if (c < 32) {
    tmp[0] = '^';
    // Caret form: a tab, 9, becomes 73, which is "I", and is shown as ^I.
    tmp[1] = static_cast<char>(static_cast<unsigned char>(static_cast<unsigned>(c) + 64));
    bs_append(bs, tmp, 2);
  } else if (utf8 && c <= 0x10FFFF) {
    bs_append(bs, tmp, static_cast<size_t>(utf8_encode(c, tmp)));
  } else if (!utf8 && c <= 255) {
    tmp[0] = '\\';
    // Three octal digits, two bits and then three and three: 233 is shown as \351.
    tmp[1] = static_cast<char>('0' + ((c >> 6) & 7));
    tmp[2] = static_cast<char>('0' + ((c >> 3) & 7));
    tmp[3] = static_cast<char>('0' + (c & 7));
    bs_append(bs, tmp, 4);
  } else {
    bs_append(bs, "\\?", 2);
  }
}

void append_decimal(Optr_BuildString* bs, int v) {
  char tmp[16];
  char* end = tmp + sizeof tmp;
  char* s = end;
  // Negating in unsigned arithmetic gives the right magnitude even for INT_MIN, whose positive
  // counterpart does not fit an int.
  unsigned u = v < 0 ? 0u - static_cast<unsigned>(v) : static_cast<unsigned>(v);
  // Digits are produced from the last to the first, and the body runs at least once so that 0
  // prints a digit.
  do {
    *--s = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u);
  if (v < 0) *--s = '-';
  bs_append(bs, s, static_cast<size_t>(end - s));
}

const char* open_quote(bool utf8) { return utf8 ? "\xE2\x80\x98" : "'"; }

const char* close_quote(bool utf8) { return utf8 ? "\xE2\x80\x99" : "'"; }

// Starts a message line with the program-name prefix.
void append_prefix(const Optr_Parser* p, Optr_BuildString* bs) {
  const char* name = p && p->internal ? p->internal->program_name : nullptr;
  if (name && *name) {
    bs_puts(bs, name);
    bs_append(bs, ": ", 2);
  }
}

// Sends the finished text to the handler, or to stderr if none is set, and returns its length. A
// buffer that ran out of memory is replaced by a fixed message, so a report is never lost
// silently. The text belongs to the caller's buffer, so a handler must copy what it wants to keep.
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

int vreport(Optr_Parser* p, const char* format, va_list val) {
  BuildString b;
  append_prefix(p, &b.bs);
  Optr_vbsprintf(p, &b.bs, format, val);
  bs_putc(&b.bs, '\n');
  return deliver_message(p, &b.bs);
}

// Candidate i of an ambiguity report; a negative value is a negated candidate.
struct Candidates {
  // Points at the option table or at the words of a string list; both use the same row types, so
  // one report serves both.
  const Optr_Option* opt;
  const Optr_InternOption* iopt;
  const int* values;
  int n;  // total candidates found; at most four are stored
};

// Two candidates read "'--color' and '--count'", and four end with ", and ". With five or more,
// four are listed with commas and ", and others" follows, because the last index of the full count
// is never reached.
void append_candidates(const Optr_Parser* p, Optr_BuildString* bs, const Candidates& c,
                       const char* prefix) {
  bool utf8 = parser_utf8(p);
  int shown = c.n < 4 ? c.n : 4;
  bs_puts(bs, "(Possibilities are");
  for (int i = 0; i < shown; ++i) {
    if (i == 0)
      bs_putc(bs, ' ');
    else if (i == c.n - 1)
      bs_puts(bs, c.n == 2 ? " and " : ", and ");
    else
      bs_puts(bs, ", ");
    int v = c.values[i];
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

// Puts the message and the list of candidates into one buffer so that the handler gets both in a
// single call. Returns 0, the failure value of a parse function, so parse_string_list can return
// it directly.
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

// ---- table compilation ----

struct CompileContext {
  Optr_Parser* p;  // for reports
  bool utf8;
  bool long1pos;
  bool long1neg;
};

// Two rows can be confused only if both accept the same polarity. This is what lets a plain
// "color" row and a "no-color" row stand side by side although both are matched as "color".
bool share_polarity(const Optr_InternOption& a, const Optr_InternOption& b) {
  return (a.ipos && b.ipos) || (a.ineg && b.ineg);
}

int first_char(const char* name, bool utf8) {
  const char* next;
  return decode_char(name, utf8, &next);
}

// The single character that makes up the whole name, else kNone. Text that decodes to the
// replacement character is left out, so different malformed names are not taken for the same one.
int one_char_long_name(const char* name, bool utf8) {
  if (!*name) return kNone;
  const char* next;
  int c = decode_char(name, utf8, &next);
  if (*next || c == 0 || (utf8 && c == kReplacement)) return kNone;
  return c;
}

// Number of bytes of s needed to tell it from t, never more than s has. "color" against "count"
// share two bytes, giving 3; "col" against "color" gives 3, so typing the full shorter name is
// always enough.
int mdc(const char* s, const char* t) {
  int cp = 0;
  while (s[cp] && s[cp] == t[cp]) ++cp;
  int len = static_cast<int>(std::strlen(s));
  return cp + 1 < len ? cp + 1 : len;
}

bool is_prefix(const char* s, const char* t) { return std::strncmp(s, t, std::strlen(s)) == 0; }

// Conflicts are symmetric: each pair is reported once, when met as (earlier, later).
void check_short_conflicts(const CompileContext& cx, const Optr_Option* opt,
                           const Optr_InternOption* iopt, int i, int j) {
  const Optr_InternOption& a = iopt[i];
  const Optr_InternOption& b = iopt[j];
  bool long1 = cx.long1pos || cx.long1neg;
  int short1 = a.ishort ? opt[i].short_name : kNone;
  int short2 = b.ishort ? opt[j].short_name : kNone;
  int shortx1 = long1 && a.ilong ? one_char_long_name(row_name(&opt[i], &a), cx.utf8) : kNone;
  int shortx2 = long1 && b.ilong ? one_char_long_name(row_name(&opt[j], &b), cx.utf8) : kNone;
  // Without a short name or a one-character long name, row i has nothing that could clash.
  if ((short1 == kNone && shortx1 == kNone) || j <= i) return;
  if (short1 != kNone && short1 == short2) {
    Optr_OptionError(cx.p, "OPTR internal error: more than 1 option has short name %<%c%>", short1);
    return;
  }
  // The kNone tests matter: rows that lack such a name both hold -1 and would otherwise compare as
  // equal.
  bool clash = (short1 != kNone && short1 == shortx2) ||
               (shortx1 != kNone && (shortx1 == short2 || shortx1 == shortx2));
  // A one-character long name competes with a short name only if both rows accept the polarity and
  // some prefix character introduces both kinds in it.
  bool in_play = (a.ipos && b.ipos && cx.long1pos) || (a.ineg && b.ineg && cx.long1neg);
  if (clash && in_play)
    Optr_OptionError(cx.p, "OPTR internal error: 1-char long name conflicts with short name %<%c%>",
                     short1 != kNone && short1 == shortx2 ? shortx2 : shortx1);
}

// Raises the minimum lengths of row i alone, so the caller has to visit each pair in both orders.
// Row i must have a long name, while row j may have just a short one.
void compare_long_names(const CompileContext& cx, const Optr_Option* opt, Optr_InternOption* iopt,
                        int i, int j) {
  Optr_InternOption& a = iopt[i];
  const Optr_InternOption& b = iopt[j];
  const char* name1 = row_name(&opt[i], &a);
  // Row j's short name is the first character of this long name. The flag makes min_length_for
  // demand more than that one character when the word could also be read as a short option.
  if (b.ishort && !a.iprefmatch && opt[j].short_name == first_char(name1, cx.utf8)) {
    if (a.ipos && b.ipos) a.lmmpos_short = 1;
    if (a.ineg && b.ineg) a.lmmneg_short = 1;
  }
  if (!b.ilong) return;
  const char* name2 = row_name(&opt[j], &b);
  if (j > i && std::strcmp(name1, name2) == 0)
    Optr_OptionError(cx.p, "OPTR internal error: duplicate long name %<%s%>", name1);
  // A row that prefers prefixes ignores longer names that begin with its own. With that flag on
  // "col", the row "color" does not raise its minimum to 3, and "--c" may select "col".
  bool prefix_ignored = a.iprefmatch && is_prefix(name1, name2);
  if (prefix_ignored) return;
  // Names that already differ within the current minimum cannot raise it, so the exact distance is
  // worked out only for the rest.
  if (a.ipos && b.ipos && std::strncmp(name1, name2, static_cast<size_t>(a.lmmpos)) == 0) {
    int m = mdc(name1, name2);
    if (m > a.lmmpos) a.lmmpos = m;
  }
  if (a.ineg && b.ineg && std::strncmp(name1, name2, static_cast<size_t>(a.lmmneg)) == 0) {
    int m = mdc(name1, name2);
    if (m > a.lmmneg) a.lmmneg = m;
  }
}

void compute_min_lengths(const CompileContext& cx, const Optr_Option* opt, Optr_InternOption* iopt,
                         int n) {
  for (int i = 0; i < n; ++i) {
    Optr_InternOption& a = iopt[i];
    a.lmmpos = a.lmmneg = 1;
    a.lmmpos_short = a.lmmneg_short = 0;
    for (int j = 0; j < n; ++j) {
      const Optr_InternOption& b = iopt[j];
      // Rows without usable names are skipped, and so are rows with an equal option_id. Those are
      // synonyms: they may share abbreviations, and the lookup takes the first in table order.
      // This test also keeps a row from being compared with itself.
      if (!(a.ilong || a.ishort) || !(b.ilong || b.ishort) || !share_polarity(a, b) ||
          opt[i].option_id == opt[j].option_id)
        continue;
      check_short_conflicts(cx, opt, iopt, i, j);
      if (a.ilong) compare_long_names(cx, opt, iopt, i, j);
    }
  }
}

// Must run after the rows are compiled and after any change of UTF-8 mode or of long1pos and
// long1neg, because the comparisons read all of these. Each run reports conflicts anew.
void recompute_table(Optr_Parser* p) {
  Optr_Internal* in = p->internal;
  CompileContext cx{p, in->utf8 != 0, in->long1pos != 0, in->long1neg != 0};
  compute_min_lengths(cx, in->opt, in->iopt, in->nopt);
}

void compile_row(Optr_Parser* p, int index) {
  Optr_Internal* in = p->internal;
  const Optr_Option& o = in->opt[index];
  Optr_InternOption& io = in->iopt[index];
  io = Optr_InternOption{};
  // Negative ids would be confused with the negative results of Optr_Next. The row keeps its
  // cleared flags, so no lookup can match it.
  if (o.option_id < 0) {
    Optr_OptionError(p, "OPTR internal error: option %d has negative option_id", index);
    return;
  }
  io.ilong = o.long_name && *o.long_name;
  // The upper limit depends on the mode, which is why Optr_SetUTF8 works this flag out again.
  io.ishort = o.short_name > 0 && o.short_name < char_limit(in->utf8);
  io.ipos = 1;
  io.ineg = (o.flags & Optr_FlagNegatable) != 0;
  io.imandatory = (o.flags & Optr_FlagValueRequired) != 0;
  io.ioptional = (o.flags & Optr_FlagValueOptional) != 0;
  io.iprefmatch = (o.flags & Optr_FlagPreferPrefix) != 0;
  // The value type has the last word: with none, both value flags are dropped, and with one, the
  // value is required unless the row marks it optional.
  if (o.val_type <= 0)
    io.imandatory = io.ioptional = 0;
  else if (!io.ioptional)
    io.imandatory = 1;
  // A name such as "no-color" becomes a row named "color" that matches in negated form only. The
  // user's "--no-color" reaches it because find_long drops the "no-" and flips the polarity.
  if (io.ilong && std::strncmp(o.long_name, "no-", 3) == 0) {
    io.ilongoff = 3;
    io.ipos = 0;
    io.ineg = 1;
    if (std::strncmp(o.long_name + 3, "no-", 3) == 0)
      Optr_OptionError(p, "OPTR internal error: option %d begins with \"no-no-\"", index);
  } else if (o.flags & Optr_FlagNegatedOnly) {
    io.ipos = 0;
    io.ineg = 1;
  }
}

// ---- option characters ----

bool valid_class(int type) {
  // Besides the single classes, 3 and 12 join two bits of the same polarity. A mixture such as 5
  // is refused, so one character cannot be both positive and negated.
  switch (type) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 8:
    case 12:
    case 16:
      return true;
    default:
      return false;
  }
}

// An entry for character 0, kept in slot 0, supplies the class of unlisted characters; without it
// they are plain. A specific entry overrides it.
int class_of(const Optr_Internal* in, int c) {
  int type = in->noclass > 0 && in->oclass[0].c == 0 ? in->oclass[0].type : Optr_CharPlain;
  for (int i = 0; i < in->noclass; ++i)
    if (in->oclass[i].c == c) type = in->oclass[i].type;
  return type;
}

// Derives the two flags from the class table. They affect just the conflict checks, so a change
// reruns the comparison to report clashes that have come into play.
void update_long1(Optr_Parser* p) {
  Optr_Internal* in = p->internal;
  int pos = 0, neg = 0;
  for (int i = 0; i < in->noclass; ++i) {
    int t = in->oclass[i].type;
    pos |= (t & 3) == 3;
    neg |= (t & 12) == 12;
  }
  if (pos != in->long1pos || neg != in->long1neg) {
    in->long1pos = pos;
    in->long1neg = neg;
    recompute_table(p);
  }
}

// ---- long-name matching ----

constexpr int kTooShort = -1;

// Match length in bytes of arg (up to '='), 0 for no match, or kTooShort.
int argcmp(const char* arg, const char* ref, int min, bool dashes_optional) {
  // Compares up to '=', so "color=red" is read as "color". Text longer than the name fails on the
  // name's terminator, which no byte of the text can equal.
  const char* a = arg;
  const char* r = ref;
  while (*a && *a != '=') {
    if (*a == *r) {
      ++a;
      // A dash in the name may be left out if the byte after it matches, but only one dash at a
      // time.
      ++r;
    } else if (dashes_optional && *r == '-' && r[1] == *a) {
      ++r;
    } else {
      return 0;
    }
  }
  // The minimum is measured along the name, skipped dashes included, while the result counts bytes
  // typed: "dryrun" against "dry-run" reaches 7 in the name and returns 6.
  if (r - ref < min) return kTooShort;
  return static_cast<int>(a - arg);
}

struct Ambiguity {
  int* count;
  int* values;  // four slots
};

struct PrefixSearch {
  // Describes the option table or a string list's words, so both get the same rules for
  // abbreviations.
  const Optr_Option* opt;
  const Optr_InternOption* iopt;
  int n;
  bool negated;
  bool could_be_short;
  bool utf8;
};

int min_length_for(const PrefixSearch& s, int row, const char* text) {
  const Optr_InternOption& io = s.iopt[row];
  int min = s.negated ? io.lmmneg : io.lmmpos;
  bool short_clash = s.negated ? io.lmmneg_short : io.lmmpos_short;
  // Makes a lone character go to the short option. If "-c" may be short and "color" has minimum 1,
  // the length 1 raises the minimum to 2: "c" is now too short and falls back to the short
  // reading, while "co" still selects "color".
  if (s.could_be_short && short_clash) {
    int len = char_length(text, s.utf8);
    if (len >= min) min = len + 1;
  }
  return min;
}

// Returns the first full match in table order. Rows that fit but are cut too short are recorded
// along the way, so candidates may be present even when a row is returned; they matter only if the
// whole lookup fails.
int prefix_pass(const PrefixSearch& s, const char* text, bool dashes_optional, Ambiguity amb) {
  for (int i = 0; i < s.n; ++i) {
    const Optr_InternOption& io = s.iopt[i];
    if (!io.ilong || !(s.negated ? io.ineg : io.ipos)) continue;
    const char* name = row_name(&s.opt[i], &io);
    int r = argcmp(text, name, min_length_for(s, i, text), dashes_optional);
    if (r > 0) return i;
    if (r == kTooShort) {
      if (*amb.count < 4) amb.values[*amb.count] = i;
      ++*amb.count;
    }
  }
  return -1;
}

// Row index of the first matching row, or -1.
int find_prefix_opt(const PrefixSearch& s, const char* text, Ambiguity amb) {
  // The looser pass runs only if the strict one found neither a match nor a candidate. An exact
  // spelling thus wins over one with missing dashes, and no row is counted twice.
  int before = *amb.count;
  int row = prefix_pass(s, text, false, amb);
  if (row < 0 && *amb.count == before) row = prefix_pass(s, text, true, amb);
  return row;
}

// Captures the current polarity, so a new search must be built after p->negated changes.
PrefixSearch table_search(const Optr_Parser* p) {
  const Optr_Internal* in = p->internal;
  return PrefixSearch{in->opt,      in->iopt, in->nopt, p->negated != 0, in->could_be_short != 0,
                      in->utf8 != 0};
}

int find_long(Optr_Parser* p) {
  Optr_Internal* in = p->internal;
  Ambiguity amb{&in->ambiguous, in->ambiguous_values};
  const char* text = in->xtext;
  int row = find_prefix_opt(table_search(p), text, amb);
  int before_no = in->ambiguous;
  // Each "no-" dropped flips the polarity and searches again. "no-color" looks for "color" among
  // rows that can be negated, and "no-no-color" returns to the positive rows.
  while (row < 0 && std::strncmp(text, "no-", 3) == 0) {
    p->negated = !p->negated;
    text += 3;
    row = find_prefix_opt(table_search(p), text, amb);
  }
  if (row < 0) {
    // Candidates recorded since the first "no-" was dropped are complemented, so that
    // append_candidates prints "no-" before them.
    for (int i = before_no; i < in->ambiguous && i < 4; ++i)
      in->ambiguous_values[i] = ~in->ambiguous_values[i];
    return -1;
  }
  // The search is rebuilt because the polarity may have flipped, and the match is repeated to get
  // its length, which the search does not return. Allowing missing dashes covers a match from
  // either pass.
  PrefixSearch s = table_search(p);
  int len =
      argcmp(text, row_name(&in->opt[row], &in->iopt[row]), min_length_for(s, row, text), true);
  assert(len > 0);
  if (text[len] == '=') {
    p->have_val = 1;
    // Points into the argument itself. "--size=" gives an empty value, which still counts as
    // given.
    p->vstr = text + len + 1;
  }
  return row;
}

// Finds the first row for the character that suits the polarity. In a positive lookup a row that
// exists only in negated form sets p->negated, which Optr_Next reads right after; in a negated
// lookup rows that cannot be negated are passed over.
int find_short(Optr_Parser* p, int c) {
  const Optr_Internal* in = p->internal;
  for (int i = 0; i < in->nopt; ++i) {
    const Optr_InternOption& io = in->iopt[i];
    if (!io.ishort || in->opt[i].short_name != c) continue;
    if (!p->negated) {
      if (!io.ipos) p->negated = 1;
      return i;
    }
    if (io.ineg) return i;
  }
  return -1;
}

// ---- reading words ----

enum class ReadMode { OptionOrArgument, NonOption, AnyArgument };

// A null element is not stepped over, so once the end is reached further calls keep returning
// false.
bool take_word(Optr_Internal* in, const char** word) {
  if (in->argc <= 0 || !*in->argv) return false;
  *word = *in->argv;
  ++in->argv;
  --in->argc;
  return true;
}

void set_option_chars(Optr_Internal* in, const char* s, size_t n) {
  assert(n < sizeof in->option_chars);
  std::memcpy(in->option_chars, s, n);
  in->option_chars[n] = 0;
}

// Continue means the cluster is used up and a fresh word must be read.
enum class Word { Option, Argument, Continue };

// Hands the word over through vstr and have_val. Clearing is_short makes the next read start with
// a new word.
Word take_as_argument(Optr_Parser* p, const char* word) {
  p->have_val = 1;
  p->vstr = word;
  p->internal->is_short = 0;
  return Word::Argument;
}

// Inside a cluster: the next short option, the rest of the cluster as a value, or the end.
Word continue_cluster(Optr_Parser* p, ReadMode mode) {
  Optr_Internal* in = p->internal;
  // Steps past the character handled last. In "-vs3" the first step reaches "s", and a second one,
  // made to read the value of "s", reaches "3".
  in->xtext += char_length(in->xtext, in->utf8);
  if (!*in->xtext) {
    in->is_short = 0;
    return Word::Continue;
  }
  // The other two modes ask for a value, so there the rest of the cluster is that value, whatever
  // it looks like.
  if (mode == ReadMode::OptionOrArgument) return Word::Option;
  p->have_val = 1;
  // One leading '=' is dropped, so "-s=3" and "-s3" both give "3".
  p->vstr = in->xtext + (*in->xtext == '=');
  in->is_short = 0;
  return Word::Argument;
}

// Sorts a fresh word by the class of its first character.
Word classify_word(Optr_Parser* p, const char* word, ReadMode mode) {
  Optr_Internal* in = p->internal;
  // Tested before the character classes, so two dashes introduce a long name whatever class '-'
  // has. A bare "--" leaves xtext empty, which is_double_dash_word recognizes.
  if (word[0] == '-' && word[1] == '-') {
    set_option_chars(in, "--", 2);
    in->xtext = word + 2;
    return Word::Option;
  }
  const char* after;
  int c = decode_char(word, in->utf8, &after);
  size_t n = static_cast<size_t>(after - word);
  // A malformed sequence can run longer than any option character.
  if (n >= sizeof in->option_chars) return take_as_argument(p, word);
  int k = class_of(in, c);
  bool more = *after != 0;
  // The long reading is tried first, so the short bits are removed and merely remembered in
  // could_be_short.
  if ((k & (Optr_CharShort | Optr_CharShortNo)) && (k & (Optr_CharLong | Optr_CharLongNo))) {
    k &= ~(Optr_CharShort | Optr_CharShortNo);
    in->could_be_short = more;
  }
  if (k == Optr_CharBareLong) {
    // Under this class an ordinary word looks like an option, so a read that must refuse options
    // has to accept it as an argument.
    if (mode == ReadMode::NonOption) return take_as_argument(p, word);
    // There is no prefix, and the first character is part of the name itself.
    set_option_chars(in, "", 0);
    in->xtext = word;
    return Word::Option;
  }
  // A prefix character standing alone, such as "-", is an argument.
  if (k == Optr_CharPlain || !more) {
    in->could_be_short = 0;
    return take_as_argument(p, word);
  }
  in->is_short = k == Optr_CharShort || k == Optr_CharShortNo;
  in->whole_negated = k == Optr_CharShortNo || k == Optr_CharLongNo;
  set_option_chars(in, word, n);
  in->xtext = after;
  return Word::Option;
}

// True when an option was found; otherwise have_val tells whether vstr holds an argument.
bool next_argument(Optr_Parser* p, ReadMode mode) {
  Optr_Internal* in = p->internal;
  p->have_val = 0;
  p->vstr = nullptr;
  in->could_be_short = 0;
  if (in->is_short) {
    Word w = continue_cluster(p, mode);
    if (w != Word::Continue) return w == Word::Option;
  }
  // Cleared only for a fresh word, so a negating prefix stays in force throughout its cluster.
  in->whole_negated = 0;
  in->xtext = nullptr;
  const char* word;
  if (!take_word(in, &word)) return false;
  // An empty word has no first character to classify, so it is an argument in every mode. The
  // comparison yields false here.
  if (mode == ReadMode::AnyArgument || !*word) return take_as_argument(p, word) == Word::Option;
  return classify_word(p, word, mode) == Word::Option;
}

// Restarts a failed long word as a cluster. find_long moved its own copy of the pointer, so xtext
// still stands at the first character after the prefix, and the prefix's class is looked up again
// for its negation bit.
void switch_to_short_argument(Optr_Parser* p) {
  Optr_Internal* in = p->internal;
  const char* next;
  int c = decode_char(in->option_chars, in->utf8, &next);
  in->is_short = 1;
  in->whole_negated = (class_of(in, c) & Optr_CharShortNo) != 0;
  in->could_be_short = 0;
  // The short reading starts from the character's own negation, not from any "no-" toggling
  // done by the failed long lookup.
  p->negated = in->whole_negated;
}

int current_char(const Optr_Internal* in) {
  const char* next;
  return decode_char(in->xtext, in->utf8, &next);
}

// ---- value types ----

Optr_ValType* find_type(const Optr_Internal* in, int val_type) {
  // Finds the first entry not below val_type, which works only because Optr_AddType keeps the
  // array sorted. The returned pointer does not survive another Optr_AddType call, which may move
  // the array.
  int lo = 0, hi = in->nvaltype;
  while (lo < hi) {
    int mid = lo + (hi - lo) / 2;
    if (in->valtype[mid].val_type < val_type)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo < in->nvaltype && in->valtype[lo].val_type == val_type) return &in->valtype[lo];
  return nullptr;
}

int parse_string(Optr_Parser* p, const char* arg, int, void*) {
  // Borrows the argument text without copying, so the value is good for as long as that text is.
  p->val.s = arg;
  return 1;
}

enum IntKind { kInt = 0, kUnsigned = 1, kLong = 2, kUnsignedLong = 3 };

// The strto functions skip leading blanks, which would let " 5" through, so blanks and empty text
// are refused beforehand. The cast keeps isspace within its valid range for bytes above 127.
bool number_start_ok(const char* arg) {
  return *arg && !std::isspace(static_cast<unsigned char>(*arg));
}

// Values that do not fit the field the caller reads are refused rather than wrapped.
int parse_int(Optr_Parser* p, const char* arg, int complain, void* user_data) {
  auto kind = static_cast<IntKind>(reinterpret_cast<uintptr_t>(user_data));
  bool is_unsigned = kind == kUnsigned || kind == kUnsignedLong;
  // strtoul accepts a minus sign and wraps the result, turning "-1" into the largest value, so
  // unsigned kinds refuse it first.
  bool form_ok = number_start_ok(arg) && !(is_unsigned && *arg == '-');
  char* end = nullptr;
  bool range_ok = true;
  if (form_ok) {
    // The conversions set errno on overflow but do not clear it on success.
    errno = 0;
    if (is_unsigned) {
      // Base 0 follows the C prefixes: "0x10" is 16 and "010" is 8.
      unsigned long v = std::strtoul(arg, &end, 0);
      range_ok = errno != ERANGE && (kind == kUnsignedLong || v <= UINT_MAX);
      p->val.ul = v;
      if (kind == kUnsigned) p->val.u = static_cast<unsigned>(v);
    } else {
      long v = std::strtol(arg, &end, 0);
      range_ok = errno != ERANGE && (kind == kLong || (v >= INT_MIN && v <= INT_MAX));
      p->val.l = v;
      if (kind == kInt) p->val.i = static_cast<int>(v);
    }
    // The whole text must be used up, so "12k" has a bad form, as does text without digits, where
    // end stays at the start.
    form_ok = *end == 0;
  }
  // p->val may already hold a number that failed the range test, so it means nothing after a
  // return of 0.
  if (form_ok && range_ok) return 1;
  if (complain) {
    if (!form_ok)
      Optr_OptionError(p,
                       is_unsigned ? "%<%O%> expects a nonnegative integer, not %<%s%>"
                                   : "%<%O%> expects an integer, not %<%s%>",
                       arg);
    else
      Optr_OptionError(p, "%<%O%> value %<%s%> is out of range", arg);
  }
  return 0;
}

int parse_double(Optr_Parser* p, const char* arg, int complain, void*) {
  if (number_start_ok(arg)) {
    char* end = nullptr;
    p->val.d = std::strtod(arg, &end);
    if (*end == 0) return 1;
  }
  if (complain) Optr_OptionError(p, "%<%O%> expects a real number, not %<%s%>", arg);
  return 0;
}

// The empty string is a prefix of everything, so without the first test an empty value would count
// as "yes".
bool nonempty_prefix_of(const char* s, const char* word) { return *s && is_prefix(s, word); }

int parse_bool(Optr_Parser* p, const char* arg, int complain, void*) {
  char lower[6];
  size_t len = std::strlen(arg);
  // Five letters, the length of "false", is the longest text that can match; the sixth byte of
  // lower takes the terminator, which the loop copies too. "T" becomes "t", a prefix of "true",
  // and gives 1.
  if (len <= 5 && !std::strchr(arg, '=')) {
    for (size_t i = 0; i <= len; ++i)
      lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(arg[i])));
    if (std::strcmp(lower, "1") == 0 || nonempty_prefix_of(lower, "yes") ||
        nonempty_prefix_of(lower, "true")) {
      p->val.i = 1;
      return 1;
    }
    if (nonempty_prefix_of(lower, "no") || nonempty_prefix_of(lower, "false")) {
      p->val.i = 0;
      return 1;
    }
  }
  if (complain) Optr_OptionError(p, "%<%O%> expects a true-or-false value, not %<%s%>", arg);
  return 0;
}

// Frees the arrays but not the words, which stay the caller's and must live as long as the type is
// registered.
void free_string_list(Optr_StringList* list) {
  if (!list) return;
  std::free(list->items);
  std::free(list->iopt);
  std::free(list);
}

// A word must be matched whole: "bg=x" is not the word "bg".
int match_word(Optr_StringList* list, const char* arg, Ambiguity amb) {
  PrefixSearch s{list->items, list->iopt, list->nitems, false, false, false};
  int row = find_prefix_opt(s, arg, amb);
  if (row < 0) return -1;
  int len = argcmp(arg, list->items[row].long_name, list->iopt[row].lmmpos, true);
  return arg[len] ? -1 : row;
}

// Leaves *out untouched on failure. Values beyond int are accepted only for lists that deliver
// longs.
bool parse_list_integer(Optr_StringList* list, const char* arg, long* out) {
  if (!list->allow_int || !number_start_ok(arg)) return false;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(arg, &end, 0);
  if (*end || errno == ERANGE || (!list->val_long && (v < INT_MIN || v > INT_MAX))) return false;
  *out = v;
  return true;
}

int parse_string_list(Optr_Parser* p, const char* arg, int complain, void* user_data) {
  auto list = static_cast<Optr_StringList*>(user_data);
  int count = 0;
  int values[4];
  // Words are tried before integers, so a word that looks like a number keeps its listed value.
  int row = match_word(list, arg, Ambiguity{&count, values});
  if (row >= 0) {
    if (list->val_long) p->val.l = list->items[row].option_id;
    p->val.i = list->items[row].option_id;
    return 1;
  }
  long v;
  if (parse_list_integer(list, arg, &v)) {
    p->val.l = v;
    p->val.i = static_cast<int>(v);
    return 1;
  }
  if (!complain) return 0;
  // Candidates exist when the text fits some words but is too short to choose one of them.
  if (count > 0)
    return ambiguity_error(p, Candidates{list->items, list->iopt, values, count}, "",
                           "option %<%V%> is %s", "ambiguous");
  // The report lists the words from the start. Four entries are enough because append_candidates
  // shows at most four, even if the count it is given is 5.
  int order[4] = {0, 1, 2, 3};
  return ambiguity_error(p, Candidates{list->items, list->iopt, order, list->nitems_invalid_report},
                         "", "option %<%V%> is %s", "invalid");
}

// Chooses the count for the "invalid" report. Three words plus integers give 4, which includes the
// extra row behind the words; four words give 4 and leave no place for it; six give 5, shown as
// four and ", and others".
int invalid_report_count(int nitems, bool allow_int) {
  if (nitems <= 3) return nitems + (allow_int ? 1 : 0);
  return nitems <= 5 ? nitems : 5;
}

// Takes ownership of items (room for nitems + 1 rows); frees it on failure.
int finish_string_list(Optr_Parser* p, int val_type, int flags, Optr_Option* items, int nitems) {
  auto list = static_cast<Optr_StringList*>(std::calloc(1, sizeof(Optr_StringList)));
  // One more entry than there are words: the cleared last one serves the "any integer" row when
  // its name is printed.
  auto iopt = static_cast<Optr_InternOption*>(
      std::calloc(static_cast<size_t>(nitems) + 1, sizeof(Optr_InternOption)));
  if (!list || !iopt) {
    std::free(list);
    std::free(iopt);
    std::free(items);
    return -1;
  }
  list->items = items;
  list->iopt = iopt;
  list->nitems = nitems;
  list->allow_int = (flags & Optr_ListAcceptsIntegers) != 0;
  list->val_long = (flags & Optr_ListLongValues) != 0;
  list->nitems_invalid_report = invalid_report_count(nitems, list->allow_int);
  // Shown in the "invalid" possibilities, never matched.
  items[nitems] = Optr_Option{"any integer", 0, 0, 0, 0};
  // Flags are set directly instead of through compile_row, so a word that begins with "no-"
  // remains an ordinary word.
  for (int i = 0; i < nitems; ++i) {
    iopt[i].ilong = 1;
    iopt[i].ipos = 1;
  }
  CompileContext cx{p, false, false, false};
  // Words with equal values count as synonyms here. If "gray" and "grey" both mean 1 and no other
  // word interferes, even "g" is accepted.
  compute_min_lengths(cx, items, iopt, nitems);
  // On success the parser owns the list and free_valtypes releases it; on failure it is still ours
  // to free.
  if (Optr_AddType(p, val_type, 0, parse_string_list, list) < 0) {
    free_string_list(list);
    return -1;
  }
  return 0;
}

struct WordCollector {
  Optr_Option* items = nullptr;
  int n = 0;
  // Words that fit; the block itself has one slot more, which finish_string_list fills with its
  // "any integer" row.
  int cap = 0;

  ~WordCollector() { std::free(items); }

  [[nodiscard]] bool reserve(int want) {
    if (want <= cap) return true;
    auto grown = static_cast<Optr_Option*>(
        std::realloc(items, (static_cast<size_t>(want) + 1) * sizeof(Optr_Option)));
    if (!grown) return false;
    items = grown;
    cap = want;
    return true;
  }

  [[nodiscard]] bool add(const char* word, int value) {
    // Capacity grows 5, 10, 20 and so on. The slot is taken only after the growth succeeded, so a
    // failure keeps the words collected so far.
    if (n == cap && !reserve(cap ? cap * 2 : 5)) return false;
    items[n++] = Optr_Option{word, 0, value, 0, 0};
    return true;
  }

  // Passes ownership to the caller, and the null pointer left behind makes the destructor
  // harmless.
  Optr_Option* release() {
    Optr_Option* r = items;
    items = nullptr;
    return r;
  }
};

int finish_collected(Optr_Parser* p, int val_type, int flags, WordCollector& words) {
  // Guarantees a block even for an empty list, since the extra row is written in any case.
  if (!words.reserve(5)) return -1;
  int n = words.n;
  return finish_string_list(p, val_type, flags, words.release(), n);
}

// ---- parser internals ----

void free_valtypes(Optr_Internal* in) {
  // The parse function identifies the entries whose user_data the parser owns; data of other types
  // belongs to whoever registered them.
  for (int i = 0; i < in->nvaltype; ++i)
    if (in->valtype[i].func == parse_string_list)
      free_string_list(static_cast<Optr_StringList*>(in->valtype[i].user_data));
  std::free(in->valtype);
  in->valtype = nullptr;
  in->nvaltype = 0;
}

// Registers eight types, for which the eight slots made by Optr_NewParser are enough. The integer
// kind travels as a number in user_data, where parse_int reads it back.
[[nodiscard]] bool add_builtin_types(Optr_Parser* p) {
  struct Builtin {
    int id;
    Optr_ValParseFunc func;
    int flags;
    uintptr_t kind;
  };
  static const Builtin builtins[] = {
      {Optr_TypeString, parse_string, 0, 0},
      {Optr_TypeNonOptionString, parse_string, Optr_TypeRefusesOptions, 0},
      {Optr_TypeInt, parse_int, 0, kInt},
      {Optr_TypeUnsigned, parse_int, 0, kUnsigned},
      {Optr_TypeLong, parse_int, 0, kLong},
      {Optr_TypeUnsignedLong, parse_int, 0, kUnsignedLong},
      {Optr_TypeBool, parse_bool, 0, 0},
      {Optr_TypeDouble, parse_double, 0, 0},
  };
  for (const Builtin& b : builtins)
    if (Optr_AddType(p, b.id, b.flags, b.func, reinterpret_cast<void*>(b.kind)) < 0) return false;
  return true;
}

// Returns a pointer into path. A path ending in '/' gives an empty name, for which append_prefix
// writes no prefix.
const char* base_name(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

bool lang_is_utf8() {
  const char* lang = std::getenv("LANG");
  return lang &&
         (std::strstr(lang, "UTF-8") || std::strstr(lang, "UTF8") || std::strstr(lang, "utf8"));
}

// Copies the read position and what describes the current option, but not have_val, vstr or
// negated; callers that need those keep them themselves. The pointers are borrowed, so the
// argument vector must still exist at restore time.
void save_state(const Optr_Internal* in, Optr_ParserState* s) {
  s->argv = in->argv;
  s->argc = in->argc;
  std::memcpy(s->option_chars, in->option_chars, sizeof s->option_chars);
  s->xtext = in->xtext;
  s->option_processing = in->option_processing;
  s->opt_generation = in->opt_generation;
  s->current_option = in->current_option;
  s->is_short = in->is_short;
  s->whole_negated = in->whole_negated;
  s->current_short = in->current_short;
  s->negated_by_no = in->negated_by_no;
}

void restore_state(Optr_Internal* in, const Optr_ParserState* s) {
  in->argv = s->argv;
  in->argc = s->argc;
  std::memcpy(in->option_chars, s->option_chars, sizeof in->option_chars);
  // Other code takes strlen of this array, so the terminator is set whatever the saved state
  // holds.
  in->option_chars[sizeof in->option_chars - 1] = 0;
  in->xtext = s->xtext;
  in->option_processing = s->option_processing;
  in->current_option = s->opt_generation == in->opt_generation ? s->current_option : -1;
  if (in->current_option >= in->nopt) in->current_option = -1;
  in->is_short = s->is_short;
  in->whole_negated = s->whole_negated;
  in->current_short = s->current_short;
  in->negated_by_no = s->negated_by_no;
}

// Like accept, points p->option at a row whose option_id equals the returned value, so callers may
// use either one.
int fail(Optr_Parser* p, int result) {
  p->option = sentinel_for(result);
  return result;
}

int accept(Optr_Parser* p, int row) {
  p->option = &p->internal->opt[row];
  return p->option->option_id;
}

int report_unmatched(Optr_Parser* p, bool reinterpreted) {
  Optr_Internal* in = p->internal;
  // Ambiguity is reported first because it can name the possible options, even when a short
  // reading was tried afterwards.
  if (in->ambiguous > 0) {
    Candidates c{in->opt, in->iopt, in->ambiguous_values, in->ambiguous};
    ambiguity_error(p, c, in->option_chars, "option %<%s%s%> is ambiguous", in->option_chars,
                    in->xtext);
  } else if (in->is_short && !reinterpreted) {
    // Names just the current character, because the cluster goes on: if x is unknown in "-xy",
    // this reports "-x" and the next call tries y.
    Optr_OptionError(p, "unrecognized option %<%s%C%>", in->option_chars, in->xtext);
  } else {
    Optr_OptionError(p, "unrecognized option %<%s%s%>", in->option_chars, in->xtext);
  }
  // The whole word has been reported; scanning resumes with the next one.
  if (reinterpreted) in->is_short = 0;
  return fail(p, Optr_ResultInvalid);
}

int read_required_value(Optr_Parser* p, int row, const Optr_ValType* type,
                        const Optr_ParserState* saved) {
  Optr_Internal* in = p->internal;
  if (p->have_val) return 1;
  bool refuses = (type->flags & Optr_TypeRefusesOptions) != 0;
  // A type that refuses options reads in a mode where a word that looks like one leaves have_val
  // at 0; for other types a following "--verbose" is taken as the value.
  bool found_option = next_argument(p, refuses ? ReadMode::NonOption : ReadMode::AnyArgument);
  if (p->have_val) return 1;
  // Puts the refused word back to be scanned as an option next. This must come before the message,
  // since reading that word replaced the prefix that %O prints.
  restore_state(in, saved);
  in->current_option = row;
  p->have_val = 0;
  p->vstr = nullptr;
  Optr_OptionError(
      p, found_option ? "%<%O%> requires a non-option argument" : "%<%O%> requires an argument");
  return 0;
}

bool read_optional_value(Optr_Parser* p) {
  Optr_Internal* in = p->internal;
  // A long option gets an optional value only through '=', which find_long has already recorded.
  if (p->have_val || !in->current_short) return p->have_val != 0;
  // Nothing is attached to the short option. Reading on would take the next word, yet "-s 3" must
  // leave "3" as an argument when the value is optional.
  if (!in->xtext[char_length(in->xtext, in->utf8)]) return false;
  next_argument(p, ReadMode::AnyArgument);
  return p->have_val != 0;
}

int take_value(Optr_Parser* p, int row) {
  Optr_Internal* in = p->internal;
  const Optr_InternOption& io = in->iopt[row];
  const Optr_ValType* type = find_type(in, in->opt[row].val_type);
  if (!type) return fail(p, Optr_ResultNoType);
  // Settled before reading, because reading sets have_val. A value given with '=' or a required
  // one is reported if bad; text attached to a short option with an optional value may be more
  // options, so it is tried silently.
  int complain = p->have_val || io.imandatory;
  Optr_ParserState saved;
  save_state(in, &saved);
  if (io.imandatory) {
    if (!read_required_value(p, row, type, &saved)) return fail(p, Optr_ResultInvalid);
  } else if (!read_optional_value(p)) {
    return accept(p, row);
  }
  if (type->func(p, p->vstr, complain, type->user_data) > 0) return accept(p, row);
  p->have_val = 0;
  if (io.imandatory) return fail(p, Optr_ResultInvalid);
  // Gives the text back to the cluster. If j takes an optional integer, "-jv" fails to parse "v",
  // returns j without a value, and the next call finds v.
  restore_state(in, &saved);
  return accept(p, row);
}

bool is_double_dash_word(const Optr_Internal* in) {
  return !in->is_short && std::strcmp(in->option_chars, "--") == 0 && in->xtext && !*in->xtext;
}

}  // namespace

// ---- public: lifecycle ----

Optr_Parser* Optr_NewParser(int argc, const char* const* argv, int nopt, const Optr_Option* opt) {
  auto p = static_cast<Optr_Parser*>(std::calloc(1, sizeof(Optr_Parser)));
  auto in = static_cast<Optr_Internal*>(std::calloc(1, sizeof(Optr_Internal)));
  auto valtype = static_cast<Optr_ValType*>(std::calloc(8, sizeof(Optr_ValType)));
  if (!p || !in || !valtype) {
    std::free(p);
    std::free(in);
    std::free(valtype);
    return nullptr;
  }
  p->internal = in;
  in->valtype = valtype;
  if (argc > 0 && argv) {
    in->program_name = argv[0] ? base_name(argv[0]) : nullptr;
    // The first element is the program name and is not scanned. The vector is kept by pointer and
    // must outlive the scan.
    in->argv = argv + 1;
    in->argc = argc - 1;
  }
  // Set before Optr_SetOptions, which needs the mode to decide which short names are in range.
  in->utf8 = lang_is_utf8();
  in->oclass[0] = Optr_Oclass{'-', Optr_CharShort};
  in->noclass = 1;
  in->option_processing = 1;
  in->current_option = -1;
  p->option = sentinel_for(Optr_ResultDone);
  if (!add_builtin_types(p) || Optr_SetOptions(p, nopt, opt) < 0) {
    Optr_DeleteParser(p);
    return nullptr;
  }
  return p;
}

// Releases what the parser allocated; the option table, the argument vector and the program name
// stay with the caller.
void Optr_DeleteParser(Optr_Parser* p) {
  if (!p) return;
  if (Optr_Internal* in = p->internal) {
    free_valtypes(in);
    std::free(in->iopt);
    std::free(in);
  }
  std::free(p);
}

int Optr_SetOptions(Optr_Parser* p, int nopt, const Optr_Option* opt) {
  Optr_Internal* in = p->internal;
  if (nopt < 0 || !opt) nopt = 0;
  if (nopt > in->iopt_capacity) {
    // A fresh block is enough because each row is compiled anew, and a failed allocation leaves
    // the previous table in force.
    auto fresh = static_cast<Optr_InternOption*>(
        std::calloc(static_cast<size_t>(nopt), sizeof(Optr_InternOption)));
    if (!fresh) return -1;
    std::free(in->iopt);
    in->iopt = fresh;
    in->iopt_capacity = nopt;
  }
  // The table is kept by pointer, so it must stay unchanged and alive while the parser uses it.
  in->opt = opt;
  in->nopt = nopt;
  in->current_option = -1;
  in->opt_generation = ++generation_counter;
  // All rows must be compiled before the comparison, which reads the flags of both rows in a pair.
  for (int i = 0; i < nopt; ++i) compile_row(p, i);
  recompute_table(p);
  return 0;
}

int Optr_SetOptionChar(Optr_Parser* p, int c, int type) {
  Optr_Internal* in = p->internal;
  int old = class_of(in, c);
  if (!valid_class(type) || c < 0 || c >= char_limit(in->utf8)) return -1;
  // Character 0 discards every class, that of '-' included, and leaves the given type as the
  // default. Its entry has to be in slot 0, where class_of looks for it.
  if (c == 0) {
    in->oclass[0] = Optr_Oclass{0, type};
    in->noclass = 1;
  } else {
    int i = 0;
    while (i < in->noclass && in->oclass[i].c != c) ++i;
    if (i == in->noclass) {
      // With a full table a new character is refused and nothing has changed yet; characters
      // already listed can still be altered.
      if (in->noclass == Optr_MaxOclass) return -1;
      ++in->noclass;
    }
    in->oclass[i] = Optr_Oclass{c, type};
  }
  update_long1(p);
  return old;
}

int Optr_OptionChar(const Optr_Parser* p, int c) { return class_of(p->internal, c); }

int Optr_SetUTF8(Optr_Parser* p, int utf8) {
  Optr_Internal* in = p->internal;
  int old = in->utf8;
  in->utf8 = utf8 != 0;
  // Short names that only exist in one mode's character range follow the mode.
  for (int i = 0; i < in->nopt; ++i) {
    const Optr_Option& o = in->opt[i];
    Optr_InternOption& io = in->iopt[i];
    if (o.option_id >= 0) io.ishort = o.short_name > 0 && o.short_name < char_limit(in->utf8);
  }
  recompute_table(p);
  return old;
}

// Starts a new scan. Unlike Optr_NewParser it treats the first element as a word to read, and it
// turns option processing back on after an earlier "--".
void Optr_SetArguments(Optr_Parser* p, int argc, const char* const* argv) {
  Optr_Internal* in = p->internal;
  in->argv = argv;
  in->argc = argv && argc > 0 ? argc : 0;
  in->is_short = 0;
  in->whole_negated = 0;
  in->xtext = nullptr;
  in->option_processing = 1;
  in->current_option = -1;
}

int Optr_SetOptionProcessing(Optr_Parser* p, int on) {
  Optr_Internal* in = p->internal;
  int old = in->option_processing;
  in->option_processing = on != 0;
  return old;
}

// ---- public: scanning ----

int Optr_Next(Optr_Parser* p) {
  Optr_Internal* in = p->internal;
  in->current_option = -1;
  in->ambiguous = 0;
  bool is_option =
      next_argument(p, in->option_processing ? ReadMode::OptionOrArgument : ReadMode::AnyArgument);
  if (!is_option) {
    p->negated = 0;
    p->val.s = p->vstr;
    return fail(p, p->have_val ? Optr_ResultArgument : Optr_ResultDone);
  }
  if (is_double_dash_word(in)) {
    in->option_processing = 0;
    // Goes only one level deep: with processing off, the next read cannot return an option.
    return Optr_Next(p);
  }
  p->negated = in->whole_negated;
  int row = in->is_short ? find_short(p, current_char(in)) : find_long(p);
  bool reinterpreted = false;
  if (row < 0 && in->could_be_short) {
    switch_to_short_argument(p);
    reinterpreted = true;
    row = find_short(p, current_char(in));
  }
  if (row < 0 || (p->negated && !in->iopt[row].ineg)) {
    p->have_val = 0;
    p->vstr = nullptr;
    return report_unmatched(p, reinterpreted);
  }
  const Optr_InternOption& io = in->iopt[row];
  in->current_option = row;
  in->current_short = in->is_short;
  // Tells a typed "no-" from a negating prefix character, so that the name is printed back with
  // the right one.
  in->negated_by_no = p->negated && !in->whole_negated;
  // A negated option takes no value even if its row has a type, so "--no-color=x" is an error.
  if (p->negated || !(io.imandatory || io.ioptional)) {
    if (p->have_val) {
      Optr_OptionError(p, "%<%O%> can%,t take an argument");
      p->have_val = 0;
      return fail(p, Optr_ResultInvalid);
    }
    return accept(p, row);
  }
  return take_value(p, row);
}

// Takes the next word as an argument without making it the current option's value. Inside a
// cluster it returns the rest of the cluster. If no suitable word follows, it returns null and the
// position is restored, so an option found there is read by the next Optr_Next.
const char* Optr_Shift(Optr_Parser* p, int allow_options) {
  Optr_Internal* in = p->internal;
  // The current option keeps describing its own value for %V.
  int have_val = p->have_val;
  const char* vstr = p->vstr;
  Optr_ParserState saved;
  save_state(in, &saved);
  bool any = allow_options || !in->option_processing;
  next_argument(p, any ? ReadMode::AnyArgument : ReadMode::NonOption);
  const char* result = p->have_val ? p->vstr : nullptr;
  if (!result) restore_state(in, &saved);
  p->have_val = have_val;
  p->vstr = vstr;
  return result;
}

Optr_ParserState* Optr_NewParserState() {
  auto s = static_cast<Optr_ParserState*>(std::calloc(1, sizeof(Optr_ParserState)));
  // Keeps an unused state from naming row 0.
  if (s) s->current_option = -1;
  return s;
}

void Optr_DeleteParserState(Optr_ParserState* state) { std::free(state); }

void Optr_SaveParser(const Optr_Parser* p, Optr_ParserState* state) {
  save_state(p->internal, state);
}

void Optr_RestoreParser(Optr_Parser* p, const Optr_ParserState* state) {
  restore_state(p->internal, state);
}

int Optr_CurOptionNameBuf(const Optr_Parser* p, char* buf, int len) {
  if (len <= 0 || !buf) return 0;
  NamePieces np;
  current_option_pieces(p, &np);
  const Optr_Internal* in = p ? p->internal : nullptr;
  bool whole_only = in && in->current_option >= 0 && in->current_short;
  int pos = 0;
  for (int i = 0; i < np.count; ++i) {
    // Reserves one byte for the terminator, so a long name is cut to len - 1 bytes.
    int room = len - 1 - pos;
    int n = np.len[i] < room ? np.len[i] : room;
    // The short-name character is the second piece of a short option's name.
    if (whole_only && i == 1 && n < np.len[i]) n = 0;
    std::memcpy(buf + pos, np.part[i], static_cast<size_t>(n));
    pos += n;
  }
  buf[pos] = 0;
  return pos;
}

const char* Optr_CurOptionName(const Optr_Parser* p) {
  // Shared by all calls, so each call overwrites the previous result.
  static char buf[256];
  Optr_CurOptionNameBuf(p, buf, sizeof buf);
  return buf;
}

// Compares with the name as the table spells it, "no-" included, and not with what the user typed.
int Optr_IsLong(const Optr_Parser* p, const char* long_name) {
  const Optr_Internal* in = p->internal;
  if (in->current_option < 0 || !long_name) return 0;
  const char* name = in->opt[in->current_option].long_name;
  return name && std::strcmp(name, long_name) == 0;
}

int Optr_IsShort(const Optr_Parser* p, int short_name) {
  const Optr_Internal* in = p->internal;
  return in->current_option >= 0 && in->opt[in->current_option].short_name == short_name;
}

// ---- public: value types ----

int Optr_AddType(Optr_Parser* p, int val_type, int flags, Optr_ValParseFunc func, void* user_data) {
  Optr_Internal* in = p->internal;
  if (val_type <= 0 || !func) return -1;
  // Replacing a type, built-in ones included, frees an owned string list, unless the same list is
  // being registered again.
  if (Optr_ValType* t = find_type(in, val_type)) {
    if (t->func == parse_string_list && t->user_data != user_data)
      free_string_list(static_cast<Optr_StringList*>(t->user_data));
    *t = Optr_ValType{val_type, func, flags, user_data};
    return 0;
  }
  // The array grows in steps of eight and the first eight slots come from Optr_NewParser, so it is
  // full exactly when the count is a nonzero multiple of 8.
  if (in->nvaltype > 0 && in->nvaltype % 8 == 0) {
    auto grown = static_cast<Optr_ValType*>(
        std::realloc(in->valtype, (static_cast<size_t>(in->nvaltype) + 8) * sizeof(Optr_ValType)));
    if (!grown) return -1;
    in->valtype = grown;
  }
  int pos = in->nvaltype;
  // Shifts larger entries up to keep the order that the binary search in find_type needs.
  while (pos > 0 && in->valtype[pos - 1].val_type > val_type) {
    in->valtype[pos] = in->valtype[pos - 1];
    --pos;
  }
  in->valtype[pos] = Optr_ValType{val_type, func, flags, user_data};
  ++in->nvaltype;
  return 0;
}

int Optr_AddStringListType(Optr_Parser* p, int val_type, int flags, ...) {
  WordCollector words;
  va_list val;
  va_start(val, flags);
  bool ok = true;
  // Arguments come in pairs of word and value, ended by a null pointer of type const char*. Words
  // are kept by pointer.
  while (const char* word = va_arg(val, const char*)) {
    long value;
    // The flag must agree with the type actually passed, since va_arg cannot check it. Even long
    // values must fit an int, because they are stored as an option_id.
    if (flags & Optr_ListLongValues)
      value = va_arg(val, long);
    else
      value = va_arg(val, int);
    if (value < INT_MIN || value > INT_MAX || !words.add(word, static_cast<int>(value))) {
      ok = false;
      // Leaves the loop instead of returning, so that va_end still runs.
      break;
    }
  }
  va_end(val);
  if (!ok) return -1;
  return finish_collected(p, val_type, flags, words);
}

int Optr_AddStringListTypeVec(Optr_Parser* p, int val_type, int flags, int nstrs,
                              const char* const* strs, const int* vals) {
  if (nstrs < 0 || (nstrs > 0 && (!strs || !vals))) return -1;
  WordCollector words;
  // Making room up front spares add from growing the block word by word.
  if (!words.reserve(nstrs > 5 ? nstrs : 5)) return -1;
  for (int i = 0; i < nstrs; ++i) {
    if (!strs[i]) return -1;
    if (!words.add(strs[i], vals[i])) return -1;
  }
  return finish_collected(p, val_type, flags, words);
}

// ---- public: messages ----

void Optr_BuildStringInit(Optr_BuildString* bs) {
  // Starts in the embedded array, so short messages need no allocation. As data points into the
  // struct itself, the struct must not be moved or copied.
  bs->data = bs->pos = bs->buf;
  bs->end_data = bs->buf + sizeof bs->buf;
}

void Optr_BuildStringCleanup(Optr_BuildString* bs) {
  if (bs->data && bs->data != bs->buf) std::free(bs->data);
  bs->data = bs->pos = bs->end_data = nullptr;
}

void Optr_vbsprintf(const Optr_Parser* p, Optr_BuildString* bs, const char* format, va_list val) {
  bool utf8 = parser_utf8(p);
  const char* s = format;
  while (*s) {
    const char* pct = std::strchr(s, '%');
    if (!pct) {
      bs_puts(bs, s);
      return;
    }
    bs_append(bs, s, static_cast<size_t>(pct - s));
    char d = pct[1];
    s = pct + 2;
    switch (d) {
      case 0:
        // A percent sign at the end of the format is printed as it is. Returning here matters
        // because s already points beyond the terminator.
        bs_putc(bs, '%');
        return;
      case 's': {
        const char* str = va_arg(val, const char*);
        bs_puts(bs, str ? str : "(null)");
        break;
      }
      case 'd':
        append_decimal(bs, va_arg(val, int));
        break;
      case 'c':
        append_shown_char(bs, va_arg(val, int), utf8);
        break;
      case 'C': {
        const char* str = va_arg(val, const char*);
        const char* next;
        // A null string is shown like character 0, as ^@.
        append_shown_char(bs, str ? decode_char(str, utf8, &next) : 0, utf8);
        break;
      }
      case 'O':
        append_current_option(p, bs);
        break;
      case 'V':
        append_current_value(p, bs);
        break;
      case '%':
        bs_putc(bs, '%');
        break;
      case '<':
        bs_puts(bs, open_quote(utf8));
        break;
      case '>':
      // Doubles as an apostrophe: "can%,t" gets the closing quote of the current mode.
      case ',':
        bs_puts(bs, close_quote(utf8));
        break;
      default:
        // Unknown directives are copied through and take no argument.
        bs_append(bs, pct, 2);
        break;
    }
  }
}

int Optr_OptionError(Optr_Parser* p, const char* format, ...) {
  va_list val;
  va_start(val, format);
  int n = vreport(p, format, val);
  va_end(val);
  return n;
}

// Returns the previous handler so that it can be put back; a null handler sends messages to
// stderr.
Optr_ErrorHandler Optr_SetErrorHandler(Optr_Parser* p, Optr_ErrorHandler handler) {
  Optr_ErrorHandler old = p->internal->error_handler;
  p->internal->error_handler = handler;
  return old;
}

const char* Optr_ProgramName(const Optr_Parser* p) { return p->internal->program_name; }

// The name is kept by pointer. Null or empty text drops the prefix from messages.
const char* Optr_SetProgramName(Optr_Parser* p, const char* name) {
  const char* old = p->internal->program_name;
  p->internal->program_name = name;
  return old;
}

int Optr_vfprintf(const Optr_Parser* p, FILE* f, const char* format, va_list val) {
  BuildString b;
  Optr_vbsprintf(p, &b.bs, format, val);
  size_t len = bs_length(&b.bs);
  // After a failed allocation the length is 0, so the null data is not touched.
  if (len) std::fwrite(b.bs.data, 1, len, f);
  return static_cast<int>(len);
}

int Optr_fprintf(const Optr_Parser* p, FILE* f, const char* format, ...) {
  va_list val;
  va_start(val, format);
  int n = Optr_vfprintf(p, f, format, val);
  va_end(val);
  return n;
}

int Optr_vsnprintf(const Optr_Parser* p, char* str, size_t size, const char* format, va_list val) {
  BuildString b;
  Optr_vbsprintf(p, &b.bs, format, val);
  size_t len = bs_length(&b.bs);
  if (size > 0) {
    // Follows snprintf: with size 5 and a text of 8 bytes, 4 are copied, the terminator follows
    // and 8 is returned, which tells the caller how much room was needed. With size 0, str is not
    // touched.
    size_t n = len < size - 1 ? len : size - 1;
    if (n) std::memcpy(str, b.bs.data, n);
    str[n] = 0;
  }
  return static_cast<int>(len);
}
