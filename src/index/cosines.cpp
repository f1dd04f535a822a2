/*
 * Computes cosines between one query and stored vectors, singly or in groups of eight.
 * CosineBatcher copies each accepted vector into a row, and flush hands the eight rows to the AVX2
 * kernel or, when that declines, to the portable one. Both kernels keep a dot product and a
 * squared norm per row and end in cosine_of_sums, as the scalar path does. Callers add vectors and
 * flush whenever full() turns true, then once more for the remainder.
 */
#include "index/cosines.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "index/cosine_kernels.hpp"
#include "index/rag.hpp"

namespace telva::index {
namespace {

float cosine_of_sums(float dot, float norm2, float query_norm2) {
  if (query_norm2 == 0 || norm2 == 0) return 0;
  // Two roots rather than the root of the product: squared norms of 1e20 each would multiply to
  // 1e40, past the float range, while their roots give 1e10 * 1e10 = 1e20.
  return dot / (std::sqrt(query_norm2) * std::sqrt(norm2));
}

typedef float EightFloats __attribute__((vector_size(32)));

}  // namespace

// In both ways below every operation is the same IEEE single-precision operation as in the
// scalar loop of cosine_similarity, lane by lane and in its order, so the results are the
// scalar ones bit for bit. (No fused multiply-add: neither the baseline nor the AVX2 target
// has one to contract into.)

void eight_cosines_portable(std::span<const float> query, float query_norm2, const float* rows,
                            float out[8]) {
  const std::size_t n = query.size();
  EightFloats dot = {};
  EightFloats norm2 = {};
  for (std::size_t i = 0; i < n; ++i) {
    const EightFloats x = {rows[i],         rows[n + i],     rows[2 * n + i], rows[3 * n + i],
                           rows[4 * n + i], rows[5 * n + i], rows[6 * n + i], rows[7 * n + i]};
    dot = dot + query[i] * x;
    norm2 = norm2 + x * x;
  }
  for (int k = 0; k < 8; ++k) out[k] = cosine_of_sums(dot[k], norm2[k], query_norm2);
}

namespace {
#if defined(__x86_64__)
// Eight elements of the eight vectors are loaded as rows and turned into eight columns (element
// i of every vector) in registers.
__attribute__((target("avx2"))) void avx2_cosines(std::span<const float> query,
                                                  float query_norm2, const float* rows,
                                                  float out[8]) {
  const std::size_t n = query.size();
  __m256 dot = _mm256_setzero_ps();
  __m256 norm2 = _mm256_setzero_ps();
  std::size_t i = 0;
  // Whole blocks only, so no load passes the end of a row: n = 20 takes blocks at 0 and 8 and
  // leaves elements 16 to 19 to the loop below.
  for (; i + 8 <= n; i += 8) {
    const __m256 r0 = _mm256_loadu_ps(rows + i);
    const __m256 r1 = _mm256_loadu_ps(rows + n + i);
    const __m256 r2 = _mm256_loadu_ps(rows + 2 * n + i);
    const __m256 r3 = _mm256_loadu_ps(rows + 3 * n + i);
    const __m256 r4 = _mm256_loadu_ps(rows + 4 * n + i);
    const __m256 r5 = _mm256_loadu_ps(rows + 5 * n + i);
    const __m256 r6 = _mm256_loadu_ps(rows + 6 * n + i);
    const __m256 r7 = _mm256_loadu_ps(rows + 7 * n + i);
    // With the rows called a to h, each unpack works within 128-bit halves: t0 becomes a0 b0 a1
    // b1, then a4 b4 a5 b5.
    const __m256 t0 = _mm256_unpacklo_ps(r0, r1);
    const __m256 t1 = _mm256_unpackhi_ps(r0, r1);
    const __m256 t2 = _mm256_unpacklo_ps(r2, r3);
    const __m256 t3 = _mm256_unpackhi_ps(r2, r3);
    const __m256 t4 = _mm256_unpacklo_ps(r4, r5);
    const __m256 t5 = _mm256_unpackhi_ps(r4, r5);
    const __m256 t6 = _mm256_unpacklo_ps(r6, r7);
    const __m256 t7 = _mm256_unpackhi_ps(r6, r7);
    // 0x44 joins the low pairs and 0xEE the high ones: u0 is a0 b0 c0 d0 then a4 b4 c4 d4, and u1
    // holds elements 1 and 5 likewise.
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44);
    const __m256 u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44);
    const __m256 u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44);
    const __m256 u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44);
    const __m256 u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
    // 0x20 joins the low halves and 0x31 the high ones, so column 0 is a0 to h0 and column 4, from
    // the same u0 and u4, is a4 to h4.
    const __m256 columns[8] = {
        _mm256_permute2f128_ps(u0, u4, 0x20), _mm256_permute2f128_ps(u1, u5, 0x20),
        _mm256_permute2f128_ps(u2, u6, 0x20), _mm256_permute2f128_ps(u3, u7, 0x20),
        _mm256_permute2f128_ps(u0, u4, 0x31), _mm256_permute2f128_ps(u1, u5, 0x31),
        _mm256_permute2f128_ps(u2, u6, 0x31), _mm256_permute2f128_ps(u3, u7, 0x31)};
    for (int j = 0; j < 8; ++j) {
      // Columns are added one at a time in element order; float addition is not associative, so
      // adding them in pairs first could change the last bits.
      dot = _mm256_add_ps(dot, _mm256_mul_ps(_mm256_set1_ps(query[i + j]), columns[j]));
      norm2 = _mm256_add_ps(norm2, _mm256_mul_ps(columns[j], columns[j]));
    }
  }
  for (; i < n; ++i) {
    const __m256 x = _mm256_setr_ps(rows[i], rows[n + i], rows[2 * n + i], rows[3 * n + i],
                                    rows[4 * n + i], rows[5 * n + i], rows[6 * n + i],
                                    rows[7 * n + i]);
    dot = _mm256_add_ps(dot, _mm256_mul_ps(_mm256_set1_ps(query[i]), x));
    norm2 = _mm256_add_ps(norm2, _mm256_mul_ps(x, x));
  }
  float dots[8];
  float norms[8];
  _mm256_storeu_ps(dots, dot);
  _mm256_storeu_ps(norms, norm2);
  for (int k = 0; k < 8; ++k) out[k] = cosine_of_sums(dots[k], norms[k], query_norm2);
}
#endif

}  // namespace

bool eight_cosines_avx2(std::span<const float> query, float query_norm2, const float* rows,
                        float out[8]) {
#if defined(__x86_64__)
  // Tested once, on the first call; avx2_cosines may run only behind this check.
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) {
    avx2_cosines(query, query_norm2, rows, out);
    return true;
  }
#endif
  return false;
}

float squared_norm(std::span<const float> v) {
  float s = 0;
  for (float x : v) s += x * x;
  return s;
}

float cosine_similarity(std::span<const float> query, std::string_view stored) {
  const std::size_t n = stored.size() / 4;
  if (query.empty() || n != query.size()) return 0;
  float dot = 0;
  float norm2 = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const float x = decode_embedding_value(stored.data() + 4 * i);
    dot += query[i] * x;
    norm2 += x * x;
  }
  return cosine_of_sums(dot, norm2, squared_norm(query));
}

// query_ is a view, so the caller's floats must outlive the batcher. Zeroed rows give a first
// partial batch defined values to read.
CosineBatcher::CosineBatcher(std::span<const float> query)
    : query_(query), query_norm2_(squared_norm(query)), rows_(8 * query.size(), 0.0f) {}

// Needs a free row: queued_ picks both the row and the done_ entry, and there are eight of each,
// so the caller must flush after the eighth accepted vector.
bool CosineBatcher::add(std::size_t slot, std::string_view stored) {
  const std::size_t n = query_.size();
  if (n == 0 || stored.size() / 4 != n) return false;
  float* row = rows_.data() + queued_ * n;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(row, stored.data(), 4 * n);
  } else {
    for (std::size_t i = 0; i < n; ++i) row[i] = decode_embedding_value(stored.data() + 4 * i);
  }
  done_[queued_++].slot = slot;
  return true;
}

std::span<const CosineBatcher::Cosine> CosineBatcher::flush() {
  const std::size_t count = std::exchange(queued_, 0);
  if (count == 0) return {};
  // The rows past `count` hold earlier vectors; their cosines are not used.
  float eight[8];
  if (!eight_cosines_avx2(query_, query_norm2_, rows_.data(), eight)) {
    eight_cosines_portable(query_, query_norm2_, rows_.data(), eight);
  }
  for (std::size_t k = 0; k < count; ++k) done_[k].value = eight[k];
  return {done_.data(), count};
}

// `out` needs a place for each stored vector. The index serves as slot, so a refused vector shifts
// nothing: if stored[2] has another length, out[2] is 0 and the queue goes from slot 1 to slot 3.
void batch_cosines(std::span<const float> query, std::span<const std::string_view> stored,
                   std::span<float> out) {
  CosineBatcher batcher(query);
  const auto take = [&](std::span<const CosineBatcher::Cosine> done) {
    for (const auto& c : done) out[c.slot] = c.value;
  };
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (!batcher.add(i, stored[i])) {
      out[i] = 0;
    } else if (batcher.full()) {
      take(batcher.flush());
    }
  }
  // The last partial group: 19 accepted vectors leave three here after two full flushes.
  take(batcher.flush());
}

}  // namespace telva::index
