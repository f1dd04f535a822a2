// Cosines between the query's embedding and the stored ones (little-endian binary32 bytes), in
// 32-bit floating point with the sums taken element by element in order.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace telva::index {

// The cosine of the query vector and a stored vector; 0 when the query is empty, the lengths
// differ or a norm is 0. Trailing bytes that make no whole value are ignored.
float cosine_similarity(std::span<const float> query, std::string_view stored);

// Cosines of many stored vectors with one query, eight at a time, each exactly as
// cosine_similarity gives it: the eight sums of a group run side by side in the vector unit,
// each in its own order.
class CosineBatcher {
 public:
  explicit CosineBatcher(std::span<const float> query);

  struct Cosine {
    std::size_t slot = 0;
    float value = 0;
  };

  // Queues the vector stored for `slot` (its bytes are copied). False when its cosine is 0
  // whatever it holds (an empty query, another length); it is then not queued.
  bool add(std::size_t slot, std::string_view stored);
  bool full() const { return queued_ == 8; }
  // The cosines of the queued vectors, in the order queued; the queue is then empty. The view
  // lasts until the next call.
  std::span<const Cosine> flush();

 private:
  std::span<const float> query_;
  float query_norm2_ = 0;
  std::vector<float> rows_;  // eight vectors of the query's length, one after the other
  std::array<Cosine, 8> done_{};
  std::size_t queued_ = 0;
};

}  // namespace telva::index
