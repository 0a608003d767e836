// Hybrid ambient occlusion: rays traced on the coarsest level of a height
// pyramid only, brought back up with the 9-3-3-1 tap and corrected at the top
// for relief, curvature and slope that the coarse pass cannot see.
#include <algorithm>

#include "lighting/lighting.hpp"
#include "resampling/pyramid.hpp"
#include "resampling/resampling.hpp"

namespace lighting {

// A stored height difference times curvature_scale is a rise in level 1 cell widths: with 512
// columns, height_scale 100 and world_size 1000, a difference of 0.01 gives 0.512. relief_scale is
// 0.04 of that. world_size divides, so it must not be zero.
HybridCorrection hybrid_correction_of(const Parameters& p, int32_t level1_columns,
                                      int32_t levels) {
  const float c1 = static_cast<float>(level1_columns);
  const float inv_world = 1.0f / p.world_size;
  HybridCorrection k;
  k.relief_scale = ((c1 * p.height_scale) * 0.04f) * inv_world;
  k.curvature_scale = inv_world * (c1 * p.height_scale);
  // Grows by 0.3 for each level below the top: 0.9 for four levels, 0 for one, which switches off
  // the curvature and slope terms.
  k.level_weight = std::max(0.0f, static_cast<float>(levels - 1) * 0.3f);
  return k;
}

LaplacianLevel::LaplacianLevel(sycl::queue& queue_, const Buffer& heights_,
                               const Buffer& normal_z_, const Buffer& occlusion_)
    : LaplacianLevel(queue_, heights_, normal_z_, occlusion_, nullptr) {}

// Copied buffers are handles to the same memory, so whatever is written to occlusion here reaches
// the image passed in. Only smooth_heights is new storage, and it needs size to be initialised
// first.
LaplacianLevel::LaplacianLevel(sycl::queue& queue_, const Buffer& heights_,
                               const Buffer& normal_z_, const Buffer& occlusion_,
                               LaplacianLevel* parent_)
    : queue(&queue_),
      size(heights_.get_range()),
      parent(parent_),
      heights(heights_),
      smooth_heights(size),
      normal_z(normal_z_),
      occlusion(occlusion_) {}

// The new level keeps a raw pointer to this one, so this level must stay in place for as long as
// the coarser one is used.
std::unique_ptr<LaplacianLevel> LaplacianLevel::create_subsequent_level() {
  Buffer coarse = resampling::downsample_magic(heights, *queue);
  // A one-cell placeholder is enough, because reconstruct reads normal_z from the top level only.
  Buffer no_normal_z{sycl::range<2>(1, 1)};
  // Halves round down, 5 rows giving 2, and a single row would give an empty image; the level
  // limit in compute_hybrid_ao prevents that.
  Buffer coarse_occlusion{sycl::range<2>(size[0] >> 1, size[1] >> 1)};
  return std::make_unique<LaplacianLevel>(*queue, coarse, no_normal_z, coarse_occlusion, this);
}

// Must not be called on the top level, whose parent is null. This level's occlusion and smooth
// heights have to be filled first, as the parent's are overwritten in full from them.
void LaplacianLevel::reconstruct(const Parameters& p, int32_t levels) {
  LaplacianLevel& up = *parent;
  queue->submit([&](sycl::handler& cgh) {
    sycl::accessor coarse_occlusion{occlusion, cgh, sycl::read_only};
    sycl::accessor coarse_smooth{smooth_heights, cgh, sycl::read_only};
    sycl::accessor fine_smooth{up.smooth_heights, cgh, sycl::write_only, sycl::no_init};
    sycl::accessor fine_occlusion{up.occlusion, cgh, sycl::write_only, sycl::no_init};
    cgh.parallel_for(up.size, [=](sycl::item<2> it) {
      // The item is {row, column}, while the position takes the column first.
      const sycl::int2 pos(static_cast<int>(it[1]), static_cast<int>(it[0]));
      fine_occlusion[it] = resampling::upsample_value_magic(coarse_occlusion, pos);
      fine_smooth[it] = resampling::upsample_value_magic(coarse_smooth, pos);
    });
  });
  // Levels whose parent is not the top stop here, so below this line size[1] is the column count
  // of level 1.
  if (up.parent != nullptr) return;

  const HybridCorrection k = hybrid_correction_of(p, static_cast<int32_t>(size[1]), levels);
  queue->submit([&](sycl::handler& cgh) {
    sycl::accessor top_occlusion{up.occlusion, cgh, sycl::read_write};
    sycl::accessor smooth{up.smooth_heights, cgh, sycl::read_only};
    sycl::accessor height{up.heights, cgh, sycl::read_only};
    sycl::accessor normal_z{up.normal_z, cgh, sycl::read_only};
    cgh.parallel_for(up.size, [=](sycl::item<2> it) {
      top_occlusion[it] =
          corrected_occlusion(top_occlusion[it], smooth[it],
                              kernel_math::neighbourhood_at(it.get_id(), height), normal_z[it], k);
    });
  });
}

void LightingSYCL::compute_hybrid_ao() {
  Buffer normal_z{range};
  queue->submit([&](sycl::handler& cgh) {
    sycl::accessor normal{normals, cgh, sycl::read_only};
    sycl::accessor z{normal_z, cgh, sycl::write_only, sycl::no_init};
    cgh.parallel_for(range, [=](sycl::item<2> it) { z[it] = normal[it].z(); });
  });
  queue->wait();
  LaplacianLevel top(*queue, heights, normal_z, occlusion);
  queue->wait();

  // Below a level with a single row or column there is no coarser occlusion
  // image, even where the heights would pass a 1 x 1 level down.
  const int32_t levels = std::clamp(
      params.hybrid_ao_levels, 1,
      resampling::max_pyramid_levels(range, resampling::OneCellLevel::halves_to_empty));
  resampling::Pyramid<LaplacianLevel> pyramid(top);
  pyramid.build(levels, [](LaplacianLevel& finer, int) { return finer.create_subsequent_level(); });
  pyramid.run(
      [&](LaplacianLevel& level, int run_index) {
        if (run_index != 0) return;  // only the coarsest level is traced
        // The level's own resolution with an unchanged world_size makes the cells wider: going
        // from 1024 to 256 columns makes the z scale of the normals four times as large.
        Parameters coarse = params;
        coarse.resolution.width = static_cast<int32_t>(level.size[1]);
        coarse.resolution.height = static_cast<int32_t>(level.size[0]);
        sycl::buffer<int32_t, 2> photons{level.size};
        sycl::buffer<sycl::float3, 2> coarse_normals{level.size};
        // Has to run before the trace, which needs these normals and a photon map that starts at
        // zero.
        compute_normals_and_init_photonmap(coarse, level.heights, photons, coarse_normals, *queue);
        raytrace_ao(coarse, level.heights, coarse_normals, level.occlusion, photons,
                    ambient_directions, ambient_offsets, *queue, ambient_ray_count,
                    ambient_direction_count);
        // Rebinds the handle instead of copying: the coarsest heights serve as their own smooth
        // version, and reconstruct carries them upwards.
        level.smooth_heights = level.heights;
      },
      [&](LaplacianLevel& coarse, int) { coarse.reconstruct(params, levels); });
}

}  // namespace lighting
