// Lighting: normals, diffuse light, ray-traced shadows and ambient occlusion
// (direct or by a pyramid) composed into light images, and sunlight
// integrated over the sun's path.
//
//   Shade (lighting_entry.cpp)
//     -> LightingSYCL::process
//        task A: compute_normals_and_init_photonmap, compute_diffuse_light
//        task B: direct_sun_rays, direct_ambient_rays      (host tables)
//        -> raytrace_shadows                               (photon map counts)
//        -> raytrace_ao | compute_hybrid_ao (LaplacianLevel)
//        -> compose_light
//   SunLightIntegral (lighting_entry.cpp)
//     -> sun_light_integral: sample_sun_path, downsample, normals,
//        raytrace_ao_sl, upsampled write-back
//
// Every image is {rows, columns}. The tracers march in 16.16 fixed point
// (Fixed), so no axis exceeds VANTOR_LIGHTING_MAX_SIZE cells.
#pragma once

#include <sycl/sycl.hpp>

#include <cstdint>
#include <memory>
#include <vector>

#include "device/neighbourhood.hpp"
#include "device/node_frame.hpp"
#include "device/progress_tracker.hpp"
#include "vantor/lighting.h"

namespace lighting {

using Buffer = sycl::buffer<float, 2>;
using Fixed = int32_t;

// The lighting unit's callback table: Shade fills it and reports through it.
// SunLightIntegral leaves it as it is and reports through its caller's table.
extern HostCallbacks host_callbacks;

// ---- flags and derived settings --------------------------------------------

inline bool on(uint8_t flag) { return flag != 0; }
inline bool sun_shadows_on(const Parameters& p) { return on(p.sun_light) && on(p.sun_shadows); }
// Occlusion is computed (not read from the caller).
inline bool ambient_occlusion_computed(const Parameters& p) {
  return on(p.ambient_light) && on(p.ambient_occlusion) && !on(p.precomputed_occlusion);
}
// The caller's occlusion image enters the composition.
inline bool occlusion_read(const Parameters& p) {
  return on(p.ambient_light) && on(p.ambient_occlusion);
}
// Subdivision level of the ambient sphere actually used.
inline int32_t ambient_level(const Parameters& p) {
  return p.hybrid_ao != 0 ? p.hybrid_ao_quality : p.ao_quality;
}
// (10 << 2q) + 2 directions on the sphere of level q (0 .. max quality).
inline int32_t sphere_vertex_count(int32_t q) { return (10 << (2 * q)) + 2; }

// Sun-table length and the sun_samples setting actually traced: ring counts
// beyond the table act as the largest that fits, and negative settings
// without a fixed pattern as a single ray.
inline constexpr int kSunTableSize = 1024;
int32_t bounded_sun_samples(int32_t sun_samples);
int32_t sun_ray_count_of(int32_t sun_samples);

// ---- ray tables (host) ---------------------------------------------------------

struct RayTable {
  std::vector<sycl::float3> directions;
  std::vector<sycl::float2> offsets;
};

// The sun rays of a record: entry 0 along sun_direction as given, the rest on
// rings over the sun disc or the fixed patterns.
RayTable sun_rays(const Parameters& p);

// Vertices of the geodesic sphere of level q, in generation order.
std::vector<sycl::float3> geodesic_sphere(int32_t q);

// Ambient rays of level q: the sphere's vertices above the horizon cut, and
// the number generated before the cut.
struct AmbientRays {
  RayTable table;
  int32_t generated = 0;
};
AmbientRays ambient_rays(int32_t q);

// ---- per-cell math (host and kernels) ------------------------------------

// Unit upward normal from the Scharr sums of the clamped neighbourhood
// (centre not read), summed column by column and row by row in the order the
// lighting results are defined with; scale = (-height_scale, height_scale,
// 32 * world_size / W). A zero vector stays zero.
inline sycl::float3 scharr_normal(const kernel_math::Neighbourhood& n, sycl::float3 scale) {
  const float gx = ((3.0f * n.UR + 10.0f * n.R) + 3.0f * n.DR) -
                   ((3.0f * n.UL + 10.0f * n.L) + 3.0f * n.DL);
  const float gy = ((3.0f * n.UL + 10.0f * n.U) + 3.0f * n.UR) -
                   ((3.0f * n.DL + 10.0f * n.D) + 3.0f * n.DR);
  const sycl::float3 v = sycl::float3(gx, gy, 1.0f) * scale;
  const float length = sycl::sqrt(v.x() * v.x() + v.y() * v.y() + v.z() * v.z());
  return length != 0.0f ? v * (1.0f / length) : sycl::float3(0.0f, 0.0f, 0.0f);
}

inline sycl::float3 normal_scale(const Parameters& p) {
  return sycl::float3(-p.height_scale, p.height_scale,
                      32.0f * p.world_size / static_cast<float>(p.resolution.width));
}

// A signed float term of an integer sum: truncated, NaN as 0, clamped to the
// int range (the conversion of anything outside is undefined).
// The in-range test comes first and is ordered, so the usual term takes one
// branch; the clamp through fmin and fmax put its conversion out of line.
inline int32_t saturating_int(float v) {
  if (v >= -2147483648.0f && v <= 2147483520.0f) return static_cast<int32_t>(v);
  if (v > 0.0f) return 2147483520;
  return v < 0.0f ? INT32_MIN : 0;  // below the range, or a NaN
}

// Colour terms folded on the host.
struct LightColours {
  sycl::float3 sun;
  sycl::float3 ambient;
};
LightColours light_colours(const Parameters& p);

// Light of one channel from the terms of a cell.
inline float compose_channel(float albedo, float t, float sun, float ambient, float a) {
  return albedo * ((t * sun) + (ambient * a));
}

// Top-level correction of hybrid occlusion.
struct HybridCorrection {
  float relief_scale;
  float curvature_scale;
  float level_weight;
};
HybridCorrection hybrid_correction_of(const Parameters& p, int32_t level1_columns, int32_t levels);

// occlusion x (relief, curvature and slope factors), capped at 1.
// n: the clamped 3x3 heights around the cell.
inline float corrected_occlusion(float occlusion, float smooth_height,
                                 const kernel_math::Neighbourhood& n, float normal_z,
                                 HybridCorrection k) {
  const float h = n.C;
  const float d = (h - smooth_height) * k.relief_scale;
  const float a = d > 0.0f ? d * 1.7f : d * 0.85f;
  const float m = kernel_math::orthogonal_sum(n) * 0.16666667f +
                  kernel_math::diagonal_sum(n) * 0.083333336f;
  const float s = sycl::clamp((h - m) * k.curvature_scale, -0.5f, 0.5f) * 0.7f;
  const float e = s > 0.0f ? s * k.level_weight * 0.5f : s * k.level_weight * 1.5f;
  const float t = a + e;
  const float q = t < 0.0f ? t : 0.0f;
  const float f = sycl::exp(q + (0.7f * normal_z - 0.7f) * k.level_weight);
  const float g = t > 0.0f ? t + 1.0f : 1.0f;
  return sycl::fmin(occlusion * (f * g), 1.0f);
}

// ---- line sweep ---------------------------------------------------------------

// One line of one ray over a {rows, columns} field. A ray runs along its
// major axis one cell per step; its lines, one per row (x-major) or column
// (y-major), lie one cell apart on the minor axis and wrap at the edges, so
// every cell is visited exactly once per ray.
struct SweepLine {
  Fixed x0, y0;     // start position
  Fixed sx, sy;     // step
  float dh;         // change of the ray's height per step, in stored units
  int32_t lines;    // lines of this ray (rows or columns)
  int32_t steps;    // steps of every line (columns or rows)
};

// The sweep of direction d (towards the light) with start offsets o, line i.
// A direction with no horizontal part (or a non-finite one) marches straight
// along the rows with a boundary that every cell is above (light from straight
// above) or below (straight below, or not a number): a vertical ray is
// occluded by nothing on a heightfield.
inline SweepLine sweep_line(sycl::float3 d, sycl::float2 o, int32_t i, int32_t columns,
                            int32_t rows, float zstep) {
  SweepLine s;
  const float ax = sycl::fabs(d.x());
  const float ay = sycl::fabs(d.y());
  const bool x_major = ax > ay;
  const float m = x_major ? ax : ay;
  const Fixed ox = static_cast<Fixed>(o.x() * 65536.0f);
  const Fixed oy = static_cast<Fixed>(o.y() * 65536.0f);
  // A NaN on the minor axis would not show in m, but in the step.
  if (!(m > 0.0f && m <= 3.4028235e38f && ax == ax && ay == ay)) {
    s.sx = 65536;
    s.sy = 0;
    s.dh = d.z() > 0.0f ? -INFINITY : INFINITY;
    s.lines = rows;
    s.steps = columns;
    s.x0 = ox;
    s.y0 = (i << 16) + oy;
    return s;
  }
  // The major axis advances by its sign alone, exactly one cell a step, so
  // every cell is visited once per ray even where a division is not
  // correctly rounded.
  const float vx = x_major ? -sycl::copysign(1.0f, d.x()) : -d.x() / m;
  const float vy = x_major ? -d.y() / m : -sycl::copysign(1.0f, d.y());
  s.dh = -d.z() * zstep / m;
  // A rise too small for a float underflows to a zero that keeps its sign;
  // the smallest step of that sign keeps the ray on its side of the horizon.
  if (s.dh == 0.0f && d.z() != 0.0f && zstep != 0.0f) s.dh = sycl::copysign(0x1p-149f, s.dh);
  s.sx = static_cast<Fixed>(vx * 65536.0f);
  s.sy = static_cast<Fixed>(vy * 65536.0f);
  if (x_major) {
    s.lines = rows;
    s.steps = columns;
    s.y0 = (i << 16) + oy;
    s.x0 = vx > 0.0f ? ox : (columns << 16) - 65536 + ox;
  } else {
    s.lines = columns;
    s.steps = rows;
    s.x0 = (i << 16) + ox;
    s.y0 = vy > 0.0f ? oy : (rows << 16) - 65536 + oy;
  }
  return s;
}

// The rise of the terrain over `ground` and the fall of a ray in `steps`
// steps, both rounded; they decide above_ray unless they are equal.
struct RayRise {
  float rise, drop;
};
inline RayRise ray_rise(float terrain, float ground, int32_t steps, float dh) {
  const float n = static_cast<float>(steps);  // exact: a line has fewer than 2^24 steps
  return RayRise{terrain - ground, n * dh};
}

// Whether terrain stands strictly above a ray that left height `ground`
// `steps` steps ago and changes by dh a step: terrain - ground > steps x dh,
// decided exactly. A rise finer than the spacing of the heights is not
// rounded away (flat ground at any height is lit by any sun above the
// horizon), and rounding lifts no terrain onto or over the ray. The rounded
// difference and product decide unless they round to the same float; then
// their rounding errors, both exact, do.
inline bool above_ray(float terrain, float ground, int32_t steps, float dh) {
  const float n = static_cast<float>(steps);
  const auto [rise, drop] = ray_rise(terrain, ground, steps, dh);
  // One ordered compare decides nearly every step; GCC turned the single
  // test into an unordered compare, a second compare and a flag to test.
  if (rise > drop) return true;
  if (rise != drop) return false;  // below, or a NaN: never above
  const float back = rise - terrain;
  const float rise_error = (terrain - (rise - back)) - (ground + back);
  const float drop_error = sycl::fma(n, dh, -drop);
  return rise_error > drop_error;
}

// Brings a coordinate back into [0, limit) after at most one cell past an
// edge; true when it moved.
inline bool wrap(Fixed& v, Fixed limit) {
  if (v < 0) {
    v += limit;
    return true;
  }
  if (v >= limit) {
    v -= limit;
    return true;
  }
  return false;
}

// Where a bilinear sample lies: within a cell and a half of the field, or
// inside it ([0, size << 16) on both axes), where the lower index is already
// one of the field's (trunc(-0.5) is 0, and a position rounded up to the edge
// gives size - 1) and only the upper one needs its clamp.
enum class SampleAt { near_field, in_field };

// Bilinear height at a fixed-point position, cell values at cell centres;
// indices are clamped per axis, the weights measured from the clamped lower
// index (linear extrapolation over the outer half cells). Positions are
// 64-bit: a seed one step outside the widest field passes 2^31.
template <SampleAt kAt = SampleAt::near_field, typename Accessor>
inline float interpolate_bilinear(int64_t x, int64_t y, const Accessor& field, int32_t columns,
                                  int32_t rows) {
  const float cx = static_cast<float>(x) * 0x1p-16f - 0.5f;
  const float cy = static_cast<float>(y) * 0x1p-16f - 0.5f;
  const int tx = static_cast<int>(cx);
  const int ty = static_cast<int>(cy);
  constexpr bool in_field = kAt == SampleAt::in_field;
  const int x0 = in_field ? tx : sycl::clamp(tx, 0, columns - 1);
  const int x1 = in_field ? sycl::min(tx + 1, columns - 1) : sycl::clamp(tx + 1, 0, columns - 1);
  const int y0 = in_field ? ty : sycl::clamp(ty, 0, rows - 1);
  const int y1 = in_field ? sycl::min(ty + 1, rows - 1) : sycl::clamp(ty + 1, 0, rows - 1);
  const float fx = cx - static_cast<float>(x0);
  const float fy = cy - static_cast<float>(y0);
  const auto at = [&](int r, int c) {
    return field[sycl::id<2>(static_cast<size_t>(r), static_cast<size_t>(c))];
  };
  // Two equal neighbours give their own value: the weighted sum can miss it
  // by an ulp, and flat ground must stay exactly flat.
  const auto along_row = [&](int r) {
    const float a = at(r, x0);
    const float b = at(r, x1);
    return a == b ? a : a * (1.0f - fx) + b * fx;
  };
  const float top = along_row(y0);
  const float bottom = along_row(y1);
  return top + fy * (bottom - top);
}

// ---- free device passes -----------------------------------------------------

// Unit normals of the heights and a cleared photon map, over the heights'
// range; p.resolution must match it.
void compute_normals_and_init_photonmap(const Parameters& p, Buffer& heights,
                                        sycl::buffer<int32_t, 2>& photon_map,
                                        sycl::buffer<sycl::float3, 2>& normals, sycl::queue& q);

// Ambient occlusion: per cell, the normal-weighted sum of the directions
// under which it sees the sky, times 2^-16 / N, at least 0. counts must be
// zero on entry and keeps the raw sums.
void raytrace_ao(const Parameters& p, Buffer& heights, sycl::buffer<sycl::float3, 2>& normals,
                 Buffer& output, sycl::buffer<int32_t, 2>& counts,
                 sycl::buffer<sycl::float3, 1>& directions, sycl::buffer<sycl::float2, 1>& offsets,
                 sycl::queue& q, int32_t ray_count, int32_t direction_count);

// The same with a weight per direction and the caller's factor F, no clamp.
void raytrace_ao_sl(const Parameters& p, Buffer& heights, sycl::buffer<sycl::float3, 2>& normals,
                    Buffer& output, sycl::buffer<int32_t, 2>& counts,
                    sycl::buffer<sycl::float3, 1>& directions,
                    sycl::buffer<sycl::float2, 1>& offsets, sycl::buffer<float, 1>& weights,
                    sycl::queue& q, int32_t ray_count, float factor);

// ---- hybrid occlusion levels -----------------------------------------------

class LaplacianLevel {
 public:
  // Top level: shares heights, normal_z and occlusion.
  LaplacianLevel(sycl::queue& queue, const Buffer& heights, const Buffer& normal_z,
                 const Buffer& occlusion);
  // Coarser level below parent.
  LaplacianLevel(sycl::queue& queue, const Buffer& heights, const Buffer& normal_z,
                 const Buffer& occlusion, LaplacianLevel* parent);
  LaplacianLevel(const LaplacianLevel&) = delete;
  LaplacianLevel& operator=(const LaplacianLevel&) = delete;

  std::unique_ptr<LaplacianLevel> create_subsequent_level();
  // Upsamples this level's occlusion and smooth heights into the parent; from
  // level 1 also corrects the top occlusion.
  void reconstruct(const Parameters& p, int32_t levels);

  sycl::queue* queue;
  sycl::range<2> size;
  LaplacianLevel* parent;
  // Released in reverse order: occlusion first.
  Buffer heights;
  Buffer smooth_heights;
  Buffer normal_z;
  Buffer occlusion;
};

// ---- Shade node -------------------------------------------------------------

class LightingSYCL : public ProgressTracker {
 public:
  // Wraps the host arrays (placeholders for null ones) and makes the working
  // images and tables. p must have passed the export's checks.
  LightingSYCL(const NodeCall& call, const Parameters& p, const float* height, float* diffuse,
               float* shadow, float* occlusion, float* light_r, float* light_g, float* light_b,
               const float* albedo_r, const float* albedo_g, const float* albedo_b);

  void process();
  void prepare_surface();
  void prepare_rays();
  void compute_diffuse_light();
  void direct_sun_rays();
  void direct_ambient_rays();
  void raytrace_shadows();
  void compute_hybrid_ao();
  void compose_light();

  sycl::queue* queue;
  Parameters params;
  sycl::range<2> range;
  // Released in reverse order (ambient_offsets first); the ones over host
  // arrays write back then.
  Buffer heights;
  Buffer light_r, light_g, light_b;
  Buffer albedo_r, albedo_g, albedo_b;
  sycl::buffer<sycl::float3, 2> normals;
  Buffer diffuse;
  Buffer shadow;
  sycl::buffer<int32_t, 2> photon_map;
  Buffer occlusion;
  sycl::buffer<sycl::float3, 1> sun_directions;
  sycl::buffer<sycl::float2, 1> sun_offsets;
  sycl::buffer<sycl::float3, 1> ambient_directions;
  sycl::buffer<sycl::float2, 1> ambient_offsets;
  bool has_albedo;
  int32_t ambient_ray_count = 0;
  int32_t sun_ray_count = 0;
  int32_t ambient_direction_count = 0;
};

// What makes a Shade call impossible to run: the refusal's message, or null
// when the call can run.
const char* shade_refusal(const Parameters& p, const float* height, const float* diffuse,
                          const float* shadow, const float* occlusion, const float* light_r,
                          const float* light_g, const float* light_b);

// ---- SunLightIntegral -------------------------------------------------------

struct SunPath {
  int32_t sample_count = 0;  // G: sun positions sampled
  std::vector<sycl::float3> directions;  // the kept ones (K)
  std::vector<float> weights;
};

// Days in the span (64-bit: the day fields may be anything) and the sample
// count G of a span; G is 0 for a span of no days.
int64_t span_days(const Parameters& p);
int32_t sun_sample_count(int64_t days);
// Azimuth in degrees, clockwise from north, of hour angle `hour` (degrees).
float sun_azimuth_degrees(float hour, float declination, float latitude, float elevation);
// Unit vector towards a sun at the given elevation and azimuth: azimuth 0
// towards decreasing rows (north), 90 towards increasing columns (east).
sycl::float3 sun_path_direction(float elevation_degrees, float azimuth_degrees);
SunPath sample_sun_path(const Parameters& p);

// What makes a SunLightIntegral call impossible to run: the refusal's
// message, or null when the call can run.
const char* sun_light_refusal(const Parameters& p, const float* height, const float* output);

// The node: wraps the arrays, traces at half resolution, writes every output
// cell. Submits only; the caller waits.
void sun_light_integral(sycl::queue& q, const Parameters& p, const float* height, float* output);

}  // namespace lighting
