// SunLightIntegral: direct sunlight averaged over the sun's path across a span
// of days, traced at half resolution.
#include <algorithm>
#include <cmath>

#include "device/buffers.hpp"
#include "device/hash_random.hpp"
#include "device/unit_vector.hpp"
#include "lighting/lighting.hpp"
#include "resampling/resampling.hpp"

namespace lighting {

namespace {

// Averages direct sunlight on a height field over many sun positions. sample_sun_path turns the
// span of days into sun directions with matching weights, drawn from a fixed seed so that equal
// parameters give equal samples. sun_light_integral copies both lists to the device, traces them
// over a half-size height field and scales the result back up. It does not repeat the checks of
// sun_light_refusal, so its parameters have to pass those first.
constexpr float kRadiansPerDegree = 0.0174532924f;
constexpr float kDegreesPerRadian = 57.2957802f;

// A value in [0, 1] from the next state of the generator.
float next_unit(uint32_t& state, float scale) {
  xorshift32(state);
  return static_cast<float>(state * hash_random_multiplier - 1u) * scale;
}

// Rounding can carry a sine or cosine product just past 1, where the arc
// functions have no value and a sample at the sun's highest point would be
// lost.
float unit_clamped(float v) { return std::clamp(v, -1.0f, 1.0f); }

}  // namespace

// A first day later than the last means the span crosses the new year: 350 to 10 gives 375 - 350 +
// 1 = 26 days. Both ends count, so equal days give 1.
int64_t span_days(const Parameters& p) {
  const int64_t first = p.first_day;
  const int64_t last = p.last_day;
  return (first <= last ? last : last + 365) - first + 1;
}

// Grows with the span but levels off towards 2000, which bounds the tracing work: 1 day gives 666
// samples, 365 days give 1989.
int32_t sun_sample_count(int64_t days) {
  if (days < 1) return 0;
  const float d = static_cast<float>(days);
  return static_cast<int32_t>(std::trunc(2000.0f * d / (d + 2.0f)));
}

float sun_azimuth_degrees(float hour, float declination, float latitude, float elevation) {
  if (hour == 0.0f) return 180.0f;
  const float a =
      std::acos(unit_clamped((std::sin(declination) * std::cos(latitude) -
                              std::sin(latitude) * std::cos(hour * kRadiansPerDegree) *
                                  std::cos(declination)) /
                             std::cos(elevation))) *
      kDegreesPerRadian;
  // acos answers only 0 to 180, which serves the hours before noon (negative); later ones are
  // mirrored, so 100 becomes 260.
  return hour > 0.0f ? 360.0f - a : a;
}

sycl::float3 sun_path_direction(float elevation_degrees, float azimuth_degrees) {
  const double to_radians = 3.141592653589793 / 180.0;
  const double tz = std::tan(static_cast<double>(elevation_degrees) * to_radians);
  const double sx = std::sin(static_cast<double>(azimuth_degrees) * to_radians);
  const double cy = std::cos(static_cast<double>(azimuth_degrees) * to_radians);
  // The sine and cosine pair has length 1, so the tangent as z gives the slope of the elevation.
  // Azimuth 90 with elevation 45 passes on (1, 0, 1).
  return kernel_math::unit_vector(
      sycl::float3(static_cast<float>(sx), static_cast<float>(-cy), static_cast<float>(tz)));
}

SunPath sample_sun_path(const Parameters& p) {
  SunPath path;
  const int64_t days = span_days(p);
  path.sample_count = sun_sample_count(days);
  if (path.sample_count <= 0) return path;
  const float d = static_cast<float>(days);
  const float step = d * (1.0f / static_cast<float>(path.sample_count));
  const float haze_exponent = p.haze * -5.6020436f;
  const float latitude = p.latitude * kRadiansPerDegree;
  const float first = static_cast<float>(p.first_day);

  uint32_t state = 0xA2351342u;
  float jitter = 0.5f;
  for (int32_t i = 0; i < path.sample_count; ++i) {
    jitter = (jitter + next_unit(state, 0x1p-32f)) * 0.5f;
    // The jitter is a running mean of values in 0 to 1 and stays in that range, so sample i keeps
    // to its own slot of the span.
    const float t = (static_cast<float>(i) + jitter) * step + first;
    const float day = std::trunc(t);
    const float fraction = t - day;
    // 365 * 0.017214207 is a full turn, so day numbers past 365 need no wrapping back.
    const float declination = 0.40927973f * std::sin(day * 0.017214207f + 4.8888345f);
    const float hour = fraction * 360.0f - 180.0f;
    const float h = hour * kRadiansPerDegree;
    const float elevation = std::asin(unit_clamped(
        std::cos(h) * std::cos(declination) * std::cos(latitude) +
        std::sin(declination) * std::sin(latitude)));
    const float elevation_degrees = elevation * kDegreesPerRadian;
    const float azimuth =
        sun_azimuth_degrees(hour, declination, latitude, elevation) + p.azimuth_offset;
    const sycl::float3 direction = sun_path_direction(elevation_degrees, azimuth);
    // Drawn before the test below, so each pass takes two values from the generator even when the
    // sample is dropped. This scale gives 0 to 0.5, hence a shift of at most 0.25 degrees either
    // way.
    const float elevation_jitter = next_unit(state, 0x1p-33f);
    // The negated comparison drops NaN too. Dropped samples still count in sample_count.
    if (!(direction.z() > -0.15f) || (direction.x() == 0.0f && direction.y() == 0.0f)) continue;
    const float s = std::max(
        std::sin((elevation_degrees - 0.25f + elevation_jitter) * kRadiansPerDegree), 0.0f);
    path.directions.push_back(direction);
    // The divisor is smallest at s = 0, where it is 0.025, so it never reaches zero. With haze 0.1
    // the weight is about 0.57 at s = 1 and 2e-10 at s = 0.
    path.weights.push_back(std::exp(haze_exponent / (s + 0.025f * std::exp(-11.0f * s))));
  }
  return path;
}

const char* sun_light_refusal(const Parameters& p, const float* height, const float* output) {
  const int32_t w = p.resolution.width;
  const int32_t h = p.resolution.height;
  // The half-size field needs a cell on both axes.
  if (w < 2 || h < 2 || w > VANTOR_LIGHTING_MAX_SIZE || h > VANTOR_LIGHTING_MAX_SIZE)
    return "Error: width and height must be in 2 .. 32767";
  if (height == nullptr || output == nullptr) return "Error: height and output arrays are required";
  if (sun_sample_count(span_days(p)) <= 0)
    return "Error: first_day must be at most 365 days after last_day";
  // Below 0 the weights exceed 1 and the per-cell sums overflow 32 bits.
  if (!(p.haze >= 0.0f)) return "Error: haze must be >= 0";
  return nullptr;
}

void sun_light_integral(sycl::queue& q, const Parameters& p, const float* height, float* output) {
  const sycl::range<2> range(static_cast<size_t>(p.resolution.height),
                             static_cast<size_t>(p.resolution.width));
  // Declared in reverse order of release: the half-size images go first.
  Buffer heights = create_buffer(const_cast<float*>(height), range, q, false);
  Buffer out = create_buffer(output, range, q, true);

  const SunPath path = sample_sun_path(p);
  const size_t g = static_cast<size_t>(path.sample_count);
  const int32_t kept = static_cast<int32_t>(path.directions.size());
  // Sized by all samples, since kept can be 0 when the sun stays too low throughout; only the
  // first kept entries are filled.
  sycl::buffer<sycl::float3, 1> directions{sycl::range<1>(g)};
  sycl::buffer<sycl::float2, 1> offsets{sycl::range<1>(g)};
  sycl::buffer<float, 1> weights{sycl::range<1>(g)};
  {
    // The host accessors must end with this block: while they live, kernels that use these buffers
    // cannot start.
    sycl::host_accessor d{directions, sycl::write_only, sycl::no_init};
    sycl::host_accessor o{offsets, sycl::write_only, sycl::no_init};
    sycl::host_accessor w{weights, sycl::write_only, sycl::no_init};
    for (int32_t k = 0; k < kept; ++k) {
      d[k] = path.directions[k];
      o[k] = sycl::float2(0.5f, 0.5f);
      w[k] = path.weights[k];
    }
  }

  Buffer half = resampling::downsample_magic(heights, q);
  const sycl::range<2> half_range = half.get_range();
  sycl::buffer<sycl::float3, 2> normals{half_range};
  sycl::buffer<int32_t, 2> photons{half_range};
  Parameters half_p = p;
  half_p.resolution.width = p.resolution.width / 2;
  half_p.resolution.height = p.resolution.height / 2;
  compute_normals_and_init_photonmap(half_p, half, photons, normals, q);

  Buffer half_result{half_range};
  // Dividing by all G moments, night ones included, averages over the span.
  const float scale = 0.67f / static_cast<float>(path.sample_count << 16);
  raytrace_ao_sl(half_p, half, normals, half_result, photons, directions, offsets, weights, q,
                 kept, scale);

  // Every cell, also the last row or column of an odd size: the tap clamps
  // its centre into the half-size image.
  q.submit([&](sycl::handler& cgh) {
    sycl::accessor in{half_result, cgh, sycl::read_only};
    sycl::accessor result{out, cgh, sycl::write_only, sycl::no_init};
    cgh.parallel_for(range, [=](sycl::item<2> it) {
      const sycl::int2 pos(static_cast<int>(it[1]), static_cast<int>(it[0]));
      result[it] = sycl::fmax(resampling::upsample_value_magic(in, pos), 0.0f);
    });
  });
}

}  // namespace lighting
