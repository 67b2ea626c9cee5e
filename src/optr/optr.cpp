// Option parser: every entry point, and the argument scanning behind Optr_Next and Optr_Shift.
// Table compilation, lookup and value types live in optr_match.cpp, message text in
// optr_text.cpp.
//
// Everything here reports allocation failure by return value; storage is malloc-based and
// checked, and scanning itself allocates nothing.
#include <cassert>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "optr_internal.h"

using namespace optr_detail;

namespace {

// The option_id of each sentinel equals the result it stands for.
const Optr_Option sentinels[4] = {
    {"", 0, Optr_ResultArgument, 0, 0},
    {"", 0, Optr_ResultDone, 0, 0},
    {"", 0, Optr_ResultInvalid, 0, 0},
    {"", 0, Optr_ResultNoType, 0, 0},
};

// The negated result is the index, so the rows above must keep the order of the result values,
// from 0 down to -3.
const Optr_Option* sentinel_for(int result) { return &sentinels[-result]; }

// Shared by all parsers. Each Optr_SetOptions call that succeeds takes a fresh number, so
// restore_state can tell whether a saved row index still belongs to the table in use.
int generation_counter = 0;

// ---- option characters ----

bool valid_class(int type) {
  // Besides the single classes, only the pairs 3 and 12 that update_long1 looks for are accepted;
  // a mixture such as 5 is refused.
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

// An entry for character 0 in slot 0 is the default for characters without an entry of their own.
// It gets there because Optr_SetOptionChar empties the table when it sets a default. Without one,
// an unlisted character is Optr_CharPlain and its word is an argument.
int class_of(const Optr_Internal* in, int c) {
  int type = in->noclass > 0 && in->oclass[0].c == 0 ? in->oclass[0].type : Optr_CharPlain;
  for (int i = 0; i < in->noclass; ++i)
    if (in->oclass[i].c == c) type = in->oclass[i].type;
  return type;
}

// The long1 flags tell that some option character allows both a short and a long reading. Only the
// conflict checks use them, and those report again at each recomputation, so nothing is recomputed
// while both flags stay the same.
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

// ---- reading words ----

enum class ReadMode { OptionOrArgument, NonOption, AnyArgument };

// A null element ends the input without being stepped over, so later calls find the end again.
bool take_word(Optr_Internal* in, const char** word) {
  if (in->argc <= 0 || !*in->argv) return false;
  *word = *in->argv;
  ++in->argv;
  --in->argc;
  return true;
}

// option_chars holds four bytes and a terminator, enough for "--" or one UTF-8 character. An n of
// 0 records a word that has no option character.
void set_option_chars(Optr_Internal* in, const char* s, size_t n) {
  assert(n < sizeof in->option_chars);
  std::memcpy(in->option_chars, s, n);
  in->option_chars[n] = 0;
}

enum class Word { Option, Argument, Continue };

Word take_as_argument(Optr_Parser* p, const char* word) {
  p->have_val = 1;
  p->vstr = word;
  p->internal->is_short = 0;
  return Word::Argument;
}

// Inside a cluster: the next short option, the rest of the cluster as a value, or the end.
Word continue_cluster(Optr_Parser* p, ReadMode mode) {
  Optr_Internal* in = p->internal;
  // xtext still points at the option handled last, so that character is stepped over first. After
  // the a of "-ab" this leaves "b", which is the next option for Optr_Next but a value in the
  // other read modes.
  in->xtext += char_length(in->xtext, in->utf8);
  if (!*in->xtext) {
    in->is_short = 0;
    return Word::Continue;
  }
  if (mode == ReadMode::OptionOrArgument) return Word::Option;
  p->have_val = 1;
  // One '=' between the letter and its value is dropped: "-n=5" and "-n5" both give "5", and "-n="
  // gives an empty value.
  p->vstr = in->xtext + (*in->xtext == '=');
  in->is_short = 0;
  return Word::Argument;
}

// Sorts a fresh word by the class of its first character.
Word classify_word(Optr_Parser* p, const char* word, ReadMode mode) {
  Optr_Internal* in = p->internal;
  // Tested before the class lookup, so "--" starts an option whatever class '-' has. The caller
  // has ruled out an empty word, which makes word[1] readable. A bare "--" leaves xtext empty, the
  // mark is_double_dash_word looks for.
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
  // A character of both kinds is read as long first. could_be_short lets Optr_Next try the short
  // reading if no long name fits, and makes min_length_for stricter about one-character
  // abbreviations.
  if ((k & (Optr_CharShort | Optr_CharShortNo)) && (k & (Optr_CharLong | Optr_CharLongNo))) {
    k &= ~(Optr_CharShort | Optr_CharShortNo);
    in->could_be_short = more;
  }
  if (k == Optr_CharBareLong) {
    if (mode == ReadMode::NonOption) return take_as_argument(p, word);
    set_option_chars(in, "", 0);
    in->xtext = word;
    return Word::Option;
  }
  // An option character with nothing after it, such as a lone "-", is an argument.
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
  // Cleared before anything is read, so that a false return with have_val still 0 means the input
  // has run out.
  p->have_val = 0;
  p->vstr = nullptr;
  in->could_be_short = 0;
  // A cluster in progress is finished before a new word is taken. whole_negated is reset only
  // after that, because the class of the leading character holds for the whole cluster.
  if (in->is_short) {
    Word w = continue_cluster(p, mode);
    if (w != Word::Continue) return w == Word::Option;
  }
  in->whole_negated = 0;
  in->xtext = nullptr;
  const char* word;
  if (!take_word(in, &word)) return false;
  if (mode == ReadMode::AnyArgument || !*word) return take_as_argument(p, word) == Word::Option;
  return classify_word(p, word, mode) == Word::Option;
}

// Rereads a word as a cluster after its long reading failed. xtext already points just past the
// option character, so "-ab", unknown as the long name "ab", becomes a and then b without going
// back in the argument vector.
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

// ---- parser internals ----

const char* base_name(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

bool lang_is_utf8() {
  const char* lang = std::getenv("LANG");
  return lang &&
         (std::strstr(lang, "UTF-8") || std::strstr(lang, "UTF8") || std::strstr(lang, "utf8"));
}

// The argument position and xtext are saved as pointers, so the words must stay in place while the
// state is in use. have_val, vstr, val and negated are not saved; a caller that needs them back
// keeps them itself, as Optr_Shift does with the first two.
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
  in->option_chars[sizeof in->option_chars - 1] = 0;
  in->xtext = s->xtext;
  in->option_processing = s->option_processing;
  // A row index means something only for the table it was saved under. After another
  // Optr_SetOptions it becomes -1, while the position in the arguments is still restored.
  in->current_option = s->opt_generation == in->opt_generation ? s->current_option : -1;
  if (in->current_option >= in->nopt) in->current_option = -1;
  in->is_short = s->is_short;
  in->whole_negated = s->whole_negated;
  in->current_short = s->current_short;
  in->negated_by_no = s->negated_by_no;
}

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
  if (in->ambiguous > 0) {
    Candidates c{in->opt, in->iopt, in->ambiguous_values, in->ambiguous};
    ambiguity_error(p, c, in->option_chars, "option %<%s%s%> is ambiguous", in->option_chars,
                    in->xtext);
  } else if (in->is_short && !reinterpreted) {
    // Only the failing letter is named, and is_short stays set: with "-xyz" and x unknown, the
    // next call goes on with y.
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
  // For a type that refuses options, "--name --other" is an error; for other types "--other"
  // becomes the value. Inside a cluster both modes take the rest of the word.
  bool refuses = (type->flags & Optr_TypeRefusesOptions) != 0;
  bool found_option = next_argument(p, refuses ? ReadMode::NonOption : ReadMode::AnyArgument);
  if (p->have_val) return 1;
  // The failed read may have taken the next word and overwritten option_chars and xtext. Going
  // back lets the next Optr_Next read that word as an option. It comes before the message so that
  // %O describes the option that lacks its value.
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
  if (p->have_val || !in->current_short) return p->have_val != 0;
  // An optional value has to be attached. Without this check next_argument would move on to the
  // next word: "-O2" has the value "2", but "-O 2" leaves "2" as an argument of its own.
  if (!in->xtext[char_length(in->xtext, in->utf8)]) return false;
  next_argument(p, ReadMode::AnyArgument);
  return p->have_val != 0;
}

int take_value(Optr_Parser* p, int row) {
  Optr_Internal* in = p->internal;
  const Optr_InternOption& io = in->iopt[row];
  const Optr_ValType* type = find_type(in, in->opt[row].val_type);
  if (!type) return fail(p, Optr_ResultNoType);
  // Must be worked out before a value is read, because the readers set have_val. It stays 0 when
  // the rest of a cluster is merely tried as an optional value.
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
  // Text tried from a cluster is handed back: if a takes an optional integer, "-ab" yields a
  // without a value and then b as the next option.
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
  // Optr_AddType counts on these eight slots: it enlarges the array only when the number of types
  // reaches a multiple of eight.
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
    in->argv = argv + 1;
    in->argc = argc - 1;
  }
  in->utf8 = lang_is_utf8();
  in->oclass[0] = Optr_Oclass{'-', Optr_CharShort};
  in->noclass = 1;
  in->option_processing = 1;
  in->current_option = -1;
  p->option = sentinel_for(Optr_ResultDone);
  // internal and valtype are attached by now, so Optr_DeleteParser can release everything if
  // either step fails.
  if (!add_builtin_types(p) || Optr_SetOptions(p, nopt, opt) < 0) {
    Optr_DeleteParser(p);
    return nullptr;
  }
  return p;
}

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
  // The only step that can fail comes before any change, so after -1 the former table is still in
  // force. Old rows need no copying because compile_row rewrites each one below.
  if (nopt > in->iopt_capacity) {
    auto fresh = static_cast<Optr_InternOption*>(
        std::calloc(static_cast<size_t>(nopt), sizeof(Optr_InternOption)));
    if (!fresh) return -1;
    std::free(in->iopt);
    in->iopt = fresh;
    in->iopt_capacity = nopt;
  }
  // The table is not copied, so the caller must keep it alive while the parser uses it.
  in->opt = opt;
  in->nopt = nopt;
  in->current_option = -1;
  in->opt_generation = ++generation_counter;
  for (int i = 0; i < nopt; ++i) compile_row(p, i);
  recompute_table(p);
  return 0;
}

int Optr_SetOptionChar(Optr_Parser* p, int c, int type) {
  Optr_Internal* in = p->internal;
  int old = class_of(in, c);
  if (!valid_class(type) || c < 0 || c >= char_limit(in->utf8)) return -1;
  // Setting character 0 replaces the whole table, the entry for '-' included, so a default has to
  // be set before the characters that differ from it.
  if (c == 0) {
    in->oclass[0] = Optr_Oclass{0, type};
    in->noclass = 1;
  } else {
    int i = 0;
    while (i < in->noclass && in->oclass[i].c != c) ++i;
    if (i == in->noclass) {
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

void Optr_SetArguments(Optr_Parser* p, int argc, const char* const* argv) {
  // Unlike Optr_NewParser, this scans argv[0] as the first argument. A cluster in progress is
  // dropped and processing stopped by "--" resumes; the option table, value types and character
  // classes stay.
  Optr_Internal* in = p->internal;
  in->argv = argv;
  in->argc = argv && argc > 0 ? argc : 0;
  in->is_short = 0;
  in->whole_negated = 0;
  in->xtext = nullptr;
  in->option_processing = 1;
  in->current_option = -1;
}

// While this is off, words come back as arguments whatever they start with. If it is turned off
// inside a cluster, the rest of that cluster is returned as one argument.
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
    return Optr_Next(p);
  }
  // Only a starting value: find_long flips it for each "no-" it strips, and find_short sets it for
  // a row that exists only in negated form.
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
  // Set before a value is read, because the error messages name the current option through %O.
  in->current_option = row;
  in->current_short = in->is_short;
  in->negated_by_no = p->negated && !in->whole_negated;
  // A negated option takes no value even if its type wants one, so "--no-size=3" is refused and
  // "--no-size" leaves the next word alone.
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
  // If the next word is an option, or none is left, the position goes back so that Optr_Next still
  // meets it.
  if (!result) restore_state(in, &saved);
  p->have_val = have_val;
  p->vstr = vstr;
  return result;
}

Optr_ParserState* Optr_NewParserState() {
  auto s = static_cast<Optr_ParserState*>(std::calloc(1, sizeof(Optr_ParserState)));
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
  // A short name's character is copied whole or not at all. With len 3, '-' takes one byte and a
  // two-byte letter no longer fits beside the terminator, so the result is "-".
  bool whole_only = in && in->current_option >= 0 && in->current_short;
  int pos = 0;
  for (int i = 0; i < np.count; ++i) {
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
  // One buffer serves all parsers and the next call overwrites it; longer names are cut at 255
  // bytes.
  static char buf[256];
  Optr_CurOptionNameBuf(p, buf, sizeof buf);
  return buf;
}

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
  if (Optr_ValType* t = find_type(in, val_type)) {
    // The old word list is released unless the same list is being registered again, which would
    // leave a freed pointer in the table.
    if (t->func == parse_string_list && t->user_data != user_data)
      free_string_list(static_cast<Optr_StringList*>(t->user_data));
    *t = Optr_ValType{val_type, func, flags, user_data};
    return 0;
  }
  // The capacity is implied by the count: the ninth type grows the array to 16 slots, the
  // seventeenth to 24. Growing may move the array, so a pointer from find_type must not be kept
  // across this call.
  if (in->nvaltype > 0 && in->nvaltype % 8 == 0) {
    auto grown = static_cast<Optr_ValType*>(
        std::realloc(in->valtype, (static_cast<size_t>(in->nvaltype) + 8) * sizeof(Optr_ValType)));
    if (!grown) return -1;
    in->valtype = grown;
  }
  // Inserting from the end keeps val_type ascending, which the binary search in find_type relies
  // on.
  int pos = in->nvaltype;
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
  // The arguments are pairs of word and value, ended by a null word. Optr_ListLongValues decides
  // whether each value is read as long or int, so it has to match what the caller passes.
  va_list val;
  va_start(val, flags);
  bool ok = true;
  while (const char* word = va_arg(val, const char*)) {
    long value;
    if (flags & Optr_ListLongValues)
      value = va_arg(val, long);
    else
      value = va_arg(val, int);
    // Values end up in an int option_id, so even a long must fit in int. After an early exit the
    // collector's destructor frees the rows.
    if (value < INT_MIN || value > INT_MAX || !words.add(word, static_cast<int>(value))) {
      ok = false;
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
  if (!words.reserve(nstrs > 5 ? nstrs : 5)) return -1;
  for (int i = 0; i < nstrs; ++i) {
    if (!strs[i]) return -1;
    if (!words.add(strs[i], vals[i])) return -1;
  }
  return finish_collected(p, val_type, flags, words);
}

// ---- public: messages ----

void Optr_BuildStringInit(Optr_BuildString* bs) {
  // These pointers refer to the object's own buffer, so an initialized build string must not be
  // copied by value.
  bs->data = bs->pos = bs->buf;
  bs->end_data = bs->buf + sizeof bs->buf;
}

void Optr_BuildStringCleanup(Optr_BuildString* bs) {
  if (bs->data && bs->data != bs->buf) std::free(bs->data);
  bs->data = bs->pos = bs->end_data = nullptr;
}

void Optr_vbsprintf(const Optr_Parser* p, Optr_BuildString* bs, const char* format, va_list val) {
  // Copies text up to the next '%', then handles one directive. Arguments must match the format:
  // %s, %d, %c and %C take one each, while %O, %V, the quotes and %% take none.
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
    // For a lone '%' at the end this points past the terminator, so case 0 has to return instead
    // of going round the loop.
    s = pct + 2;
    switch (d) {
      case 0:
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
      case ',':
        bs_puts(bs, close_quote(utf8));
        break;
      default:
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

// Optr_NewParser checks its option table before a handler can be set, so reports about that first
// table do not reach this one.
Optr_ErrorHandler Optr_SetErrorHandler(Optr_Parser* p, Optr_ErrorHandler handler) {
  Optr_ErrorHandler old = p->internal->error_handler;
  p->internal->error_handler = handler;
  return old;
}

const char* Optr_ProgramName(const Optr_Parser* p) { return p->internal->program_name; }

// The pointer is kept, not a copy, so the name must stay valid while the parser uses it.
const char* Optr_SetProgramName(Optr_Parser* p, const char* name) {
  const char* old = p->internal->program_name;
  p->internal->program_name = name;
  return old;
}

int Optr_vfprintf(const Optr_Parser* p, FILE* f, const char* format, va_list val) {
  BuildString b;
  Optr_vbsprintf(p, &b.bs, format, val);
  size_t len = bs_length(&b.bs);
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
  // As with snprintf, the full length is returned even when the text is cut. With size 4 a
  // six-byte message gives three bytes and a terminator, and the result is 6; with size 0 str is
  // not touched.
  if (size > 0) {
    size_t n = len < size - 1 ? len : size - 1;
    if (n) std::memcpy(str, b.bs.data, n);
    str[n] = 0;
  }
  return static_cast<int>(len);
}
