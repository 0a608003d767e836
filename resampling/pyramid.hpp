// The image-pyramid skeleton shared by the multi-level nodes, the per-level
// iteration schedule and the cell size of a level (cell_size).
//
// A node defines its own level class (queue, size, parent, image fields) and
// drives it through resampling::Pyramid:
//
//   // 1. Levels and schedule from the node's level-count argument a; only
//   //    levels without a zero extent are built.
//   auto plan = resampling::PyramidPlan::from_level_argument(
//       a, top.size, resampling::OneCellLevel::passes_down);
//   // (falloff schedule: thermal s 2.5, k 6, B duration * 2560)
//   auto n = [&](int i) {
//     return resampling::pyramid_iteration_schedule(i, plan.fraction, 2.5f, 6.0f, B);
//   };
//
//   // 2. Build fine to coarse. make_coarser(finer, depth) returns the new
//   //    level as std::unique_ptr<Level> (depth = halvings from the top);
//   //    announce(level, run_index) is called for the top first, then for
//   //    every new level right after it is appended.
//   resampling::Pyramid<LaplacianLevel> pyramid(top);
//   pyramid.build(plan.levels,
//       [&](LaplacianLevel& finer, int) { return finer.create_subsequent_level(params); },
//       [&](LaplacianLevel& level, int i) {
//         add_total(double(uint64_t(level.size.size()) * uint64_t(n(i))));
//       },
//       plan.coarsest_run_index);
//
//   // 3. Run coarse to fine: run_level(level, run_index) on every level from
//   //    the coarsest (run index plan.coarsest_run_index) to the top, reconstruct(coarse, run_index)
//   //    folding each coarser level into its parent, which is then dropped.
//   pyramid.run(
//       [&](LaplacianLevel& level, int i) { simulation(float(n(i)), level, i); },
//       [&](LaplacianLevel& coarse, int) { coarse.reconstruct_previous_level(params); },
//       cancelled, resampling::OnCancel::reconstruct_remaining);
//
// Cancellation (the node's flag, read between calls):
//   OnCancel::reconstruct_remaining  skip run_level on every remaining level
//                                    and the top, but still reconstruct and
//                                    drop every remaining level.
//   OnCancel::stop_at_level_boundary leave the loop at the first level
//                                    boundary after the flag is set, call
//                                    run_level once on the level then current
//                                    (the node's per-level work sees the flag),
//                                    and drop the rest without reconstruction.
//   OnCancel::never                  every level is always run (shaper, pit
//                                    filling with fixed pass counts).
//
// Levels still in the list when the Pyramid goes (exception, cancellation)
// are destroyed with it; work already submitted on their images completes
// because the images are shared handles.
#pragma once

#include <sycl/sycl.hpp>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>

#include "device/kernel_math.hpp"

namespace resampling {

// Size of one cell of a level with `columns` columns in the field's height
// units: horizontal_size / (columns x vertical_scale). The column count goes
// through int32 as the nodes' records hold it.
inline float cell_size(float horizontal_size, float vertical_scale, std::size_t columns) {
  return horizontal_size / (static_cast<float>(static_cast<int32_t>(columns)) * vertical_scale);
}

// What halving does to a one-cell level. Buffer pyramids pass it down as a
// second handle on the same buffer (detail 0), so a 1 x 1 level never empties;
// device arrays, and levels whose size is their parent's halved, become empty.
enum class OneCellLevel { passes_down, halves_to_empty };

// Level-count arguments beyond this are treated as this: no finite argument
// from usable records comes near it, and it keeps an infinite one from
// building an endless chain of one-cell levels.
inline constexpr float largest_level_argument = 512.0f;

// The largest level count (top included) in which no level has zero rows or
// columns: 1 + floor(log2(min(rows, columns))), or unlimited (INT_MAX) for
// buffer pyramids whose halving reaches 1 x 1 (a square field, or sides in
// the same octave) before either side reaches 0.
inline int max_pyramid_levels(sycl::range<2> top_size, OneCellLevel one_cell) {
  uint64_t rows = top_size[0], columns = top_size[1];
  if (rows == 0 || columns == 0) return 1;
  int levels = 1;
  while (rows >= 2 && columns >= 2) {
    rows >>= 1;
    columns >>= 1;
    ++levels;
  }
  if (one_cell == OneCellLevel::passes_down && rows == 1 && columns == 1) return INT_MAX;
  return levels;
}

// Levels and fraction of a pyramid: the argument's level count L = ceil(a),
// of which the `levels` finest are built (fewer when the size caps them). The
// levels built keep the run indices they have in the full plan, so the
// coarsest one built runs with `coarsest_run_index` = L - levels, and the
// fraction stays the argument's.
struct PyramidPlan {
  int levels = 1;
  float fraction = 1.0f;
  int coarsest_run_index = 0;

  int planned_levels() const { return levels + coarsest_run_index; }

  // L = ceil(a); b = a when a >= 1, else exp(a - 1); fraction = b - floor(b),
  // 1 when that is 0. NaN acts as 1.
  static PyramidPlan from_level_argument(float a, sycl::range<2> top_size, OneCellLevel one_cell) {
    PyramidPlan plan = from_level_argument(a);
    const int cap = max_pyramid_levels(top_size, one_cell);
    if (plan.levels > cap) {
      plan.coarsest_run_index = plan.levels - cap;
      plan.levels = cap;
    }
    return plan;
  }

  // The same without a size cap.
  static PyramidPlan from_level_argument(float a) {
    PyramidPlan plan;
    if (a != a) {
      a = 1.0f;
    }
    a = std::min(a, largest_level_argument);
    const float ceiled = std::ceil(a);
    plan.levels = ceiled > 1.0f ? static_cast<int>(ceiled) : 1;
    const float b = a >= 1.0f ? a : std::exp(a - 1.0f);
    float frac = b - std::floor(b);
    if (frac == 0.0f || frac != frac) {
      frac = 1.0f;
    }
    plan.fraction = frac;
    return plan;
  }
};

// Count of a ceil'ed float, kept inside [0, INT_MAX] (a NaN budget gives 0).
inline int schedule_count(float value) { return kernel_math::clamped_count<int>(std::ceil(value)); }

// 2^-(t + (e^(-k t) - 1) / k), single precision with the natural exponential.
inline float pyramid_falloff(float t, float k) {
  return std::exp(-0.6931472f * (t + (std::exp(-k * t) - 1.0f) / k));
}

// Iterations of the level with run index i (0 = coarsest; i <= 0 gets the
// coarsest level's share, frac): t = max(0, i - s + frac),
// n = ceil((m * B) * falloff(t)) with m = frac for i <= 0, else 1.
// falloff is a callable float(float t); nodes whose formula arranges the
// falloff differently pass their own arrangement.
template <typename Falloff>
inline int pyramid_iteration_schedule(int i, float frac, float s, float budget, Falloff falloff) {
  const float t = std::max(0.0f, (static_cast<float>(i) - s) + frac);
  const float m = i <= 0 ? frac : 1.0f;
  return schedule_count((m * budget) * falloff(t));
}

inline int pyramid_iteration_schedule(int i, float frac, float s, float k, float budget) {
  return pyramid_iteration_schedule(i, frac, s, budget,
                                    [k](float t) { return pyramid_falloff(t, k); });
}

enum class OnCancel { reconstruct_remaining, stop_at_level_boundary, never };

// Owns the coarser levels of one node call; the top level belongs to the
// node object. The most recently built (coarsest) level is at the back.
template <typename Level>
class Pyramid {
 public:
  explicit Pyramid(Level& top) : top_(top) {}
  ~Pyramid() { drop_all(); }
  Pyramid(const Pyramid&) = delete;
  Pyramid& operator=(const Pyramid&) = delete;

  // Fine-to-coarse build of level_count levels (the top included; nothing is
  // built for level_count <= 1). make_coarser(Level& finer, int depth) ->
  // std::unique_ptr<Level>, depth = 1 for the first coarser level.
  // announce(Level&, int run_index) is called for the top, then for each
  // level once it is in the list. The coarsest level built gets the run
  // index coarsest_run_index (above 0 when a size cap left levels out).
  template <typename MakeCoarser, typename Announce>
  void build(int level_count, MakeCoarser&& make_coarser, Announce&& announce,
             int coarsest_run_index = 0) {
    level_count = std::max(level_count, 1);
    first_run_index_ = std::max(coarsest_run_index, 0);
    announce(top_, first_run_index_ + level_count - 1);
    for (int depth = 1; depth < level_count; ++depth) {
      levels_.push_back(make_coarser(coarsest(), depth));
      announce(*levels_.back(), first_run_index_ + level_count - 1 - depth);
    }
  }

  template <typename MakeCoarser>
  void build(int level_count, MakeCoarser&& make_coarser, int coarsest_run_index = 0) {
    build(level_count, std::forward<MakeCoarser>(make_coarser), [](Level&, int) {},
          coarsest_run_index);
  }

  // Coarse-to-fine run. run_level(Level&, int run_index);
  // reconstruct(Level& coarse, int run_index) folds coarse into its parent.
  // Returns the run index the top level (or, after a boundary stop, the
  // current level) was given.
  template <typename RunLevel, typename Reconstruct>
  int run(RunLevel&& run_level, Reconstruct&& reconstruct, const bool& cancelled,
          OnCancel on_cancel) {
    int i = first_run_index_;
    while (!levels_.empty()) {
      if (on_cancel == OnCancel::stop_at_level_boundary && cancelled) {
        break;
      }
      Level& level = *levels_.back();
      if (on_cancel != OnCancel::reconstruct_remaining || !cancelled) {
        run_level(level, i);
      }
      reconstruct(level, i);
      levels_.pop_back();
      ++i;
    }
    Level& current = coarsest();
    if (on_cancel != OnCancel::reconstruct_remaining || !cancelled) {
      run_level(current, i);
    }
    drop_all();
    return i;
  }

  // Run without cancellation (every level is run).
  template <typename RunLevel, typename Reconstruct>
  int run(RunLevel&& run_level, Reconstruct&& reconstruct) {
    static const bool never_cancelled = false;
    return run(std::forward<RunLevel>(run_level), std::forward<Reconstruct>(reconstruct),
               never_cancelled, OnCancel::never);
  }

 private:
  // The coarsest level alive (the top when none was built or all are gone).
  Level& coarsest() { return levels_.empty() ? top_ : *levels_.back(); }

  // Coarsest first: a level may still refer to its parent while it goes.
  void drop_all() {
    while (!levels_.empty()) {
      levels_.pop_back();
    }
  }

  Level& top_;
  std::deque<std::unique_ptr<Level>> levels_;
  int first_run_index_ = 0;
};

}  // namespace resampling
