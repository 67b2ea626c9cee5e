// The probe's JSON: one object per file with a fixed key order, so that outputs diff cleanly.
#include <cstdio>
#include <string_view>
#include <vector>

#include "probe.h"

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when the bytes there are not one
// (overlong forms, surrogates and values above U+10FFFF are not well formed).
size_t utf8_sequence(const std::string& s, size_t i) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = at(i);
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 are left out because they could only start overlong forms.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // The second byte alone decides the special cases: after E0, anything below A0 would be
    // overlong, and after ED, anything above 9F would be a surrogate. Likewise F0 needs at least
    // 90, and F4 at most 8F to stay within U+10FFFF.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the string is not well formed; this test must come before the
  // bytes are read.
  if (i + n > s.size()) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  return n;
}

void append_code_point(std::string& out, unsigned value) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", value);
  out += buf;
}

// Writes JSON piece by piece and places commas and indentation itself. Callers must pair each
// begin with its end and, inside an object, call key before each value. Nothing checks this, and a
// stray end would pop an empty stack.
class JsonOut {
 public:
  explicit JsonOut(bool pretty) : pretty_(pretty) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

  void key(std::string_view k) {
    separate();
    out_ += '"';
    out_ += json_escape(std::string(k));
    out_ += pretty_ ? "\": " : "\":";
    after_key_ = true;
  }
  void string(const std::string& s) {
    separate();
    out_ += '"';
    out_ += json_escape(s);
    out_ += '"';
  }
  void number(long long v) {
    separate();
    out_ += std::to_string(v);
  }
  void boolean(bool b) {
    separate();
    out_ += b ? "true" : "false";
  }
  void null() {
    separate();
    out_ += "null";
  }
  void optional_number(bool present, long long v) { present ? number(v) : null(); }

  // Moves the text out, so the writer is finished after this call.
  std::string take() { return std::move(out_); }

 private:
  // Puts the comma and line break that come before a value or a key.
  void separate() {
    // The value after a key belongs to the same item, so it gets no comma or line break. The flag
    // is cleared for the next item.
    if (after_key_) {
      after_key_ = false;
      return;
    }
    // The outermost value has no container, so nothing comes before it.
    if (has_items_.empty()) return;
    // The flag is still false for the first item, so {"a":1,"b":2} gets its comma only before "b".
    if (has_items_.back()) out_ += ',';
    has_items_.back() = true;
    newline();
  }
  void open(char c) {
    // Runs before the push, so that the comma depends on what the parent already holds and not on
    // the new container.
    separate();
    out_ += c;
    has_items_.push_back(false);
  }
  void close(char c) {
    const bool had_items = has_items_.back();
    // Popped before the line break, so the closing bracket is indented like the line that opened
    // the container. An empty container gets no break and stays "[]" or "{}".
    has_items_.pop_back();
    if (had_items) newline();
    out_ += c;
  }
  void newline() {
    if (!pretty_) return;
    out_ += '\n';
    out_.append(2 * has_items_.size(), ' ');
  }

  std::string out_;
  bool pretty_;
  bool after_key_ = false;
  std::vector<bool> has_items_;  // one per open container
};

const char* disposal_word(int disposal) {
  static const char* const words[] = {"none", "asis", "background", "previous",
                                      "4",    "5",    "6",          "7"};
  // The mask keeps the index inside the eight words whatever is passed.
  return words[disposal & 7];
}

void write_strings(JsonOut& j, const std::vector<std::string>& v) {
  j.begin_array();
  for (const std::string& s : v) j.string(s);
  j.end_array();
}

// The comma operator evaluates left to right, so each key is written before its value; as two
// arguments of one call, the order would not be guaranteed.
void write_frame(JsonOut& j, const ProbeFrame& f) {
  j.begin_object();
  j.key("left"), j.number(f.left);
  j.key("top"), j.number(f.top);
  j.key("width"), j.number(f.width);
  j.key("height"), j.number(f.height);
  j.key("delay_cs"), j.number(f.delay_cs);
  j.key("disposal"), j.string(disposal_word(f.disposal));
  // The -1 that stands for "none" in the record becomes null, so users of the JSON need not know
  // about it.
  j.key("transparent"), j.optional_number(f.transparent >= 0, f.transparent);
  j.key("interlaced"), j.boolean(f.interlaced);
  j.key("local_colors"), j.number(f.local_colors);
  j.key("compressed_bytes"), j.number(f.compressed_bytes);
  j.key("min_code_size"), j.optional_number(f.min_code_size >= 0, f.min_code_size);
  j.key("name");
  if (f.name)
    j.string(*f.name);
  else
    j.null();
  j.key("comments"), write_strings(j, f.comments);
  j.end_object();
}

void write_warning(JsonOut& j, const ProbeWarning& w) {
  j.begin_object();
  j.key("kind"), j.string(w.kind);
  j.key("frame"), j.optional_number(w.frame >= 0, w.frame);
  j.key("message"), j.string(w.message);
  j.end_object();
}

}  // namespace

std::string json_escape(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      if (size_t n = utf8_sequence(s, i)) {
        out.append(s, i, n);
        i += n;
      } else {
        append_code_point(out, c);
        ++i;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        // JSON requires escapes only below 0x20; DEL is escaped as well so that no raw control
        // byte from the ASCII range reaches the output.
        if (c < 0x20 || c == 0x7F)
          append_code_point(out, c);
        else
          out += static_cast<char>(c);
    }
    ++i;
  }
  return out;
}

// Writes the same top-level keys for every report, including failed ones, with null for the
// version, screen and background when there was no stream. Code that reads the output can
// therefore rely on each key being there.
std::string probe_json(const ProbeReport& r, bool pretty) {
  JsonOut j(pretty);
  const bool known = r.have_stream;
  j.begin_object();
  j.key("file"), j.string(r.file);
  j.key("bytes"), j.number(static_cast<long long>(r.bytes));
  j.key("readable"), j.boolean(r.readable);
  j.key("version");
  if (known)
    j.string(r.version);
  else
    j.null();
  j.key("screen");
  if (known) {
    j.begin_object();
    j.key("width"), j.number(r.screen_width);
    j.key("height"), j.number(r.screen_height);
    j.end_object();
  } else {
    j.null();
  }
  j.key("background"), j.optional_number(known, r.background);
  j.key("global_colors"), j.number(r.global_colors);
  // A loop of 0 means forever and is written as a number; only -1, no loop extension, becomes
  // null.
  j.key("loop"), j.optional_number(r.loop >= 0, r.loop);
  j.key("frames");
  j.begin_array();
  for (const ProbeFrame& f : r.frames) write_frame(j, f);
  j.end_array();
  j.key("extensions");
  j.begin_object();
  // The map iterates in sorted order, so the kinds come out the same way whatever their order in
  // the GIF.
  for (const auto& [kind, count] : r.extensions) j.key(kind), j.number(count);
  j.end_object();
  j.key("comments"), write_strings(j, r.comments);
  j.key("duration_ms"), j.number(r.duration_ms);
  j.key("errors"), write_strings(j, r.errors);
  j.key("warnings");
  j.begin_array();
  for (const ProbeWarning& w : r.warnings) write_warning(j, w);
  j.end_array();
  j.end_object();
  return j.take();
}
