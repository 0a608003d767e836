// Stamp instancer: base heights, stamping by atomic maximum, settled ids.
#include "patterns/stamp_instancer.hpp"

#include <algorithm>
#include <cmath>

#include "device/callbacks.hpp"
#include "device/node_frame.hpp"
#include "device/refusal.hpp"
#include "device/usm_ptr.hpp"
#include "patterns/pixel_index.hpp"

namespace stamp_instancer {

namespace {

HostCallbacks host_callbacks = default_host_callbacks;

constexpr float kTransparent = -99999.0f;
constexpr std::uint32_t kRaised = 0x80000000u;
constexpr std::int64_t kMaxLaunch = (std::int64_t{1} << 31) - 1;

// Where tile cell (cx, cy) of an instance at (x, y) lands; false when it
// falls outside the image or the position is not a usable number.
struct Footprint {
  std::int32_t w, h, fw, fh;

  bool target(float x, float y, std::int32_t cx, std::int32_t cy, std::int32_t& k) const {
    const float tx = sycl::trunc(x), ty = sycl::trunc(y);
    if (!(sycl::fabs(tx) < 4.0e9f) || !(sycl::fabs(ty) < 4.0e9f)) return false;
    const std::int64_t px = cx + static_cast<std::int64_t>(tx) - fw / 2;
    const std::int64_t py = cy + static_cast<std::int64_t>(ty) - fh / 2;
    if (px < 0 || px >= w || py < 0 || py >= h) return false;
    k = static_cast<std::int32_t>(py * w + px);
    return true;
  }
};

// The stamped value of tile cell t of instance m, or false when its tile lies
// outside the stamp array.
bool stamped_value(const Instance& instance, const float* stamps, std::uint64_t tile_cells,
                   std::uint64_t stamp_count, std::uint64_t t, float& value) {
  const std::uint64_t s = instance.stamp;
  if ((s + 1) * tile_cells > stamp_count) return false;
  float v = stamps[s * tile_cells + t];
  if (v == 0.0f) v = kTransparent;
  value = v + instance.base;
  return true;
}

}  // namespace

std::uint64_t memory_estimate(const Parameters& p) {
  const std::int64_t pixels = std::int64_t{p.width} * p.height;
  const std::int64_t stamp_floats = std::int64_t{p.stamp_width} * p.stamp_height;
  return static_cast<std::uint64_t>(pixels * 12 + stamp_floats * 4 + std::int64_t{p.instance_count} * 16);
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
              std::uint32_t* marks, const Parameters& p) {
  const std::int32_t w = p.width, h = p.height;
  const std::int32_t n = p.instance_count;
  const std::uint64_t tile_cells = std::uint64_t(p.footprint_width) * std::uint64_t(p.footprint_height);
  if (n == 0 || tile_cells == 0) return;
  const std::uint64_t stamp_count = std::uint64_t(p.stamp_width) * std::uint64_t(p.stamp_height);
  const Footprint footprint{w, h, p.footprint_width, p.footprint_height};
  const std::int32_t fw = p.footprint_width;

  queue.memset(marks, 0, sizeof(std::uint32_t) * std::size_t(w) * std::size_t(h));

  // Base: the incoming height under each instance, bilinear against the
  // clamped corner (so it extrapolates just inside the first column/row).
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
  });

  // One launch covers whole instances and stays below 2^31 items; the range
  // is (instance, tile row, tile column), so no item divides its index.
  const std::int64_t per_launch = std::max<std::int64_t>(1, kMaxLaunch / std::int64_t(tile_cells));
  const std::size_t fh = std::size_t(p.footprint_height);
  auto for_each_cell = [&](auto&& cell_body) {
    for (std::int64_t first = 0; first < n; first += per_launch) {
      const std::size_t count = std::size_t(std::min<std::int64_t>(per_launch, n - first));
      queue.parallel_for(sycl::range<3>(count, fh, std::size_t(fw)), [=](sycl::id<3> id) {
        const std::uint32_t m = static_cast<std::uint32_t>(first + std::int64_t(id[0]));
        const std::int32_t cy = static_cast<std::int32_t>(id[1]), cx = static_cast<std::int32_t>(id[2]);
        const Instance instance = instances[m];
        float value;
        if (!stamped_value(instance, stamps, tile_cells, stamp_count, std::uint64_t(cy) * fw + cx, value))
          return;
        std::int32_t k;
        if (!footprint.target(instance.position[0], instance.position[1], cx, cy, k)) return;
        cell_body(m, k, value);
      });
    }
  };

  // Raise by atomic maximum on the float; mark the pixels that were raised.
  for_each_cell([=](std::uint32_t, std::int32_t k, float value) {
    sycl::atomic_ref<float, sycl::memory_order::relaxed, sycl::memory_scope::device> height(heights[k]);
    float old = height.load();
    while (value > old) {
      if (height.compare_exchange_strong(old, value)) {
        sycl::atomic_ref<std::uint32_t, sycl::memory_order::relaxed, sycl::memory_scope::device>(marks[k])
            .fetch_or(kRaised);
        return;
      }
    }
  });

  // Of the instances whose value stands at a raised pixel, the highest index
  // gives the id, so the result does not depend on the order of the items.
  for_each_cell([=](std::uint32_t m, std::int32_t k, float value) {
    sycl::atomic_ref<std::uint32_t, sycl::memory_order::relaxed, sycl::memory_scope::device> mark(marks[k]);
    if ((mark.load() & kRaised) != 0 && value == heights[k]) mark.fetch_max(kRaised | (m + 1));
  });

  queue.parallel_for(sycl::range<1>(std::size_t(w) * std::size_t(h)), [=](sycl::id<1> id) {
    const std::uint32_t winner = marks[id[0]] & ~kRaised;
    if (winner != 0) ids[id[0]] = instance_id_value(winner - 1);
  });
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
    usm_ptr<std::uint32_t, 2> marks(w, h, q);
    populate(q, heights_image.get(), ids_image.get(), stamp_array.get(), instance_array.get(), marks.get(),
             record);
    return VANTOR_STATUS_SUCCESS;
  });
}
