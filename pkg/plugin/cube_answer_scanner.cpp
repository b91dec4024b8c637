#include "pkg/plugin/cube_answer_scanner.h"

#include <simdjson.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "base/parallel.h"
#include "base/utf8.h"
#include "pkg/plugin/query.h"

namespace pkg::plugin {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool EndsToken(const char* p, const char* end) {
  return p == end || IsSpace(*p) || *p == ',' || *p == '}' || *p == ']';
}

void SkipSpace(const char*& p, const char* end) {
  while (p < end && IsSpace(*p)) ++p;
}

// The first quote, backslash or control byte from q on (end where there is none); high is set
// where a byte beyond ASCII comes before it.
const char* FindSpecial(const char* q, const char* end, bool& high) {
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1f);
  while (end - q >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmpeq_epi8(_mm_min_epu8(v, control), v));
    const unsigned beyond_ascii = static_cast<unsigned>(_mm_movemask_epi8(v));
    const unsigned found = static_cast<unsigned>(_mm_movemask_epi8(special));
    if (found != 0) {
      const int i = __builtin_ctz(found);
      if ((beyond_ascii & ((1u << i) - 1)) != 0) high = true;
      return q + i;
    }
    if (beyond_ascii != 0) high = true;
    q += 16;
  }
#endif
  for (; q < end; ++q) {
    const auto c = static_cast<unsigned char>(*q);
    if (c == '"' || c == '\\' || c < 0x20) return q;
    if (c >= 0x80) high = true;
  }
  return end;
}

// One escape at q (a backslash), decoded onto out; q moves past it. Half a surrogate pair is
// left to the general reading, which mends it.
bool DecodeEscape(const char*& q, const char* end, std::string& out) {
  if (end - q < 2) return false;
  switch (q[1]) {
    case '"':
    case '\\':
    case '/':
      out += q[1];
      break;
    case 'b':
      out += '\b';
      break;
    case 'f':
      out += '\f';
      break;
    case 'n':
      out += '\n';
      break;
    case 'r':
      out += '\r';
      break;
    case 't':
      out += '\t';
      break;
    case 'u': {
      const std::string_view rest(q, static_cast<size_t>(end - q));
      int32_t cp = base::JSONEscapeAt(rest, 0);
      if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
      q += 6;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        const int32_t low = base::JSONEscapeAt(rest, 6);
        if (low < 0xDC00 || low > 0xDFFF) return false;
        q += 6;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
      base::AppendRune(out, static_cast<uint32_t>(cp));
      return true;
    }
    default:
      return false;
  }
  q += 2;
  return true;
}

// A string at p (its opening quote); text is its value: a view of the body where it holds no
// escape, of scratch otherwise.
bool ReadString(const char*& p, const char* end, std::string& scratch, std::string_view& text) {
  const char* start = p + 1;
  bool high = false;
  const char* q = FindSpecial(start, end, high);
  if (q == end) return false;
  if (*q == '"') {
    text = std::string_view(start, static_cast<size_t>(q - start));
  } else {
    if (*q != '\\') return false;
    scratch.assign(start, q);
    for (;;) {
      if (!DecodeEscape(q, end, scratch)) return false;
      const char* r = FindSpecial(q, end, high);
      if (r == end) return false;
      scratch.append(q, r);
      q = r;
      if (*q == '"') break;
      if (*q != '\\') return false;
    }
    text = scratch;
  }
  // Escapes give whole characters, so the text is UTF-8 exactly when the bytes written are.
  if (high && !simdjson::validate_utf8(text.data(), text.size())) return false;
  p = q + 1;
  return true;
}

// A key at p that the body holds as it is (no escape), so that a view of it stays valid.
bool ReadPlainKey(const char*& p, const char* end, std::string_view& key) {
  if (p >= end || *p != '"') return false;
  const char* start = p + 1;
  bool high = false;
  const char* q = FindSpecial(start, end, high);
  if (q == end || *q != '"') return false;
  key = std::string_view(start, static_cast<size_t>(q - start));
  if (high && !simdjson::validate_utf8(key.data(), key.size())) return false;
  p = q + 1;
  return true;
}

bool ReadLiteral(const char*& p, const char* end, std::string_view word) {
  if (static_cast<size_t>(end - p) < word.size() || std::memcmp(p, word.data(), word.size()) != 0) {
    return false;
  }
  p += word.size();
  return EndsToken(p, end);
}

// A JSON number, as the parser reads it: an integer that 64 bits hold as that integer converted,
// anything else as the nearest double; a number out of a double's range is left to the general
// reading.
bool ReadNumber(const char*& p, const char* end, double& out) {
  const char* start = p;
  const bool negative = p < end && *p == '-';
  if (negative) ++p;
  if (p >= end) return false;
  if (*p == '0') {
    ++p;
  } else if (*p >= '1' && *p <= '9') {
    while (p < end && IsDigit(*p)) ++p;
  } else {
    return false;
  }
  const char* integer_end = p;
  bool is_float = false;
  if (p < end && *p == '.') {
    ++p;
    if (p >= end || !IsDigit(*p)) return false;
    while (p < end && IsDigit(*p)) ++p;
    is_float = true;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (p >= end || !IsDigit(*p)) return false;
    while (p < end && IsDigit(*p)) ++p;
    is_float = true;
  }
  if (!EndsToken(p, end)) return false;
  if (!is_float) {
    uint64_t v = 0;
    for (const char* d = start + (negative ? 1 : 0); d < integer_end; ++d) {
      if (__builtin_mul_overflow(v, uint64_t{10}, &v) ||
          __builtin_add_overflow(v, static_cast<uint64_t>(*d - '0'), &v)) {
        return false;
      }
    }
    constexpr uint64_t kInt64Max = static_cast<uint64_t>(INT64_MAX);
    if (negative) {
      if (v > kInt64Max + 1) return false;
      out = v == kInt64Max + 1 ? static_cast<double>(INT64_MIN)
                               : static_cast<double>(-static_cast<int64_t>(v));
    } else {
      out = v <= kInt64Max ? static_cast<double>(static_cast<int64_t>(v)) : static_cast<double>(v);
    }
    return true;
  }
  auto [ptr, ec] = std::from_chars(start, p, out);
  return ec == std::errc() && ptr == p;
}

// Moves past one value of any kind, finding only its end: what is skipped here goes through the
// JSON parser afterwards, which checks it.
bool SkipValue(const char*& p, const char* end) {
  int depth = 0;
  bool high = false;
  do {
    if (p >= end) return false;
    const char c = *p;
    if (c == '"') {
      const char* q = p + 1;
      for (;;) {
        q = FindSpecial(q, end, high);
        if (q == end) return false;
        if (*q == '"') break;
        // An escape, or a control byte, which the parser judges.
        if (*q == '\\' && end - q < 2) return false;
        q += *q == '\\' ? 2 : 1;
      }
      p = q + 1;
    } else if (c == '{' || c == '[') {
      ++depth;
      ++p;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return false;
      --depth;
      ++p;
    } else if (depth == 0) {
      // A number or a word.
      while (!EndsToken(p, end)) ++p;
      return true;
    } else {
      ++p;
    }
  } while (depth > 0);
  return true;
}

// The first row after position from, as far as a row's end, a comma and a row's opening brace
// tell it without knowing what came before (it may be inside a text); verified later by the
// range before it arriving exactly there.
const char* FindRowStart(const char* from, const char* limit, const char* end) {
  const char* q = from;
  while (q < limit) {
    q = static_cast<const char*>(std::memchr(q, '}', static_cast<size_t>(limit - q)));
    if (q == nullptr) return nullptr;
    const char* t = q + 1;
    SkipSpace(t, end);
    if (t < end && *t == ',') {
      ++t;
      SkipSpace(t, end);
      if (t < end && *t == '{') return t;
    }
    ++q;
  }
  return nullptr;
}

// Rows into columns, one at a time. Rows of one answer usually list the same keys in the same
// order: each key is compared with the one at its place in the row before, and looked up only
// where it differs.
class RowScanner {
 public:
  RowScanner(RecordColumns& columns, const char* end) : columns_(columns), end_(end) {}

  // One row at p: an object or null.
  bool Row(const char*& p) {
    if (*p == 'n') {
      if (!ReadLiteral(p, end_, "null")) return false;
      columns_.BeginRow();
      return true;
    }
    if (*p != '{') return false;
    ++p;
    columns_.BeginRow();
    SkipSpace(p, end_);
    if (p >= end_) return false;
    size_t i = 0;
    bool same = true;
    if (*p == '}') {
      ++p;
    } else {
      for (;;) {
        if (p >= end_ || *p != '"') return false;
        std::string_view key;
        int slot;
        if (same && i < layout_.size() && Matches(p, layout_[i].key)) {
          key = layout_[i].key;
          slot = layout_[i].slot;
          p += key.size() + 2;
        } else {
          if (same) {
            keys_.assign(layout_.begin(), layout_.begin() + static_cast<std::ptrdiff_t>(i));
            same = false;
          }
          if (!ReadPlainKey(p, end_, key)) return false;
          slot = columns_.Slot(key);
          keys_.push_back({key, slot});
        }
        SkipSpace(p, end_);
        if (p >= end_ || *p != ':') return false;
        ++p;
        SkipSpace(p, end_);
        if (p >= end_ || !Cell(p, slot)) return false;
        ++i;
        SkipSpace(p, end_);
        if (p >= end_) return false;
        if (*p == ',') {
          ++p;
          SkipSpace(p, end_);
          continue;
        }
        if (*p != '}') return false;
        ++p;
        break;
      }
    }
    if (same && i == layout_.size()) return true;
    if (same) keys_.assign(layout_.begin(), layout_.begin() + static_cast<std::ptrdiff_t>(i));
    // A new layout. A key written twice in a row is left to the general reading (the later
    // value counts there, in an order this reader does not keep).
    sorted_.clear();
    for (const Key& k : keys_) sorted_.push_back(k.key);
    std::sort(sorted_.begin(), sorted_.end());
    if (std::adjacent_find(sorted_.begin(), sorted_.end()) != sorted_.end()) return false;
    layout_.swap(keys_);
    keys_.clear();
    return true;
  }

 private:
  struct Key {
    std::string_view key;
    int slot;
  };

  // The key at p is exactly this one: it holds no quote or backslash, so the bytes decide.
  bool Matches(const char* p, std::string_view key) const {
    return static_cast<size_t>(end_ - p) > key.size() + 1 && p[key.size() + 1] == '"' &&
           std::memcmp(p + 1, key.data(), key.size()) == 0;
  }

  bool Cell(const char*& p, int slot) {
    switch (*p) {
      case '"': {
        std::string_view text;
        return ReadString(p, end_, scratch_, text) && !columns_.AddString(slot, text);
      }
      case 't':
        return ReadLiteral(p, end_, "true") && !columns_.AddBool(slot, true);
      case 'f':
        return ReadLiteral(p, end_, "false") && !columns_.AddBool(slot, false);
      case 'n':
        return ReadLiteral(p, end_, "null");
      case '{':
      case '[':
        return false;
      default: {
        double v;
        return ReadNumber(p, end_, v) && !columns_.AddNumber(slot, v);
      }
    }
  }

  RecordColumns& columns_;
  const char* const end_;
  std::vector<Key> layout_;
  std::vector<Key> keys_;
  std::vector<std::string_view> sorted_;
  std::string scratch_;
};

// A range of rows from its first row to the start of a later range or the end of the list.
struct Range {
  Range(const RecordColumns::Names& numbers, std::shared_ptr<const RecordColumns::Names> stored)
      : columns(numbers, std::move(stored)) {}
  const char* start = nullptr;  // nothing where no row start was found
  size_t expected_rows = 0;
  RecordColumns columns;
  bool ok = false;
  const char* stop = nullptr;  // past the list's end, where this range reached it
  size_t handoff = 0;          // else the range whose start it reached
};

void ScanRange(std::vector<Range>& ranges, size_t k, const char* end) {
  Range& r = ranges[k];
  r.columns.ExpectRows(static_cast<int64_t>(r.expected_rows));
  RowScanner scanner(r.columns, end);
  const char* p = r.start;
  size_t next = k + 1;
  for (;;) {
    if (p >= end || !scanner.Row(p)) return;
    SkipSpace(p, end);
    if (p >= end) return;
    if (*p == ']') {
      r.stop = p + 1;
      break;
    }
    if (*p != ',') return;
    ++p;
    SkipSpace(p, end);
    while (next < ranges.size() && (ranges[next].start == nullptr || ranges[next].start < p)) {
      ++next;
    }
    if (next < ranges.size() && ranges[next].start == p) {
      r.handoff = next;
      break;
    }
  }
  r.columns.EndRows();
  r.ok = true;
}

std::set<std::string, std::less<>> NumberMembersOf(std::string_view annotation) {
  std::string text = R"({"annotation":)";
  text.append(annotation);
  text += '}';
  simdjson::dom::parser parser;
  auto decoded = DecodeCubeAPIResponse(parser, text);
  if (!decoded.ok()) return {};
  return convertDataTypes(decoded->Annotation);
}

// The annotation's value where it follows the rows: Cube writes it near the end of the answer,
// and it lists only the query's members, so only the answer's last kAnnotationWindow bytes are
// searched, from the end (all the rows took as long as scanning them on every thread). What is
// found here only guides the rows' conversion; the answer's own annotation is checked against it
// afterwards, and one not found where it is needed leaves the answer to the general reading.
constexpr size_t kAnnotationWindow = size_t{1} << 20;

std::string_view FindAnnotationAfter(const char* rows, const char* end) {
  constexpr std::string_view kKey = R"("annotation")";
  const char* from =
      static_cast<size_t>(end - rows) > kAnnotationWindow ? end - kAnnotationWindow : rows;
  // Of several, the last one counts, as the parsed document keeps it.
  const std::string_view window(from, static_cast<size_t>(end - from));
  const size_t at = window.rfind(kKey);
  if (at == std::string_view::npos) return {};
  const char* p = from + at + kKey.size();
  SkipSpace(p, end);
  if (p >= end || *p != ':') return {};
  ++p;
  SkipSpace(p, end);
  const char* value = p;
  if (!SkipValue(p, end)) return {};
  return std::string_view(value, static_cast<size_t>(p - value));
}

}  // namespace

std::optional<ScannedCubeAnswer> scanCubeAnswer(std::string_view body, const ScanOptions& options) {
  const int threads = options.threads;
  const size_t min_bytes_per_range = options.min_bytes_per_range;
  const char* const begin = body.data();
  const char* const end = begin + body.size();
  const char* p = begin;
  SkipSpace(p, end);
  if (p >= end || *p != '{') return std::nullopt;
  ++p;
  // The members before the rows.
  std::string_view annotation;
  const char* rows = nullptr;
  for (;;) {
    SkipSpace(p, end);
    std::string_view key;
    if (!ReadPlainKey(p, end, key)) return std::nullopt;
    SkipSpace(p, end);
    if (p >= end || *p != ':') return std::nullopt;
    ++p;
    SkipSpace(p, end);
    if (key == "data") {
      // A list; null rows and the answer without rows are the general reading's.
      if (p >= end || *p != '[') return std::nullopt;
      rows = p;
      break;
    }
    const char* value = p;
    if (!SkipValue(p, end)) return std::nullopt;
    if (key == "annotation") annotation = std::string_view(value, static_cast<size_t>(p - value));
    SkipSpace(p, end);
    if (p >= end || *p != ',') return std::nullopt;
    ++p;
  }
  // An annotation before the rows, as servers that write their keys in order send it, is taken
  // as it is: another after the rows would replace it, which the check at the end finds.
  const std::string_view annotation_after =
      annotation.empty() ? FindAnnotationAfter(rows, end) : std::string_view();
  if (!annotation_after.empty()) annotation = annotation_after;
  const std::set<std::string, std::less<>> numbers =
      annotation.empty() ? std::set<std::string, std::less<>>() : NumberMembersOf(annotation);

  const char* first = rows + 1;
  SkipSpace(first, end);
  if (first >= end) return std::nullopt;
  std::vector<RecordColumns> chain;
  const char* rows_end = nullptr;
  if (*first == ']') {
    chain.emplace_back(numbers, options.stored);
    rows_end = first + 1;
  } else {
    // The rows end before the annotation where it follows them.
    const char* limit = annotation_after.empty() ? end : annotation_after.data();
    const size_t span = static_cast<size_t>(limit - first);
    const size_t parts = std::clamp<size_t>(span / std::max<size_t>(min_bytes_per_range, 1), 1,
                                            static_cast<size_t>(std::max(threads, 1)));
    const char* second = FindRowStart(first, limit, end);
    const size_t row_bytes = second == nullptr ? span : static_cast<size_t>(second - first);
    // Generous: columns reserved beyond their rows only map address space.
    const size_t bytes_per_row = std::max<size_t>(row_bytes * 3 / 4, 1);

    std::vector<Range> ranges;
    ranges.reserve(parts);
    for (size_t k = 0; k < parts; ++k) ranges.emplace_back(numbers, options.stored);
    ranges[0].start = first;
    const char* previous = first;
    for (size_t k = 1; k < parts; ++k) {
      const char* start = FindRowStart(first + k * span / parts, limit, end);
      if (start != nullptr && start > previous) {
        ranges[k].start = start;
        previous = start;
      }
    }
    for (size_t k = 0; k < parts; ++k) {
      if (ranges[k].start == nullptr) continue;
      size_t next = k + 1;
      while (next < parts && ranges[next].start == nullptr) ++next;
      const char* range_end = next < parts ? ranges[next].start : limit;
      ranges[k].expected_rows =
          static_cast<size_t>(range_end - ranges[k].start) / bytes_per_row + 16;
    }
    std::vector<size_t> started;
    for (size_t k = 0; k < parts; ++k) {
      if (ranges[k].start != nullptr) started.push_back(k);
    }
    base::ParallelFor(started.size(), started.size(),
                      [&](size_t i) { ScanRange(ranges, started[i], end); });
    // From the first range on, each to the one whose start it reached, up to the list's end.
    for (size_t k = 0;;) {
      Range& r = ranges[k];
      if (!r.ok) return std::nullopt;
      chain.push_back(std::move(r.columns));
      if (r.stop != nullptr) {
        rows_end = r.stop;
        break;
      }
      k = r.handoff;
    }
    ranges.clear();
    if (!RecordColumns::CanJoinInOrder(chain)) return std::nullopt;
  }

  // The members after the rows: another "data" would replace these rows.
  p = rows_end;
  for (;;) {
    SkipSpace(p, end);
    if (p >= end) return std::nullopt;
    if (*p == '}') break;
    if (*p != ',') return std::nullopt;
    ++p;
    SkipSpace(p, end);
    std::string_view key;
    if (!ReadPlainKey(p, end, key) || key == "data") return std::nullopt;
    SkipSpace(p, end);
    if (p >= end || *p != ':') return std::nullopt;
    ++p;
    SkipSpace(p, end);
    if (!SkipValue(p, end)) return std::nullopt;
  }
  // The rest of the answer, with an empty list for the rows, goes through the general reading.
  std::string rest;
  rest.reserve(static_cast<size_t>(rows - begin) + 2 + static_cast<size_t>(end - rows_end));
  rest.append(begin, rows);
  rest.append("[]");
  rest.append(rows_end, end);
  simdjson::dom::parser parser;
  {
    simdjson::dom::element root;
    // Broken text is mended by the general reading, over the whole answer.
    if (parser.parse(rest).get(root)) return std::nullopt;
  }
  auto decoded = DecodeCubeAPIResponse(parser, rest);
  if (!decoded.ok() || !decoded->HasData || decoded->Data.size() != 0) return std::nullopt;
  if (convertDataTypes(decoded->Annotation) != numbers) return std::nullopt;

  if (options.text_read) options.text_read();
  ScannedCubeAnswer out{std::move(chain), std::move(decoded->Annotation), 0};
  for (const RecordColumns& r : out.ranges) out.row_count += r.rows();
  return out;
}

}  // namespace pkg::plugin
