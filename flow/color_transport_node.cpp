// The colour transport node's driver, its walk submission and its per-cell
// kernels.
#include <cmath>
#include <span>

#include "device/buffers.hpp"
#include "device/mt19937_shuffle.hpp"
#include "flow/color_transport.hpp"

namespace color_transport {

namespace {

// With strength 1, a cell that counts 100 visits in a batch rises by 0.001 before the next batch
// walks.
constexpr float height_step_per_strength = 1e-5f;

// Both flags are template arguments, so each of the four combinations is its own kernel and no
// step tests them at run time. The call only queues the walks: start and count select a run of
// positions in the sorted particle list.
template <bool has_mask, bool no_jitter>
void submit_walks(sycl::queue& queue, ParticleBuffer& particles, WalkIndexBuffer& walk_indices,
                  std::uint32_t start, std::uint32_t count, const ColourWalk& walk,
                  FloatBuffer& work_height, FloatBuffer& channel0, FloatBuffer& channel1, FloatBuffer& channel2,
                  DepositBuffer& deposits, DirectionBuffer& directions, FloatBuffer& mask) {
  queue.submit([&](sycl::handler& h) {
    sycl::accessor starts{particles, h, sycl::read_only};
    sycl::accessor indices{walk_indices, h, sycl::read_only};
    sycl::accessor heights{work_height, h, sycl::read_only};
    sycl::accessor c0{channel0, h, sycl::read_only};
    sycl::accessor c1{channel1, h, sycl::read_only};
    sycl::accessor c2{channel2, h, sycl::read_only};
    // Read-write access orders the work. The long walks of a batch wait for its short ones, the
    // blend waits for both, and the next batch's walks wait for the blend that clears this buffer.
    sycl::accessor deposited{deposits, h, sycl::read_write};
    sycl::accessor table{directions, h, sycl::read_only};
    // The accessor is taken even without a mask, when the buffer holds a single cell. It may be
    // indexed by field cell only where has_mask is true.
    sycl::accessor factor{mask, h, sycl::read_only};
    h.parallel_for(sycl::range<1>(count), [=](sycl::id<1> i) {
      // w is a position in the sorted list, while indices[w] is the particle's place in the
      // shuffled list. Passing the latter ties the walk's seed to the particle, whatever order
      // sort_walks chose.
      const std::size_t w = start + i[0];
      // Copies in the walk's own frame: the deposits' 64-bit stores could
      // otherwise change the captured accessors' sizes as far as the
      // compiler knows, and every step would load them again.
      const auto local_heights = heights;
      const auto local_c0 = c0, local_c1 = c1, local_c2 = c2;
      const auto local_deposits = deposited;
      const auto local_table = table;
      const auto local_factor = factor;
      walk_colour_particle<has_mask, no_jitter>(indices[w], starts[w], walk, local_heights, local_c0, local_c1,
                                                local_c2, local_deposits, local_table, local_factor);
    });
  });
}

}  // namespace

// Maps the distance setting to a length in cells, rising exponentially from 0. For a height of
// 1000, 0.5 gives about 76, 0.95 about 777 and 1 gives 2000.
float pickup_distance(float distance, std::int32_t height) {
  const float rows = static_cast<float>(height);
  float D = rows * (std::exp(5.0f * distance) - 1.0f) / (std::exp(5.0f) - 1.0f);
  if (distance >= 0.95f) {
    // In double: (d - 0.95)^2 in single precision is off by 5e-7 at d = 1,
    // which would move the top of the range from exactly twice the height.
    const double over = static_cast<double>(distance) - 0.95;
    // The extra term is zero at 0.95, so the curve has no jump there. At 1 it is rows x 400 x
    // 0.0025, which adds one more height.
    D += static_cast<float>(static_cast<double>(rows) * 400.0 * (over * over));
  }
  return D;
}

// Weight of a cell's existing colour against the deposits: 146 at intensity 0, about 0.55 at 1,
// and 0 from about 1.043 upwards. An intensity of exactly -0.1f divides by zero and gives
// infinity, which blend() handles separately. Lower values and NaN end at 0.
float own_colour_weight(float intensity) {
  const float b = 16.0f / (intensity + 0.1f) - 14.0f;
  return b >= 0.0f ? b : 0.0f;
}

// The buffers are sized by the member size, so it must stay declared ahead of them in the class.
// work_height and deposits start without defined contents, and copy_heights() and clear_deposits()
// must write them before anything reads them.
ColorTransport::ColorTransport(const NodeCall& call, const Parameters& parameters,
                               const float* heights, float* channel0, float* channel1,
                               float* channel2, const float* seed_probability, const float* mask)
    : ProgressTracker(call),
      size(static_cast<std::size_t>(parameters.height), static_cast<std::size_t>(parameters.width)),
      parameters(parameters),
      // Read-only inputs are never copied back into the host's arrays.
      heights_in(create_buffer(const_cast<float*>(heights), size, call.queue, false)),
      work_height(size),
      channel0(create_buffer(channel0, size, call.queue, true)),
      channel1(create_buffer(channel1, size, call.queue, true)),
      channel2(create_buffer(channel2, size, call.queue, true)),
      deposits(size),
      seed_probability(create_buffer(const_cast<float*>(seed_probability), size, call.queue, false)),
      mask(create_buffer(const_cast<float*>(mask), size, call.queue, false)) {}

void ColorTransport::process() {
  // The particle list holds one entry per cell; a field it cannot hold is
  // refused before any kernel runs over it.
  flow::check_cell_count(parameters.width, parameters.height);
  // Pits are filled in a working copy, which later batches also raise, so the host's heights stay
  // as they were.
  copy_heights();
  fill_pits();

  std::vector<sycl::float2> particles =
      flow::seed_particles(seed_probability, size, parameters.seed);
  if (particles.empty()) return;  // the channels come back unchanged
  const auto n = static_cast<std::uint32_t>(particles.size());
  // Seeding runs row by row, so without the shuffle each batch would cover only a band of the
  // field. The batches are cut from the shuffled order.
  mt19937_shuffle(std::span<sycl::float2>(particles), parameters.seed);
  std::vector<sycl::float2> table = flow::direction_table(parameters.seed);
  const flow::TraceBudget budget = flow::trace_budget(parameters.width, parameters.length);
  const std::vector<flow::Batch> batches = flow::batch_schedule(n, size.size(), budget);
  // Reorders particles in place within the batch bounds, so it needs the finished schedule and
  // must run before particle_buffer wraps the vector.
  const std::vector<std::uint32_t> indices = flow::sort_walks(particles, size, batches);
  {
    // These buffers use the vectors' own memory. The vectors are declared outside the block so
    // that they outlive them.
    ParticleBuffer particle_buffer(particles.data(), sycl::range<1>(particles.size()));
    WalkIndexBuffer walk_indices(indices.data(), sycl::range<1>(indices.size()));
    DirectionBuffer directions(table.data(), sycl::range<1>(table.size()));
    const float b = own_colour_weight(parameters.intensity);
    const float f = parameters.blend;
    clear_deposits();
    // The total is 32 even when the schedule is shorter: 40 particles make batches of 2, hence 20
    // units.
    add_total(static_cast<double>(flow::max_batches));

    const float height_step = parameters.strength * height_step_per_strength;
    for (const flow::Batch& batch : batches) {
      if (batch.short_count > 0) {
        color_transport_full(particle_buffer, walk_indices, batch.start, batch.short_count,
                             budget.short_steps, work_height, channel0, channel1, channel2,
                             deposits, directions, mask);
      }
      // Long walks follow the short ones in the batch's range. With 1,000,000 particles a batch
      // has 31250, of which 23058 are short and 8192 long. Below 32 particles the long count is 0
      // and the call returns at once.
      color_transport_full(particle_buffer, walk_indices, batch.start + batch.short_count,
                           batch.long_count, budget.long_steps, work_height, channel0, channel1,
                           channel2, deposits, directions, mask);
      blend(batch.norm, b, f, height_step);
      add(1.0);
      // Tested after the blend, so a cancelled run leaves the channels with whole batches folded
      // in.
      if (cancelled) break;
    }
  }  // releasing the buffers waits for the walks that read them
}

void ColorTransport::fill_pits() { flow::fill_pits(queue, work_height, parameters.width); }

void ColorTransport::color_transport_full(ParticleBuffer& particles,
                                          WalkIndexBuffer& walk_indices, std::uint32_t start,
                                          std::uint32_t count, float budget,
                                          FloatBuffer& work_height, FloatBuffer& channel0,
                                          FloatBuffer& channel1, FloatBuffer& channel2,
                                          DepositBuffer& deposits, DirectionBuffer& directions,
                                          FloatBuffer& mask) {
  if (count == 0) return;
  const ColourWalk walk{parameters.seed, budget, pickup_distance(parameters.distance, parameters.height),
                        TracedArea(work_height.get_range())};
  // A mask buffer of one cell stands for no mask.
  const bool has_mask = mask.get_range().size() > 1;
  // Turns the run-time choices into template arguments: the tags carry their value in their type,
  // so decltype can read it at compile time.
  auto submit = [&](auto has_mask_tag, auto no_jitter_tag) {
    submit_walks<decltype(has_mask_tag)::value, decltype(no_jitter_tag)::value>(
        queue, particles, walk_indices, start, count, walk, work_height, channel0, channel1,
        channel2, deposits, directions, mask);
  };
  using yes = std::true_type;
  using no = std::false_type;
  if (has_mask) {
    parameters.no_jitter ? submit(yes{}, yes{}) : submit(yes{}, no{});
  } else {
    parameters.no_jitter ? submit(no{}, yes{}) : submit(no{}, no{});
  }
}

void ColorTransport::copy_heights() {
  queue.submit([&](sycl::handler& h) {
    sycl::accessor in{heights_in, h, sycl::read_only};
    sycl::accessor out{work_height, h, sycl::write_only, sycl::no_init};
    h.parallel_for(size, [=](sycl::id<2> cell) { out[cell] = in[cell]; });
  });
}

// Needed once, before the first batch; afterwards each blend leaves the deposits at zero.
void ColorTransport::clear_deposits() {
  queue.submit([&](sycl::handler& h) {
    sycl::accessor deposited{deposits, h, sycl::write_only, sycl::no_init};
    h.parallel_for(size, [=](sycl::id<2> cell) { deposited[cell] = CellDeposits{}; });
  });
}

namespace {

// own_colour_only: the own colour's weight is unbounded, so the blend leaves
// every channel as it is (and would otherwise compute inf x 0).
template <bool own_colour_only>
void submit_blend(sycl::queue& queue, sycl::range<2> size, float w, float b, float f,
                  float height_step, FloatBuffer& channel0, FloatBuffer& channel1,
                  FloatBuffer& channel2, DepositBuffer& deposits, FloatBuffer& work_height) {
  queue.submit([&](sycl::handler& h) {
    sycl::accessor c0{channel0, h, sycl::read_write};
    sycl::accessor c1{channel1, h, sycl::read_write};
    sycl::accessor c2{channel2, h, sycl::read_write};
    sycl::accessor deposited{deposits, h, sycl::read_write};
    sycl::accessor heights{work_height, h, sycl::read_write};
    h.parallel_for(size, [=](sycl::id<2> cell) {
      // Copied out first because the same cell is reset at the end of this kernel.
      const CellDeposits d = deposited[cell];
      const kernel_math::FloatPair a01 = kernel_math::unpacked(d.colours01);
      const kernel_math::FloatPair a2n = kernel_math::unpacked(d.colour2_visits);
      const float n = a2n.second;
      if constexpr (!own_colour_only) {
        const bool visited = n > 0.0f;
        // With b = 0 and no visits this divides by zero. The visited test below discards that
        // result and keeps the old colour.
        const float q = 1.0f / (n * w + b);
        const float v0 = c0[cell], v1 = c1[cell], v2 = c2[cell];
        c0[cell] = visited ? blended_colour(v0, a01.first, w, b, f, q) : v0;
        c1[cell] = visited ? blended_colour(v1, a01.second, w, b, f, q) : v1;
        c2[cell] = visited ? blended_colour(v2, a2n.first, w, b, f, q) : v2;
      }
      // Runs in both variants, so visited cells rise even when the colours are left alone. Three
      // visits at strength 1 add 3e-5.
      heights[cell] += n * height_step;
      deposited[cell] = CellDeposits{};
    });
  });
}

}  // namespace

void ColorTransport::blend(float w, float b, float f, float height_step) {
  // b is infinite only when the intensity cancels the 0.1 offset or comes close enough to overflow
  // the quotient. The kernel must still run then, to raise the heights and clear the deposits.
  if (std::isinf(b)) {
    submit_blend<true>(queue, size, w, b, f, height_step, channel0, channel1, channel2, deposits,
                       work_height);
  } else {
    submit_blend<false>(queue, size, w, b, f, height_step, channel0, channel1, channel2,
                        deposits, work_height);
  }
}

}  // namespace color_transport
