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

// How the image is cut for stamping: bands of whole rows, each cut again into
// slabs of columns. One work item owns one band x slab tile; every band keeps
// the list of the instances that reach its rows.
struct Banding {
  std::int32_t band_rows, bands;
  std::int32_t slab_columns, slabs;
  // Most bands one instance's tile can reach.
  std::int32_t bands_per_instance;
};
Banding banding_of(const Parameters& p);

// Device scratch of the stamping: 2 words an instance, bands + 1 starts and
// band_list_capacity list entries.
struct Bins {
  std::uint32_t* instance_bands;  // 2 per instance: first band, end band
  std::uint64_t* band_starts;     // bands + 1: where each band's list starts
  std::uint32_t* band_lists;      // instance indices, each band's in decreasing order
};
std::uint64_t band_list_capacity(const Parameters& p);

// Bytes the node holds: heights and ids (4 bytes each a pixel), the stamp
// array, the instances, and the band bins (8 bytes an instance, 4 per band
// the instance can reach, 8 a band); 64-bit, from the sign-extended fields.
std::uint64_t memory_estimate(const Parameters& p);

// False for records that cannot be stamped safely: non-positive image sizes,
// negative tile sizes, stamp sizes or counts, tiles of 2^31 cells or more.
// Then *refusal, when given, receives the line that says why.
bool record_is_usable(const Parameters& p, const char** refusal = nullptr);

// Base kernel, binning and stamping on arrays already on the device: heights
// and ids (h x w, raised in place), stamps, instances and the bins.
void populate(sycl::queue& queue, float* heights, float* ids, const float* stamps,
              Instance* instances, const Bins& bins, const Parameters& p);

}  // namespace stamp_instancer
