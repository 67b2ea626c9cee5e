// Option parser tables: the minimum abbreviation of every row, long and short name lookup,
// and the value types, whose word lists are matched the way long names are.
#include <cassert>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "optr_internal.h"

namespace optr_detail {

// ---- table compilation ----

namespace {

constexpr int kNone = -1;  // "no character": never equals a real one

// Settings for one run of compute_min_lengths. Word lists pass false for the last three, which
// turns off the checks between short and one-character long names.
struct CompileContext {
  Optr_Parser* p;  // for reports
  bool utf8;
  bool long1pos;
  bool long1neg;
};

// Two rows compete only if both can be used plainly or both negated; a row that is only plain
// never clashes with one that is only negated.
bool share_polarity(const Optr_InternOption& a, const Optr_InternOption& b) {
  return (a.ipos && b.ipos) || (a.ineg && b.ineg);
}

int first_char(const char* name, bool utf8) {
  const char* next;
  return decode_char(name, utf8, &next);
}

// A malformed sequence decodes to the replacement character, so it is turned down here; otherwise
// different broken names would look equal.
int one_char_long_name(const char* name, bool utf8) {
  if (!*name) return kNone;
  const char* next;
  int c = decode_char(name, utf8, &next);
  if (*next || c == 0 || (utf8 && c == kReplacement)) return kNone;
  return c;
}

// Length of the shortest prefix of s that t does not share, at most all of s. "verbose" against
// "version" shares three bytes and gives 4, "verb"; "foo" against "foobar" gives 3, the whole
// name.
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
  if ((short1 == kNone && shortx1 == kNone) || j <= i) return;
  if (short1 != kNone && short1 == short2) {
    Optr_OptionError(cx.p, "OPTR internal error: more than 1 option has short name %<%c%>", short1);
    return;
  }
  bool clash = (short1 != kNone && short1 == shortx2) ||
               (shortx1 != kNone && (shortx1 == short2 || shortx1 == shortx2));
  // A one-character long name can be mistaken for a short one only if some option character allows
  // both readings, and only in a polarity that both rows have. Then "-a" could mean the short name
  // a of one row or the long name "a" of the other.
  bool in_play = (a.ipos && b.ipos && cx.long1pos) || (a.ineg && b.ineg && cx.long1neg);
  if (clash && in_play)
    Optr_OptionError(cx.p, "OPTR internal error: 1-char long name conflicts with short name %<%c%>",
                     short1 != kNone && short1 == shortx2 ? shortx2 : shortx1);
}

void compare_long_names(const CompileContext& cx, const Optr_Option* opt, Optr_InternOption* iopt,
                        int i, int j) {
  Optr_InternOption& a = iopt[i];
  const Optr_InternOption& b = iopt[j];
  const char* name1 = row_name(&opt[i], &a);
  // Marks that the first letter of this long name is another row's short name. With a long "all"
  // and a short a, min_length_for then keeps "-a" from being read as "all" while the short reading
  // is possible.
  if (b.ishort && !a.iprefmatch && opt[j].short_name == first_char(name1, cx.utf8)) {
    if (a.ipos && b.ipos) a.lmmpos_short = 1;
    if (a.ineg && b.ineg) a.lmmneg_short = 1;
  }
  if (!b.ilong) return;
  const char* name2 = row_name(&opt[j], &b);
  if (j > i && std::strcmp(name1, name2) == 0)
    Optr_OptionError(cx.p, "OPTR internal error: duplicate long name %<%s%>", name1);
  // With the prefix preference, longer names that begin with this one do not raise its minimum:
  // "fo" then selects "foo" although "foobar" exists. "foobar" itself still needs four bytes, from
  // the comparison the other way round.
  bool prefix_ignored = a.iprefmatch && is_prefix(name1, name2);
  if (prefix_ignored) return;
  // Only a name that agrees on the bytes needed so far can raise the minimum. Once "version" has
  // raised "verbose" to 4, "value" already differs within "verb" and is passed over.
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
      // Rows without a usable name are skipped, and so are rows with equal option_id, which covers
      // i == j. Synonyms therefore do not lengthen each other: if "color" and "colour" share an
      // id, "col" is accepted and picks the earlier row.
      if (!(a.ilong || a.ishort) || !(b.ilong || b.ishort) || !share_polarity(a, b) ||
          opt[i].option_id == opt[j].option_id)
        continue;
      check_short_conflicts(cx, opt, iopt, i, j);
      if (a.ilong) compare_long_names(cx, opt, iopt, i, j);
    }
  }
}

}  // namespace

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
  // Negative ids stand for results such as Optr_ResultDone, so the row stays zeroed and no lookup
  // can match it.
  if (o.option_id < 0) {
    Optr_OptionError(p, "OPTR internal error: option %d has negative option_id", index);
    return;
  }
  io.ilong = o.long_name && *o.long_name;
  io.ishort = o.short_name > 0 && o.short_name < char_limit(in->utf8);
  io.ipos = 1;
  io.ineg = (o.flags & Optr_FlagNegatable) != 0;
  io.imandatory = (o.flags & Optr_FlagValueRequired) != 0;
  io.ioptional = (o.flags & Optr_FlagValueOptional) != 0;
  io.iprefmatch = (o.flags & Optr_FlagPreferPrefix) != 0;
  // The type overrules the flags: without a type no value is taken, and with a type the value is
  // required unless marked optional.
  if (o.val_type <= 0)
    io.imandatory = io.ioptional = 0;
  else if (!io.ioptional)
    io.imandatory = 1;
  // A row named "no-foo" becomes a row that exists only negated, with the name starting after the
  // "no-". find_long strips "no-" from the typed word and flips the negation, so the two meet at
  // "foo".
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

// ---- long-name matching ----

namespace {

constexpr int kTooShort = -1;

// Match length in bytes of arg (up to '='), 0 for no match, or kTooShort.
int argcmp(const char* arg, const char* ref, int min, bool dashes_optional) {
  // With dashes_optional a dash in ref may be left out: "dryrun" matches "dry-run". min is held
  // against the bytes of ref covered, here 7, while the result counts the bytes of arg, here 6. As
  // min is at least 1, an empty arg gives kTooShort.
  const char* a = arg;
  const char* r = ref;
  while (*a && *a != '=') {
    if (*a == *r) {
      ++a;
      ++r;
    } else if (dashes_optional && *r == '-' && r[1] == *a) {
      ++r;
    } else {
      return 0;
    }
  }
  if (r - ref < min) return kTooShort;
  return static_cast<int>(a - arg);
}

struct Ambiguity {
  int* count;
  int* values;  // four slots
};

struct PrefixSearch {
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
  // If one character would be enough for the long name but is also a short name, one byte more is
  // asked for. For "-a" with a long "all" the minimum goes from 1 to 2, and Optr_Next falls back
  // to the short option.
  if (s.could_be_short && short_clash) {
    int len = char_length(text, s.utf8);
    if (len >= min) min = len + 1;
  }
  return min;
}

int prefix_pass(const PrefixSearch& s, const char* text, bool dashes_optional, Ambiguity amb) {
  for (int i = 0; i < s.n; ++i) {
    const Optr_InternOption& io = s.iopt[i];
    if (!io.ilong || !(s.negated ? io.ineg : io.ipos)) continue;
    const char* name = row_name(&s.opt[i], &io);
    int r = argcmp(text, name, min_length_for(s, i, text), dashes_optional);
    if (r > 0) return i;
    // A name that fits but is too short is only noted, and the search goes on. With "foobar"
    // listed before "foo", the word "foo" is noted for the first and then matched by the second.
    // The count may pass 4 while only four rows are stored.
    if (r == kTooShort) {
      if (*amb.count < 4) amb.values[*amb.count] = i;
      ++*amb.count;
    }
  }
  return -1;
}

// Row index of the first matching row, or -1.
int find_prefix_opt(const PrefixSearch& s, const char* text, Ambiguity amb) {
  int before = *amb.count;
  int row = prefix_pass(s, text, false, amb);
  // Dashes may be dropped only if the strict pass found neither a match nor a candidate, which
  // also keeps a row from being counted twice.
  if (row < 0 && *amb.count == before) row = prefix_pass(s, text, true, amb);
  return row;
}

PrefixSearch table_search(const Optr_Parser* p) {
  const Optr_Internal* in = p->internal;
  return PrefixSearch{in->opt,      in->iopt, in->nopt, p->negated != 0, in->could_be_short != 0,
                      in->utf8 != 0};
}

}  // namespace

int find_long(Optr_Parser* p) {
  Optr_Internal* in = p->internal;
  Ambiguity amb{&in->ambiguous, in->ambiguous_values};
  const char* text = in->xtext;
  int row = find_prefix_opt(table_search(p), text, amb);
  // Candidates found from here on belong to the text after "no-". They are stored as ~i rather
  // than -i, so that row 0 can be marked too.
  int before_no = in->ambiguous;
  while (row < 0 && std::strncmp(text, "no-", 3) == 0) {
    p->negated = !p->negated;
    text += 3;
    row = find_prefix_opt(table_search(p), text, amb);
  }
  if (row < 0) {
    for (int i = before_no; i < in->ambiguous && i < 4; ++i)
      in->ambiguous_values[i] = ~in->ambiguous_values[i];
    return -1;
  }
  // The search settings are built again because p->negated may have flipped. argcmp stops only at
  // '=' or the end, so text[len] shows whether a value is attached; "name=" gives an empty one.
  PrefixSearch s = table_search(p);
  int len =
      argcmp(text, row_name(&in->opt[row], &in->iopt[row]), min_length_for(s, row, text), true);
  assert(len > 0);
  if (text[len] == '=') {
    p->have_val = 1;
    p->vstr = text + len + 1;
  }
  return row;
}

int find_short(Optr_Parser* p, int c) {
  const Optr_Internal* in = p->internal;
  // The first row that fits wins. A row that exists only negated sets p->negated even when its
  // letter was typed plainly; for a negated word, rows that cannot be negated are passed over.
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

// ---- value types ----

Optr_ValType* find_type(const Optr_Internal* in, int val_type) {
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

// The words in the rows belong to whoever registered the list and are not freed.
void free_string_list(Optr_StringList* list) {
  if (!list) return;
  std::free(list->items);
  std::free(list->iopt);
  std::free(list);
}

namespace {

int parse_string(Optr_Parser* p, const char* arg, int, void*) {
  p->val.s = arg;
  return 1;
}

enum IntKind { kInt = 0, kUnsigned = 1, kLong = 2, kUnsignedLong = 3 };

// strtol and strtod skip leading space and, for an empty string, stop at its terminator, which the
// callers' test of *end would take for a complete number.
bool number_start_ok(const char* arg) {
  return *arg && !std::isspace(static_cast<unsigned char>(*arg));
}

// Values that do not fit the field the caller reads are refused rather than wrapped.
int parse_int(Optr_Parser* p, const char* arg, int complain, void* user_data) {
  auto kind = static_cast<IntKind>(reinterpret_cast<uintptr_t>(user_data));
  bool is_unsigned = kind == kUnsigned || kind == kUnsignedLong;
  // strtoul accepts a minus sign and wraps the value, so the sign is refused beforehand.
  bool form_ok = number_start_ok(arg) && !(is_unsigned && *arg == '-');
  char* end = nullptr;
  bool range_ok = true;
  if (form_ok) {
    // The conversions set errno only on failure, so an old ERANGE has to be cleared first. Base 0
    // means that "0x10" is 16 and "010" is 8.
    errno = 0;
    if (is_unsigned) {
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
    form_ok = *end == 0;
  }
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

// An empty string is a prefix of every word, so it is ruled out separately.
bool nonempty_prefix_of(const char* s, const char* word) { return *s && is_prefix(s, word); }

int parse_bool(Optr_Parser* p, const char* arg, int complain, void*) {
  // Room for five letters, the length of "false", and the terminator; longer text is never copied.
  // Any beginning of a word counts, in either case: "Y", "tru", "N".
  char lower[6];
  size_t len = std::strlen(arg);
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

// A word must be matched whole: "bg=x" is not the word "bg".
int match_word(Optr_StringList* list, const char* arg, Ambiguity amb) {
  PrefixSearch s{list->items, list->iopt, list->nitems, false, false, false};
  int row = find_prefix_opt(s, arg, amb);
  if (row < 0) return -1;
  int len = argcmp(arg, list->items[row].long_name, list->iopt[row].lmmpos, true);
  return arg[len] ? -1 : row;
}

bool parse_list_integer(Optr_StringList* list, const char* arg, long* out) {
  if (!list->allow_int || !number_start_ok(arg)) return false;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(arg, &end, 0);
  if (*end || errno == ERANGE || (!list->val_long && (v < INT_MIN || v > INT_MAX))) return false;
  *out = v;
  return true;
}

int invalid_report_count(int nitems, bool allow_int) {
  // Up to three words leave a place among the four stored candidates for the "any integer" row,
  // which follows the last word: three words with integers give 4. Beyond five words the count
  // stays at 5.
  if (nitems <= 3) return nitems + (allow_int ? 1 : 0);
  return nitems <= 5 ? nitems : 5;
}

// Takes ownership of items (room for nitems + 1 rows); frees it on failure.
int finish_string_list(Optr_Parser* p, int val_type, int flags, Optr_Option* items, int nitems) {
  auto list = static_cast<Optr_StringList*>(std::calloc(1, sizeof(Optr_StringList)));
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
  for (int i = 0; i < nitems; ++i) {
    iopt[i].ilong = 1;
    iopt[i].ipos = 1;
  }
  CompileContext cx{p, false, false, false};
  // Words with the same value count as synonyms, since the value is the option_id, so an
  // abbreviation that fits both is accepted.
  compute_min_lengths(cx, items, iopt, nitems);
  // On success the type table owns the list. Optr_AddType fails only before storing it, so freeing
  // it here cannot free it twice.
  if (Optr_AddType(p, val_type, 0, parse_string_list, list) < 0) {
    free_string_list(list);
    return -1;
  }
  return 0;
}

}  // namespace

int parse_string_list(Optr_Parser* p, const char* arg, int complain, void* user_data) {
  auto list = static_cast<Optr_StringList*>(user_data);
  int count = 0;
  int values[4];
  // Words are tried before numbers, so a word made of digits keeps its own value. An ambiguous
  // abbreviation is reported only after the integer reading has failed too.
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
  if (count > 0)
    return ambiguity_error(p, Candidates{list->items, list->iopt, values, count}, "",
                           "option %<%V%> is %s", "ambiguous");
  // Lists the first rows in table order; for a short list that takes integers this includes the
  // "any integer" row.
  int order[4] = {0, 1, 2, 3};
  return ambiguity_error(p, Candidates{list->items, list->iopt, order, list->nitems_invalid_report},
                         "", "option %<%V%> is %s", "invalid");
}

int finish_collected(Optr_Parser* p, int val_type, int flags, WordCollector& words) {
  // Ensures an array even when no word was added. reserve allocates one row more than asked for,
  // the place finish_string_list needs for "any integer". The count is read first, and release
  // then leaves the collector nothing to free.
  if (!words.reserve(5)) return -1;
  int n = words.n;
  return finish_string_list(p, val_type, flags, words.release(), n);
}

// Word lists are recognized by their parse function; the user_data of other types belongs to the
// caller.
void free_valtypes(Optr_Internal* in) {
  for (int i = 0; i < in->nvaltype; ++i)
    if (in->valtype[i].func == parse_string_list)
      free_string_list(static_cast<Optr_StringList*>(in->valtype[i].user_data));
  std::free(in->valtype);
  in->valtype = nullptr;
  in->nvaltype = 0;
}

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
  // kind travels in the user_data pointer as a plain number that parse_int converts back, so it
  // must not be dereferenced. Because Optr_AddType replaces an existing val_type, a caller can
  // later put its own parser in place of one of these.
  for (const Builtin& b : builtins)
    if (Optr_AddType(p, b.id, b.flags, b.func, reinterpret_cast<void*>(b.kind)) < 0) return false;
  return true;
}

}  // namespace optr_detail
