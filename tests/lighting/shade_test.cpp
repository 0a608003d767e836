// The Shade export: stage selection by the flags, argument checks and the
// node frame.
#include <gtest/gtest.h>

#include <hostsycl/emulation.hpp>

#include <cmath>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <vector>

#include "lighting/lighting.hpp"
#include "lighting_fixtures.hpp"

namespace {

using lighting_test::CpuQueue;
using lighting_test::kUntouched;
using test_records::lighting_defaults;

// Pins the byte offsets that a caller and the export have to agree on, since Shade receives the
// record through a plain pointer. The three-float members show in the steps: sun_direction runs
// from 16 to 28, sun_color from 64 to 76 and ambient_color from 76 to 88.
TEST(LightingRecord, Layout) {
  const struct {
    size_t offset, expected;
  } fields[] = {
      {offsetof(LightingParameters, resolution), 0},
      {offsetof(LightingParameters, world_size), 8},
      {offsetof(LightingParameters, height_scale), 12},
      {offsetof(LightingParameters, sun_direction), 16},
      {offsetof(LightingParameters, sun_samples), 28},
      {offsetof(LightingParameters, sun_angular_size), 32},
      {offsetof(LightingParameters, hybrid_ao), 36},
      {offsetof(LightingParameters, ao_quality), 40},
      {offsetof(LightingParameters, hybrid_ao_quality), 44},
      {offsetof(LightingParameters, hybrid_ao_levels), 48},
      {offsetof(LightingParameters, exposure), 52},
      {offsetof(LightingParameters, sun_intensity), 56},
      {offsetof(LightingParameters, ambient_intensity), 60},
      {offsetof(LightingParameters, sun_color), 64},
      {offsetof(LightingParameters, ambient_color), 76},
      {offsetof(LightingParameters, albedo), 88},
      {offsetof(LightingParameters, first_day), 92},
      {offsetof(LightingParameters, last_day), 96},
      {offsetof(LightingParameters, latitude), 100},
      {offsetof(LightingParameters, azimuth_offset), 104},
      {offsetof(LightingParameters, haze), 108},
      {offsetof(LightingParameters, sun_light), 112},
      {offsetof(LightingParameters, ambient_light), 113},
      {offsetof(LightingParameters, sun_shadows), 114},
      {offsetof(LightingParameters, ambient_occlusion), 115},
      {offsetof(LightingParameters, precomputed_occlusion), 116},
  };
  for (const auto& f : fields) EXPECT_EQ(f.offset, f.expected);
  // The flags lie one byte apart from 112 to 116, so the members end at 117; four-byte alignment
  // rounds the size up to 120, leaving three bytes of padding.
  EXPECT_EQ(sizeof(LightingParameters), 120u);
  EXPECT_EQ(offsetof(LightingResolution, height), 4u);
}

// Which of diffuse, shadow and occlusion each flag set writes; the others
// come back as they went in.
TEST(ShadeStages, FlagsSelectTheStages) {
  CpuQueue queue;
  const std::vector<float> rough = lighting_test::rough_terrain(8, 8, 3.0f);
  struct Case {
    const char* name;
    uint8_t sun, shadows, ambient, occlusion, precomputed;
    bool diffuse_written, shadow_written, occlusion_written;
  };
  // Shadows need sun_light too, and occlusion needs ambient_light and no precomputed_occlusion. A
  // flag is on for any nonzero byte, which is why 2 and 255 behave like 1.
  const Case cases[] = {
      {"all off", 0, 0, 0, 0, 0, false, false, false},
      {"sun", 1, 0, 0, 0, 0, true, false, false},
      {"sun and shadows", 1, 1, 0, 0, 0, true, true, false},
      {"shadows without sun", 0, 1, 0, 0, 0, false, false, false},
      {"ambient", 0, 0, 1, 0, 0, false, false, false},
      {"ambient occlusion", 0, 0, 1, 1, 0, false, false, true},
      {"precomputed occlusion", 0, 0, 1, 1, 1, false, false, false},
      {"occlusion without ambient", 0, 0, 0, 1, 0, false, false, false},
      {"precomputed without occlusion", 0, 0, 1, 0, 1, false, false, false},
      {"flag bytes 2 and 255", 2, 255, 255, 2, 0, true, true, true},
      {"everything", 1, 1, 1, 1, 0, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LightingParameters p = lighting_defaults(8, 8);
    p.sun_light = c.sun;
    p.sun_shadows = c.shadows;
    p.ambient_light = c.ambient;
    p.ambient_occlusion = c.occlusion;
    p.precomputed_occlusion = c.precomputed;
    // The occlusion image is an input when precomputed_occlusion is set, so it starts from a plain
    // 0.5 here, and that value, not kUntouched, marks it as unwritten.
    const std::vector<float> occlusion_in(rough.size(), 0.5f);
    const auto r = lighting_test::shade(queue.handle(), rough, p, nullptr, &occlusion_in);
    ASSERT_EQ(r.status, 0);
    // One element that differs from the fill counts as written; this does not show that the stage
    // filled the whole image.
    EXPECT_EQ(!lighting_test::all_equal(r.diffuse, kUntouched), c.diffuse_written);
    EXPECT_EQ(!lighting_test::all_equal(r.shadow, kUntouched), c.shadow_written);
    EXPECT_EQ(!lighting_test::all_equal(r.occlusion, 0.5f), c.occlusion_written);
    // The light images are written for each flag set, even with all five flags off.
    EXPECT_FALSE(lighting_test::all_equal(r.light_r, kUntouched));
  }
}

// Arguments a call cannot run with answer 3 with one log_error line and
// nothing else called back; optional arrays of stages that are off may be missing.
TEST(ShadeArguments, RefusedOrAccepted) {
  CpuQueue queue;
  const int32_t n = 6;
  // The arrays hold 36 floats whatever size a case puts in the record, so an oversized record has
  // to be refused before any array is touched.
  std::vector<float> height(n * n, 0.0f), diffuse(n * n), shadow(n * n), occlusion(n * n),
      lr(n * n), lg(n * n), lb(n * n);
  enum Missing { none, no_queue, no_params, no_height, no_light_g, no_diffuse, no_shadow,
                 no_occlusion };
  struct Case {
    const char* name;
    std::function<void(LightingParameters&)> edit;
    Missing missing;
    int status;
  };
  const auto everything = [](LightingParameters& p) {
    p.sun_light = p.sun_shadows = p.ambient_light = p.ambient_occlusion = 1;
  };
  // A null image is refused where a stage that is on needs it: no_shadow answers 3 with both sun
  // flags set and 0 with just one of them. Sizes stop below 32768 because 32768 * 65536 is 2^31,
  // one past the largest int32_t.
  const Case cases[] = {
      {"all present", everything, none, 0},
      {"no queue", everything, no_queue, 3},
      {"no record", everything, no_params, 3},
      {"no height", [](LightingParameters&) {}, no_height, 3},
      {"no light image", [](LightingParameters&) {}, no_light_g, 3},
      {"sun without diffuse", [](LightingParameters& p) { p.sun_light = 1; }, no_diffuse, 3},
      {"shadows without shadow", everything, no_shadow, 3},
      {"occlusion without occlusion image", everything, no_occlusion, 3},
      {"precomputed without occlusion image",
       [&](LightingParameters& p) { everything(p), p.precomputed_occlusion = 1; }, no_occlusion, 3},
      {"diffuse missing, sun off", [](LightingParameters& p) { p.ambient_light = 1; }, no_diffuse,
       0},
      {"shadow missing, shadows off", [](LightingParameters& p) { p.sun_light = 1; }, no_shadow, 0},
      {"shadow missing, sun off", [](LightingParameters& p) { p.sun_shadows = 1; }, no_shadow, 0},
      {"occlusion missing, ambient off",
       [](LightingParameters& p) { p.ambient_occlusion = 1; }, no_occlusion, 0},
      {"width 0", [](LightingParameters& p) { p.resolution.width = 0; }, none, 3},
      {"negative height", [](LightingParameters& p) { p.resolution.height = -6; }, none, 3},
      {"width beyond 16.16", [](LightingParameters& p) { p.resolution.width = 32768; }, none, 3},
      {"height beyond 16.16", [](LightingParameters& p) { p.resolution.height = 1 << 30; }, none,
       3},
      {"ao quality 6", [&](LightingParameters& p) { everything(p), p.ao_quality = 6; }, none, 3},
      {"ao quality -1", [&](LightingParameters& p) { everything(p), p.ao_quality = -1; }, none, 3},
      {"ao quality 40 unused", [](LightingParameters& p) { p.ao_quality = 40; }, none, 0},
      {"hybrid quality 6",
       [&](LightingParameters& p) { everything(p), p.hybrid_ao = 1, p.hybrid_ao_quality = 6; },
       none, 3},
      {"hybrid quality above ao quality",
       [&](LightingParameters& p) {
         everything(p), p.hybrid_ao = 1, p.hybrid_ao_quality = 3, p.ao_quality = 0;
       },
       none, 0},
      {"sun samples 18", [&](LightingParameters& p) { everything(p), p.sun_samples = 18; }, none,
       0},
      {"sun samples -3", [&](LightingParameters& p) { everything(p), p.sun_samples = -3; }, none,
       0},
      // A NaN across the march would step by an undefined amount.
      {"NaN sun direction x",
       [&](LightingParameters& p) { everything(p), p.sun_direction[0] = std::nanf(""); }, none, 3},
      {"infinite sun direction z",
       [](LightingParameters& p) { p.sun_light = 1, p.sun_direction[2] = -INFINITY; }, none, 3},
      {"NaN sun direction unused",
       [](LightingParameters& p) { p.ambient_light = 1, p.sun_direction[1] = std::nanf(""); },
       none, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LightingParameters p = lighting_defaults(n, n);
    c.edit(p);
    // The log is shared by the tests that use TableA, so lines of an earlier case would spoil the
    // refusal check below.
    TableA::log.clear();
    const HostCallbacks table = TableA::table();
    // At most one argument is null per case. The table is passed in each of them, so a refusal for
    // a missing queue or record can still be logged.
    const int status =
        Shade(c.missing == no_queue ? nullptr : queue.handle(),
              c.missing == no_height ? nullptr : height.data(),
              c.missing == no_diffuse ? nullptr : diffuse.data(),
              c.missing == no_shadow ? nullptr : shadow.data(),
              c.missing == no_occlusion ? nullptr : occlusion.data(), lr.data(),
              c.missing == no_light_g ? nullptr : lg.data(), lb.data(), nullptr, nullptr, nullptr,
              c.missing == no_params ? nullptr : &p, &table);
    EXPECT_EQ(status, c.status);
    if (c.status == 3) {
      EXPECT_TRUE(is_refusal_log(TableA::log)) << testing::PrintToString(TableA::log.errors);
    }
  }
}

// The largest accepted width: positions near 2^31 in 16.16, lit from both
// ends of the row.
TEST(ShadeArguments, LargestWidthMarchesInside) {
  CpuQueue queue;
  const int32_t w = VANTOR_LIGHTING_MAX_SIZE;
  // Nothing on level ground can block the sun, so any shadow value but 1 points to a march that
  // went wrong.
  const std::vector<float> flat(w, 1.0f);
  for (float sx : {1.0f, -1.0f}) {
    LightingParameters p = lighting_defaults(w, 1);
    p.sun_light = p.sun_shadows = 1;
    p.sun_direction[0] = sx;
    // Setting 1 traces 3 * 1 * 2 + 1 = 7 rays, so slanted ring rays march the long row besides the
    // sun's own.
    p.sun_samples = 1;
    p.sun_angular_size = 2.0f;
    const auto r = lighting_test::shade(queue.handle(), flat, p);
    ASSERT_EQ(r.status, 0);
    EXPECT_TRUE(lighting_test::all_equal(r.shadow, 1.0f));
  }
}

// A progress callback that runs a hook, for faults in the middle of a call.
std::function<void()> progress_hook;
// The percent is logged before the hook runs, so the entry stays even when the hook throws. An
// exception from the hook passes through this function into the running Shade call. The callback
// slot takes a plain function, which cannot capture, hence the hook at namespace scope.
void hooked_progress(double percent) {
  TableA::log.progress.push_back(percent);
  if (progress_hook) progress_hook();
}

// Puts the hook in the shared progress_hook, empties the TableA log and returns TableA's table
// with progress redirected. One hook is held at a time, and it stays until replaced: a test whose
// hook captures locals must reset it before they go. nullptr gives an empty hook, which
// hooked_progress skips.
HostCallbacks hooked_table(std::function<void()> hook) {
  progress_hook = std::move(hook);
  TableA::log.clear();
  HostCallbacks t = TableA::table();
  t.progress = &hooked_progress;
  return t;
}

// Turns on the sun and ambient stages with small tables: sun setting 1 gives 7 rays, and quality 2
// keeps 94 of 162 sphere vertices.
LightingParameters full_record(int32_t n) {
  LightingParameters p = lighting_defaults(n, n);
  p.sun_light = p.sun_shadows = p.ambient_light = p.ambient_occlusion = 1;
  p.sun_samples = 1;
  p.ao_quality = 2;
  return p;
}

TEST(ShadeFrame, SuccessReportsZeroOnceAndBalancesMemory) {
  CpuQueue queue;
  const HostCallbacks table = hooked_table(nullptr);
  const auto r = lighting_test::shade(queue.handle(), lighting_test::rough_terrain(10, 10, 2.0f),
                                      full_record(10), &table);
  EXPECT_EQ(r.status, 0);
  // Progress arrives once, at 0, so a hook set through hooked_table runs once in a call that gets
  // that far.
  EXPECT_EQ(TableA::log.progress, std::vector<double>{0.0});
  EXPECT_EQ(TableA::log.cancel_queries, 0);
  // 64 << 20 is 67108864 bytes, announced in one piece; the release must name the same amount.
  EXPECT_EQ(TableA::log.reserved, std::vector<uint64_t>{uint64_t{64} << 20});
  EXPECT_EQ(TableA::log.released, TableA::log.reserved);
  EXPECT_TRUE(TableA::log.errors.empty());
}

TEST(ShadeFrame, FailuresAndTheirMessages) {
  CpuQueue queue;
  sycl::queue& q = queue.queue();
  const struct {
    const char* name;
    std::function<void()> fault;
    int status;
    // Null leaves the error text unchecked, as for the asynchronous error.
    const char* message;  // start of the one error message
  } cases[] = {
      {"asynchronous device error",
       [&] { hostsycl::raise_async_error(q, "injected device fault"); }, 3, nullptr},
      {"runtime error in a kernel submission",
       [&] { hostsycl::fail_next_kernel_submission(q.get_device(), sycl::errc::runtime); }, 3,
       "Runtime error on device "},
      {"allocation error in a kernel submission",
       [&] {
         // Of the five faults only this one answers 2; the others end in 3.
         hostsycl::fail_next_kernel_submission(q.get_device(), sycl::errc::memory_allocation);
       },
       2, "Memory allocation error on device "},
      {"standard exception", [] { throw std::runtime_error("host says no"); }, 3,
       "Error: host says no"},
      {"anything else", [] { throw 7; }, 3, "Unknown exception occurred."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fault is set off from the progress callback, so it strikes inside a call whose arguments
    // were already accepted.
    const HostCallbacks table = hooked_table(c.fault);
    const auto r = lighting_test::shade(queue.handle(),
                                        lighting_test::rough_terrain(10, 10, 2.0f),
                                        full_record(10), &table);
    progress_hook = nullptr;
    // A fault that no submission used up would otherwise hit the next case.
    hostsycl::clear_faults(q.get_device());
    EXPECT_EQ(r.status, c.status);
    if (c.message != nullptr) {
      ASSERT_EQ(TableA::log.errors.size(), 1u);
      // rfind with position 0 matches only at the start, which leaves the device name after the
      // prefix free.
      EXPECT_EQ(TableA::log.errors[0].rfind(c.message, 0), 0u) << TableA::log.errors[0];
    }
    // Each failure still reserves once and releases the same amount. With a throwing hook this
    // also shows that the reservation comes before the progress report.
    EXPECT_EQ(TableA::log.reserved.size(), 1u);
    EXPECT_EQ(TableA::log.released, TableA::log.reserved);
  }
  // The queue still works afterwards.
  EXPECT_EQ(lighting_test::shade(queue.handle(), std::vector<float>(16, 0.0f), full_record(4)).status,
            0);
}

// The surface task fails at its first kernel while the ray task builds the
// largest ambient table: the call still joins both before it answers.
TEST(ShadeFrame, FailedTaskJoinsTheOther) {
  CpuQueue queue;
  sycl::queue& q = queue.queue();
  LightingParameters p = full_record(12);
  // The highest quality gives the ray task a lot to build: level 5 generates 10242 vertices and
  // keeps 5902, while setting 17 below adds 3 * 17 * 18 + 1 = 919 sun rays.
  p.ao_quality = VANTOR_LIGHTING_MAX_AO_QUALITY;
  p.sun_samples = 17;
  const HostCallbacks table = hooked_table(
      [&] { hostsycl::fail_next_kernel_submission(q.get_device(), sycl::errc::runtime); });
  const auto r = lighting_test::shade(queue.handle(), std::vector<float>(144, 0.0f), p, &table);
  progress_hook = nullptr;
  hostsycl::clear_faults(q.get_device());
  EXPECT_EQ(r.status, 3);
  // A single line shows that the failure is reported once, although two tasks were joined.
  EXPECT_EQ(TableA::log.errors.size(), 1u);
}

class ShadeOnEmulatedGpu : public testing::Test {
 protected:
  // A device list set by a test outlasts that test; gtest runs TearDown even after a failed
  // ASSERT, so later tests get the default devices back.
  void TearDown() override { hostsycl::restore_default_devices(); }
};

TEST_F(ShadeOnEmulatedGpu, FailedProbeAnswers2CallingNothing) {
  // 64u << 20 is 67108864, the same figure the success test sees reserved; on this device the
  // probe fails. The list must be set before the queue below, whose selector needs a GPU to find.
  hostsycl::set_devices({hostsycl::native_cpu_description(),
                         hostsycl::emulated_gpu_description(
                             "Small GPU", sycl::backend::level_zero, 64u << 20)});
  sycl::queue gpu{sycl::device{sycl::gpu_selector_v}, sycl::property::queue::in_order()};
  TableA::log.clear();
  const HostCallbacks table = TableA::table();
  const auto r =
      lighting_test::shade(&gpu, std::vector<float>(64, 0.0f), full_record(8), &table);
  EXPECT_EQ(r.status, 2);
  // Unlike a refused argument, which answers 3 with one error line, a failed probe makes no
  // callback at all.
  EXPECT_EQ(TableA::log.total_calls(), 0u);
  EXPECT_TRUE(lighting_test::all_equal(r.light_r, kUntouched));
}

// Arrays copied in and back: the same results as in place on the CPU, and
// arrays of stages that are off come back unchanged.
TEST_F(ShadeOnEmulatedGpu, MatchesTheCpu) {
  const std::vector<float> rough = lighting_test::rough_terrain(14, 10, 3.0f);
  LightingParameters p = lighting_defaults(14, 10);
  p.sun_light = p.sun_shadows = p.ambient_light = p.ambient_occlusion = 1;
  p.hybrid_ao = 1;
  p.hybrid_ao_levels = 2;
  std::vector<float> on_cpu_occlusion;
  lighting_test::ShadeRun on_cpu;
  {
    // The block ends the CPU queue before set_devices swaps the device list.
    CpuQueue queue;
    on_cpu = lighting_test::shade(queue.handle(), rough, p);
  }
  ASSERT_EQ(on_cpu.status, 0);
  hostsycl::set_devices(
      {hostsycl::native_cpu_description(), hostsycl::emulated_gpu_description("Test GPU")});
  sycl::queue gpu{sycl::device{sycl::gpu_selector_v}, sycl::property::queue::in_order()};
  const auto on_gpu = lighting_test::shade(&gpu, rough, p);
  ASSERT_EQ(on_gpu.status, 0);
  // Vector equality has no tolerance, so copying to the device and back must not change a single
  // value.
  EXPECT_EQ(on_gpu.shadow, on_cpu.shadow);
  EXPECT_EQ(on_gpu.occlusion, on_cpu.occlusion);
  EXPECT_EQ(on_gpu.light_b, on_cpu.light_b);
  p.sun_light = 0;
  p.ambient_occlusion = 0;
  const auto off = lighting_test::shade(&gpu, rough, p);
  // Copying back an array of a stage that is off would overwrite the fill.
  EXPECT_TRUE(lighting_test::all_equal(off.diffuse, kUntouched));
  EXPECT_TRUE(lighting_test::all_equal(off.occlusion, kUntouched));
}

}  // namespace
