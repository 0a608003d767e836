// The median filter node: a disc-shaped median over a square heightfield,
// repeated a number of times, on 2-D buffers.
#pragma once

#include <sycl/sycl.hpp>

#include <cstdint>

#include "vantor/median_filter.h"

namespace median_filter {

// Radii above this act as it: the disc then holds 213 samples.
inline constexpr int max_radius = 8;
// Entries of the private sample array past the gathered samples; they sort
// above every ordinary height and stay out of the middle.
inline constexpr float fill_value = 100000000.0f;
// Side of the square work-group when the device allows it.
inline constexpr int preferred_group_side = 32;

// Clamped radius actually used: [1, 8]. Radii below 1 would leave fewer than
// three samples to average.
int effective_radius(int32_t radius);

// Side of the square work-group for radius r on this device: 32, or the
// largest smaller power of two whose group and (side + 2r)^2 tile fit the
// device's work-group and local-memory limits. 0 when none fits.
int work_group_side(const sycl::device& device, int r);

// The filter passes on data (size x size floats, written back in place); a
// null data does nothing.
// Throws sycl::exception or std::exception on failure; MedianFilter turns
// those into a status.
template <unsigned Capacity>
void filter(sycl::queue& queue, float* data, const Parameters& parameters);

extern template void filter<256u>(sycl::queue&, float*, const Parameters&);

}  // namespace median_filter
