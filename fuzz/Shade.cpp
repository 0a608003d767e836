// Shade with records, sizes, stage flags, ray settings, fields and callbacks
// from the input.
#include "common/fuzz_support.hpp"

// Makes one Shade call from the input and judges its outcome. Sizes, flags and quality settings
// are read first, the record is varied, and the settings are then written over it. Ten guarded
// arrays of the same cell count follow, each of which may be withheld as null. After the call come
// the guards, the callback log, the status and the refusal rules.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  void* queue = fuzz::node_queue(in);
  const HostCallbacks* callbacks = fuzz::node_callbacks(in);
  const std::int32_t width = in.side(20);
  const std::int32_t height = in.side(20);
  // The stage flags are bytes: any value but 0 is on.
  const std::uint8_t flags[5] = {in.byte(), in.byte(), in.byte(), in.byte(), in.byte()};
  const bool hybrid = in.flag();
  // One byte covers each of these spans. For -9..20 it is taken modulo 30, so a byte of 45 leaves
  // 15 and gives -9 + 15 = 6 samples.
  const std::int32_t sun_samples = static_cast<std::int32_t>(in.in_range(-9, 20));
  const std::int32_t ao_quality = static_cast<std::int32_t>(in.in_range(-1, 6));
  const std::int32_t hybrid_quality = static_cast<std::int32_t>(in.in_range(-1, 6));
  const std::int32_t levels = static_cast<std::int32_t>(in.in_range(-1, 8));
  LightingParameters p = in.vary(test_records::lighting_defaults(8, 8));
  // These writes must follow vary, which can change any word of the record. A resolution that
  // differed from width and height would no longer match the arrays sized from them below.
  p.resolution = {width, height};
  p.sun_light = flags[0];
  p.ambient_light = flags[1];
  p.sun_shadows = flags[2];
  p.ambient_occlusion = flags[3];
  p.precomputed_occlusion = flags[4];
  p.hybrid_ao = hybrid ? 1 : 0;
  p.sun_samples = sun_samples;
  p.ao_quality = ao_quality;
  p.hybrid_ao_quality = hybrid_quality;
  p.hybrid_ao_levels = levels;
  const std::size_t cells = fuzz::cells_of(width, height);
  fuzz::HostArray heights(in, cells, true), diffuse(in, cells, true), shadow(in, cells, true),
      occlusion(in, cells, true), light_r(in, cells, true), light_g(in, cells, true),
      light_b(in, cells, true), albedo_r(in, cells, true), albedo_g(in, cells, true),
      albedo_b(in, cells, true);
  const bool record_passed = in.byte() % 16 != 0;
  const int status = Shade(queue, heights.get(), diffuse.get(), shadow.get(), occlusion.get(),
                           light_r.get(), light_g.get(), light_b.get(), albedo_r.get(),
                           albedo_g.get(), albedo_b.get(), record_passed ? &p : nullptr,
                           callbacks);
  for (const auto* array : {&heights, &diffuse, &shadow, &occlusion, &light_r, &light_g,
                            &light_b, &albedo_r, &albedo_g, &albedo_b})
    array->check();
  fuzz::check_node_log(status);
  FUZZ_CHECK(status != 1);  // Shade never asks for cancellation
  // A successful call must report progress exactly once, as 0.0; a missing or second report fails.
  if (status == 0 && callbacks != nullptr)
    FUZZ_CHECK(fuzz::NodeTable::log.progress == std::vector<double>{0.0});
  // Null diffuse, shadow, occlusion or albedo arrays demand no refusal here.
  if (!record_passed || queue == nullptr || !heights.passed || !light_r.passed ||
      !light_g.passed || !light_b.passed || cells == 0)
    fuzz::check_refused(status, callbacks);
  return 0;
}
