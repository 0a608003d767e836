// StampInstancer_Populate: host-placed tiles stamped into a heightfield by
// maximum.
#pragma once

#include <cstdint>

#include <sycl/sycl.hpp>

#include "device/hash_random.hpp"
#include "vantor/patterns.h"

namespace stamp_instancer {

// Id value of instance m: a hash random number of the index, never 0.
inline float instance_id_value(std::uint32_t m) {
  HashRandom random(m);
  const float r = random.next_float();
  return r == 0.0f ? 1.0f : r;
}

// Bytes the node holds: heights, ids and the per-pixel raise marks (4 bytes
// each a pixel), the stamp array and the instances; 64-bit, from the
// sign-extended fields.
std::uint64_t memory_estimate(const Parameters& p);

// False for records that cannot be stamped safely: non-positive image sizes,
// negative tile sizes, stamp sizes or counts, tiles of 2^31 cells or more.
// Then *refusal, when given, receives the line that says why.
bool record_is_usable(const Parameters& p, const char** refusal = nullptr);

// Base kernel, stamping and id settling on arrays already on the device:
// heights and ids (h x w), stamps, marks (h x w, zeroed here) and instances.
void populate(sycl::queue& queue, float* heights, float* ids, const float* stamps,
              Instance* instances, std::uint32_t* marks, const Parameters& p);

}  // namespace stamp_instancer
