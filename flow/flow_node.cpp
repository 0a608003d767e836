// The flow node's driver, its walk submission and its per-cell kernels.
#include <span>

#include "device/buffers.hpp"
#include "device/mt19937_shuffle.hpp"
#include "flow/flow.hpp"

namespace flow {

namespace {

// Feedback of one visit into the working height.
constexpr float feedback_per_strength = 1e-5f;

}  // namespace

Flow::Flow(const NodeCall& call, const Parameters& parameters, const float* heights, float* flow,
           const float* seed_probability)
    : ProgressTracker(call),
      size(static_cast<std::size_t>(parameters.height), static_cast<std::size_t>(parameters.width)),
      parameters(parameters),
      // Read-only inputs are never copied back into the host's arrays.
      heights_in(create_buffer(const_cast<float*>(heights), size, call.queue, false)),
      work_height(size),
      flow_out(create_buffer(flow, size, call.queue, true)),
      batch_flow(size),
      seed_probability(create_buffer(const_cast<float*>(seed_probability), size, call.queue, false)) {}

void Flow::process() {
  // The particle list holds one entry per cell; a field it cannot hold is
  // refused before any kernel runs over it.
  flow::check_cell_count(parameters.width, parameters.height);
  copy_heights();
  fill_pits();

  std::vector<sycl::float2> particles = seed_particles(seed_probability, size, parameters.seed);
  if (particles.empty()) return;  // flow_out keeps what the host passed
  const auto n = static_cast<std::uint32_t>(particles.size());
  mt19937_shuffle(std::span<sycl::float2>(particles), parameters.seed);
  std::vector<sycl::float2> table = direction_table(parameters.seed);
  const TraceBudget budget = trace_budget(parameters.width, parameters.length);
  const std::vector<Batch> batches = batch_schedule(n, size.size(), budget);
  const std::vector<std::uint32_t> indices = sort_walks(particles, size, batches);
  {
    ParticleBuffer particle_buffer(particles.data(), sycl::range<1>(particles.size()));
    WalkIndexBuffer walk_indices(indices.data(), sycl::range<1>(indices.size()));
    DirectionBuffer directions(table.data(), sycl::range<1>(table.size()));
    clear_flow();
    add_total(static_cast<double>(max_batches));

    const float feedback = parameters.strength * feedback_per_strength;
    for (const Batch& batch : batches) {
      if (batch.short_count > 0) {
        flow(particle_buffer, walk_indices, batch.start, batch.short_count, short_trace_steps,
             work_height, batch_flow, directions);
      }
      flow(particle_buffer, walk_indices, batch.start + batch.short_count, batch.long_count,
           budget.long_max_steps, work_height, batch_flow, directions);
      accumulate(batch.norm, feedback);
      add(1.0);
      if (cancelled) break;
    }
  }  // releasing the buffers waits for the walks that read them
}

void Flow::fill_pits() { flow::fill_pits(queue, work_height, parameters.width); }

void Flow::flow(ParticleBuffer& particles, WalkIndexBuffer& walk_indices, std::uint32_t start,
                std::uint32_t count, std::uint32_t max_steps, FloatBuffer& heights,
                VisitBuffer& visits, DirectionBuffer& directions) {
  if (count == 0) return;
  const std::uint32_t seed = parameters.seed;
  queue.submit([&](sycl::handler& h) {
    sycl::accessor starts{particles, h, sycl::read_only};
    sycl::accessor indices{walk_indices, h, sycl::read_only};
    sycl::accessor height{heights, h, sycl::read_only};
    sycl::accessor visit{visits, h, sycl::read_write};
    sycl::accessor table{directions, h, sycl::read_only};
    const TracedArea area(heights.get_range());
    h.parallel_for(sycl::range<1>(count), [=](sycl::id<1> i) {
      const std::size_t w = start + i[0];
      const std::uint32_t k = indices[w];
      std::uint32_t s = k + seed;
      if (s == 0) s = hash_random_zero_replacement;
      xorshift32(s);
      // Copies in the walk's own frame: the visits' atomic adds could
      // otherwise change the captured accessors and area as far as the
      // compiler knows, and every step would load them again.
      const auto local_height = height;
      const auto local_visit = visit;
      const auto local_table = table;
      const TracedArea local_area = area;
      walk_flow_particle(starts[w], s, max_steps, local_area, local_height, local_visit, local_table);
    });
  });
}

void Flow::copy_heights() {
  queue.submit([&](sycl::handler& h) {
    sycl::accessor in{heights_in, h, sycl::read_only};
    sycl::accessor out{work_height, h, sycl::write_only, sycl::no_init};
    h.parallel_for(size, [=](sycl::id<2> cell) { out[cell] = in[cell]; });
  });
}

void Flow::clear_flow() {
  queue.submit([&](sycl::handler& h) {
    sycl::accessor out{flow_out, h, sycl::write_only, sycl::no_init};
    sycl::accessor visits{batch_flow, h, sycl::write_only, sycl::no_init};
    h.parallel_for(size, [=](sycl::id<2> cell) {
      out[cell] = 0.0f;
      visits[cell] = 0u;
    });
  });
}

void Flow::accumulate(float norm, float feedback) {
  queue.submit([&](sycl::handler& h) {
    sycl::accessor out{flow_out, h, sycl::read_write};
    sycl::accessor visits{batch_flow, h, sycl::read_write};
    sycl::accessor height{work_height, h, sycl::read_write};
    h.parallel_for(size, [=](sycl::id<2> cell) {
      const float a = kernel_math::after_unit_adds(0.0f, visits[cell]);
      out[cell] += folded_flow(a, norm);
      height[cell] += a * feedback;
      visits[cell] = 0u;
    });
  });
}

}  // namespace flow
