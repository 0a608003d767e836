// Stamp instancer: base heights, the lists of the instances that reach each
// band of rows, then the stamping kernel (stamp_tiles.cpp).
#include "patterns/stamp_instancer.hpp"

#include <algorithm>
#include <cmath>

#include "device/callbacks.hpp"
#include "device/kernel_variants.hpp"
#include "device/node_frame.hpp"
#include "device/refusal.hpp"
#include "device/usm_ptr.hpp"
#include "patterns/pixel_index.hpp"
#include "patterns/stamp_kernels.hpp"

namespace stamp_instancer {

namespace {

HostCallbacks host_callbacks = default_host_callbacks;

constexpr std::int64_t kMaxLaunch = (std::int64_t{1} << 31) - 1;

// Bands are at most kMaxBands and at least kMinBandRows tall, slabs
// kSlabColumns wide. A tile of 32 x 1024 pixels keeps its heights and ids
// (256 KiB) in the core's second-level cache while its instances are
// stamped; wide slabs cut few instance rows in two, and every piece of a row
// costs as much overhead as a whole one.
constexpr std::int64_t kMaxBands = 64;
constexpr std::int64_t kMinBandRows = 32;
constexpr std::int64_t kSlabColumns = 1024;

}  // namespace

Banding banding_of(const Parameters& p) {
  Banding b{};
  const std::int64_t h = std::max(p.height, 1), w = std::max(p.width, 1);
  const std::int64_t band_rows = std::max(kMinBandRows, (h + kMaxBands - 1) / kMaxBands);
  b.band_rows = static_cast<std::int32_t>(band_rows);
  b.bands = static_cast<std::int32_t>((h + band_rows - 1) / band_rows);
  b.slab_columns = static_cast<std::int32_t>(kSlabColumns);
  b.slabs = static_cast<std::int32_t>((w + kSlabColumns - 1) / kSlabColumns);
  // fh rows starting anywhere reach at most ceil((fh - 1) / rows) + 1 bands.
  const std::int64_t fh = p.footprint_height;
  b.bands_per_instance =
      fh <= 0 ? 0 : static_cast<std::int32_t>(std::min<std::int64_t>(b.bands, (fh - 1 + band_rows - 1) / band_rows + 1));
  return b;
}

std::uint64_t band_list_capacity(const Parameters& p) {
  if (p.instance_count <= 0 || p.footprint_width <= 0 || p.footprint_height <= 0) return 0;
  return std::uint64_t(p.instance_count) * std::uint64_t(banding_of(p).bands_per_instance);
}

std::uint64_t memory_estimate(const Parameters& p) {
  const std::int64_t pixels = std::int64_t{p.width} * p.height;
  const std::int64_t stamp_floats = std::int64_t{p.stamp_width} * p.stamp_height;
  const std::int64_t instances = p.instance_count;
  std::int64_t bins = 0;
  if (band_list_capacity(p) > 0)
    bins = instances * 8 + std::int64_t(band_list_capacity(p)) * 4 + (std::int64_t{banding_of(p).bands} + 1) * 8;
  return static_cast<std::uint64_t>(pixels * 8 + stamp_floats * 4 + instances * 16 + bins);
}

bool record_is_usable(const Parameters& p, const char** refusal) {
  const auto refused = [refusal](const char* message) {
    if (refusal != nullptr) *refusal = message;
    return false;
  };
  if (p.width <= 0 || p.height <= 0) return refused("Error: width and height must be > 0");
  if (p.stamp_width < 0 || p.stamp_height < 0 || p.footprint_width < 0 || p.footprint_height < 0)
    return refused("Error: stamp and footprint sizes must be >= 0");
  if (p.instance_count < 0) return refused("Error: instance_count must be >= 0");
  if (std::int64_t{p.width} * p.height >= kMaxLaunch)
    return refused("Error: width x height must be below 2^31 - 1 pixels");
  if (std::int64_t{p.footprint_width} * p.footprint_height >= kMaxLaunch)
    return refused("Error: footprint_width x footprint_height must be below 2^31 - 1 cells");
  return true;
}

void populate(sycl::queue& queue, float* heights, float* ids, const float* stamps, Instance* instances,
              const Bins& bins, const Parameters& p) {
  const std::int32_t w = p.width, h = p.height;
  const std::int32_t n = p.instance_count;
  const std::int32_t fw = p.footprint_width, fh = p.footprint_height;
  const std::uint64_t tile_cells = std::uint64_t(fw) * std::uint64_t(fh);
  if (n == 0 || tile_cells == 0) return;
  const TileGeometry geometry{fw, fh, tile_cells, std::uint64_t(p.stamp_width) * std::uint64_t(p.stamp_height)};
  const Banding banding = banding_of(p);
  const std::int64_t band_rows = banding.band_rows;
  std::uint32_t* const instance_bands = bins.instance_bands;
  std::uint64_t* const band_starts = bins.band_starts;
  std::uint32_t* const band_lists = bins.band_lists;

  // Base: the incoming height under each instance, bilinear against the
  // clamped corner (so it extrapolates just inside the first column/row).
  // The same item notes the bands the instance's tile reaches (none when it
  // stamps nothing or misses the image).
  queue.parallel_for(sycl::range<1>(std::size_t(n)), [=](sycl::id<1> id) {
    Instance& instance = instances[id[0]];
    const float fx = instance.position[0] - 0.5f, fy = instance.position[1] - 0.5f;
    const float x0 = sycl::trunc(fx), y0 = sycl::trunc(fy);
    const std::int32_t c0 = patterns::clamped_index(x0, w - 1);
    const std::int32_t c1 = patterns::clamped_index(x0 + 1.0f, w - 1);
    const std::int32_t r0 = patterns::clamped_index(y0, h - 1);
    const std::int32_t r1 = patterns::clamped_index(y0 + 1.0f, h - 1);
    const float tx = fx - static_cast<float>(c0), ty = fy - static_cast<float>(r0);
    auto H = [=](std::int32_t r, std::int32_t c) { return heights[r * w + c]; };
    instance.base = H(r0, c0) * (1.0f - tx) * (1.0f - ty) + H(r0, c1) * tx * (1.0f - ty) +
                    H(r1, c0) * (1.0f - tx) * ty + H(r1, c1) * tx * ty;

    std::uint32_t first = 0, end = 0;
    std::int64_t left, top;
    if (geometry.origin(instance, left, top) && left < w && left + fw > 0 && top < h && top + fh > 0) {
      first = static_cast<std::uint32_t>(std::max<std::int64_t>(top, 0) / band_rows);
      end = static_cast<std::uint32_t>((std::min<std::int64_t>(top + fh, h) - 1) / band_rows + 1);
    }
    instance_bands[2 * id[0]] = first;
    instance_bands[2 * id[0] + 1] = end;
  });

  // Each band's list holds its instances in decreasing index order: counted,
  // placed by a running sum, then filled from each list's end in increasing
  // index order. One pass over the instances, not one per band: the work
  // stays a small part of the stamping however many bands there are.
  const std::uint32_t bands = static_cast<std::uint32_t>(banding.bands);
  queue.single_task([=] {
    for (std::uint32_t b = 0; b <= bands; ++b) band_starts[b] = 0;
    for (std::int32_t m = 0; m < n; ++m)
      for (std::uint32_t b = instance_bands[2 * std::size_t(m)]; b < instance_bands[2 * std::size_t(m) + 1]; ++b)
        ++band_starts[b + 1];
    for (std::uint32_t b = 1; b <= bands; ++b) band_starts[b] += band_starts[b - 1];
    const std::uint64_t total = band_starts[bands];
    // band_starts[b + 1] counts down from band b's end to its start.
    for (std::int32_t m = 0; m < n; ++m)
      for (std::uint32_t b = instance_bands[2 * std::size_t(m)]; b < instance_bands[2 * std::size_t(m) + 1]; ++b)
        band_lists[--band_starts[b + 1]] = static_cast<std::uint32_t>(m);
    for (std::uint32_t b = 0; b < bands; ++b) band_starts[b] = band_starts[b + 1];
    band_starts[bands] = total;
  });

  kernel_variants::chosen_kernels(stamp_kernels_by_level)
      .stamp_tiles(queue, TileWork{heights, ids, stamps, instances, band_starts, band_lists, w, h, geometry, banding});
}

}  // namespace stamp_instancer

VANTOR_API int StampInstancer_Populate(void* queue, float* heights, float* ids, const float* stamps,
                                       StampInstancerInstance* instances,
                                       const StampInstancerParameters* params,
                                       const HostCallbacks* callbacks) {
  using namespace stamp_instancer;
  if (queue == nullptr) return refuse(callbacks, "Error: queue must not be null");
  if (heights == nullptr || ids == nullptr)
    return refuse(callbacks, "Error: heights and ids arrays are required");
  if (params == nullptr) return refuse(callbacks, "Error: parameters must not be null");
  const Parameters record = *params;
  const char* refusal = nullptr;
  if (!record_is_usable(record, &refusal)) return refuse(callbacks, refusal);
  const bool stamps_anything = record.instance_count > 0 && record.footprint_width > 0 &&
                               record.footprint_height > 0;
  if (stamps_anything && (stamps == nullptr || instances == nullptr))
    return refuse(callbacks, "Error: stamps and instances arrays are required when tiles are stamped");
  // A count promises that many records, whether or not their tiles stamp anything.
  if (record.instance_count > 0 && instances == nullptr)
    return refuse(callbacks, "Error: instances must not be null when instance_count > 0");

  return run_node_frame(queue, callbacks, host_callbacks, memory_estimate(record),
                        [&](const NodeCall& call) {
    sycl::queue& q = call.queue;
    const std::int32_t w = record.width, h = record.height;
    usm_ptr<float, 2> heights_image(w, h, q, heights, true, true);
    usm_ptr<float, 2> ids_image(w, h, q, ids, true, true);
    usm_ptr<Instance> instance_array(sycl::range<1>(std::size_t(record.instance_count)), q, instances,
                                     false, true);
    usm_ptr<float, 2> stamp_array(record.stamp_width, record.stamp_height, q, const_cast<float*>(stamps),
                                  false, true);
    // The bins exist only when something is stamped; an empty record
    // allocates nothing.
    usm_ptr<std::uint32_t> instance_bands, band_lists;
    usm_ptr<std::uint64_t> band_starts;
    if (const std::uint64_t capacity = band_list_capacity(record); capacity > 0) {
      instance_bands = usm_ptr<std::uint32_t>(sycl::range<1>(2 * std::size_t(record.instance_count)), q);
      band_starts = usm_ptr<std::uint64_t>(sycl::range<1>(std::size_t(banding_of(record).bands) + 1), q);
      band_lists = usm_ptr<std::uint32_t>(sycl::range<1>(std::size_t(capacity)), q);
    }
    populate(q, heights_image.get(), ids_image.get(), stamp_array.get(), instance_array.get(),
             Bins{instance_bands.get(), band_starts.get(), band_lists.get()}, record);
    return VANTOR_STATUS_SUCCESS;
  });
}
