// Option parser over NUL-split argument vectors. The first byte picks the character mode and
// option-character setup; the rest are the arguments. Scanning must always make progress.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "optr.h"

namespace {

constexpr int kNeg = Optr_FlagNegatable;
constexpr int kOpt = Optr_FlagValueOptional;

// Entries overlap on purpose: "comment" and "no-comments" share 'c', "res" is a whole name and a
// prefix of "resize", and ids 8, 16 and 24 each appear twice. Types 10, 11, 12, 20 and 30 are the
// ones setup registers. The literal before "e" is split because a hex escape would otherwise take
// the e as another digit.
const Optr_Option kTable[] = {
    {"append", 0, 0, 0, 0},
    {"app-extension", 'x', 1, Optr_TypeString, 0},
    {"batch", 'b', 2, 0, 0},
    {"colors", 'k', 3, Optr_TypeInt, kNeg},
    {"comment", 'c', 4, Optr_TypeString, 0},
    {"no-comments", 'c', 5, 0, 0},
    {"delay", 'd', 6, Optr_TypeInt, kNeg},
    {"disposal", 'D', 7, 11, kNeg},
    {nullptr, 'f', 8, 0, kNeg},
    {"dither", 0, 8, Optr_TypeString, kOpt | kNeg},
    {"extension", 0, 9, 30, 0},
    {"no-extensions", 'x', 10, 0, 0},
    {"gamma", 0, 11, Optr_TypeDouble, kNeg},
    {"loopcount", 'l', 12, 10, kOpt | kNeg},
    {"lossy", 0, 13, Optr_TypeInt, kOpt},
    {"optimize", 'O', 14, 20, kOpt | kNeg},
    {"output", 'o', 15, Optr_TypeNonOptionString, 0},
    {"resize", 0, 16, 12, kNeg},
    {"resize-width", 0, 17, Optr_TypeUnsigned, kNeg},
    {"res", 0, 16, 12, kNeg},
    {"size", 0, 18, Optr_TypeUnsignedLong, Optr_FlagPreferPrefix},
    {"offset", 0, 19, Optr_TypeLong, 0},
    {"careful", 0, 20, Optr_TypeBool, kOpt},
    {"x", 0, 21, 0, Optr_FlagNegatedOnly},
    {"gr\xC3\xB6\xC3\x9F" "e", 0xE9, 22, 14, 0},  // 14 is never registered
    {"\xCE\xB7", 0x3B7, 23, 0, kNeg},
    {"verbose", 'V', 24, 0, kNeg},
    {nullptr, 'v', 24, 0, kNeg},
};

// Takes one more argument, as the program's extension option does.
int parse_with_shift(Optr_Parser* p, const char* arg, int complain, void*) {
  // The shift asks for the second argument. If there is none the option fails, with a message only
  // when complain is set.
  if (!Optr_Shift(p, 1)) {
    if (complain)
      Optr_OptionError(p, "%O requires two arguments (%s)", arg);
    return 0;
  }
  // Keeps the first of the two arguments, taken from the parameter rather than from the parser
  // after the shift.
  p->val.s = arg;
  return 1;
}

// Any argument with an 'x' passes, even "x" alone, and no value is stored: only the scanning and
// the messages matter here.
int parse_dims(Optr_Parser* p, const char* arg, int complain, void*) {
  if (std::strchr(arg, 'x'))
    return 1;
  if (complain)
    Optr_OptionError(p, "%<%O%> expects WxH, not %<%s%>", arg);
  return 0;
}

// Walks the message to its terminator and adds its length to the counter behind user_data, which
// must be set before a message can arrive.
void drop_message(Optr_Parser* p, const char* message) {
  *static_cast<size_t*>(p->user_data) += std::strlen(message);
}

// Exercises every message directive against the current state.
void format_current(Optr_Parser* p, const char* arg) {
  // Room for four characters and the terminator, so a name such as "append" cannot fit whole.
  char small[5];
  char buf[64];
  Optr_CurOptionNameBuf(p, small, sizeof small);
  Optr_CurOptionNameBuf(p, buf, sizeof buf);
  Optr_OptionError(p, "%O|%V|%<%s%>|%C|%c|%d|%,%%|%q|", arg, arg, p->val.i, p->val.i);
}

// Some of these are refused on purpose, depending on the mode.
void setup(Optr_Parser* p, uint8_t mode) {
  // Comes first because whether a character beyond ASCII is accepted below depends on it. The mode
  // bits combine: 36 runs both the block for 32 and the later call for 4.
  Optr_SetUTF8(p, mode & 1);
  if (mode & 32) {
    (void)Optr_SetOptionChar(p, 0, Optr_CharShortNo);  // every word is an option
    (void)Optr_SetOptionChar(p, '-', Optr_CharShort);
    (void)Optr_SetOptionChar(p, 0x3B1, Optr_CharShort);  // refused outside UTF-8 mode
  }
  (void)Optr_SetOptionChar(p, '+',
                           (mode & 2) ? Optr_CharShortNo | Optr_CharLongNo : Optr_CharShortNo);
  if (mode & 4)
    (void)Optr_SetOptionChar(p, '-', Optr_CharShort | Optr_CharLong);
  if (mode & 8)
    (void)Optr_SetOptionChar(p, '/', Optr_CharLong);
  if (mode & 16)
    (void)Optr_SetOptionChar(p, 'h', Optr_CharBareLong);
  // A typed null pointer ends each variadic list, where a plain 0 would be passed as an int.
  // Values must match in width too: type 20 asks for long values, hence the L suffixes.
  const char* none = nullptr;
  (void)Optr_AddStringListType(p, 10, Optr_ListAcceptsIntegers, "infinite", 0, "forever", 0, none);
  (void)Optr_AddStringListType(p, 11, Optr_ListAcceptsIntegers, "none", 0, "asis", 1,
                               "background", 2, "bg", 2, "previous", 3, none);
  (void)Optr_AddStringListType(p, 20, Optr_ListAcceptsIntegers | Optr_ListLongValues, "keep-empty",
                               65537L, "no-keep-empty", 65536L, "drop-empty", 65536L, none);
  (void)Optr_AddType(p, 12, 0, parse_dims, nullptr);
  (void)Optr_AddType(p, 30, 0, parse_with_shift, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096)
    return 0;
  uint8_t mode = data[0];
  std::vector<char> text(data + 1, data + size);
  // Ends the last argument, so that strlen cannot run off the buffer.
  text.push_back(0);
  std::vector<const char*> argv{"/bin/prog"};
  // The added terminator is not a start position, so a lone mode byte gives no arguments, while
  // neighboring zeros give empty ones. The bytes a, 0, 0, b become "a", "" and "b". The pointers
  // lead into text, which must not change from here on.
  for (size_t i = 0; i < text.size() - 1 && argv.size() < 64; i += std::strlen(&text[i]) + 1)
    argv.push_back(&text[i]);

  // Starts without options: setup registers the value types first, and the table that uses them is
  // set afterwards.
  Optr_Parser* p = Optr_NewParser(static_cast<int>(argv.size()), argv.data(), 0, nullptr);
  if (!p)
    return 0;
  size_t message_bytes = 0;
  p->user_data = &message_bytes;
  Optr_SetErrorHandler(p, drop_message);
  setup(p, mode);
  (void)Optr_SetOptions(p, static_cast<int>(std::size(kTable)), kTable);
  Optr_ParserState* state = Optr_NewParserState();

  // Every call consumes a character of a cluster or a whole word.
  size_t budget = size + argv.size() + 4;
  int r;
  do {
    // A lone mode byte gives a budget of 1 + 1 + 4 = 6, so a seventh call aborts.
    if (budget-- == 0)
      std::abort();
    r = Optr_Next(p);
    // Holds for every result, the final one included: the current option must be set and carry the
    // returned id.
    if (!p->option || p->option->option_id != r)
      std::abort();
    format_current(p, p->vstr);
    // The ids in the table start at 0, so negative results are left out.
    if (state && (mode & 64) && r >= 0) {
      Optr_SaveParser(p, state);
      Optr_Shift(p, mode & 128);
      // Undoes the trial shift, so that the scan goes on as if no argument had been taken.
      Optr_RestoreParser(p, state);
    }
  } while (r != Optr_ResultDone);

  Optr_DeleteParserState(state);
  Optr_DeleteParser(p);
  return 0;
}
