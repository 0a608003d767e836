// DebrisSimulation through its C export, and the batch driver.
#include <gtest/gtest.h>

#include <hostsycl/emulation.hpp>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "debris_test_support.hpp"
#include "device/async_errors.hpp"
#include "device/callbacks.hpp"
#include "support/guarded_array.hpp"
#include "support/presented_processor.hpp"
#include "support/recording_callbacks.hpp"
#include "support/suite_device.hpp"
#include "vantor/debris.h"

namespace {

using debris_test::Grid;
using debris_test::parameters;

// Stands for a hole in the terrain and for a height scale that is not a number. It equals nothing,
// itself included, so results that may hold it are compared by bits or tested with isnan.
constexpr float nan_value = std::numeric_limits<float>::quiet_NaN();

// Holds the four arrays the node writes. The fills are values the tests can tell from results: ids
// and mask start at 7, so a cell that was not cleared shows, and the trail starts at -1, below any
// speed, so an untouched cell can be told from a rock at rest.
struct Images {
  Grid heights, ids, mask, trail;
  int status = -1;
  explicit Images(const Grid& input)
      : heights(input), ids(input.rows, input.cols, 7.0f), mask(input.rows, input.cols, 7.0f),
        trail(input.rows, input.cols, -1.0f) {}
};

// Compares bytes, not floats: two NaN cells with the same bits count as equal, and 0.0 differs
// from -0.0. The size test comes first because memcmp reads as many bytes as a holds from both
// vectors.
bool same_bits(const Grid& a, const Grid& b) {
  return a.values.size() == b.values.size() &&
         std::memcmp(a.values.data(), b.values.data(), a.values.size() * sizeof(float)) == 0;
}

// Rolling hills with a ridge, n x n.
Grid hills(uint32_t n) {
  Grid g(n, n);
  for (uint32_t y = 0; y < n; ++y) {
    for (uint32_t x = 0; x < n; ++x) {
      const float fx = float(x) / float(n), fy = float(y) / float(n);
      // Heights stay between -6 and 10. On a 32 x 32 grid, cell (8, 0) has fx = 0.25 and fy = 0,
      // which gives 6 * sin(1.5), about 5.98.
      g.at(x, y) = 6.0f * std::sin(6.0f * fx) * std::cos(5.0f * fy) + 4.0f * fy;
    }
  }
  return g;
}

// The world is n units wide for n cells, so one cell is one world unit and the sizes 0.5 to 4 can
// be read as cells. The nonzero seed is fixed, so two calls with equal arguments describe the same
// run.
debris::Parameters rocks(uint32_t n, uint32_t count) {
  debris::Parameters p = parameters(n, float(n));
  p.particle_count = count;
  p.min_size = 0.5f;
  p.max_size = 4.0f;
  p.friction = 0.3f;
  p.bounce = 0.4f;
  p.seed = 99;
  return p;
}

// Gives each test its own queue, made and destroyed through the C functions, and a run method that
// calls the node with a recording callback table. Tests that need another device build a queue
// themselves and call the export directly.
class DebrisNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log belongs to the type and not to the fixture, so it would still hold the calls of the
    // test before.
    TableA::log.clear();
    const HostCallbacks table = TableA::table();
    queue = CreateSyclQueue(suite_device_key(), &table);
    ASSERT_NE(queue, nullptr);
  }
  void TearDown() override {
    DestroySyclQueue(queue);
    // Some tests replace the device list. Restoring it here also covers a test body that a failed
    // ASSERT left early.
    hostsycl::restore_default_devices();
  }

  // Runs on guarded copies: the node must write exactly its N x N cells.
  Images run(const Grid& input, const debris::Parameters& p) {
    // The images start from the input and the fill values. They are copied into the guarded
    // arrays, the node works on those, and the results are copied back.
    Images out(input);
    GuardedArray<float> heights(out.heights.values), ids(out.ids.values), mask(out.mask.values),
        trail(out.trail.values);
    // After run returns, the log describes this one call, which is what the tests count on when
    // they compare the number of calls.
    TableA::log.clear();
    const HostCallbacks table = TableA::table();
    out.status = DebrisSimulation(queue, heights.data(), ids.data(), mask.data(), trail.data(), &p, &table);
    // Checked before the values are copied back, since the copies carry no guards and a write past
    // either end would no longer show.
    for (const auto* array : {&heights, &ids, &mask, &trail}) EXPECT_TRUE(array->guards_intact());
    out.heights.values = heights.values();
    out.ids.values = ids.values();
    out.mask.values = mask.values();
    out.trail.values = trail.values();
    return out;
  }

  void* queue = nullptr;
};

TEST_F(DebrisNodeTest, NoRocksClearsIdsAndMaskAndKeepsTheRest) {
  const Grid input = hills(32);
  const Images out = run(input, rocks(32, 0));
  EXPECT_EQ(out.status, VANTOR_STATUS_SUCCESS);
  EXPECT_TRUE(same_bits(out.heights, input));
  EXPECT_TRUE(same_bits(out.trail, Grid(32, 32, -1.0f)));
  EXPECT_TRUE(same_bits(out.ids, Grid(32, 32, 0.0f)));
  EXPECT_TRUE(same_bits(out.mask, Grid(32, 32, 0.0f)));
  // The node reports progress once, at 0, even with no rocks. The total of one call also rules out
  // an error line.
  EXPECT_EQ(TableA::log.progress, std::vector<double>{0.0});
  EXPECT_EQ(TableA::log.total_calls(), 1u);
}

// Rocks that stay where they were dropped, with only moved rocks rendered:
// no footprint cell to draw, so the terrain keeps its heights.
TEST_F(DebrisNodeTest, UnmovedRocksLeftUnrenderedDrawNothing) {
  // Level ground has no slope to set a rock sliding, so each rock ends where it was placed.
  const Grid flat(32, 32, 2.0f);
  debris::Parameters p = rocks(32, 300);
  // With render_all at 0, a rock whose position did not change gets no work items, so ids and mask
  // are cleared and nothing is drawn over them.
  p.render_all = 0;
  const Images out = run(flat, p);
  EXPECT_EQ(out.status, VANTOR_STATUS_SUCCESS);
  EXPECT_TRUE(same_bits(out.heights, flat));
  EXPECT_TRUE(same_bits(out.ids, Grid(32, 32, 0.0f)));
  EXPECT_TRUE(same_bits(out.mask, Grid(32, 32, 0.0f)));
  EXPECT_TRUE(TableA::log.errors.empty());
}

// Checks what must hold in each cell whatever the rocks do: terrain is never lowered, holes stay
// holes, and ids and mask agree.
TEST_F(DebrisNodeTest, InvariantsOfARun) {
  struct Case {
    const char* name;
    uint8_t render_all;
    uint32_t distribution;
    uint32_t count;
    // The run must raise more cells than this, so that the checks per cell are not met by a run
    // that drew nothing. The mostly small rocks cover fewer cells and get a lower floor.
    int least_raised;
  };
  // The last case has 1100 rocks, more than the 1024 of one batch, so it runs as batches of 1024
  // and 76.
  const Case cases[] = {
      {"moved rocks", 0, 0, 300, 50}, {"all rocks", 1, 0, 300, 50}, {"mostly small", 1, 1, 1100, 10}};
  Grid input = hills(48);
  // Two holes in the terrain, to show that a NaN cell neither turns into a height nor receives an
  // id.
  input.at(20, 20) = nan_value;
  input.at(3, 40) = nan_value;
  for (const Case& c : cases) {
    debris::Parameters p = rocks(48, c.count);
    p.render_all = c.render_all;
    p.size_distribution = c.distribution;
    const Images out = run(input, p);
    ASSERT_EQ(out.status, VANTOR_STATUS_SUCCESS) << c.name;
    // Progress is reported once for the whole run and not once for each batch.
    EXPECT_EQ(TableA::log.progress, std::vector<double>{0.0}) << c.name;
    EXPECT_EQ(TableA::log.total_calls(), 1u) << c.name;
    int raised = 0, trailed = 0;
    for (std::size_t i = 0; i < input.values.size(); ++i) {
      const float before = input.values[i], after = out.heights.values[i], id = out.ids.values[i];
      // A NaN fails each ordered comparison, so the checks below cannot be applied to a hole, and
      // the loop moves on after its own two checks.
      if (std::isnan(before)) {
        EXPECT_TRUE(std::isnan(after)) << c.name << " cell " << i;
        EXPECT_EQ(id, 0.0f);
        continue;
      }
      EXPECT_GE(after, before) << c.name << " cell " << i;
      // The mask is derived from the id: exactly 1 where the id is positive, exactly 0 elsewhere.
      EXPECT_EQ(out.mask.values[i], id > 0.0f ? 1.0f : 0.0f) << c.name << " cell " << i;
      EXPECT_GE(id, 0.0f);
      EXPECT_LE(id, 1.0f);
      if (after > before) {
        ++raised;
      } else {
        EXPECT_EQ(id, 0.0f) << c.name << " cell " << i;  // an id only where a rock raised the cell
      }
      // The fill was -1, so any other value was stored by a rock. A NaN speed also differs from -1
      // and is counted.
      if (out.trail.values[i] != -1.0f) {
        ++trailed;
        // Written as a negated less-than because NaN < 0 is false and passes, while EXPECT_GE
        // would fail on it.
        EXPECT_FALSE(out.trail.values[i] < 0.0f);  // a rock on a NaN cell has a NaN speed
      }
    }
    EXPECT_GT(raised, c.least_raised) << c.name;
    EXPECT_GT(trailed, 50) << c.name;
  }
}

TEST_F(DebrisNodeTest, SameResultsOnEveryRunAndThreadCount) {
  const Grid input = hills(48);
  // 1500 rocks make two batches, 1024 and 476, so the second batch is covered by the comparison
  // too.
  const debris::Parameters p = rocks(48, 1500);
  // The thread count is a setting of the whole process, so it is put back before the results are
  // compared.
  const int saved = omp_get_max_threads();
  omp_set_num_threads(1);
  const Images one = run(input, p);
  omp_set_num_threads(8);
  const Images eight = run(input, p);
  // A second run with the same eight threads shows differences that come from scheduling alone and
  // not from the thread count.
  const Images again = run(input, p);
  omp_set_num_threads(saved);
  for (const Images* other : {&eight, &again}) {
    EXPECT_TRUE(same_bits(one.heights, other->heights));
    EXPECT_TRUE(same_bits(one.ids, other->ids));
    EXPECT_TRUE(same_bits(one.mask, other->mask));
    EXPECT_TRUE(same_bits(one.trail, other->trail));
  }
  // Without this, a node that left the terrain alone would pass the comparisons above.
  EXPECT_FALSE(same_bits(one.heights, input));
}

// The trail holds what a sequential run stores last into each cell, slot
// after slot and step after step, whatever the schedule: one batch, replayed
// here store by store on the untouched terrain. Cliffs around the hills
// make slopes whose normal's squared length overflows, so rocks sliding up
// to them take the normal's careful path.
TEST_F(DebrisNodeTest, TrailIsTheLastStoreOfASequentialRun) {
  for (const bool cliffs : {false, true}) {
    SCOPED_TRACE(cliffs);
    Grid input = hills(48);
    // The loop condition includes cliffs, so the first pass leaves the hills as they are.
    for (uint32_t y = 0; y < 48 && cliffs; ++y)
      for (uint32_t x = 0; x < 48; ++x)
        if (std::min({x, y, 47 - x, 47 - y}) < 6) input.at(x, y) = 1e25f;
    // 300 rocks fit into one batch. With a second batch the replay would need another batch value
    // and the terrain as the first batch left it.
    const debris::Parameters p = rocks(48, 300);
    const Images out = run(input, p);
    const debris::GlobalContext context = debris::make_context(p);
    // World units per cell, here 48 / 48 = 1.
    const float cell = p.world_size / float(p.resolution);
    uint32_t state = p.seed != 0u ? p.seed : hash_random_zero_replacement;
    const uint32_t batch_value = debris::next_batch_value(state);
    Grid expected(48, 48, -1.0f);
    // The simulation hands over row before column, while Grid::at takes x before y, so the two are
    // swapped here.
    const auto store = [&](uint32_t row, uint32_t column, float value) { expected.at(column, row) = value; };
    // The nesting defines which store wins: all steps of one slot come before the first step of
    // the next, so a higher slot overwrites a lower one. Swapping the loops would give another
    // trail.
    for (uint32_t slot = 0; slot < p.particle_count; ++slot) {
      const debris::PlacedRock rock = debris::place_rock(slot, batch_value, p);
      debris::ParticlePos pos{};
      pos.position = sycl::float4(rock.x, rock.y, 0.0f, rock.size);
      debris::ParticleSim sim{};
      sim.active = 1;
      for (uint32_t step = 0; step < debris::simulation_steps; ++step)
        debris::simulate_step(pos, sim, context, input, store, cell);
    }
    EXPECT_TRUE(same_bits(out.trail, expected));
  }
}

// The warp noise and the sliding are built once per instruction-set level:
// every level built and offered gives the baseline's bits.
TEST_F(DebrisNodeTest, SameResultsAtEveryInstructionSetLevel) {
  using kernel_variants::InstructionSet;
  const Grid input = hills(48);
  const debris::Parameters p = rocks(48, 1500);
  std::vector<Images> runs;
  for (const InstructionSet s : {InstructionSet::x86_64, InstructionSet::x86_64_v3, InstructionSet::x86_64_v4}) {
    // Skips a level above what this processor offers and a level whose kernels were not built.
    if (s > kernel_variants::processor_instruction_set() || !kernel_variants::kernels_built_for(s)) continue;
    // The object lives for one pass of the loop, so the run has to stay in the same block.
    PresentedProcessor presented(s);
    runs.push_back(run(input, p));
  }
  // The first level that ran is the reference. If none ran, the loop has no passes and runs[0] is
  // not read.
  for (const Images& other : runs) {
    EXPECT_TRUE(same_bits(runs[0].heights, other.heights));
    EXPECT_TRUE(same_bits(runs[0].ids, other.ids));
    EXPECT_TRUE(same_bits(runs[0].mask, other.mask));
    EXPECT_TRUE(same_bits(runs[0].trail, other.trail));
  }
}

TEST_F(DebrisNodeTest, SeedZeroIsTheReplacementSeed) {
  const Grid input = hills(32);
  debris::Parameters p = rocks(32, 200);
  p.seed = 0;
  const Images zero = run(input, p);
  // The same constant the placement starts from when its state would be zero.
  p.seed = 0xa2351342u;
  const Images replacement = run(input, p);
  // The batches are the same; only the warp textures differ (their seeds use
  // 0 as it is), so the same rocks slide the same way with other surfaces.
  EXPECT_TRUE(same_bits(zero.trail, replacement.trail));
  // Collects the distinct ids, so the number of cells a rock covers does not matter in the
  // comparison.
  const auto ids_of = [](const Images& images) {
    std::set<float> ids(images.ids.values.begin(), images.ids.values.end());
    return ids;
  };
  const std::set<float> a = ids_of(zero), b = ids_of(replacement);
  std::size_t shared = 0;
  for (float id : a) shared += b.count(id);
  // Integer arithmetic: with 201 distinct ids in a, more than 201 * 9 / 10 = 180 of them have to
  // appear in b.
  EXPECT_GT(shared, a.size() * 9 / 10);  // a rock that barely rises may stay below the terrain
  // A different seed must move the rocks. Otherwise the equal trails above could come from a node
  // that ignores the seed.
  p.seed = 5;
  EXPECT_FALSE(same_bits(run(input, p).trail, zero.trail));
}

// Each refusal names what it refused in one log_error line and calls nothing
// else. A zero height scale raised every rock to an infinite height.
TEST_F(DebrisNodeTest, InvalidArgumentsAnswer3WithOneErrorLine) {
  Grid h(16, 16, 1.0f), ids(16, 16, 2.0f), mask(16, 16, 3.0f), trail(16, 16, 4.0f);
  const debris::Parameters good = rocks(16, 10);
  // Copies the valid parameters and changes one field, so each refusal has a single cause. The
  // lambdas capture nothing, which lets them convert to the plain function pointer.
  const auto with = [&](void (*change)(debris::Parameters&)) {
    debris::Parameters p = good;
    change(p);
    return p;
  };
  const debris::Parameters zero = with([](debris::Parameters& p) { p.resolution = 0; });
  const debris::Parameters huge = with([](debris::Parameters& p) { p.resolution = VANTOR_DEBRIS_MAX_RESOLUTION + 1; });
  const debris::Parameters flat = with([](debris::Parameters& p) { p.height_scale = 0.0f; });
  // Negative zero compares equal to zero and must be refused in the same way.
  const debris::Parameters minus_flat = with([](debris::Parameters& p) { p.height_scale = -0.0f; });
  const debris::Parameters endless = with([](debris::Parameters& p) { p.height_scale = std::numeric_limits<float>::infinity(); });
  const debris::Parameters unscaled = with([](debris::Parameters& p) { p.height_scale = nan_value; });
  // world_size / (N x height_scale) overflows.
  const debris::Parameters overflow = with([](debris::Parameters& p) { p.height_scale = 1e-40f; });
  const HostCallbacks table = TableA::table();
  struct Case {
    const char* named;  // what the message names
    void* queue;
    float *heights, *ids, *mask, *trail;
    const debris::Parameters* p;
  };
  const Case cases[] = {
      {"queue", nullptr, h.data(), ids.data(), mask.data(), trail.data(), &good},
      {"heights", queue, nullptr, ids.data(), mask.data(), trail.data(), &good},
      {"rock_ids", queue, h.data(), nullptr, mask.data(), trail.data(), &good},
      {"rock_mask", queue, h.data(), ids.data(), nullptr, trail.data(), &good},
      {"speed_trail", queue, h.data(), ids.data(), mask.data(), nullptr, &good},
      {"parameters", queue, h.data(), ids.data(), mask.data(), trail.data(), nullptr},
      {"resolution", queue, h.data(), ids.data(), mask.data(), trail.data(), &zero},
      {"resolution", queue, h.data(), ids.data(), mask.data(), trail.data(), &huge},
      {"height_scale", queue, h.data(), ids.data(), mask.data(), trail.data(), &flat},
      {"height_scale", queue, h.data(), ids.data(), mask.data(), trail.data(), &minus_flat},
      {"height_scale", queue, h.data(), ids.data(), mask.data(), trail.data(), &endless},
      {"height_scale", queue, h.data(), ids.data(), mask.data(), trail.data(), &unscaled},
      {"resolution x height_scale", queue, h.data(), ids.data(), mask.data(), trail.data(), &overflow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    TableA::log.clear();
    EXPECT_EQ(DebrisSimulation(c.queue, c.heights, c.ids, c.mask, c.trail, c.p, &table), VANTOR_STATUS_ERROR);
    // An ASSERT, because the lines below read errors[0].
    ASSERT_EQ(TableA::log.errors.size(), 1u);
    // rfind with start position 0 can match only at the beginning, so this tests for a prefix.
    EXPECT_EQ(TableA::log.errors[0].rfind("Error: ", 0), 0u) << TableA::log.errors[0];
    EXPECT_NE(TableA::log.errors[0].find(c.named), std::string::npos) << TableA::log.errors[0];
    // The error line is the only callback, so the arguments are refused before progress is
    // reported.
    EXPECT_EQ(TableA::log.total_calls(), 1u);
  }
  EXPECT_TRUE(same_bits(h, Grid(16, 16, 1.0f)));
  EXPECT_TRUE(same_bits(ids, Grid(16, 16, 2.0f)));
  EXPECT_TRUE(same_bits(trail, Grid(16, 16, 4.0f)));
}

TEST_F(DebrisNodeTest, DeviceFailuresAnswer3WithAMessage) {
  // From here on the device list holds an emulated GPU. TearDown brings the usual devices back.
  hostsycl::set_devices({hostsycl::emulated_gpu_description("Test GPU")});
  const sycl::device gpu = sycl::device::get_devices(sycl::info::device_type::gpu).at(0);
  const HostCallbacks table = TableA::table();
  // A queue as CreateSyclQueue makes it.
  sycl::queue gpu_queue_object(gpu, queue_async_handler, sycl::property_list{sycl::property::queue::in_order()});
  // The export takes the queue as an untyped pointer. This one is a local object and is destroyed
  // with the test, not through DestroySyclQueue.
  void* gpu_queue = &gpu_queue_object;
  const Grid input = hills(32);
  struct Case {
    const char* name;
    void (*inject)(const sycl::device&, void*);
    const char* message;
  };
  const Case cases[] = {
      {"kernel", [](const sycl::device& d, void*) { hostsycl::fail_next_kernel_submission(d, sycl::errc::kernel); },
       "Runtime error on device"},
      {"allocation", [](const sycl::device& d, void*) { hostsycl::fail_allocations(d, hostsycl::always); },
       "Memory allocation error on device"},
  };
  for (const Case& c : cases) {
    Images out(input);
    // The fault has to be in place before the call. The kernel fault hits the next submission,
    // while the allocation fault lasts until it is cleared.
    c.inject(gpu, gpu_queue);
    TableA::log.clear();
    const debris::Parameters p = rocks(32, 50);
    EXPECT_EQ(DebrisSimulation(gpu_queue, out.heights.data(), out.ids.data(), out.mask.data(), out.trail.data(), &p,
                               &table),
              VANTOR_STATUS_ERROR)
        << c.name;
    ASSERT_EQ(TableA::log.errors.size(), 1u) << c.name;
    EXPECT_EQ(TableA::log.errors[0].rfind(c.message, 0), 0u) << TableA::log.errors[0];
    // Ends the allocation fault, so that it does not reach another case.
    hostsycl::clear_faults(gpu);
  }
}

TEST_F(DebrisNodeTest, DeviceWithItsOwnMemoryGivesTheCpuResults) {
  const Grid input = hills(32);
  const debris::Parameters p = rocks(32, 1100);
  // Runs on the fixture's queue before the device list is replaced. Its 1100 rocks take two
  // batches, so the state carried between batches is compared as well.
  const Images cpu = run(input, p);
  hostsycl::set_devices({hostsycl::emulated_gpu_description("Test GPU")});
  const sycl::device gpu = sycl::device::get_devices(sycl::info::device_type::gpu).at(0);
  sycl::queue gpu_queue(gpu, queue_async_handler, sycl::property_list{sycl::property::queue::in_order()});
  Images on_gpu(input);
  const HostCallbacks table = TableA::table();
  // Calls the export directly because run is tied to the fixture's queue.
  ASSERT_EQ(DebrisSimulation(&gpu_queue, on_gpu.heights.data(), on_gpu.ids.data(), on_gpu.mask.data(),
                             on_gpu.trail.data(), &p, &table),
            VANTOR_STATUS_SUCCESS);
  EXPECT_TRUE(same_bits(cpu.heights, on_gpu.heights));
  EXPECT_TRUE(same_bits(cpu.ids, on_gpu.ids));
  EXPECT_TRUE(same_bits(cpu.mask, on_gpu.mask));
  EXPECT_TRUE(same_bits(cpu.trail, on_gpu.trail));
}

// Raised from the progress report at the start of the node.
void* async_queue = nullptr;
// The progress callback receives just a number, so the queue reaches it through the global above,
// which the test sets before the call.
void raise_on_progress(double) {
  hostsycl::raise_async_error(*static_cast<sycl::queue*>(async_queue), "device lost");
}

TEST_F(DebrisNodeTest, AsynchronousErrorAnswers3) {
  HostCallbacks table = TableA::table();
  table.progress = &raise_on_progress;
  async_queue = queue;
  Images out(hills(16));
  const debris::Parameters p = rocks(16, 5);
  TableA::log.clear();
  EXPECT_EQ(DebrisSimulation(queue, out.heights.data(), out.ids.data(), out.mask.data(), out.trail.data(), &p, &table),
            VANTOR_STATUS_ERROR);
  // The call must leave at least one error line; the test does not fix how many.
  ASSERT_FALSE(TableA::log.errors.empty());
}

// The largest count gives 4194303 full batches, which is 4294966272 rocks, and a last one of 1023.
// Rounding up in 32 bits by adding 1023 first would wrap to a tiny number.
TEST(DebrisBatches, CountsSplitIntoBatchesOf1024WithoutWrapping) {
  struct Case {
    uint32_t count;
    uint64_t batches;
    uint32_t last;
  };
  const Case cases[] = {{0, 0, 0},     {1, 1, 1},       {1024, 1, 1024},
                        {1025, 2, 1},  {2048, 2, 1024}, {0xFFFFFFFFu, 4194304u, 1023}};
  for (const Case& c : cases) {
    // The sum of rocks is kept in 64 bits, so a driver that handed out too many could not wrap
    // back to the right total.
    uint64_t batches = 0, rocks_handed = 0;
    uint32_t last = 0;
    debris::for_each_batch(c.count, [&](uint32_t n) {
      ++batches;
      rocks_handed += n;
      last = n;
    });
    EXPECT_EQ(batches, c.batches) << c.count;
    EXPECT_EQ(rocks_handed, c.count);
    EXPECT_EQ(last, c.last) << c.count;
  }
}

// The rocks the driver placed last, read back from the slots.
struct Placed {
  sycl::float2 position;
  uint32_t seed;
};

// Runs the driver itself instead of the C export, because the slots are buffers inside the node
// and have to be read before it goes away.
std::vector<Placed> run_and_read_slots(uint32_t count, uint32_t slots) {
  sycl::queue q{suite_device(), sycl::property::queue::in_order()};
  const debris::Parameters p = rocks(32, count);
  Grid h = hills(32), ids(32, 32), mask(32, 32), trail(32, 32);
  std::vector<Placed> placed;
  debris_test::DefaultCall frame(q);
  debris::Debris node(frame.call, p, h.data(), ids.data(), mask.data(), trail.data());
  node.run();
  // Creating the host accessor waits for the kernels that write the buffer, so no separate wait is
  // needed.
  sycl::host_accessor ren{node.particle_ren, sycl::read_only};
  for (uint32_t k = 0; k < slots; ++k) placed.push_back({ren[k].placed_position, ren[k].seed});
  return placed;
}

TEST(DebrisBatches, A1025thRockRunsAsASecondBatchOfOne) {
  const debris::Parameters p = rocks(32, 1025);
  // The driver draws one value for each batch from a single running state, so the order of the two
  // calls below matters.
  uint32_t state = p.seed;
  const uint32_t first = debris::next_batch_value(state);
  const uint32_t second = debris::next_batch_value(state);
  // Recomputes the rock from slot and batch value and compares exactly, since the driver is
  // expected to use the same function.
  const auto expect_rock = [&](const Placed& got, uint32_t slot, uint32_t batch_value) {
    const debris::PlacedRock rock = debris::place_rock(slot, batch_value, p);
    EXPECT_EQ(got.position.x(), rock.x) << slot;
    EXPECT_EQ(got.position.y(), rock.y) << slot;
    EXPECT_EQ(got.seed, rock.seed) << slot;
  };
  const std::vector<Placed> one_batch = run_and_read_slots(1024, 2);
  expect_rock(one_batch[0], 0, first);
  expect_rock(one_batch[1], 1, first);
  // The second batch reuses the slots from 0 on. With one rock it overwrites slot 0 and leaves
  // slot 1 as the first batch wrote it, which shows that the batch length is respected.
  const std::vector<Placed> two_batches = run_and_read_slots(1025, 2);
  expect_rock(two_batches[0], 0, second);  // the second batch's only rock
  expect_rock(two_batches[1], 1, first);   // untouched by it
}

}  // namespace
