// Value extents over JSON text, for raw spans and for trailing-data handling.
#include "base/json/scan.h"

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace base::json::internal {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isDelimiter(char c) {
  return isSpace(c) || c == ',' || c == ']' || c == '}' || c == ':' || c == '[' || c == '{' ||
         c == '"';
}

// The index after the string whose opening quote is at text[pos]; nullopt if open. A
// backslash takes the byte after it, whatever that is, so the closing quote is the first one
// after an even run of backslashes; quotes are found with memchr, which passes long text at
// the speed of the memory.
std::optional<std::size_t> stringEnd(std::string_view text, std::size_t pos) {
  for (std::size_t from = pos + 1;;) {
    const void* found = std::memchr(text.data() + from, '"', text.size() - from);
    if (found == nullptr) return std::nullopt;
    auto quote = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
    std::size_t backslashes = 0;
    while (quote - backslashes > pos + 1 && text[quote - backslashes - 1] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return quote + 1;
    from = quote + 1;
  }
}

#if defined(__x86_64__)
// Whether the processor has AVX2, asked once before main. Until then it reads false, and the
// plain instructions serve.
const bool hasAVX2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();

// SkipPlainStringBytes sixty-four bytes at a step, for a processor with AVX2; stops at the
// last step that fits, for the caller to finish.
__attribute__((target("avx2"))) std::size_t skipPlainStringBytesAVX2(std::string_view text,
                                                                     std::size_t pos) {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i space = _mm256_set1_epi8(0x20);
  for (; pos + 2 * sizeof(__m256i) <= text.size(); pos += 2 * sizeof(__m256i)) {
    const char* at = text.data() + pos;
    __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + sizeof(__m256i)));
    // A signed compare below 0x20 finds control bytes and those of 0x80 or more at once.
    __m256i lowStops = _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpeq_epi8(low, quote), _mm256_cmpeq_epi8(low, backslash)),
        _mm256_cmpgt_epi8(space, low));
    __m256i highStops = _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpeq_epi8(high, quote), _mm256_cmpeq_epi8(high, backslash)),
        _mm256_cmpgt_epi8(space, high));
    if (_mm256_movemask_epi8(_mm256_or_si256(lowStops, highStops)) == 0) continue;
    auto lowMask = static_cast<std::uint32_t>(_mm256_movemask_epi8(lowStops));
    auto highMask = static_cast<std::uint32_t>(_mm256_movemask_epi8(highStops));
    std::uint64_t mask = lowMask | (std::uint64_t{highMask} << 32);
    return pos + static_cast<std::size_t>(std::countr_zero(mask));
  }
  return pos;
}
#endif

constexpr std::uint64_t kEveryByte = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// The high bit of each byte of `word` below `limit` (at most 0x80); a byte above the lowest
// one flagged may be flagged wrongly, the lowest never is.
constexpr std::uint64_t bytesBelow(std::uint64_t word, std::uint8_t limit) {
  return (word - kEveryByte * limit) & ~word & kHighBits;
}

constexpr std::uint64_t bytesEqual(std::uint64_t word, std::uint8_t byte) {
  return bytesBelow(word ^ (kEveryByte * byte), 1);
}

}  // namespace

std::size_t SkipSpace(std::string_view text, std::size_t pos) {
  while (pos < text.size() && isSpace(text[pos])) ++pos;
  return pos;
}

std::size_t SkipPlainStringBytes(std::string_view text, std::size_t pos) {
#if defined(__x86_64__)
  if (hasAVX2) {
    pos = skipPlainStringBytesAVX2(text, pos);
    if (pos + 2 * sizeof(__m256i) <= text.size()) return pos;
  }
#endif
#if defined(__SSE2__)
  // Sixteen bytes at a step where the processor has the instructions: a signed compare
  // below 0x20 finds control bytes and those of 0x80 or more at once.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  for (; pos + sizeof(__m128i) <= text.size(); pos += sizeof(__m128i)) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + pos));
    __m128i stops =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                     _mm_cmplt_epi8(bytes, space));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(stops));
    if (mask != 0) return pos + static_cast<std::size_t>(std::countr_zero(mask));
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    for (; pos + sizeof(std::uint64_t) <= text.size(); pos += sizeof(std::uint64_t)) {
      std::uint64_t word = 0;
      std::memcpy(&word, text.data() + pos, sizeof word);
      std::uint64_t stops = bytesBelow(word, 0x20) | (word & kHighBits) | bytesEqual(word, '"') |
                            bytesEqual(word, '\\');
      if (stops != 0) return pos + static_cast<std::size_t>(std::countr_zero(stops)) / 8;
    }
  }
  for (; pos < text.size(); ++pos) {
    auto c = static_cast<unsigned char>(text[pos]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return pos;
  }
  return pos;
}

std::optional<ValueExtent> ScanValue(std::string_view text, std::size_t pos, int maxDepth) {
  if (pos >= text.size()) return std::nullopt;
  char first = text[pos];
  if (first == '"') {
    auto end = stringEnd(text, pos);
    if (!end) return std::nullopt;
    return ValueExtent{*end, 0, 0};
  }
  if (first != '{' && first != '[') {
    std::size_t end = pos + 1;
    while (end < text.size() && !isDelimiter(text[end])) ++end;
    return ValueExtent{end, 0, 0};
  }
  int depth = 0;
  int deepest = 0;
  std::size_t elements = 0;
  for (std::size_t i = pos; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      auto end = stringEnd(text, i);
      if (!end) return std::nullopt;
      i = *end - 1;
      continue;
    }
    if (c == '{' || c == '[') {
      ++elements;
      if (++depth > deepest) deepest = depth;
      if (deepest > maxDepth) return ValueExtent{i + 1, deepest, elements};
      continue;
    }
    if (c == ',') ++elements;
    if ((c == '}' || c == ']') && --depth == 0) return ValueExtent{i + 1, deepest, elements};
  }
  return std::nullopt;
}

}  // namespace base::json::internal
