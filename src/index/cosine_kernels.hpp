// The inside of the cosine batcher, for its tests and benchmarks: the ways it computes a group
// of eight cosines, and a loop of batches over many stored vectors. The search itself uses
// cosines.hpp only.
#pragma once

#include <span>
#include <string_view>

#include "index/cosines.hpp"

namespace telva::index {

// The query's squared norm, summed in order.
float squared_norm(std::span<const float> query);

// The eight cosines of a group, each way the batcher may compute them (it takes AVX2 when the
// processor has it): `rows` holds eight vectors of the query's length one after the other.
void eight_cosines_portable(std::span<const float> query, float query_norm2, const float* rows,
                            float out[8]);
// False, and `out` untouched, when the processor lacks AVX2.
bool eight_cosines_avx2(std::span<const float> query, float query_norm2, const float* rows,
                        float out[8]);

// The cosines of many stored vectors (out[i] for stored[i]), through a CosineBatcher.
void batch_cosines(std::span<const float> query, std::span<const std::string_view> stored,
                   std::span<float> out);

}  // namespace telva::index
