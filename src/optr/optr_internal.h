// Shared by the option parser's files: the state behind Optr_Parser::internal and the helpers
// that one file takes from another. Nothing here is part of the public interface.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdlib>

#include "optr.h"

struct Optr_Internal {
  const Optr_Option* opt;
  int nopt;
  Optr_InternOption* iopt;
  int iopt_capacity;
  int opt_generation;

  Optr_ValType* valtype;  // sorted by val_type
  int nvaltype;

  // Next argument to read and how many are left; a null element also ends the vector.
  const char* const* argv;
  int argc;

  Optr_Oclass oclass[Optr_MaxOclass];
  int noclass;
  int long1pos;
  int long1neg;
  int utf8;

  char option_chars[5];
  const char* xtext;

  const char* program_name;
  Optr_ErrorHandler error_handler;

  int option_processing;
  int current_option;
  int is_short;
  int whole_negated;
  int could_be_short;
  int current_short;
  int negated_by_no;

  int ambiguous;
  int ambiguous_values[4];
};

namespace optr_detail {

constexpr int kReplacement = 0xFFFD;

// Characters, build strings and messages (optr_text.cpp).

int decode_char(const char* text, bool utf8, const char** next);
int char_length(const char* text, bool utf8);
int char_limit(bool utf8);

void bs_append(Optr_BuildString* bs, const char* s, size_t n);
void bs_puts(Optr_BuildString* bs, const char* s);
void bs_putc(Optr_BuildString* bs, char c);
size_t bs_length(const Optr_BuildString* bs);

// Owns a build string for one message.
struct BuildString {
  Optr_BuildString bs;
  BuildString() { Optr_BuildStringInit(&bs); }
  ~BuildString() { Optr_BuildStringCleanup(&bs); }
  BuildString(const BuildString&) = delete;
  BuildString& operator=(const BuildString&) = delete;
};

const char* row_name(const Optr_Option* opt, const Optr_InternOption* iopt);

// The current option's name as typed, in at most three pieces.
struct NamePieces {
  const char* part[3];
  int len[3];
  int count;
  char encoded[4];
};

void current_option_pieces(const Optr_Parser* p, NamePieces* np);
void append_current_option(const Optr_Parser* p, Optr_BuildString* bs);
void append_current_value(const Optr_Parser* p, Optr_BuildString* bs);

bool parser_utf8(const Optr_Parser* p);
void append_shown_char(Optr_BuildString* bs, int c, bool utf8);
void append_decimal(Optr_BuildString* bs, int v);
const char* open_quote(bool utf8);
const char* close_quote(bool utf8);
int vreport(Optr_Parser* p, const char* format, va_list val);

// Candidate i of an ambiguity report; a negative value is a negated candidate.
struct Candidates {
  const Optr_Option* opt;
  const Optr_InternOption* iopt;
  const int* values;
  int n;  // total candidates found; at most four are stored
};

int ambiguity_error(Optr_Parser* p, const Candidates& c, const char* prefix, const char* format,
                    ...);

// Table compilation, name lookup and value types (optr_match.cpp).

void recompute_table(Optr_Parser* p);
void compile_row(Optr_Parser* p, int index);
int find_long(Optr_Parser* p);
int find_short(Optr_Parser* p, int c);

Optr_ValType* find_type(const Optr_Internal* in, int val_type);
void free_string_list(Optr_StringList* list);
int parse_string_list(Optr_Parser* p, const char* arg, int complain, void* user_data);

struct WordCollector {
  Optr_Option* items = nullptr;
  int n = 0;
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
    if (n == cap && !reserve(cap ? cap * 2 : 5)) return false;
    items[n++] = Optr_Option{word, 0, value, 0, 0};
    return true;
  }

  Optr_Option* release() {
    Optr_Option* r = items;
    items = nullptr;
    return r;
  }
};

int finish_collected(Optr_Parser* p, int val_type, int flags, WordCollector& words);
void free_valtypes(Optr_Internal* in);
[[nodiscard]] bool add_builtin_types(Optr_Parser* p);

}  // namespace optr_detail
