// vantor_host shade and sunlight: the lighting exports (Shade,
// SunLightIntegral). shade writes the lit terrain as an RGB PNG; sunlight
// writes the sunlight integral as a 16-bit grayscale PNG.
#include <cmath>
#include <string>
#include <vector>

#include "command.h"

namespace vantor_host {
namespace {

// Runs two lighting commands over one settings record: shade, which renders a lit colour image,
// and sunlight, which sums direct sun over a range of days. Both build their engine parameters
// with lighting_record, so a field that a command has no option for keeps its default. They differ
// in how results leave: run_shade stores colours in light_rgb for its own output step, while
// sunlight replaces the heights and uses the default one. Each node's resolve step must fill its
// function pointer before its run step.
struct LightingSettings {
  float world_size = 4000.0f;
  float height_scale = 500.0f;
  float sun_elevation = 35.0f;
  float sun_azimuth = 135.0f;
  int32_t sun_samples = 2;
  float sun_size = 0.5f;
  int32_t ao_quality = 3;
  int32_t hybrid_levels = 0;
  float exposure = 1.0f;
  float albedo = 0.8f;
  int32_t first_day = 1;
  int32_t last_day = 365;
  float latitude = 45.0f;
  float haze = 0.2f;
} settings;

// Points at the caller's settings and does not own them. It is set by the shade command just
// before its node runs and read in that node's output step, so the object has to outlive that
// call.
const CommonSettings* common_settings = nullptr;
decltype(&Shade) shade = nullptr;
decltype(&SunLightIntegral) sun_light_integral = nullptr;

// Fills the whole record for either command. Values not set here stay zero through the empty
// initializer.
LightingParameters lighting_record(const Heightfield& field) {
  LightingParameters p{};
  p.resolution = {static_cast<int32_t>(field.width), static_cast<int32_t>(field.height)};
  p.world_size = settings.world_size;
  p.height_scale = settings.height_scale;
  // Azimuth clockwise from north (decreasing rows), as the sun path measures it.
  const double elevation = settings.sun_elevation * M_PI / 180.0;
  const double azimuth = settings.sun_azimuth * M_PI / 180.0;
  // A unit vector with x along the columns, y along increasing rows and z up. The minus sign turns
  // north into decreasing rows. The defaults, elevation 35 and azimuth 135, give about (0.58,
  // 0.58, 0.57): the sun stands in the south-east, towards the lower right of the image.
  p.sun_direction[0] = static_cast<float>(std::cos(elevation) * std::sin(azimuth));
  p.sun_direction[1] = static_cast<float>(-std::cos(elevation) * std::cos(azimuth));
  p.sun_direction[2] = static_cast<float>(std::sin(elevation));
  p.sun_samples = settings.sun_samples;
  p.sun_angular_size = settings.sun_size;
  // Hybrid occlusion needs at least two pyramid levels, so 0 and 1 both leave it off. One quality
  // setting feeds both methods, which keeps --ao-quality in effect whichever is chosen.
  p.hybrid_ao = settings.hybrid_levels >= 2 ? 1 : 0;
  p.ao_quality = settings.ao_quality;
  p.hybrid_ao_quality = settings.ao_quality;
  p.hybrid_ao_levels = settings.hybrid_levels;
  p.exposure = settings.exposure;
  p.sun_intensity = 1.0f;
  p.ambient_intensity = 0.45f;
  // A warm sun against a bluish sky, so shadowed ground that gets sky light alone turns cooler
  // than sunlit ground.
  const float sun_colour[3] = {1.0f, 0.95f, 0.85f};
  const float sky_colour[3] = {0.6f, 0.75f, 1.0f};
  for (int c = 0; c < 3; ++c) {
    p.sun_color[c] = sun_colour[c];
    p.ambient_color[c] = sky_colour[c];
  }
  p.albedo = settings.albedo;
  p.first_day = settings.first_day;
  p.last_day = settings.last_day;
  p.latitude = settings.latitude;
  p.haze = settings.haze;
  // Switches on all four lighting terms; no option turns one off.
  p.sun_light = p.ambient_light = p.sun_shadows = p.ambient_occlusion = 1;
  return p;
}

// Interleaved RGB, three floats per cell, handed from run_shade to the output step of shade_node.
std::vector<float> light_rgb;

int run_shade(void* queue, Heightfield& field) {
  const LightingParameters p = lighting_record(field);
  const size_t n = field.heights.size();
  // Each plane holds one float per cell. Diffuse, shadow and occlusion are received but not kept;
  // the lit colour planes are what goes on to the image.
  std::vector<float> diffuse(n), shadow(n), occlusion(n), r(n), g(n), b(n);
  const int status = shade(queue, field.heights.data(), diffuse.data(), shadow.data(),
                           occlusion.data(), r.data(), g.data(), b.data(), nullptr, nullptr,
                           nullptr, &p, host_callbacks());
  // The engine delivers separate planes while the PNG writer takes interleaved pixels, so cell i
  // lands at 3i, 3i + 1 and 3i + 2. The heights stay unchanged, and the output step still takes
  // its width and height from the field.
  light_rgb.resize(3 * n);
  for (size_t i = 0; i < n; ++i) {
    light_rgb[3 * i] = r[i];
    light_rgb[3 * i + 1] = g[i];
    light_rgb[3 * i + 2] = b[i];
  }
  return status;
}

const HeightfieldNode shade_node{
    .task = "shading",
    .resolve = [](const EngineLibrary& library) { return resolve(library, "Shade", shade); },
    .accept_input = nullptr,
    .run = run_shade,
    .write_outputs = [](const Heightfield& field) {
      // The 8 bits here have to agree with kRgb8 in the registrar below.
      return write_rgb_output(common_settings->out_png, field.width, field.height, light_rgb, 8);
    },
};

const HeightfieldNode sunlight_node{
    .task = "sunlight integral",
    .resolve = [](const EngineLibrary& library) {
      return resolve(library, "SunLightIntegral", sun_light_integral);
    },
    .accept_input = [](const Heightfield& field) {
      if (field.width >= 2 && field.height >= 2) return true;
      report_error("the sunlight integral needs at least 2x2 cells");
      return false;
    },
    .run = [](void* queue, Heightfield& field) {
      const LightingParameters p = lighting_record(field);
      // Collected apart from the heights, which the engine reads during the call, and moved over
      // them afterwards even when the status reports a failure.
      std::vector<float> integral(field.heights.size());
      const int status = sun_light_integral(queue, field.heights.data(), integral.data(), &p,
                                            host_callbacks());
      field.heights = std::move(integral);
      return status;
    },
    .write_outputs = nullptr,  // the integral replaces the heights: --out, --raw
};

// Called once per command; both lists refer to the same settings fields. The default height scale
// is 500, whereas dunes and erosion use 1000, so viewing their output at the same relief takes
// --height-scale 1000.
std::vector<Option> shared_options() {
  return {
      float_option("--world-size", "S", "terrain extent across the width (default 4000)",
                   settings.world_size, 1e-3f, 1e7f),
      float_option("--height-scale", "S", "world units per height unit (default 500)",
                   settings.height_scale, 1e-6f, 1e7f),
  };
}

std::vector<Option> shade_options() {
  std::vector<Option> options = shared_options();
  options.push_back(float_option("--sun-elevation", "DEG", "sun elevation (default 35)",
                                 settings.sun_elevation, -90.0f, 90.0f));
  options.push_back(float_option("--sun-azimuth", "DEG",
                                 "sun azimuth, clockwise from north = up (default 135)",
                                 settings.sun_azimuth, -360.0f, 360.0f));
  // By the ring formula the default 2 gives 3 * 2 * 3 + 1 = 19 rays and the maximum 17 gives 919,
  // so cost grows with the square of the count.
  options.push_back(int_option("--sun-samples", "N",
                               "sun disc rings (3n(n+1)+1 rays, up to 17; -4/-8 fixed patterns; "
                               "default 2)",
                               settings.sun_samples, -8, 17));
  options.push_back(float_option("--sun-size", "DEG", "sun disc diameter (default 0.5)",
                                 settings.sun_size, 0.0f, 90.0f));
  options.push_back(int_option("--ao-quality", "Q", "ambient sphere level 0..5 (default 3)",
                               settings.ao_quality, 0, VANTOR_LIGHTING_MAX_AO_QUALITY));
  options.push_back(int_option("--hybrid-levels", "L",
                               "pyramid levels of hybrid occlusion; below 2 traces at full "
                               "resolution (default 0)",
                               settings.hybrid_levels, 0, 16));
  options.push_back(float_option("--exposure", "E", "light scale (default 1)", settings.exposure,
                                 0.0f, 100.0f));
  options.push_back(float_option("--albedo", "A", "surface albedo (default 0.8)", settings.albedo,
                                 0.0f, 10.0f));
  return options;
}

std::vector<Option> sunlight_options() {
  std::vector<Option> options = shared_options();
  // The range reaches far beyond one year in both directions. Both ends count, so the defaults 1
  // and 365 cover 365 days.
  options.push_back(int_option("--first-day", "D", "first day of the year (default 1)",
                               settings.first_day, -100000, 100000));
  options.push_back(int_option("--last-day", "D", "last day, inclusive (default 365)",
                               settings.last_day, -100000, 100000));
  options.push_back(float_option("--latitude", "DEG", "latitude (default 45)", settings.latitude,
                                 -90.0f, 90.0f));
  options.push_back(float_option("--haze", "H", "atmospheric haze (default 0.2)", settings.haze,
                                 0.0f, 100.0f));
  return options;
}

// The option list is built during static initialization. That works because settings is defined
// higher up in the same file and so exists already.
const CommandRegistrar shade_registrar({
    .name = "shade",
    .summary = "sun, shadows and ambient occlusion as an RGB image of the lit terrain (Shade)",
    .groups = kHeightfieldNode,
    .options = shade_options(),
    .run = [](const CommonSettings& common) {
      common_settings = &common;
      return run_heightfield_node(common, shade_node);
    },
    .output = "the lit terrain",
    .output_image = OutputImage::kRgb8,
});

// Leaves common_settings alone, since the sunlight node has no output step of its own that would
// read it.
const CommandRegistrar sunlight_registrar({
    .name = "sunlight",
    .summary = "direct sunlight integrated over a span of days (SunLightIntegral)",
    .groups = kHeightfieldNode,
    .options = sunlight_options(),
    .run = [](const CommonSettings& common) { return run_heightfield_node(common, sunlight_node); },
    .output = "the sunlight integral",
});

}  // namespace
}  // namespace vantor_host
