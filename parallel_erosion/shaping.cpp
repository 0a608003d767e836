// Shaping passes: cut back steep slopes, smooth by curvature, never lower a
// cell below its drop-weighted mean drop.
#include <sycl/sycl.hpp>

#include "device/neighbourhood.hpp"
#include "parallel_erosion/parallel_erosion.hpp"

namespace parallel_erosion {

// Moves each cell of the height field by a signed amount worked out from its eight neighbours,
// cutting where it is steep and smoothing where it bulges. The masked form first raises the mask
// from the flow map, then lets it climb steep slopes by one cell a call, leaving the result in
// mask_next. Changes collect in shape_delta while heights are only read, so the outcome doesn't
// depend on cell order; a last launch adds them and zeroes shape_delta. The unmasked form leaves
// flow_map, mask and mask_next alone.
template <bool masked>
void ParallelErosion::shape(FloatBuffer& height, FloatBuffer& flow_map, FloatBuffer& shape_delta,
                            FloatBuffer& mask, FloatBuffer& mask_next, FloatBuffer& eroded) {
  const sycl::range<2> size = height.get_range();
  const std::size_t columns = size[1];
  const std::size_t rows = size[0];
  const float k_cell = cell_size(parameters.horizontal_size, parameters.vertical_scale, size[1]);
  // Local copies, because a kernel that named a member would capture the host's this pointer.
  const Parameters record = parameters;
  const float spread = context.level_spread;
  const float strength = context.level_shaping;

  if constexpr (masked) {
    queue.submit([&](sycl::handler& h) {
      sycl::accessor flow{flow_map, h, sycl::read_only};
      sycl::accessor reached{mask, h, sycl::read_write};
      h.parallel_for(flow_map.get_range(), [=](sycl::id<2> cell) {
        // The maximum keeps what the mask already holds; a flow of 4 or more gives 1.
        reached[cell] = sycl::fmax(reached[cell], sycl::fmin(flow[cell] * 0.25f, 1.0f));
      });
    });
  }

  // The interior cells read their neighbours without clamps, so that their
  // loop vectorises; the border ring follows in a launch of its own.
  kernel_math::for_interior_and_border(queue, size, [&](sycl::handler& h) {
    sycl::accessor map{height, h, sycl::read_only};
    sycl::accessor delta{shape_delta, h, sycl::write_only};
    sycl::accessor removed{eroded, h, sycl::read_write};

    auto change = [=](std::size_t y, std::size_t x, auto interior, auto&& neighbour_mask,
                      float& spread_mask) {
      // The flag is taken from the argument's type, so the choice of window is settled at compile
      // time.
      constexpr bool inner = decltype(interior)::value;
      const kernel_math::ClampedWindow w = kernel_math::window_at<inner>(y, x, rows, columns);
      const kernel_math::Neighbourhood b = kernel_math::neighbourhood_at(kernel_math::cells_of(map), columns, w);
      const float k = k_cell;
      const float m = record.shaping_blend;
      const float h0 = b.C;
      // Neighbours in a fixed order: the four orthogonal ones are 1, 3, 4, 6.
      const std::size_t nr[8] = {w.up, w.up, w.up, w.row, w.row, w.down, w.down, w.down};
      // Entry i of nr, nc and n must be the same neighbour: the spread test compares n[i], then
      // reads the mask at nr[i], nc[i].
      const std::size_t nc[8] = {w.left, w.column, w.right, w.left, w.right, w.left, w.column, w.right};
      const float n[8] = {b.UL, b.U, b.UR, b.L, b.R, b.DL, b.D, b.DR};

      if constexpr (masked) {
        const float orthogonal = k * 0.357735038f;
        // The orthogonal threshold times the square root of 2, as a diagonal neighbour lies that
        // much farther away.
        const float diagonal = k * 0.505913734f;
        // Starting from the cell's own mask means spreading can't lower it.
        float largest = neighbour_mask(w.row, w.column);
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) {
          const bool is_orthogonal = i == 1 || i == 3 || i == 4 || i == 6;
          const float threshold = is_orthogonal ? orthogonal : diagonal;
          // Only a neighbour lower by more than the threshold passes its mask on, so the mask
          // travels uphill.
          const float contribution = n[i] < h0 - threshold ? neighbour_mask(nr[i], nc[i]) : 0.0f;
          largest = sycl::fmax(largest, contribution);
        }
        spread_mask = largest;
      }

      // Unrolled, so that the loop over cells is the one that vectorises.
      float sum_q = 0.0f;
      float sum_qd = 0.0f;
#pragma GCC unroll 8
      for (int i = 0; i < 8; ++i) {
        if (n[i] < h0) {
          const float d = h0 - n[i];
          const float q = d / k;
          sum_q = sum_q + q;
          sum_qd = sum_qd - q * d;
        }
      }
      // Minus the mean drop, each drop weighted by itself; k cancels. Drops of 1 and 3 give -(1 +
      // 9) / 4 = -2.5. With no lower neighbour it is 0, so a pit can't be cut deeper.
      const float limit = sum_q > 0.0f ? sum_qd / sum_q : sum_qd;

      const float gx = (n[2] + 2.0f * n[4] + n[7]) - (n[0] + 2.0f * n[3] + n[5]);
      const float gy = (n[5] + 2.0f * n[6] + n[7]) - (n[0] + 2.0f * n[1] + n[2]);
      // The 1-2-1 weights over two cells add up to 8, hence 0.125: g is a height change per cell.
      const float g = sycl::length(sycl::float2(gx * 0.125f, gy * 0.125f));

      const float orthogonal_sum = n[1] + n[3] + n[4] + n[6];
      const float diagonal_sum = n[0] + n[2] + n[5] + n[7];
      // The weights add up to 1, so flat ground and even slopes give 0; peaks are positive, pits
      // negative.
      const float curvature = h0 - 0.146447197f * (orthogonal_sum + 0.7071f * diagonal_sum);

      const float u = (m * m) * 0.9f;
      // At m = 1 this is 0.1 g plus 0.9 of the mean drop; at m = 0 it vanishes and only the
      // curvature term acts.
      const float R = m * ((1.0f - u) * g - u * limit);
      // Cutting starts at 0.3 k and steepens sharply past k: R = 1.1 k gives 0.56 k + 3 k = 3.56
      // k.
      const float v = -((0.7f * sycl::fmax(R - 0.3f * k, 0.0f) + 30.0f * sycl::fmax(R - k, 0.0f)) +
                        ((0.02f - 0.02f * m) * spread) * curvature);
      // Both values are signed, so the larger is the shallower cut. Strength comes after the
      // bound, which therefore holds only for strengths up to 1.
      return sycl::fmax(v, limit) * strength;
    };

    if constexpr (masked) {
      sycl::accessor reached{mask, h, sycl::read_only};
      sycl::accessor spread_out{mask_next, h, sycl::write_only};
      return [=](std::size_t y, std::size_t x, auto interior) {
        const sycl::id<2> cell(y, x);
        float M = 0.0f;
        const auto reached_at = [&](std::size_t r, std::size_t c) { return reached[sycl::id<2>(r, c)]; };
        const float out = change(y, x, interior, reached_at, M) * M;
        delta[cell] = out;
        // Adds the signed change: cuts make this total fall, fills make it rise.
        removed[cell] = removed[cell] + out;
        spread_out[cell] = M;
      };
    } else {
      return [=](std::size_t y, std::size_t x, auto interior) {
        const sycl::id<2> cell(y, x);
        float unused = 0.0f;
        const float out = change(y, x, interior, [](std::size_t, std::size_t) { return 0.0f; }, unused);
        delta[cell] = out;
        removed[cell] = removed[cell] + out;
      };
    }
  });

  // Must follow the launches above, since they read neighbours' old heights; the shared buffers'
  // accessors enforce that order.
  queue.submit([&](sycl::handler& h) {
    sycl::accessor map{height, h, sycl::read_write};
    sycl::accessor delta{shape_delta, h, sycl::read_write};
    h.parallel_for(size, [=](sycl::id<2> cell) {
      map[cell] = map[cell] + delta[cell];
      delta[cell] = 0.0f;
    });
  });
}

// The template's body is in this source file, so callers elsewhere link against these two
// instantiations.
template void ParallelErosion::shape<true>(FloatBuffer&, FloatBuffer&, FloatBuffer&, FloatBuffer&,
                                           FloatBuffer&, FloatBuffer&);
template void ParallelErosion::shape<false>(FloatBuffer&, FloatBuffer&, FloatBuffer&, FloatBuffer&,
                                            FloatBuffer&, FloatBuffer&);

}  // namespace parallel_erosion
