// vantor_host debris: rocks scattered, slid and rendered into the terrain
// (DebrisSimulation).
#include <cstdint>
#include <string>
#include <vector>

#include "command.h"

namespace vantor_host {
namespace {

// A rock rises by a fraction of its size (0.2 to 0.3, more on slopes), so in
// height units by that fraction of size / height_scale. The default sizes
// give boulders of a few hundredths of the terrain's 0..1 range, 20 to 80
// cells across at 1024 x 1024, which show in the height PNG; rocks of a few
// world units would rise by thousandths and not show at all.
struct DebrisSettings {
  int32_t rocks = 3000;
  float world_size = 1000.0f;
  // Divides sizes into height units: by the fractions above, a rock of 20 rises at least 20 / 300
  // * 0.2 = 0.013 and one of 80 about 80 / 300 * 0.3 = 0.08 on flat ground.
  float height_scale = 300.0f;
  float min_size = 20.0f;
  float max_size = 80.0f;
  float friction = 0.5f;
  float bounce = 0.3f;
  int32_t render_all = 0;
  int32_t skewed = 0;
  // The three paths are optional; an empty one skips its image without counting as a failure.
  std::string ids_png;
  std::string mask_png;
  std::string trail_png;
} settings;

// Borrowed from the run lambda's argument, so it is valid only while that command runs. run_debris
// and write_outputs dereference it and need it set first.
const CommonSettings* common_settings = nullptr;
decltype(&DebrisSimulation) debris_simulation = nullptr;
// One float per cell each, sized by run_debris, passed to the engine and read back by
// write_outputs.
std::vector<float> rock_ids, rock_mask, speed_trail;

// Each rock id as its own colour, black where no rock stands.
std::vector<float> id_colours(const std::vector<float>& ids) {
  std::vector<float> rgb(ids.size() * 3, 0.0f);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Written as a negation so that a NaN id is skipped too and stays black.
    if (!(ids[i] > 0.0f)) continue;
    // 4294967040 is 2^32 - 256, the largest float below 2^32, so an id of 1 still fits the
    // integer; with 2^32 itself the conversion would overflow. An id of 0.5 becomes 2147483520.
    // This relies on ids not exceeding 1.
    uint32_t h = static_cast<uint32_t>(ids[i] * 4294967040.0f);
    for (int c = 0; c < 3; ++c) {
      // An xorshift step per channel; h carries over, so red, green and blue come from successive
      // states.
      h ^= h << 13;
      h ^= h >> 17;
      h ^= h << 5;
      // The top 24 bits convert to float exactly and give 0..1 exclusive. The floor of 0.25 keeps
      // a rock apart from the black background: h >> 8 = 8388608 gives 0.25 + 0.75 * 0.5 = 0.625.
      rgb[i * 3 + c] = 0.25f + 0.75f * static_cast<float>(h >> 8) / 16777216.0f;
    }
  }
  return rgb;
}

// True means nothing went wrong, including when no path was given. The image must hold width *
// height values, as it is copied into a temporary Heightfield.
bool write_gray(const std::string& path, const Heightfield& field, const std::vector<float>& image) {
  if (path.empty()) return true;
  std::string error;
  if (write_png16(path, Heightfield{field.width, field.height, image}, error)) return true;
  report_error(error);
  return false;
}

// Replaces the node's usual writing, so it has to write the heights itself. It stops at the first
// failure: later images are not attempted, while files already written stay.
bool write_outputs(const Heightfield& field) {
  if (!write_heightfield_outputs(*common_settings, field)) return false;
  // Testing the path first also avoids building the colour image when --ids was not given.
  if (!settings.ids_png.empty() &&
      !write_rgb_output(settings.ids_png, field.width, field.height, id_colours(rock_ids), 8)) {
    return false;
  }
  return write_gray(settings.mask_png, field, rock_mask) && write_gray(settings.trail_png, field, speed_trail);
}

int run_debris(void* queue, Heightfield& field) {
  DebrisParameters p{};
  // One side is enough because accept_input lets only square fields through.
  p.resolution = field.width;
  p.world_size = settings.world_size;
  p.height_scale = settings.height_scale;
  p.particle_count = static_cast<uint32_t>(settings.rocks);
  p.max_size = settings.max_size;
  p.min_size = settings.min_size;
  p.friction = settings.friction;
  p.bounce = settings.bounce;
  p.render_all = static_cast<uint8_t>(settings.render_all);
  p.size_distribution = static_cast<uint32_t>(settings.skewed);
  p.seed = common_settings->seed;
  // The buffers are sized to the field before their pointers are taken; each starts at zero, so
  // nothing from an earlier run remains.
  rock_ids.assign(field.heights.size(), 0.0f);
  rock_mask.assign(field.heights.size(), 0.0f);
  speed_trail.assign(field.heights.size(), 0.0f);
  return debris_simulation(queue, field.heights.data(), rock_ids.data(), rock_mask.data(), speed_trail.data(), &p,
                           host_callbacks());
}

const HeightfieldNode node{
    .task = "debris",
    .resolve = [](const EngineLibrary& library) { return resolve(library, "DebrisSimulation", debris_simulation); },
    .accept_input = [](const Heightfield& field) {
      // Refuses a 1024 x 512 field as well as a square one above the engine's limit, before
      // run_debris relies on either condition.
      if (field.width == field.height && field.width <= VANTOR_DEBRIS_MAX_RESOLUTION) return true;
      report_error("debris needs a square heightfield");
      return false;
    },
    .run = run_debris,
    .write_outputs = write_outputs,
};

// Leaves output and output_image at their defaults, since --out holds the heights here; the extra
// images have options of their own.
const CommandRegistrar registrar({
    .name = "debris",
    .summary = "rocks scattered, slid and rendered into the terrain (DebrisSimulation)",
    .groups = kHeightfieldNode,
    .options =
        {
            int_option("--rocks", "N", "rocks to drop (default 3000)", settings.rocks, 0, 100000000),
            float_option("--world-size", "S", "side of the world in world units (default 1000)",
                         settings.world_size, 1e-3f, 1e7f),
            float_option("--height-scale", "S", "world units per height unit (default 300)",
                         settings.height_scale, 1e-3f, 1e7f),
            float_option("--min-size", "S", "smallest rock in world units (default 20)", settings.min_size,
                         0.0f, 1e5f),
            float_option("--max-size", "S", "largest rock in world units (default 80)", settings.max_size,
                         1e-3f, 1e5f),
            float_option("--friction", "F", "sliding friction (default 0.5)", settings.friction, 0.0f, 10.0f),
            float_option("--bounce", "B", "0 damp, 1 deflect on impact (default 0.3)", settings.bounce, 0.0f,
                         1.0f),
            int_option("--render-all", "0|1", "also render rocks that never moved (default 0)",
                       settings.render_all, 0, 1),
            int_option("--skewed", "0|1", "mostly small rocks (default 0: uniform sizes)", settings.skewed, 0, 1),
            text_option("--ids", "PATH", "rock ids as an RGB PNG, one colour a rock", settings.ids_png),
            text_option("--mask", "PATH", "rock mask as a 16-bit PNG", settings.mask_png),
            text_option("--trail", "PATH", "speed trail as a 16-bit PNG", settings.trail_png),
        },
    .run = [](const CommonSettings& common) {
      // Must come before the node starts, because its callbacks are not given the common settings.
      common_settings = &common;
      return run_heightfield_node(common, node);
    },
});

}  // namespace
}  // namespace vantor_host
