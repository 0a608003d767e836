// The Shade node object and its pipeline.
#include <algorithm>
#include <cmath>
#include <future>

#include "device/buffers.hpp"
#include "lighting/lighting.hpp"

namespace lighting {

namespace {

// Checks a shading request, wraps the caller's arrays in SYCL buffers and runs the lighting
// stages. Two host tasks first prepare the surface images and the ray tables; the sweeps for sun
// shadows and ambient occlusion follow, and the final composition comes last. Both sweeps can
// count into photon_map, so shadows must run first: that kernel clears the image when it is done.
// shade_refusal reports what the stages rely on, such as sizes, required arrays and a finite sun
// direction.
Buffer wrap_input(const float* host, sycl::range<2> range, sycl::queue& q) {
  // Only read: nothing is written back.
  return create_buffer(const_cast<float*>(host), range, q, false);
}

Buffer wrap_output(float* host, sycl::range<2> range, sycl::queue& q) {
  return create_buffer(host, range, q, true);
}

// Capacity of the ambient tables: the sphere actually traced, or one unused
// entry when occlusion is not computed.
size_t ambient_capacity(const Parameters& p) {
  // Room for every vertex of the sphere, although ambient_rays drops some; the entries left over
  // are never filled.
  return ambient_occlusion_computed(p) ? static_cast<size_t>(sphere_vertex_count(ambient_level(p)))
                                       : 1;
}

// values must not be longer than the buffer. no_init discards the old contents, so entries past
// values.size() are undefined and readers must stop at the stored ray count. The accessor is
// released on return, which lets kernels use the buffer.
template <typename T>
void fill_table(sycl::buffer<T, 1>& buffer, const std::vector<T>& values) {
  sycl::host_accessor out{buffer, sycl::write_only, sycl::no_init};
  std::copy(values.begin(), values.end(), &out[0]);
}

}  // namespace

// Returns the message of the first check that fails, or nullptr when the request can run. The
// messages are string literals, so the caller frees nothing.
const char* shade_refusal(const Parameters& p, const float* height, const float* diffuse,
                          const float* shadow, const float* occlusion, const float* light_r,
                          const float* light_g, const float* light_b) {
  const int32_t w = p.resolution.width;
  const int32_t h = p.resolution.height;
  // The sweeps hold positions with 16 fraction bits in 32-bit integers: 32767 << 16 = 2147418112
  // still fits, while 32768 << 16 would not.
  if (w < 1 || h < 1 || w > VANTOR_LIGHTING_MAX_SIZE || h > VANTOR_LIGHTING_MAX_SIZE)
    return "Error: width and height must be in 1 .. 32767";
  if (height == nullptr) return "Error: height array is required";
  if (light_r == nullptr || light_g == nullptr || light_b == nullptr)
    return "Error: light_r, light_g and light_b arrays are required";
  // An image that a stage on writes or reads must be a real array: its
  // one-cell stand-in would be addressed over the whole field.
  if (on(p.sun_light) && diffuse == nullptr)
    return "Error: diffuse array is required with sun_light";
  if (sun_shadows_on(p) && shadow == nullptr)
    return "Error: shadow array is required with sun_light and sun_shadows";
  if (occlusion_read(p) && occlusion == nullptr)
    return "Error: occlusion array is required with ambient_light and ambient_occlusion";
  // The diffuse term and every sun ray come from it; a NaN or infinite
  // component has no direction to march along.
  if (on(p.sun_light) && !(std::isfinite(p.sun_direction[0]) && std::isfinite(p.sun_direction[1]) &&
                           std::isfinite(p.sun_direction[2])))
    return "Error: sun_direction must be finite";
  // The level is checked only when occlusion is computed, so an out-of-range quality does no harm
  // while the stage is off. Each level roughly quadruples the rays: level 5 generates 10242
  // directions.
  if (ambient_occlusion_computed(p)) {
    const int32_t q = ambient_level(p);
    if (q < 0 || q > VANTOR_LIGHTING_MAX_AO_QUALITY)
      return on(p.hybrid_ao) ? "Error: hybrid_ao_quality must be in 0 .. 5"
                             : "Error: ao_quality must be in 0 .. 5";
  }
  return nullptr;
}

// Members are initialised in the order the class declares them, so queue and range must be
// declared ahead of the buffers built from them. The queue is kept by pointer and must outlive
// this object. Albedo counts as present only when all three channels are given.
LightingSYCL::LightingSYCL(const NodeCall& call, const Parameters& p, const float* height,
                           float* diffuse_out, float* shadow_out, float* occlusion_io,
                           float* light_r_out, float* light_g_out, float* light_b_out,
                           const float* albedo_r_in, const float* albedo_g_in,
                           const float* albedo_b_in)
    : ProgressTracker(call),
      queue(&call.queue),
      params(p),
      range(static_cast<size_t>(p.resolution.height), static_cast<size_t>(p.resolution.width)),
      heights(wrap_input(height, range, *queue)),
      light_r(wrap_output(light_r_out, range, *queue)),
      light_g(wrap_output(light_g_out, range, *queue)),
      light_b(wrap_output(light_b_out, range, *queue)),
      albedo_r(wrap_input(albedo_r_in, range, *queue)),
      albedo_g(wrap_input(albedo_g_in, range, *queue)),
      albedo_b(wrap_input(albedo_b_in, range, *queue)),
      normals(range),
      diffuse(wrap_output(diffuse_out, range, *queue)),
      shadow(wrap_output(shadow_out, range, *queue)),
      photon_map(range),
      occlusion(wrap_output(occlusion_io, range, *queue)),
      sun_directions(sycl::range<1>(kSunTableSize)),
      sun_offsets(sycl::range<1>(kSunTableSize)),
      ambient_directions(sycl::range<1>(ambient_capacity(p))),
      ambient_offsets(sycl::range<1>(ambient_capacity(p))),
      has_albedo(albedo_r_in != nullptr && albedo_g_in != nullptr && albedo_b_in != nullptr) {}

void LightingSYCL::process() {
  // The ray tables are built on the host while the surface kernels run.
  std::future<void> surface = std::async(std::launch::async, [this] { prepare_surface(); });
  std::future<void> rays;
  try {
    rays = std::async(std::launch::async, [this] { prepare_rays(); });
  } catch (...) {
    // std::async throws if it cannot start a thread; the surface task is still working on this
    // object then.
    surface.wait();
    throw;
  }
  // Both are joined before either's failure leaves: no task may outlive the
  // node object it works on.
  surface.wait();
  rays.wait();
  // get() rethrows what a task threw. If both failed, the surface error is the one the caller
  // sees.
  surface.get();
  rays.get();

  // The sweeps need the ray counts and tables, so they cannot start before both tasks are joined.
  if (sun_shadows_on(params)) raytrace_shadows();
  if (ambient_occlusion_computed(params)) {
    if (params.hybrid_ao != 0) {
      compute_hybrid_ao();
    } else {
      raytrace_ao(params, heights, normals, occlusion, photon_map, ambient_directions,
                  ambient_offsets, *queue, ambient_ray_count, ambient_direction_count);
    }
  }
  compose_light();
}

// Runs on its own thread beside prepare_rays, so neither may write a member that the other uses.
void LightingSYCL::prepare_surface() {
  compute_normals_and_init_photonmap(params, heights, photon_map, normals, *queue);
  if (on(params.sun_light)) compute_diffuse_light();
}

void LightingSYCL::prepare_rays() {
  if (sun_shadows_on(params)) direct_sun_rays();
  if (ambient_occlusion_computed(params)) direct_ambient_rays();
}

// The buffers have a fixed size, which the cap on the ring count keeps sufficient; sun_ray_count
// tells the sweep how many entries are real.
void LightingSYCL::direct_sun_rays() {
  const RayTable table = sun_rays(params);
  fill_table(sun_offsets, table.offsets);
  fill_table(sun_directions, table.directions);
  sun_ray_count = static_cast<int32_t>(table.directions.size());
}

// Keeps two counts: ambient_ray_count is how many rays to sweep, ambient_direction_count the full
// sphere by which raytrace_ao normalises.
void LightingSYCL::direct_ambient_rays() {
  const AmbientRays rays = ambient_rays(ambient_level(params));
  ambient_direction_count = rays.generated;
  fill_table(ambient_offsets, rays.table.offsets);
  fill_table(ambient_directions, rays.table.directions);
  ambient_ray_count = static_cast<int32_t>(rays.table.directions.size());
}

}  // namespace lighting
