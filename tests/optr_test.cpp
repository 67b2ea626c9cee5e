// Option parser: scanning over the program's own table, value types, table checks and message
// texts.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "options.h"
#include "optr.h"

namespace {

// Shorthand that keeps a negatable row in the table tests on one line.
constexpr int kNeg = Optr_FlagNegatable;

// Messages are appended, so a test sees the texts raised since the last clear joined in order.
// user_data must already point at a std::string when the first message is raised, because it is
// dereferenced unchecked.
void capture(Optr_Parser* p, const char* message) {
  static_cast<std::string*>(p->user_data)->append(message);
}

// An option's name in traces: its first long name, else its short character.
std::string label(int id) {
  // Several rows may share one id, and the first named row in table order supplies the label. This
  // is why "--res=1x2" traces as "resize=1x2" although the row that matched is named "res". The
  // short character is tried in a second pass, so a nameless row placed earlier can't hide a long
  // name further down.
  for (int i = 0; i < noptions; ++i)
    if (options[i].option_id == id && options[i].long_name) return options[i].long_name;
  for (int i = 0; i < noptions; ++i)
    if (options[i].option_id == id) return std::string(1, char(options[i].short_name));
  // An id without a row still gives a readable trace entry, such as "?42", which then fails the
  // comparison instead of crashing the test.
  return "?" + std::to_string(id);
}

// Word-list values show the number they stand for.
bool word_type(int type) {
  // These types store their result in val.i, so describe() can print the number after the word, as
  // in "disposal=bg(2)".
  return type == LOOP_TYPE || type == DISPOSAL_TYPE || type == COLORMAP_ALG_TYPE ||
         type == OPTIMIZE_TYPE || type == RESIZE_METHOD_TYPE;
}

// A parser over given arguments with messages captured, no program-name prefix, "+" as the
// negating short character, and by default the program's own rows and value types.
struct Harness {
  // Owns the argument text. argv holds pointers into these strings, so the vector must not change
  // once argv is filled.
  std::vector<std::string> words;
  std::vector<const char*> argv;
  std::string messages;
  Optr_Parser* p = nullptr;
  // Declared last but set in the initializer list, by comparing the table pointer: only a harness
  // on the program's own rows prints names.
  bool labelled;  // ids named after the program's rows; other tables trace numbers

  explicit Harness(std::vector<std::string> args, int utf8 = 0, const Optr_Option* table = options,
                   int n = noptions)
      : words(std::move(args)), labelled(table == options) {
    // Takes the program name's place in argv; scanning starts with the word after it.
    argv.push_back("/usr/local/bin/tessark");
    for (const std::string& w : words)
      argv.push_back(w.c_str());
    // The parser starts with no options. The real table goes in at the end of the constructor,
    // when the handler is in place, so that complaints about the table land in messages and not on
    // stderr.
    p = Optr_NewParser(static_cast<int>(argv.size()), argv.data(), 0, nullptr);
    // p stays null here and the rest of the setup is skipped; run_cases asserts on p before it
    // scans.
    if (!p)
      return;
    // Must come before the handler is set, since capture() writes through this pointer.
    p->user_data = &messages;
    Optr_SetErrorHandler(p, capture);
    Optr_SetProgramName(p, nullptr);
    // Sets the mode outright. A new parser takes it from LANG, which would make the expected
    // quotes depend on the environment.
    Optr_SetUTF8(p, utf8);
    // The call returns the character's former class, or -1 when it is refused, so a result of zero
    // or more means success.
    EXPECT_GE(Optr_SetOptionChar(p, '+', Optr_CharShortNo), 0);
    register_value_types(p);
    EXPECT_EQ(Optr_SetOptions(p, n, table), 0);
  }
  ~Harness() { Optr_DeleteParser(p); }
  // A copy would delete the same parser twice, and its argv and user_data would still point into
  // the original object.
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // Turns the parser's current item into one trace word: name, then "!" if negated, then "=" with
  // the raw text, then the parsed number in parentheses where the type has one. "-d5" gives
  // "delay=5(5)", "+d" gives "delay!" and "--res=1x2" gives "resize=1x2". It reads the live
  // parser, so it must run before the following next().
  std::string describe(int r) const {
    switch (r) {
      case Optr_ResultDone: return "done";
      case Optr_ResultInvalid: return "invalid";
      case Optr_ResultNoType: return "notype";
      default: break;
    }
    // The id alone does not settle it, since a table row may use the same number. The empty long
    // name marks the parser's own entry for plain arguments.
    if (r == Optr_ResultArgument && p->option->option_id == Optr_ResultArgument &&
        p->option->long_name[0] == 0)
      return std::string("arg(") + p->vstr + ")";
    std::string s = labelled ? label(r) : std::to_string(r);
    if (p->negated)
      s += "!";
    if (p->have_val) {
      s += std::string("=") + p->vstr;
      int type = p->option->val_type;
      // Unsigned values are read through val.i as well, which shows the right number as long as it
      // fits an int. Other types show their text alone.
      if (type == Optr_TypeInt || type == Optr_TypeUnsigned || word_type(type))
        s += "(" + std::to_string(p->val.i) + ")";
    }
    return s;
  }

  // Steps the parser and checks on the way that p->option agrees with the returned result. This
  // holds for errors, plain arguments and the end of the input too, so p->option can be read after
  // each step.
  int next() {
    int r = Optr_Next(p);
    EXPECT_EQ(p->option->option_id, r);
    return r;
  }

  // Every item up to the end, space-separated.
  std::string trace() {
    std::string out;
    // Stops a parser that fails to advance: after 50 calls without reaching the end the trace
    // closes with "(runaway)" and the comparison fails instead of hanging. The call that returns
    // done counts too, so a case may hold at most 49 items.
    for (int guard = 0; guard < 50; ++guard) {
      int r = next();
      if (r == Optr_ResultDone)
        return out;
      if (!out.empty())
        out += " ";
      out += describe(r);
    }
    return out + " (runaway)";
  }

  // Formats with the parser's own directives, such as %V and %<, against its current option.
  // Results of 512 bytes or more are cut, so long texts are tested through vsn() instead.
  std::string format(const char* fmt, ...) {
    char buf[512];
    va_list val;
    va_start(val, fmt);
    Optr_vsnprintf(p, buf, sizeof buf, fmt, val);
    va_end(val);
    return buf;
  }
};

// One command line with the full trace and the full message text it must give. An empty messages
// string therefore asserts that nothing was reported.
struct ScanCase {
  const char* name;
  std::vector<std::string> args;
  const char* trace;
  const char* messages;
};

// Builds a new parser for each case, so no state carries over from one to the next. Messages
// raised during setup are cleared, which leaves those from scanning alone to compare.
void run_cases(const std::vector<ScanCase>& cases, int utf8 = 0) {
  for (const ScanCase& c : cases) {
    Harness h(c.args, utf8);
    ASSERT_NE(h.p, nullptr);
    h.messages.clear();
    EXPECT_EQ(h.trace(), c.trace) << c.name;
    EXPECT_EQ(h.messages, c.messages) << c.name;
  }
}

// ---- scanning ----

TEST(OptrScan, OptionForms) {
  // A value in the next word is taken before it is judged: in "-d -b" the option consumes "-b",
  // fails to read it as an integer, and the trace ends without "batch". In a cluster an unknown
  // character costs just itself, so "-bZi" reports Z and goes on to i, while an unknown long
  // option is reported with its "=3" still attached.
  run_cases({
      {"dash and plus alone are arguments", {"-", "+", "x.gif"}, "arg(-) arg(+) arg(x.gif)", ""},
      {"empty word is an argument", {""}, "arg()", ""},
      {"short cluster", {"-bI", "-i"}, "batch info interlace", ""},
      {"short value in cluster, with = and separate", {"-d5", "-d=6", "-d", "7"},
       "delay=5(5) delay=6(6) delay=7(7)", ""},
      {"long value with = and separate", {"--delay=5", "--delay", "6"},
       "delay=5(5) delay=6(6)", ""},
      {"value taken whatever it looks like", {"-d", "-b"}, "invalid",
       "'-d' expects an integer, not '-b'\n"},
      {"rest of cluster is the value", {"-bc-hi"}, "batch comment=-hi", ""},
      {"double dash ends options", {"-b", "--", "-b", "--x", "--"},
       "batch arg(-b) arg(--x) arg(--)", ""},
      {"unknown long keeps the whole text", {"--bogus=3"}, "invalid",
       "unrecognized option '--bogus=3'\n"},
      {"unknown short shows one character", {"-bZi"}, "batch invalid interlace",
       "unrecognized option '-Z'\n"},
      {"control character shown safely", {"-\x01"}, "invalid", "unrecognized option '-^A'\n"},
      {"flag option refuses a value", {"--help=x"}, "invalid",
       "'--help' can't take an argument\n"},
  });
}

// A row whose value type nobody registered gives the no-type result, and scanning goes on.
TEST(OptrScan, UnregisteredValueType) {
  // Type 99 is the unregistered one. Its word is consumed whole with its "=red" and no message is
  // raised, so the next item is "-b", traced as 2 because this table isn't the program's own.
  const Optr_Option rows[] = {{"shade", 0, 1, 99, 0}, {"batch", 'b', 2, 0, 0}};
  Harness h({"--shade=red", "-b"}, 0, rows, 2);
  EXPECT_EQ(h.trace(), "notype 2");
  EXPECT_EQ(h.messages, "");
}

// A prefix is accepted when it leads to one option: "--appe" fits append, while "--app" also fits
// app-extension and is refused. An exact name wins over longer ones, so "--resize" is not
// ambiguous with "--resize-width". Dashes inside a name may be dropped if nothing matches
// otherwise. The message lists up to four candidates; beyond that it names four and adds "and
// others", as for "--r". An empty name is a prefix of everything, so "--=x" is ambiguous rather
// than unknown.
TEST(OptrScan, Abbreviation) {
  run_cases({
      {"unique prefix", {"--he", "--verb", "--appe", "--w"}, "help verbose append warnings", ""},
      {"prefix rows reach resize", {"--res=1x2", "--resi=3x4", "--resiz=5x6", "--resize=7x8"},
       "resize=1x2 resize=3x4 resize=5x6 resize=7x8", ""},
      {"longer names beat their prefixes", {"--resize-w=4", "--resize-f=2x2"},
       "resize-width=4(4) resize-fit=2x2", ""},
      {"dashes optional when nothing else fits", {"--resizewidth=10", "--colormethod=m"},
       "resize-width=10(10) color-method=m(2)", ""},
      {"two candidates", {"--app"}, "invalid",
       "option '--app' is ambiguous\n(Possibilities are '--append' and '--app-extension'.)\n"},
      {"more than four candidates", {"--r"}, "invalid",
       "option '--r' is ambiguous\n(Possibilities are '--replace', '--resize', "
       "'--resize-width', '--resize-height', and others.)\n"},
      {"empty name is too short for all", {"--=x"}, "invalid",
       "option '--=x' is ambiguous\n(Possibilities are '--append', '--app-extension', "
       "'--background', '--batch', and others.)\n"},
      {"ambiguous negated candidates carry no-", {"--no-co"}, "invalid",
       "option '--no-co' is ambiguous\n(Possibilities are '--no-colors', '--no-color-info', "
       "'--no-comments', and '--no-conserve-memory'.)\n"},
  });
}

// Two kinds of row can be negated. delay is a negatable row, so "+d" and "--no-delay" both trace
// as "delay!". no-comments is a row of its own that shares the character c with comment: "+c"
// picks the first and "-c" the second, and its trace keeps the "no-" that belongs to the row's
// name. A negated option refuses a value even when its plain form takes one.
TEST(OptrScan, Negation) {
  run_cases({
      {"plus negates a negatable short", {"+d", "+i"}, "delay! interlace!", ""},
      {"plus finds the negated-only row", {"+c", "-c", "hi"}, "no-comments! comment=hi", ""},
      {"plus on a short without negation", {"+b"}, "invalid", "unrecognized option '+b'\n"},
      {"no- prefix", {"--no-delay", "--no-comm", "--no-extensions"},
       "delay! no-comments! no-extensions!", ""},
      {"no- on an option without a negated form", {"--no-help"}, "invalid",
       "unrecognized option '--no-help'\n"},
      {"negated option takes no value", {"--no-delay=5"}, "invalid",
       "'--no-delay' can't take an argument\n"},
      {"negated optional-value option takes no value", {"--no-dither=x"}, "invalid",
       "'--no-dither' can't take an argument\n"},
  });
}

// An optional value must be attached to its option, so in "-O 2" the 2 is a plain argument. When
// the rest of a short cluster doesn't parse as a value it is scanned as more options without a
// message: "-Oi" gives optimize, then interlace. A long option has no such second reading, so
// "--lossy=abc" reports the bad text but still returns lossy, without a value.
TEST(OptrScan, OptionalValues) {
  run_cases({
      {"short takes the rest of its cluster", {"-O2", "-O=3"}, "optimize=2(2) optimize=3(3)", ""},
      {"bad rest of cluster is rescanned", {"-Oi"}, "optimize interlace", ""},
      {"never the next argument", {"-O", "2"}, "optimize arg(2)", ""},
      {"word values", {"-Okeep", "--optimize=drop-empty", "--loopcount=forever", "-l"},
       "optimize=keep(65537) optimize=drop-empty(65536) loopcount=forever(0) loopcount", ""},
      {"long alone has no value", {"--lossy", "--dither"}, "lossy dither", ""},
      {"long with a bad value still takes effect", {"--lossy=abc", "-b"}, "lossy batch",
       "'--lossy' expects an integer, not 'abc'\n"},
  });
}

// -o refuses a separate word that looks like an option and leaves it in place, so "-o -b" traces
// as "invalid batch". This differs from -d, which swallows such a word and then fails to parse it.
// A lone "-" doesn't count as option-like and is accepted. The message repeats how the value was
// given: "=" after a long name, a space after a short one.
TEST(OptrScan, RequiredValues) {
  run_cases({
      {"missing at the end", {"--delay"}, "invalid", "'--delay' requires an argument\n"},
      {"missing at the end of a cluster", {"-bd"}, "batch invalid", "'-d' requires an argument\n"},
      {"option-like word refused", {"-o", "-b"}, "invalid batch",
       "'-o' requires a non-option argument\n"},
      {"lone dash is a value", {"-o", "-"}, "output=-", ""},
      {"bad word value", {"--disposal=x"}, "invalid",
       "option '--disposal=x' is invalid\n(Possibilities are 'none', 'asis', 'background', "
       "'bg', and others.)\n"},
      {"bad short value shows a space", {"-D", "x"}, "invalid",
       "option '-D x' is invalid\n(Possibilities are 'none', 'asis', 'background', 'bg', "
       "and others.)\n"},
  });
}

// Reaching the end is a stable state: further calls keep returning done, and vstr is null instead
// of holding the text of the last item.
TEST(OptrScan, DoneRepeats) {
  Harness h({"-b"});
  EXPECT_EQ(h.next(), BATCH_OPT);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(h.next(), Optr_ResultDone);
    EXPECT_EQ(h.p->vstr, nullptr);
  }
}

TEST(OptrScan, CurrentOptionName) {
  struct Case {
    std::vector<std::string> args;
    // The expected name follows the form that was typed, but a long name is completed: "--no-comm"
    // becomes "--no-comments" and "+c" stays "+c".
    const char* name;
    // The name as it stands in the row. A negatable row is asked for without the prefix, so
    // "--no-del" must match "delay", whereas no-comments is matched with its "no-".
    const char* is_long;
    // Zero is for rows without a short character, and Optr_IsShort is expected to say yes when
    // asked for 0 there.
    int is_short;
  };
  const Case cases[] = {
      {{"--no-comm"}, "--no-comments", "no-comments", 'c'},
      {{"+c"}, "+c", "no-comments", 'c'},
      {{"-d5"}, "-d", "delay", 'd'},
      {{"--res=1x1"}, "--res", "res", 0},
      {{"--resizewidth=3"}, "--resize-width", "resize-width", 0},
      {{"--no-del"}, "--no-delay", "delay", 'd'},
  };
  for (const Case& c : cases) {
    Harness h(c.args);
    ASSERT_GE(h.next(), 0) << c.name;
    EXPECT_STREQ(Optr_CurOptionName(h.p), c.name);
    EXPECT_TRUE(Optr_IsLong(h.p, c.is_long)) << c.name;
    EXPECT_TRUE(Optr_IsShort(h.p, c.is_short)) << c.name;
    EXPECT_FALSE(Optr_IsShort(h.p, 'Q')) << c.name;
    // Each case holds a single word, so the second step reaches the end. From then on there is no
    // current option, and the name becomes a fixed text instead of a stale one.
    EXPECT_EQ(h.next(), Optr_ResultDone);
    EXPECT_STREQ(Optr_CurOptionName(h.p), "(no current option!)");
    EXPECT_FALSE(Optr_IsLong(h.p, c.is_long));
  }
}

TEST(OptrScan, CurOptionNameBufCuts) {
  Harness h({"--no-comm"});
  ASSERT_EQ(h.next(), NO_COMMENTS_OPT);
  char buf[8];
  // The return value is the number of bytes written without the terminator: 8 bytes of room hold 7
  // characters. With a size of 1 only the terminator fits, giving 0 and an empty string.
  EXPECT_EQ(Optr_CurOptionNameBuf(h.p, buf, sizeof buf), 7);
  EXPECT_STREQ(buf, "--no-co");
  EXPECT_EQ(Optr_CurOptionNameBuf(h.p, buf, 1), 0);
  EXPECT_STREQ(buf, "");

  // A multi-byte short name is written whole or not at all.
  const Optr_Option table[] = {{"eta", 0x3B7, 1, 0, 0}};
  Harness u({"-\xCE\xB7"}, 1, table, 1);
  ASSERT_EQ(u.next(), 1);
  // The eta takes two bytes, so "-", the character and the terminator need 4. With 3 the character
  // is dropped whole, leaving "-", rather than cut into an invalid half.
  EXPECT_EQ(Optr_CurOptionNameBuf(u.p, buf, 3), 1);
  EXPECT_STREQ(buf, "-");
  EXPECT_EQ(Optr_CurOptionNameBuf(u.p, buf, 4), 3);
  EXPECT_STREQ(buf, "-\xCE\xB7");
}

// Optr_Shift takes the next word as raw text, outside normal scanning. With 1 it accepts a word
// that looks like an option; with 0 it returns null for such a word and leaves it for the next
// scan. Inside a cluster it takes what is left of it: after b in "-bxyz" it returns "xyz". At the
// end it returns null in either mode.
TEST(OptrScan, Shift) {
  Harness h({"-x", "NAME", "-b", "-i", "tail", "-bxyz"});
  EXPECT_EQ(h.next(), APP_EXTENSION_OPT);
  EXPECT_STREQ(Optr_Shift(h.p, 1), "-b");
  EXPECT_EQ(Optr_Shift(h.p, 0), nullptr);  // "-i" looks like an option: left in place
  EXPECT_EQ(h.format("%V"), "-x NAME");  // the option still describes its own value
  EXPECT_EQ(h.next(), INTERLACE_OPT);
  EXPECT_STREQ(Optr_Shift(h.p, 0), "tail");
  EXPECT_EQ(h.next(), BATCH_OPT);
  EXPECT_STREQ(Optr_Shift(h.p, 0), "xyz");  // rest of the cluster
  EXPECT_EQ(Optr_Shift(h.p, 1), nullptr);
  EXPECT_EQ(h.next(), Optr_ResultDone);

  Harness off({"--", "-b"});
  // Returns the previous setting, which is on by default. Once it is off, even "--" is ordinary
  // text.
  EXPECT_EQ(Optr_SetOptionProcessing(off.p, 0), 1);
  EXPECT_STREQ(Optr_Shift(off.p, 0), "--");
  EXPECT_STREQ(Optr_Shift(off.p, 0), "-b");  // nothing looks like an option any more
}

// A saved state holds the scan position and the current option. The position survives a change of
// table, while the option belongs to the table that was installed when it was saved.
TEST(OptrScan, SaveRestoreAcrossTables) {
  Harness h({"-d5", "-b", "--delay=2"});
  Optr_ParserState* state = Optr_NewParserState();
  ASSERT_NE(state, nullptr);
  ASSERT_EQ(h.next(), DELAY_OPT);
  Optr_SaveParser(h.p, state);
  EXPECT_EQ(h.next(), BATCH_OPT);
  Optr_RestoreParser(h.p, state);
  EXPECT_STREQ(Optr_CurOptionName(h.p), "-d");  // same table: the option comes back
  EXPECT_EQ(h.next(), BATCH_OPT);

  // A new table invalidates the saved option but not the position.
  const Optr_Option other[] = {{"batch", 'b', 7, 0, 0}, {"delay", 0, 8, Optr_TypeInt, 0}};
  // Goes back to just after "-d5", so that there is a current option for the table change to
  // discard. The remaining words are then read with the new ids: "-b" gives 7 and "--delay=2"
  // gives 8.
  Optr_RestoreParser(h.p, state);
  ASSERT_EQ(Optr_SetOptions(h.p, 2, other), 0);
  EXPECT_STREQ(Optr_CurOptionName(h.p), "(no current option!)");
  Optr_RestoreParser(h.p, state);
  EXPECT_STREQ(Optr_CurOptionName(h.p), "(no current option!)");
  EXPECT_EQ(Optr_Next(h.p), 7);
  EXPECT_EQ(Optr_Next(h.p), 8);
  EXPECT_EQ(h.p->val.i, 2);
  // The state was allocated separately from the parser and is freed on its own.
  Optr_DeleteParserState(state);
}

TEST(OptrScan, SetArgumentsRestarts) {
  // The "--" switches option scanning off for the words after it. Setting new arguments must
  // switch it on again, or "-i" and "-b" would come back as plain arguments.
  Harness h({"--", "-b"});
  EXPECT_EQ(h.next(), Optr_ResultArgument);  // "-b" after "--"
  // Unlike the list given to Optr_NewParser, this one has no program name in front; its first
  // entry is scanned.
  const char* more[] = {"-i", "-b"};
  Optr_SetArguments(h.p, 2, more);
  EXPECT_EQ(h.trace(), "interlace batch");
}

// The order of calls matters, since the table of option characters fills up as the test goes on.
// Each successful call returns the class the character had before, and a refused one returns -1
// and changes nothing.
TEST(OptrScan, OptionCharacterClasses) {
  Harness h({});
  EXPECT_EQ(Optr_OptionChar(h.p, '-'), Optr_CharShort);
  EXPECT_EQ(Optr_OptionChar(h.p, '+'), Optr_CharShortNo);
  EXPECT_EQ(Optr_OptionChar(h.p, 'a'), Optr_CharPlain);
  EXPECT_EQ(Optr_SetOptionChar(h.p, '/', 5), -1);    // not a class
  EXPECT_EQ(Optr_SetOptionChar(h.p, '/', 6), -1);
  EXPECT_EQ(Optr_SetOptionChar(h.p, 256, 1), -1);    // beyond a byte outside UTF-8 mode
  EXPECT_EQ(Optr_SetOptionChar(h.p, -1, 1), -1);
  EXPECT_EQ(Optr_SetOptionChar(h.p, '+', Optr_CharLongNo), Optr_CharShortNo);
  for (int c = 'a'; c < 'a' + 8; ++c)  // 2 entries so far, 10 at most
    EXPECT_EQ(Optr_SetOptionChar(h.p, c, Optr_CharShort), Optr_CharPlain);
  // The entries for "-", "+" and the letters a to h make 10, so an eleventh character is refused,
  // while giving "a" a new class reuses its entry.
  EXPECT_EQ(Optr_SetOptionChar(h.p, 'z', Optr_CharShort), -1);
  EXPECT_EQ(Optr_SetOptionChar(h.p, 'a', Optr_CharPlain), Optr_CharShort);  // overwrite fits
  // Character 0 sets the default class and drops the separate entries. That is why "-" reports the
  // long class afterwards, as "q" does, though it had an entry of its own.
  EXPECT_EQ(Optr_SetOptionChar(h.p, 0, Optr_CharLong), Optr_CharPlain);
  EXPECT_EQ(Optr_OptionChar(h.p, 'q'), Optr_CharLong);  // the default entry alone remains
  EXPECT_EQ(Optr_OptionChar(h.p, '-'), Optr_CharLong);
  // Returns the old mode, 0. With UTF-8 on, a character beyond one byte such as U+2212 is
  // accepted, and its former class is the default set above.
  EXPECT_EQ(Optr_SetUTF8(h.p, 1), 0);
  EXPECT_EQ(Optr_SetOptionChar(h.p, 0x2212, Optr_CharShort), Optr_CharLong);
}

TEST(OptrScan, ShortAndLongCharacter) {
  struct Setup {
    const char* name;
    int c;
    int type;
    std::vector<std::string> args;
    const char* trace;
    const char* messages;
  };
  // With "-" both short and long, a word is tried as a long name and then as a cluster: "-help" is
  // help, while "-bI" falls back to b and I. A single letter goes to the short option, so "-b" is
  // batch even though several long names start with b. For a bare long character, the character is
  // itself part of the name: "hx" is an unknown option, yet "hat" is still accepted as the value
  // of -o.
  const Setup setups[] = {
      {"dash long first, then cluster", '-', Optr_CharShort | Optr_CharLong,
       {"-help", "-bI", "-b", "-res=1x1"}, "help batch info batch resize=1x1", ""},
      {"unknown reinterpreted word shows whole text", '-', Optr_CharShort | Optr_CharLong,
       {"-Zq"}, "invalid", "unrecognized option '-Zq'\n"},
      {"plus negates long then short", '+', Optr_CharShortNo | Optr_CharLongNo,
       {"+delay", "+d", "+comm"}, "delay! delay! no-comments!", ""},
      {"bare long words", 'h', Optr_CharBareLong, {"help", "hx", "-o", "hat"},
       "help invalid output=hat", "unrecognized option 'hx'\n"},
      {"long-only character", '/', Optr_CharLong, {"/help", "/", "/b"},
       "help arg(/) invalid", "option '/b' is ambiguous\n(Possibilities are '/background', "
       "'/batch', and '/bg'.)\n"},
  };
  for (const Setup& s : setups) {
    Harness h(s.args);
    EXPECT_GE(Optr_SetOptionChar(h.p, s.c, s.type), 0);
    // Changing a character's class can make the parser check its table again and report conflicts,
    // so the messages are cleared after the change and not before it.
    h.messages.clear();
    EXPECT_EQ(h.trace(), s.trace) << s.name;
    EXPECT_EQ(h.messages, s.messages) << s.name;
  }
}

TEST(OptrScan, Utf8Options) {
  // The string literals are split where a hex escape is followed by a character that is itself a
  // hex digit. Joined up, "\x9F" and "e" would be read as one longer escape.
  const Optr_Option table[] = {
      {"gr\xC3\xB6\xC3\x9F" "e", 0xE9, 1, Optr_TypeInt, 0},  // "größe", short é
      {"grau", 0, 2, 0, 0},
      {"batch", 'b', 3, 0, 0},
  };
  // "--grö" is enough for the first row because "grau" differs at the third character. In the last
  // cluster b takes no value, and é finds nothing after itself, so it takes the next word, 7.
  Harness u({"-\xC3\xA9" "5", "--gr\xC3\xB6=2", "-\xC3\xBC", "-b\xC3\xA9", "7"}, 1, table, 3);
  EXPECT_EQ(u.next(), 1);
  EXPECT_EQ(u.p->val.i, 5);
  // %V writes a space between a short option and its required value even though the two were typed
  // together.
  EXPECT_EQ(u.format("%<%V%>"), "\xE2\x80\x98-\xC3\xA9 5\xE2\x80\x99");
  EXPECT_EQ(u.next(), 1);
  EXPECT_STREQ(Optr_CurOptionName(u.p), "--gr\xC3\xB6\xC3\x9F" "e");
  EXPECT_EQ(u.next(), Optr_ResultInvalid);
  EXPECT_EQ(u.messages, "unrecognized option \xE2\x80\x98-\xC3\xBC\xE2\x80\x99\n");
  EXPECT_EQ(u.next(), 3);
  EXPECT_EQ(u.next(), 1);
  EXPECT_EQ(u.p->val.i, 7);

  // Outside UTF-8 mode the same bytes are single characters.
  Harness b({"-\xC3\xA9"}, 0, table, 3);
  // The first byte, 0xC3, is looked up as a character by itself, matches nothing and is shown in
  // octal: 195 is 303.
  EXPECT_EQ(b.next(), Optr_ResultInvalid);
  EXPECT_EQ(b.messages, "unrecognized option '-\\303'\n");
}

TEST(OptrScan, NegatedOnlyAndWideShortNames) {
  const Optr_Option table[] = {
      {"x", 0, 1, 0, Optr_FlagNegatedOnly},
      {"no-foo", 'f', 2, 0, 0},
      {"grin", 0x1F600, 3, 0, 0},  // four UTF-8 bytes
      {"minus", 0x2212, 4, 0, 0},  // three
  };
  // Row x exists in negated form alone, so "--x" is unknown. The row named "no-foo" carries no
  // flag but counts as negated through its name: "-f" and "+f" both reach it and both report it as
  // negated. The last word packs a four-byte and a three-byte character into one cluster, so the
  // scan must step by whole characters.
  Harness h({"--no-x", "--x", "-f", "+f", "-\xF0\x9F\x98\x80\xE2\x88\x92"}, 1, table, 4);
  EXPECT_EQ(h.trace(), "1! invalid 2! 2! 3 4");
  EXPECT_EQ(h.messages, "unrecognized option \xE2\x80\x98--x\xE2\x80\x99\n");
}

TEST(OptrScan, Utf8ModeChangeAfterTable) {
  // Short names beyond a byte follow the mode even when the table came first.
  const Optr_Option table[] = {{"eta", 0x3B7, 1, 0, 0}, {"batch", 'b', 3, 0, 0}};
  const char* argv[] = {"prog", "-\xCE\xB7" "b"};
  Optr_Parser* p = Optr_NewParser(2, argv, 2, table);
  ASSERT_NE(p, nullptr);
  // Turned on after the table was installed, so the lookup of short names has to be brought in
  // line with the new mode. The cluster then splits into the two-byte eta and b.
  Optr_SetUTF8(p, 1);
  EXPECT_EQ(Optr_Next(p), 1);
  EXPECT_EQ(Optr_Next(p), 3);
  Optr_DeleteParser(p);
}

TEST(OptrScan, Utf8ClusterDecoding) {
  // Each malformed sequence is one character: one complaint, then "b" scans.
  const Optr_Option table[] = {{"batch", 'b', 3, 0, 0}};
  const char* const words[] = {
      "-\x80\x80\x80" "b",      // stray continuation bytes go together
      "-\xC3" "b",              // lead byte without continuation
      "-\xE2\x82" "b",          // 3-byte sequence cut short
      "-\xED\xA0\x80\x80" "b",  // surrogate and a trailing continuation byte
      "-\xE0\x80\xAF" "b",      // overlong
      "-\xF4\x90\x80\x80" "b",  // above U+10FFFF
      "-\xF8\x88\x80" "b",      // invalid lead byte
      "-\xF0\x9F\x98" "b",      // 4-byte sequence cut short
  };
  for (const char* w : words) {
    // The message shows U+FFFD in place of the broken bytes. Reading a sequence as several
    // characters would add complaints, and reading too far would swallow the b, so the one trace
    // "invalid 3" covers both mistakes.
    Harness h({w}, 1, table, 1);
    EXPECT_EQ(h.trace(), "invalid 3") << w;
    EXPECT_EQ(h.messages, "unrecognized option \xE2\x80\x98-\xEF\xBF\xBD\xE2\x80\x99\n") << w;
  }
}

TEST(OptrScan, DefaultClass) {
  const Optr_Option table[] = {{"batch", 'b', 3, 0, 0}};
  Harness h({"bb", "\x80\x80\x80\x80\x80" "b", "-"}, 1, table, 1);
  // Makes the negating class the default and drops the entries for "-" and "+", so "-" is given
  // its class again below.
  EXPECT_EQ(Optr_SetOptionChar(h.p, 0, Optr_CharShortNo), Optr_CharPlain);
  EXPECT_EQ(Optr_SetOptionChar(h.p, '-', Optr_CharShort), Optr_CharShortNo);
  // Every word is now a cluster, except one whose first character is too long to be an
  // option character.
  EXPECT_EQ(h.trace(), "invalid arg(\x80\x80\x80\x80\x80" "b) arg(-)");
  EXPECT_EQ(h.messages, "unrecognized option \xE2\x80\x98" "bb\xE2\x80\x99\n");
}

TEST(OptrTable, ConflictMessages) {
  struct Case {
    const char* name;
    std::vector<Optr_Option> rows;
    const char* messages;
  };
  // Two rows conflict when they share a name, differ in id and have the same polarity. Equal ids
  // make them synonyms, and a plain row may share its character with a negated one, as comment and
  // no-comments do. A negatable row counts on both sides, so x with kNeg clashes with no-y over c.
  // Long names of one character are compared with short ones only when some character introduces
  // both kinds.
  const Case cases[] = {
      {"negative id", {{"a", 0, -1, 0, 0}, {"b", 0, 1, 0, 0}},
       "OPTR internal error: option 0 has negative option_id\n"},
      {"no-no-", {{"x", 0, 0, 0, 0}, {"no-no-x", 0, 1, 0, 0}},
       "OPTR internal error: option 1 begins with \"no-no-\"\n"},
      {"shared short name", {{"a", 'q', 1, 0, 0}, {"b", 'q', 2, 0, 0}},
       "OPTR internal error: more than 1 option has short name 'q'\n"},
      {"control short name shown safely", {{"a", 9, 1, 0, 0}, {"b", 9, 2, 0, 0}},
       "OPTR internal error: more than 1 option has short name '^I'\n"},
      {"duplicate long name", {{"same", 0, 1, 0, 0}, {"same", 'q', 2, 0, 0}},
       "OPTR internal error: duplicate long name 'same'\n"},
      {"synonyms never conflict", {{"same", 'q', 1, 0, 0}, {"same", 'q', 1, 0, 0}}, ""},
      {"different polarities never conflict",
       {{"comment", 'c', 1, 0, 0}, {"no-comments", 'c', 2, 0, 0}, {"x", 0, 3, 0, 0},
        {"no-x", 0, 4, 0, 0}},
       ""},
      {"negated forms share a polarity", {{"x", 'c', 1, 0, kNeg}, {"no-y", 'c', 2, 0, 0}},
       "OPTR internal error: more than 1 option has short name 'c'\n"},
      {"1-char long names not in play", {{"q", 0, 1, 0, 0}, {"other", 'q', 2, 0, 0}}, ""},
  };
  for (const Case& c : cases) {
    // Starts without a table so that the rows of the case are the first ones checked.
    Harness h({}, 0, nullptr, 0);
    h.messages.clear();
    // The result is 0 even for a conflicting table. Conflicts are reported through the handler and
    // don't stop the table from being installed.
    EXPECT_EQ(Optr_SetOptions(h.p, static_cast<int>(c.rows.size()), c.rows.data()), 0);
    EXPECT_EQ(h.messages, c.messages) << c.name;
  }
}

TEST(OptrTable, OneCharLongNames) {
  const Optr_Option rows[] = {{"q", 0, 1, 0, 0}, {"other", 'q', 2, 0, 0}, {"r", 0, 3, 0, 0},
                              {"s", 0, 4, 0, 0}};
  Harness h({"-q", "-r", "-other"}, 0, rows, 4);
  EXPECT_EQ(h.messages, "");
  // Making "-" both short and long brings one-character long names into play.
  EXPECT_EQ(Optr_SetOptionChar(h.p, '-', Optr_CharShort | Optr_CharLong), Optr_CharShort);
  EXPECT_EQ(h.messages, "OPTR internal error: 1-char long name conflicts with short name 'q'\n");
  h.messages.clear();
  // The table stays usable; a one-letter word prefers the short name.
  EXPECT_EQ(h.trace(), "2 3 2");
  EXPECT_EQ(h.messages, "");
}

TEST(OptrTable, PreferPrefix) {
  const Optr_Option rows[] = {
      {"out", 0, 1, 0, Optr_FlagPreferPrefix},
      {"output-format", 0, 2, 0, 0},
      {"outline", 0, 3, 0, 0},
  };
  // "out" keeps its own one-letter abbreviation; the longer names still need theirs.
  Harness h({"--o", "--out", "--outp", "--outl"}, 0, rows, 3);
  // "o", "out", "outp" and "outl" must give 1, 1, 2 and 3. Without the flag the exact "--out"
  // still works, but "--ou" fits three rows and is refused.
  EXPECT_EQ(h.trace(), "1 1 2 3");
  const Optr_Option without[] = {{"out", 0, 1, 0, 0}, rows[1], rows[2]};
  Harness t({"--out", "--ou"}, 0, without, 3);
  EXPECT_EQ(t.trace(), "1 invalid");
}

TEST(OptrTable, NewParserBasics) {
  const char* argv[] = {"/a/b/prog", "-b"};
  Optr_Parser* p = Optr_NewParser(2, argv, noptions, options);
  ASSERT_NE(p, nullptr);
  // The default program name is the part of the first word after the last slash.
  EXPECT_STREQ(Optr_ProgramName(p), "prog");
  // Before the first step the current option already stands for done, so p->option can be read
  // right after creation.
  EXPECT_EQ(p->option->option_id, Optr_ResultDone);
  EXPECT_EQ(p->user_data, nullptr);
  EXPECT_EQ(Optr_Next(p), BATCH_OPT);
  Optr_DeleteParser(p);

  const char* bare[] = {"prog"};
  p = Optr_NewParser(1, bare, 0, nullptr);
  EXPECT_STREQ(Optr_ProgramName(p), "prog");
  EXPECT_EQ(Optr_Next(p), Optr_ResultDone);
  Optr_DeleteParser(p);

  // An empty argument list is valid: there is no program name and the first step reports the end.
  p = Optr_NewParser(0, nullptr, 0, nullptr);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(Optr_ProgramName(p), nullptr);
  EXPECT_EQ(Optr_Next(p), Optr_ResultDone);
  Optr_DeleteParser(p);
  // Deleting a null parser must do nothing; the destructor of Harness relies on this when creation
  // failed.
  Optr_DeleteParser(nullptr);
}

// ---- value types ----

// Result of "--opt=TEXT" for a one-row table of the given type.
struct Parsed {
  int result;
  std::string value;  // the field a caller of this type reads
  std::string messages;
};

// Gives the text as "--opt=TEXT", so leading blanks, empty text and option-like text reach the
// type's parser unchanged. The value is copied into a string because the parser and the argument
// text are gone when the function returns.
Parsed parse_value(int type, const std::string& text) {
  const Optr_Option row[] = {{"opt", 0, 1, type, 0}};
  Harness h({"--opt=" + text}, 0, row, 1);
  Parsed out{h.next(), "", ""};
  // The row's id is 1, so this means the value was accepted. After a failure value stays empty and
  // messages tells why.
  if (out.result == 1) {
    switch (type) {
      case Optr_TypeInt: out.value = std::to_string(h.p->val.i); break;
      case Optr_TypeUnsigned: out.value = std::to_string(h.p->val.u); break;
      case Optr_TypeLong: out.value = std::to_string(h.p->val.l); break;
      case Optr_TypeUnsignedLong: out.value = std::to_string(h.p->val.ul); break;
      case Optr_TypeDouble: out.value = std::to_string(h.p->val.d); break;
      case Optr_TypeString: out.value = h.p->val.s; break;
      // Booleans end up here, read as 0 or 1 from val.i.
      default: out.value = std::to_string(h.p->val.i); break;
    }
  }
  out.messages = h.messages;
  return out;
}

struct ValueCase {
  int type;
  const char* text;
  const char* value;     // null: rejected
  std::string messages;  // checked when rejected
};

void run_value_cases(const std::vector<ValueCase>& cases) {
  // The message text is compared for rejected values; for accepted ones it is just shown if the
  // check fails.
  for (const ValueCase& c : cases) {
    Parsed r = parse_value(c.type, c.text);
    if (c.value) {
      EXPECT_EQ(r.result, 1) << c.type << " " << c.text << ": " << r.messages;
      EXPECT_EQ(r.value, c.value) << c.type << " " << c.text;
    } else {
      EXPECT_EQ(r.result, Optr_ResultInvalid) << c.type << " " << c.text;
      EXPECT_EQ(r.messages, c.messages) << c.type << " " << c.text;
    }
  }
}

// Builds the complaint about text of the wrong form. It is kept apart from out_of_range(), because
// a well-formed number that doesn't fit the type gets a different message.
std::string expects(const char* what, const char* text) {
  return std::string("'--opt' expects ") + what + ", not '" + text + "'\n";
}

std::string out_of_range(const char* text) {
  return std::string("'--opt' value '") + text + "' is out of range\n";
}

TEST(OptrValues, Integers) {
  const char* i = "an integer";
  const char* u = "a nonnegative integer";
  // The prefix decides the base: "0x10" is 16 and "010" is 8. Text must be a number from its first
  // to its last character, so " 5" and "5x" are refused. A minus sign on an unsigned type is an
  // error of form rather than a wrapped value. Both ends of the int range are tried: -2147483648
  // passes and 2147483648 is out of range. The long cases assume a 64-bit long.
  run_value_cases({
      {Optr_TypeInt, "0x10", "16", ""},
      {Optr_TypeInt, "010", "8", ""},
      {Optr_TypeInt, "-7", "-7", ""},
      {Optr_TypeInt, "-2147483648", "-2147483648", ""},
      {Optr_TypeInt, " 5", nullptr, expects(i, " 5")},
      {Optr_TypeInt, "5x", nullptr, expects(i, "5x")},
      {Optr_TypeInt, "", nullptr, expects(i, "")},
      {Optr_TypeInt, "2147483648", nullptr, out_of_range("2147483648")},
      {Optr_TypeUnsigned, "+5", "5", ""},
      {Optr_TypeUnsigned, "4294967295", "4294967295", ""},
      {Optr_TypeUnsigned, "-5", nullptr, expects(u, "-5")},
      {Optr_TypeUnsigned, "4294967296", nullptr, out_of_range("4294967296")},
      {Optr_TypeLong, "-9000000000", "-9000000000", ""},
      {Optr_TypeLong, "99999999999999999999", nullptr, out_of_range("99999999999999999999")},
      {Optr_TypeUnsignedLong, "18446744073709551615", "18446744073709551615", ""},
      {Optr_TypeUnsignedLong, "-1", nullptr, expects(u, "-1")},
  });
}

TEST(OptrValues, RealsBooleansStrings) {
  const char* r = "a real number";
  const char* b = "a true-or-false value";
  // std::to_string prints six decimals, hence "1.500000". Boolean words ignore case and must match
  // to the end, so "yess" and "truely" fail although they start like valid words. An empty string
  // is a valid value for the string type but not for the others here.
  run_value_cases({
      {Optr_TypeDouble, "1.5", "1.500000", ""},
      {Optr_TypeDouble, "-2e3", "-2000.000000", ""},
      {Optr_TypeDouble, " 1", nullptr, expects(r, " 1")},
      {Optr_TypeDouble, "1.5x", nullptr, expects(r, "1.5x")},
      {Optr_TypeDouble, "", nullptr, expects(r, "")},
      {Optr_TypeBool, "Y", "1", ""},
      {Optr_TypeBool, "tRuE", "1", ""},
      {Optr_TypeBool, "1", "1", ""},
      {Optr_TypeBool, "n", "0", ""},
      {Optr_TypeBool, "FALSE", "0", ""},
      {Optr_TypeBool, "0", nullptr, expects(b, "0")},
      {Optr_TypeBool, "yess", nullptr, expects(b, "yess")},
      {Optr_TypeBool, "truely", nullptr, expects(b, "truely")},
      {Optr_TypeBool, "t=1", nullptr, expects(b, "t=1")},
      {Optr_TypeBool, "", nullptr, expects(b, "")},
      {Optr_TypeString, "", "", ""},
      {Optr_TypeString, "-x=y", "-x=y", ""},
  });
}

TEST(OptrValues, ProgramWordLists) {
  // Words may be shortened as option names can. A prefix that fits several words is fine if they
  // share one value: "b" fits background and bg, both 2. "lan" fits words with different values
  // and is ambiguous, while the exact "lanczos" wins over longer words. Lists that accept integers
  // read them in the usual bases, so "0x10" gives 16. 4294967296 doesn't fit an int; loopcount's
  // value is optional, so the option is still returned, without a value.
  run_cases({
      {"disposal words, synonyms and integers",
       {"--disposal=b", "-Dp", "-D7", "--disposal=bg", "-D-1", "--disposal=0x10"},
       "disposal=b(2) disposal=p(3) disposal=7(7) disposal=bg(2) disposal=-1(-1) "
       "disposal=0x10(16)",
       ""},
      {"a word is matched whole", {"--disposal=bg=x"}, "invalid",
       "option '--disposal=bg=x' is invalid\n(Possibilities are 'none', 'asis', "
       "'background', 'bg', and others.)\n"},
      {"dash-optional word", {"--method=blenddiversity", "--method=m"},
       "color-method=blenddiversity(1) color-method=m(2)", ""},
      {"four words listed whole", {"--method=q"}, "invalid",
       "option '--method=q' is invalid\n(Possibilities are 'diversity', 'blend-diversity', "
       "'median-cut', and 'refine'.)\n"},
      {"ambiguous word", {"--resize-method=lan"}, "invalid",
       "option '--resize-method=lan' is ambiguous\n(Possibilities are 'lanczos', 'lanczos2', "
       "and 'lanczos3'.)\n"},
      {"exact word beats longer ones", {"--resize-method=lanczos", "--resize-method=lanczos2"},
       "resize-method=lanczos(5) resize-method=lanczos2(4)", ""},
      {"many words", {"--resize-method=x"}, "invalid",
       "option '--resize-method=x' is invalid\n(Possibilities are 'point', 'sample', 'mix', "
       "'box', and others.)\n"},
      {"integer outside int range: optional value dropped", {"--loopcount=4294967296"},
       "loopcount",
       "option '--loopcount=4294967296' is invalid\n(Possibilities are 'infinite', 'forever', "
       "and 'any integer'.)\n"},
  });
}

TEST(OptrValues, WordListRegistration) {
  const Optr_Option rows[] = {{"two", 0, 1, 30, 0}, {"twoint", 0, 2, 31, 0},
                              {"big", 0, 3, 32, 0}, {"vec", 0, 4, 33, 0}};
  Harness h({"--two=x", "--twoint=x", "--big=b", "--vec=b", "--vec=al"}, 0, rows, 4);
  // Ends the variable argument lists. It has to be a real char pointer, because a bare 0 would be
  // passed as an int and could be misread where a pointer is expected.
  const char* none = nullptr;
  // The table naming types 30 to 33 is already installed. Types may be added later, as long as
  // they exist when their option is scanned.
  ASSERT_EQ(Optr_AddStringListType(h.p, 30, 0, "yes", 1, "no", 0, none), 0);
  ASSERT_EQ(Optr_AddStringListType(h.p, 31, Optr_ListAcceptsIntegers, "yes", 1, "no", 0, none),
            0);
  // With this flag the values are read from the argument list as long, so the constant needs its L
  // suffix, and the result is found in val.l.
  ASSERT_EQ(Optr_AddStringListType(h.p, 32, Optr_ListLongValues, "big", 70000L, none), 0);
  const char* strs[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta"};
  const int vals[] = {1, 2, 3, 4, 5, 6};
  ASSERT_EQ(Optr_AddStringListTypeVec(h.p, 33, 0, 6, strs, vals), 0);
  EXPECT_EQ(h.messages, "");
  EXPECT_EQ(h.next(), Optr_ResultInvalid);
  EXPECT_EQ(h.next(), Optr_ResultInvalid);
  EXPECT_EQ(h.messages,
            "option '--two=x' is invalid\n(Possibilities are 'yes' and 'no'.)\n"
            "option '--twoint=x' is invalid\n(Possibilities are 'yes', 'no', and "
            "'any integer'.)\n");
  EXPECT_EQ(h.next(), 3);
  EXPECT_EQ(h.p->val.l, 70000);
  EXPECT_EQ(h.next(), 4);
  EXPECT_EQ(h.p->val.i, 2);
  EXPECT_EQ(h.next(), 4);
  EXPECT_EQ(h.p->val.i, 1);

  // A long value must still fit the int it is read through.
  EXPECT_EQ(Optr_AddStringListType(h.p, 34, Optr_ListLongValues, "huge", 1L << 40, none), -1);
  EXPECT_EQ(Optr_AddStringListTypeVec(h.p, 34, 0, -1, strs, vals), -1);

  h.messages.clear();
  // Repeating a word with the same value is harmless. With two different values it is reported,
  // yet the call still returns 0 and the list is installed.
  ASSERT_EQ(Optr_AddStringListType(h.p, 35, 0, "x", 1, "x", 1, "y", 2, none), 0);
  EXPECT_EQ(h.messages, "");
  ASSERT_EQ(Optr_AddStringListType(h.p, 35, 0, "x", 1, "x", 2, none), 0);  // replaces 35
  EXPECT_EQ(h.messages, "OPTR internal error: duplicate long name 'x'\n");
}

// Ignores the text and stores the number hidden in user_data, so val.i tells which registration
// was used. Returning 1 accepts the value.
int constant_value(Optr_Parser* p, const char*, int, void* user_data) {
  p->val.i = static_cast<int>(reinterpret_cast<intptr_t>(user_data));
  return 1;
}

TEST(OptrValues, AddType) {
  std::vector<Optr_Option> rows;
  // These rows have neither a long nor a short name, so they can't be typed. They put the ids 100
  // to 130 into the table as value types before the test registers them.
  for (int id = 100; id <= 130; ++id)
    rows.push_back({nullptr, 0, id, id, 0});
  rows.push_back({"color", 0, 1, 50, 0});
  rows.push_back({"list", 0, 2, 40, 0});
  Harness h({"--color", "-b", "--list=z"}, 0, rows.data(), static_cast<int>(rows.size()));
  // Type number 0 and a null parse function are both refused.
  EXPECT_EQ(Optr_AddType(h.p, 0, 0, constant_value, nullptr), -1);
  EXPECT_EQ(Optr_AddType(h.p, 60, 0, nullptr, nullptr), -1);
  for (int id = 130; id >= 100; --id)  // out of order, growing past several blocks of 8
    ASSERT_EQ(Optr_AddType(h.p, id, 0, constant_value, reinterpret_cast<void*>(intptr_t{id})), 0);
  // Type 50 refuses option-like words, so "--color -b" fails and leaves "-b" to be scanned next.
  EXPECT_EQ(Optr_AddType(h.p, 50, Optr_TypeRefusesOptions, constant_value, nullptr), 0);
  const char* none = nullptr;
  ASSERT_EQ(Optr_AddStringListType(h.p, 40, 0, "a", 1, none), 0);
  // Replacing a word list frees it (the sanitizer build checks); the new parser is used.
  ASSERT_EQ(Optr_AddType(h.p, 40, 0, constant_value, reinterpret_cast<void*>(intptr_t{77})), 0);

  EXPECT_EQ(h.next(), Optr_ResultInvalid);
  EXPECT_EQ(h.messages, "'--color' requires a non-option argument\n");
  EXPECT_EQ(h.next(), Optr_ResultInvalid);  // "-b" is not in this table
  h.messages.clear();
  EXPECT_EQ(h.next(), 2);
  EXPECT_EQ(h.p->val.i, 77);

  // Every registered id is found again by its rows.
  for (int id = 100; id <= 130; ++id) {
    const Optr_Option row[] = {{"t", 0, 1, id, 0}};
    const char* argv[] = {"--t=v"};
    // The same parser gets a new table and new arguments in each round, so a type stays registered
    // across table changes. constant_value() returns the id it was registered with, which shows
    // that the lookup found the right entry.
    ASSERT_EQ(Optr_SetOptions(h.p, 1, row), 0);
    Optr_SetArguments(h.p, 1, argv);
    ASSERT_EQ(Optr_Next(h.p), 1) << id;
    EXPECT_EQ(h.p->val.i, id);
  }
}

// ---- messages ----

int vsn(const Optr_Parser* p, char* buf, size_t size, const char* fmt, ...) {
  va_list val;
  va_start(val, fmt);
  int n = Optr_vsnprintf(p, buf, size, fmt, val);
  va_end(val);
  return n;
}

TEST(OptrMessages, Directives) {
  struct Case {
    const char* name;
    // A lambda without captures converts to this pointer type. It lets each row carry its own
    // format arguments, which have differing types and counts.
    std::string (*run)(Harness&);
    const char* ascii;
    const char* utf8;
  };
  // Control characters print as "^" and the character 64 places higher: 7 becomes ^G, -1 becomes
  // ^? and the end of a string ^@. Outside UTF-8 mode 127 and the high bytes print in octal, so
  // 200 is \310, and characters beyond a byte give "\?". In UTF-8 mode a surrogate becomes U+FFFD.
  // Unknown directives and a trailing percent sign are printed as they stand.
  const Case cases[] = {
      {"null string", [](Harness& h) { return h.format("%s", static_cast<const char*>(nullptr)); },
       "(null)", "(null)"},
      {"decimal", [](Harness& h) { return h.format("%d|%d", -42, INT_MIN); },
       "-42|-2147483648", "-42|-2147483648"},
      {"control char", [](Harness& h) { return h.format("%c%c", 7, -1); }, "^G^?", "^G^?"},
      {"printable", [](Harness& h) { return h.format("%c%c", 'A', '~'); }, "A~", "A~"},
      {"delete", [](Harness& h) { return h.format("%c", 127); }, "\\177", "\x7F"},
      {"high byte", [](Harness& h) { return h.format("%c", 200); }, "\\310", "\xC3\x88"},
      {"surrogate", [](Harness& h) { return h.format("%c", 0xD800); }, "\\?",
       "\xEF\xBF\xBD"},
      {"too large", [](Harness& h) { return h.format("%c", 0x110000); }, "\\?", "\\?"},
      {"four-byte character", [](Harness& h) { return h.format("%c", 0x1F600); }, "\\?",
       "\xF0\x9F\x98\x80"},
      {"first char of string", [](Harness& h) { return h.format("%C|%C", "\xC3\xA9x", ""); },
       "\\303|^@", "\xC3\xA9|^@"},
      {"quotes and apostrophe", [](Harness& h) { return h.format("%<x%> can%,t"); },
       "'x' can't", "\xE2\x80\x98x\xE2\x80\x99 can\xE2\x80\x99t"},
      {"percent forms", [](Harness& h) { return h.format("100%%, %q, end%"); },
       "100%, %q, end%", "100%, %q, end%"},
      {"no current option", [](Harness& h) { return h.format("%O|%V"); },
       "(no current option!)|(no current option!)", "(no current option!)|(no current option!)"},
  };
  for (int utf8 = 0; utf8 <= 1; ++utf8)
    for (const Case& c : cases) {
      Harness h({}, utf8);
      EXPECT_EQ(c.run(h), utf8 ? c.utf8 : c.ascii) << c.name << " utf8=" << utf8;
    }
}

TEST(OptrMessages, ValueOfCurrentOption) {
  Harness h({"-d", "5", "-O2", "--delay=5", "-Okeep", "-d6", "--no-delay", "-b"});
  // The text is rebuilt so that it would parse the same way again. A required value follows a
  // short option after a space, so "-d6" prints as "-d 6", but an optional one must stay attached,
  // as in "-O2", since a separate word would not be taken as its value.
  const char* const want[] = {"-d 5", "-O2", "--delay=5", "-Okeep", "-d 6", "--no-delay", "-b"};
  for (const char* w : want) {
    ASSERT_GE(h.next(), 0) << w;
    EXPECT_EQ(h.format("%V"), w);
  }
}

TEST(OptrMessages, Utf8OptionError) {
  // UTF-8 mode changes the apostrophe in "can't" to U+2019 as well as the quotes around the option
  // name.
  Harness h({"--help=x"}, 1);
  EXPECT_EQ(h.next(), Optr_ResultInvalid);
  EXPECT_EQ(h.messages,
            "\xE2\x80\x98--help\xE2\x80\x99 can\xE2\x80\x99t take an argument\n");
  Harness a({"--app"}, 1);
  EXPECT_EQ(a.next(), Optr_ResultInvalid);
  EXPECT_EQ(a.messages,
            "option \xE2\x80\x98--app\xE2\x80\x99 is ambiguous\n(Possibilities are "
            "\xE2\x80\x98--append\xE2\x80\x99 and \xE2\x80\x98--app-extension\xE2\x80\x99.)\n");
}

TEST(OptrMessages, LangDecidesQuotes) {
  const char* saved = std::getenv("LANG");
  // Copied at once, because the pointer from getenv may stop being valid when setenv changes the
  // variable.
  std::string keep = saved ? saved : "";
  struct Case {
    const char* lang;  // null: unset
    int utf8;
  };
  // The check is on exact spellings: "utf8" is recognized in lower case, while "utf-8" is not.
  const Case cases[] = {{"en_US.UTF-8", 1}, {"C.UTF8", 1},     {"xx.utf8", 1},
                        {"en_US.utf-8", 0}, {"C", 0},          {nullptr, 0}};
  for (const Case& c : cases) {
    if (c.lang)
      setenv("LANG", c.lang, 1);
    else
      unsetenv("LANG");
    const char* argv[] = {"prog"};
    // LANG is read when a parser is created, so each case makes its own. Harness would not do
    // here, since it sets the mode itself.
    Optr_Parser* p = Optr_NewParser(1, argv, 0, nullptr);
    ASSERT_NE(p, nullptr);
    char buf[16];
    vsn(p, buf, sizeof buf, "%<");
    EXPECT_STREQ(buf, c.utf8 ? "\xE2\x80\x98" : "'") << (c.lang ? c.lang : "(unset)");
    Optr_DeleteParser(p);
  }
  if (saved)
    setenv("LANG", keep.c_str(), 1);
  else
    unsetenv("LANG");
}

TEST(OptrMessages, ProgramNamePrefix) {
  Harness h({"--app"});
  EXPECT_EQ(Optr_SetProgramName(h.p, "tessark"), nullptr);
  EXPECT_STREQ(Optr_ProgramName(h.p), "tessark");
  // Counts the prefix and the added newline: 7 for the name, 2 for ": ", 3 for "x 5" and 1 for the
  // newline make 13. A message of several lines gets the prefix on each of them, as the ambiguity
  // report below shows.
  EXPECT_EQ(Optr_OptionError(h.p, "x %d", 5), 13);
  EXPECT_EQ(h.next(), Optr_ResultInvalid);
  EXPECT_EQ(h.messages,
            "tessark: x 5\n"
            "tessark: option '--app' is ambiguous\n"
            "tessark: (Possibilities are '--append' and '--app-extension'.)\n");
  h.messages.clear();
  // An empty name works like a null one and drops the prefix together with its colon.
  Optr_SetProgramName(h.p, "");
  EXPECT_EQ(Optr_OptionError(h.p, "x"), 2);
  EXPECT_EQ(h.messages, "x\n");

  // Names and texts beyond the inline buffer are never cut.
  std::string name(300, 'n');
  std::string text(1000, 't');
  Optr_SetProgramName(h.p, name.c_str());
  h.messages.clear();
  // 300 for the name, 2 for ": ", 1000 for the text and 1 for the newline.
  EXPECT_EQ(Optr_OptionError(h.p, "%s", text.c_str()), 1303);
  EXPECT_EQ(h.messages, name + ": " + text + "\n");
}

TEST(OptrMessages, DefaultHandlerIsStderr) {
  Harness h({});
  // Returns the handler that was set before; null brings back the default one, which writes to
  // stderr.
  EXPECT_EQ(Optr_SetErrorHandler(h.p, nullptr), capture);
  Optr_SetProgramName(h.p, "prog");
  testing::internal::CaptureStderr();
  Optr_OptionError(h.p, "%<%s%> bad", "x");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "prog: 'x' bad\n");
}

TEST(OptrMessages, BufferAndFileOutput) {
  Harness h({});
  char buf[8];
  // As with snprintf, the result is the full length of the text, not what was stored. A result at
  // or above the buffer size tells the caller that the text was cut.
  EXPECT_EQ(vsn(h.p, buf, sizeof buf, "%s", "01234567890123456789"), 20);
  EXPECT_STREQ(buf, "0123456");
  EXPECT_EQ(vsn(h.p, buf, 1, "abc"), 3);
  EXPECT_STREQ(buf, "");
  std::string big(5000, 'b');
  std::vector<char> out(6000);
  EXPECT_EQ(vsn(h.p, out.data(), out.size(), "<%s>", big.c_str()), 5002);
  EXPECT_EQ(std::string(out.data()), "<" + big + ">");

  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  // The count is in bytes. The mode is off here, so each quote is one byte; in UTF-8 mode the same
  // call would write 8.
  EXPECT_EQ(Optr_fprintf(h.p, f, "%<%d%>", 42), 4);
  EXPECT_EQ(Optr_fprintf(h.p, f, ""), 0);
  // Needed between writing and reading on the same stream, and it also moves back to the start.
  std::rewind(f);
  // Filled with zeros, so the 4 bytes read, which bring no terminator, can be compared as a
  // string.
  char got[16] = {};
  EXPECT_EQ(std::fread(got, 1, sizeof got, f), 4u);
  EXPECT_STREQ(got, "'42'");
  std::fclose(f);
}

}  // namespace
