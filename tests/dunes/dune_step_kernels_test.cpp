// Pinned results of the dune step's kernels and of a whole run on one thread,
// where the float atomics add in the work-items' order: a change of any bit
// changes the hash. The level is 37 x 29, so rows end in a partial vector and
// border cells sit beside interior ones. Every instruction-set variant of the
// kernels that this processor can run must give the same bits.
#include <gtest/gtest.h>

#include <omp.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dune_fixtures.hpp"
#include "dunes/dune_step.hpp"
#include "support/each_instruction_set.hpp"
#include "support/read_back.hpp"
#include "support/recording_callbacks.hpp"

namespace {

using namespace arrakis;

// FNV-1a over whole words, each float's bit pattern one word.
std::uint32_t hash_of(const std::vector<float>& values) {
  std::uint32_t h = 2166136261u;
  for (const float v : values) h = (h ^ std::bit_cast<std::uint32_t>(v)) * 16777619u;
  return h;
}

bool same_bytes(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Kernels run inline on the calling thread: one order of the atomic adds.
class OneThread {
 public:
  OneThread() : saved_(omp_get_max_threads()) { omp_set_num_threads(1); }
  ~OneThread() { omp_set_num_threads(saved_); }
  OneThread(const OneThread&) = delete;
  OneThread& operator=(const OneThread&) = delete;

 private:
  int saved_;
};

constexpr int kWidth = 37, kHeight = 29;

// The fixture terrain (sand spikes of 3 on rolling bedrock, g = 1) with one
// iteration's wind field; the transport kernels start from it.
struct Stage {
  sycl::queue& queue = dune_test::cpu_queue();
  dune_test::Terrain terrain{kWidth, kHeight};
  LaplacianLevel level{Field(kWidth, kHeight, queue, terrain.surface.data(), true, true),
                       Field(kWidth, kHeight, queue, terrain.sand.data(), true, true),
                       Field(kWidth, kHeight, queue, terrain.trails.data(), true, true), queue};
  StepScalars scalars = step_scalars(dune_test::dune_defaults(kWidth, kHeight, 0.0f), kWidth);
  StepFields fields{level.size, queue};

  Stage() {
    smooth_surface(queue, level, fields);
    compute_wind_directions(queue, level, fields, scalars);
    compute_wind_exposure(queue, level, fields, scalars);
    queue.wait();
  }
  std::vector<float> delta() { return read_back(queue, level.sand_delta.get(), level.sand_delta.count()); }
};

struct KernelCase {
  const char* name;
  std::function<std::vector<float>(Stage&)> run;
  std::uint32_t hash;
};

void PrintTo(const KernelCase& c, std::ostream* os) { *os << c.name; }

const KernelCase kKernelCases[] = {
    {"wind_field",
     [](Stage& s) {
       std::vector<float> out = read_back(s.queue, s.fields.wind_dir_x.get(), s.fields.wind_dir_x.count());
       for (const Field* f : {&s.fields.wind_dir_y, &s.fields.wind_exposure}) {
         const std::vector<float> values = read_back(s.queue, f->get(), f->count());
         out.insert(out.end(), values.begin(), values.end());
       }
       return out;
     },
     3880334316u},
    {"lift",
     [](Stage& s) {
       lift(s.queue, s.level, s.fields, s.scalars, 3);
       return s.delta();
     },
     3159513101u},
    {"avalanche",
     [](Stage& s) {
       avalanche_sweep<false>(s.queue, s.level, s.scalars.talus_threshold);
       return s.delta();
     },
     4176285000u},
    {"smoothing_avalanche",
     [](Stage& s) {
       avalanche_sweep<true>(s.queue, s.level, 0.0f);
       return s.delta();
     },
     2416514847u},
    {"trails",
     [](Stage& s) {
       draw_wind_trails(s.queue, s.level, s.fields);
       return read_back(s.queue, s.level.wind_trails.get(), s.level.wind_trails.count());
     },
     1312663160u},
};

class DuneStepKernels : public ::testing::TestWithParam<KernelCase> {};

TEST_P(DuneStepKernels, GiveThePinnedBitsUnderEveryInstructionSet) {
  OneThread one;
  std::vector<float> baseline;
  for_each_variant([&](kernel_variants::InstructionSet level) {
    Stage stage;
    const std::vector<float> result = GetParam().run(stage);
    if (level == kernel_variants::InstructionSet::x86_64) baseline = result;
    EXPECT_TRUE(same_bytes(result, baseline));
    EXPECT_EQ(hash_of(result), GetParam().hash);
  });
}

INSTANTIATE_TEST_SUITE_P(Kernels, DuneStepKernels, ::testing::ValuesIn(kKernelCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An avalanche sweep sums what each cell receives in one fixed order, so the
// launch's split over threads must not change a bit.
TEST(DuneAvalancheSweep, GivesTheOneThreadBitsOnManyThreads) {
  for (const bool smoothing : {false, true}) {
    auto run = [&](int threads) {
      const int saved = omp_get_max_threads();
      omp_set_num_threads(threads);
      Stage stage;
      if (smoothing)
        avalanche_sweep<true>(stage.queue, stage.level, 0.0f);
      else
        avalanche_sweep<false>(stage.queue, stage.level, stage.scalars.talus_threshold);
      std::vector<float> result = stage.delta();
      omp_set_num_threads(saved);
      return result;
    };
    const std::vector<float> one = run(1);
    EXPECT_TRUE(same_bytes(run(8), one)) << "smoothing " << smoothing;
  }
}

// Three iterations through the export: surface, sand and trails.
TEST(DuneStepRun, GivesThePinnedBitsUnderEveryInstructionSet) {
  OneThread one;
  for_each_variant([&](kernel_variants::InstructionSet) {
    dune_test::Terrain t(70, 44);
    const DuneParameters p = dune_test::dune_defaults(70, 44, dune_test::dune_duration_for_steps(3));
    ASSERT_EQ(DuneSimulation(dune_test::cpu_queue_handle(), t.surface.data(), t.sand.data(), t.trails.data(), &p,
                             &quiet_callbacks()),
              0);
    EXPECT_EQ(hash_of(t.surface), 2413695454u);
    EXPECT_EQ(hash_of(t.sand), 484180509u);
    EXPECT_EQ(hash_of(t.trails), 581010138u);
  });
}

}  // namespace
