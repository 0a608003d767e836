// SunLightIntegral: the sun path and the export.
#include <gtest/gtest.h>

#include <hostsycl/emulation.hpp>

#include <cmath>
#include <string>
#include <vector>

#include "lighting/lighting.hpp"
#include "lighting_fixtures.hpp"

namespace {

using lighting_test::CpuQueue;
using test_records::lighting_defaults;

// An 8 by 8 record for a span of days. first may exceed last: such a span wraps over the end of
// the year.
LightingParameters span(int32_t first, int32_t last) {
  LightingParameters p = lighting_defaults(8, 8);
  p.first_day = first;
  p.last_day = last;
  return p;
}

// Days are last - first + 1, plus 365 when last is before first: 350 to 10 gives -339 + 365 = 26,
// and 400 to 10 still gives -24. The counts match 2000 * days / (days + 2) cut to a whole number,
// so one day gives 2000 / 3, cut to 666, and long spans approach 2000. Spans without a day give 0.
TEST(SunPath, DaysAndSampleCounts) {
  const struct {
    int32_t first, last;
    // The widest span is 2^32 days, so the sum must be done in 64 bits.
    int64_t days;
    int32_t samples;
  } cases[] = {
      {1, 1, 1, 666},      {1, 2, 2, 1000},     {1, 31, 31, 1878},  {1, 365, 365, 1989},
      {350, 10, 26, 1857}, {400, 10, -24, 0},   {366, 1, 1, 666},   {367, 1, 0, 0},
      {INT32_MIN, INT32_MAX, 4294967296LL, 2000},
      {INT32_MAX, INT32_MIN, int64_t{INT32_MIN} + 365 - INT32_MAX + 1, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lighting::span_days(span(c.first, c.last)), c.days) << c.first << ".." << c.last;
    EXPECT_EQ(lighting::sun_sample_count(c.days), c.samples) << c.days;
  }
}

TEST(SunPath, AzimuthAndDirection) {
  const float rad = 0.0174532924f;
  // Noon is due south whatever the sun's height.
  EXPECT_EQ(lighting::sun_azimuth_degrees(0.0f, 0.3f, 0.8f, 0.9f), 180.0f);
  // Equator at an equinox: sunrise due east, sunset due west.
  EXPECT_NEAR(lighting::sun_azimuth_degrees(-90.0f, 0.0f, 0.0f, 0.0f), 90.0f, 1e-3f);
  // The sign of the first argument picks the side of noon: the afternoon mirrors the morning, 360
  // - 90 = 270.
  EXPECT_NEAR(lighting::sun_azimuth_degrees(90.0f, 0.0f, 0.0f, 0.0f), 270.0f, 1e-3f);
  // A value just past 1 in the arc cosine is still a direction.
  EXPECT_FALSE(std::isnan(lighting::sun_azimuth_degrees(-1.0f, 0.4f, 0.4f, 89.9f * rad)));

  // The rows follow x = cos(e) sin(a), y = -cos(e) cos(a), z = sin(e). At elevation 30 and azimuth
  // 180 that is y = 0.866 and z = 0.5.
  const struct {
    float elevation, azimuth, x, y, z;
  } dirs[] = {{30, 180, 0.0f, 0.8660254f, 0.5f},  // south: towards increasing rows
              {0, 90, 1, 0, 0},                  // east: increasing columns
              {0, 0, 0, -1, 0},                  // north
              {60, 270, -0.5f, 0, 0.8660254f}};
  for (const auto& d : dirs) {
    const sycl::float3 v = lighting::sun_path_direction(d.elevation, d.azimuth);
    EXPECT_NEAR(v.x(), d.x, 1e-6f);
    EXPECT_NEAR(v.y(), d.y, 1e-6f);
    EXPECT_NEAR(v.z(), d.z, 1e-6f);
  }
}

TEST(SunPath, KeptSamplesAndWeights) {
  LightingParameters p = span(80, 80);
  p.latitude = 0.0f;
  const lighting::SunPath clear = lighting::sample_sun_path(p);
  // The count covers the whole day, including moments below the cut that are not in directions;
  // the integral divides by it.
  EXPECT_EQ(clear.sample_count, 666);
  // About half a day is above the cut (the sun down to 8.6 degrees below).
  EXPECT_GT(clear.directions.size(), 300u);
  // Over the equator the sun is above the cut for about (180 + 2 * 8.6) / 360 of the day, some 365
  // of 666 moments, which the two bounds bracket loosely.
  EXPECT_LT(clear.directions.size(), 400u);
  for (size_t k = 0; k < clear.directions.size(); ++k) {
    EXPECT_GT(clear.directions[k].z(), -0.15f);
    EXPECT_EQ(clear.weights[k], 1.0f);
  }
  p.haze = 1.0f;
  const lighting::SunPath hazy = lighting::sample_sun_path(p);
  // Haze changes the weights, not the choice of moments, so the length stays that of the clear
  // path.
  ASSERT_EQ(hazy.directions.size(), clear.directions.size());
  size_t highest = 0, lowest = 0;
  for (size_t k = 0; k < hazy.directions.size(); ++k) {
    EXPECT_LT(hazy.weights[k], 1.0f);
    if (hazy.directions[k].z() > hazy.directions[highest].z()) highest = k;
    if (hazy.directions[k].z() < hazy.directions[lowest].z()) lowest = k;
  }
  // A low sun shines through far more air, so haze must dim the lowest moment over 100 times more
  // than the highest.
  EXPECT_GT(hazy.weights[highest], 100.0f * hazy.weights[lowest]);
  // The same record gives the same moments.
  const lighting::SunPath again = lighting::sample_sun_path(p);
  EXPECT_EQ(again.weights, hazy.weights);
}

// Flat ground: every kept moment above the horizon reaches every cell with
// trunc(w 2^18 dz); the sum times 0.67 / (G 2^16) everywhere, odd sizes
// included (their last row or column too).
TEST(SunLightIntegral, FlatGroundEveryCellWritten) {
  CpuQueue queue;
  for (const auto size : {sycl::int2(8, 8), sycl::int2(7, 5), sycl::int2(2, 3), sycl::int2(9, 2)}) {
    LightingParameters p = lighting_defaults(size.x(), size.y());
    p.first_day = 170;
    p.last_day = 180;
    p.haze = 0.3f;
    const lighting::SunPath path = lighting::sample_sun_path(p);
    // Each term is at most about 2^18, as neither weight nor z goes above 1. The 11 days give
    // 22000 / 13, cut to 1692 samples, so the sum stays below 1692 * 262144 = 443547648 and fits
    // int32_t.
    int32_t sum = 0;
    // Kept moments reach down to z just above -0.15; those below the horizon add nothing.
    for (size_t k = 0; k < path.directions.size(); ++k)
      if (path.directions[k].z() > 0.0f)
        sum += static_cast<int32_t>((path.weights[k] * 262144.0f) * path.directions[k].z());
    // Divides by all samples of the span, not by the kept ones, so night lowers the mean. The
    // terms carry 2^18 and the divisor 2^16, which leaves a factor of 4.
    const float expected = static_cast<float>(sum) * (0.67f / static_cast<float>(path.sample_count << 16));
    // At 1e7 the heights lie 1 apart, more than a low sun rises per cell.
    for (const float height : {5.0f, 1.0e7f}) {
      const std::vector<float> flat(static_cast<size_t>(size.x()) * size.y(), height);
      // NAN equals nothing, so a cell left unwritten fails the comparison.
      std::vector<float> out(flat.size(), NAN);
      EXPECT_EQ(SunLightIntegral(queue.handle(), flat.data(), out.data(), &p, nullptr), 0);
      EXPECT_TRUE(lighting_test::all_equal(out, expected))
          << size.x() << "x" << size.y() << " at " << height;
    }
  }
}

TEST(SunLightIntegral, ShadedValleyGetsLessAndNothingIsNegative) {
  CpuQueue queue;
  LightingParameters p = lighting_defaults(16, 16);
  std::vector<float> field(16 * 16);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) field[y * 16 + x] = std::abs(x - 8) * 4.0f;  // a deep V valley
  std::vector<float> out(field.size());
  ASSERT_EQ(SunLightIntegral(queue.handle(), field.data(), out.data(), &p, nullptr), 0);
  for (float v : out) EXPECT_GE(v, 0.0f);
  std::vector<float> flat_out(field.size());
  const std::vector<float> flat(field.size(), 0.0f);
  ASSERT_EQ(SunLightIntegral(queue.handle(), flat.data(), flat_out.data(), &p, nullptr), 0);
  // Column 8 is the valley floor at height 0, with walls rising to 32 at column 0 and 28 at column
  // 15, so a low sun from either side is cut off there.
  EXPECT_LT(out[8 * 16 + 8], flat_out[8 * 16 + 8]);
}

// A polar night: the sun stays below the horizon the whole span, so no
// moment is kept, no ray is traced and every cell gets 0.
TEST(SunLightIntegral, PolarNightGivesZeroEverywhere) {
  CpuQueue queue;
  LightingParameters p = lighting_defaults(8, 6);
  p.latitude = 90.0f;
  p.first_day = 340;
  p.last_day = 10;
  // At the pole the sun's height is its declination, some 22 degrees or more below the horizon in
  // these 36 days, so z stays under the -0.15 cut. Without this check a zero result could come
  // from traced rays.
  ASSERT_TRUE(lighting::sample_sun_path(p).directions.empty());
  std::vector<float> field(8 * 6), out(field.size(), NAN);
  for (std::size_t i = 0; i < field.size(); ++i) field[i] = float(i % 5);
  EXPECT_EQ(SunLightIntegral(queue.handle(), field.data(), out.data(), &p, nullptr), 0);
  EXPECT_TRUE(lighting_test::all_equal(out, 0.0f));
}

// Unlike Shade, which accepts a single row, this export needs at least two rows and two columns.
TEST(SunLightIntegral, RefusedArguments) {
  CpuQueue queue;
  // Refused calls must leave this fill alone; it is checked once at the end, for all of them
  // together.
  std::vector<float> h(64, 0.0f), out(64, -1.0f);
  const struct {
    const char* name;
    int32_t w, h, first, last;
    bool no_height, no_output;
    float haze;
    bool no_queue, no_record;
  } cases[] = {
      {"one column", 1, 8, 1, 365, false, false, 0.0f, false, false},
      {"one row", 8, 1, 1, 365, false, false, 0.0f, false, false},
      {"zero", 0, 0, 1, 365, false, false, 0.0f, false, false},
      {"too wide", 32768, 2, 1, 365, false, false, 0.0f, false, false},
      {"no day in the span", 8, 8, 400, 10, false, false, 0.0f, false, false},
      {"no height", 8, 8, 1, 365, true, false, 0.0f, false, false},
      {"no output", 8, 8, 1, 365, false, true, 0.0f, false, false},
      // Weights above 1 overflow the per-cell sums.
      {"negative haze", 8, 8, 1, 365, false, false, -3.0f, false, false},
      {"NaN haze", 8, 8, 1, 365, false, false, std::nanf(""), false, false},
      {"no queue", 8, 8, 1, 365, false, false, 0.0f, true, false},
      {"no record", 8, 8, 1, 365, false, false, 0.0f, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LightingParameters p = lighting_defaults(c.w, c.h);
    p.first_day = c.first;
    p.last_day = c.last;
    p.haze = c.haze;
    TableA::log.clear();
    const HostCallbacks table = TableA::table();
    EXPECT_EQ(SunLightIntegral(c.no_queue ? nullptr : queue.handle(),
                               c.no_height ? nullptr : h.data(),
                               c.no_output ? nullptr : out.data(), c.no_record ? nullptr : &p,
                               &table),
              3);
    EXPECT_TRUE(is_refusal_log(TableA::log)) << testing::PrintToString(TableA::log.errors);
  }
  TableA::log.clear();
  LightingParameters hazy = lighting_defaults(8, 8);
  hazy.haze = -1.0f;
  const HostCallbacks table = TableA::table();
  ASSERT_EQ(SunLightIntegral(queue.handle(), h.data(), out.data(), &hazy, &table), 3);
  EXPECT_EQ(TableA::log.errors, std::vector<std::string>{"Error: haze must be >= 0"});
  // Without a table the refusal still answers 3.
  EXPECT_EQ(SunLightIntegral(nullptr, h.data(), out.data(), nullptr, nullptr), 3);
  EXPECT_TRUE(lighting_test::all_equal(out, -1.0f));
}

// Errors reach the table of this call, not the one an earlier Shade left in
// the lighting unit.
TEST(SunLightIntegral, ErrorsReachTheCallersTable) {
  CpuQueue queue;
  sycl::queue& q = queue.queue();
  LightingParameters p = lighting_defaults(8, 8);
  std::vector<float> h(64, 0.0f), out(64);
  const HostCallbacks shade_table = TableB::table();
  // This call leaves TableB behind as the older table; its own callbacks are cleared from the log
  // next.
  ASSERT_EQ(lighting_test::shade(queue.handle(), h, p, &shade_table).status, 0);
  TableB::log.clear();

  const HostCallbacks table = TableA::table();
  TableA::log.clear();
  // Set directly before the call, with no progress hook, since this export reports no progress.
  hostsycl::fail_next_kernel_submission(q.get_device(), sycl::errc::runtime);
  EXPECT_EQ(SunLightIntegral(queue.handle(), h.data(), out.data(), &p, &table), 3);
  ASSERT_EQ(TableA::log.errors.size(), 1u);
  EXPECT_EQ(TableA::log.errors[0].rfind("Runtime error on device ", 0), 0u);
  EXPECT_TRUE(TableB::log.errors.empty());
  // Nothing but the message: no progress, no memory announcement.
  EXPECT_EQ(TableA::log.total_calls(), 1u);

  TableA::log.clear();
  hostsycl::raise_async_error(q, "injected device fault");
  EXPECT_EQ(SunLightIntegral(queue.handle(), h.data(), out.data(), &p, &table), 3);
  // The asynchronous error is used up by the call that reported it, so the same queue works again.
  EXPECT_EQ(SunLightIntegral(queue.handle(), h.data(), out.data(), &p, &table), 0);
}

TEST(SunLightIntegral, DeviceWithOwnMemoryMatchesTheCpu) {
  LightingParameters p = lighting_defaults(13, 10);
  p.haze = 0.5f;
  const std::vector<float> rough = lighting_test::rough_terrain(13, 10, 4.0f);
  std::vector<float> on_cpu(rough.size()), on_gpu(rough.size(), NAN);
  {
    CpuQueue queue;
    ASSERT_EQ(SunLightIntegral(queue.handle(), rough.data(), on_cpu.data(), &p, nullptr), 0);
  }
  hostsycl::set_devices(
      {hostsycl::native_cpu_description(), hostsycl::emulated_gpu_description("Test GPU")});
  {
    sycl::queue gpu{sycl::device{sycl::gpu_selector_v}, sycl::property::queue::in_order()};
    // EXPECT rather than ASSERT: a return here would skip restore_default_devices and leave the
    // emulated GPU for later tests.
    EXPECT_EQ(SunLightIntegral(&gpu, rough.data(), on_gpu.data(), &p, nullptr), 0);
  }
  // Runs after the block has ended the GPU queue, so the queue does not outlive its device list.
  hostsycl::restore_default_devices();
  EXPECT_EQ(on_gpu, on_cpu);
}

TEST(SunLightIntegral, FailedProbeAnswers2) {
  hostsycl::set_devices({hostsycl::native_cpu_description(),
                         hostsycl::emulated_gpu_description(
                             "Small GPU", sycl::backend::level_zero, 64u << 20)});
  {
    sycl::queue gpu{sycl::device{sycl::gpu_selector_v}, sycl::property::queue::in_order()};
    LightingParameters p = lighting_defaults(8, 8);
    std::vector<float> h(64, 0.0f), out(64, -1.0f);
    TableA::log.clear();
    const HostCallbacks table = TableA::table();
    EXPECT_EQ(SunLightIntegral(&gpu, h.data(), out.data(), &p, &table), 2);
    EXPECT_EQ(TableA::log.total_calls(), 0u);
    // The probe comes before any write to the output, so its fill survives.
    EXPECT_TRUE(lighting_test::all_equal(out, -1.0f));
  }
  hostsycl::restore_default_devices();
}

}  // namespace
