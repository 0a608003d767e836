#include <omp.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <iterator>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

#include "fixtures.hpp"

namespace {

using Kernels = EmulationTest;

TEST_F(Kernels, RangesCoverEveryItemOnce) {
  sycl::queue q;
  struct Case {
    std::size_t rows, cols;
  } cases[] = {{1, 1}, {1, 1000}, {37, 3}, {64, 64}};
  for (const Case& c : cases) {
    std::vector<int> hits(c.rows * c.cols, 0);
    int* p = hits.data();
    q.parallel_for(sycl::range<2>(c.rows, c.cols), [=](sycl::item<2> it) {
      p[it.get_linear_id()] += 1;
      if (it.get_range(1) != c.cols) p[0] = -1000;
    });
    for (int h : hits) EXPECT_EQ(h, 1) << c.rows << "x" << c.cols;
  }
  std::vector<int> ids(1000);
  int* p = ids.data();
  q.parallel_for(sycl::range<1>(1000), [=](sycl::id<1> i) { p[i] = static_cast<int>(i[0]); });
  q.parallel_for(1000, [=](sycl::item<1> it) { p[it.get_linear_id()] += 1; });
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(ids[i], i + 1);
}

// Threads claim a launch's chunks as they come free: chunk counts that do not
// divide by the thread count, and more threads than chunks, must still run
// every item exactly once.
TEST_F(Kernels, EveryItemRunsOnceWhateverTheThreadCount) {
  sycl::queue q;
  const int saved = omp_get_max_threads();
  for (int threads : {2, 3, 5, 8}) {
    omp_set_num_threads(threads);
    for (std::size_t n : {std::size_t{1}, std::size_t{7}, std::size_t{193}, std::size_t{10007}}) {
      std::vector<int> hits(n, 0);
      int* p = hits.data();
      q.parallel_for(sycl::range<1>(n), [=](sycl::id<1> i) { p[i] += 1; });
      const std::size_t groups = n;  // one group per item: group launches chunk more finely
      std::vector<int> group_hits(groups * 3, 0);
      int* g = group_hits.data();
      q.parallel_for(sycl::nd_range<1>(sycl::range<1>(groups * 3), sycl::range<1>(3)),
                     [=](sycl::nd_item<1> it) { g[it.get_global_id(0)] += 1; });
      EXPECT_EQ(std::count(hits.begin(), hits.end(), 1), static_cast<long>(n)) << threads << " threads, " << n;
      EXPECT_EQ(std::count(group_hits.begin(), group_hits.end(), 1), static_cast<long>(groups * 3))
          << threads << " threads, " << n << " groups";
    }
  }
  omp_set_num_threads(saved);
}

// The pool hands each thread a run of consecutive chunks, so every such run
// must hold its share of the items to within one: chunks of two sizes bunched
// at the front gave some threads twice the groups of others.
TEST_F(Kernels, ConsecutiveChunksHoldTheirShareOfTheItems) {
  struct Case {
    std::size_t n, chunks;
  } cases[] = {{736, 512}, {1952, 512}, {7, 7}, {1000, 128}, {10007, 64}, {5, 3}};
  for (const Case& c : cases) {
    std::vector<std::size_t> begins, ends;
    for (std::size_t k = 0; k < c.chunks; ++k) {
      std::size_t b, e;
      hostsycl::detail::spread_bounds(c.n, c.chunks, k, b, e);
      begins.push_back(b);
      ends.push_back(e);
    }
    EXPECT_EQ(begins.front(), 0u) << c.n;
    EXPECT_EQ(ends.back(), c.n) << c.n;
    for (std::size_t k = 1; k < c.chunks; ++k) EXPECT_EQ(begins[k], ends[k - 1]) << c.n << " chunk " << k;
    for (std::size_t runs : {2, 3, 5, 8}) {
      for (std::size_t r = 0; r < runs && runs <= c.chunks; ++r) {
        const std::size_t first = c.chunks / runs * r + std::min(r, c.chunks % runs);
        const std::size_t last = c.chunks / runs * (r + 1) + std::min(r + 1, c.chunks % runs);
        const double share = static_cast<double>(c.n) * static_cast<double>(last - first) / static_cast<double>(c.chunks);
        const double items = static_cast<double>(ends[last - 1] - begins[first]);
        EXPECT_LT(std::abs(items - share), 1.0) << c.n << " items, " << runs << " runs, run " << r;
      }
    }
  }
}

// Runs of more chunks than a claim counter can count take several chunks per
// claim, from their own threads and from those that take over their ends.
TEST_F(Kernels, LongRunsOfChunksRunEveryChunkOnce) {
  const int saved = omp_get_max_threads();
  for (int threads : {2, 3}) {
    omp_set_num_threads(threads);
    constexpr std::size_t chunks = 200003;
    std::vector<std::atomic<int>> hits(chunks);
    hostsycl::detail::run_chunks(
        chunks, [](void* context, std::size_t c) { static_cast<std::atomic<int>*>(context)[c].fetch_add(1); },
        hits.data());
    const auto once = std::count_if(hits.begin(), hits.end(), [](const std::atomic<int>& h) { return h.load() == 1; });
    EXPECT_EQ(once, static_cast<long>(chunks)) << threads << " threads";
  }
  omp_set_num_threads(saved);
}

// Back-to-back launches that alternate between many and few threads: a
// helper still leaving a wide launch must find nothing to claim in the
// narrow one that follows, nor run the wide one's kernel on its chunks.
TEST_F(Kernels, LaunchesAlternatingInWidthRunEveryItemOnce) {
  sycl::queue q;
  const int saved = omp_get_max_threads();
  constexpr std::size_t n = 193;
  std::vector<int> hits(n);
  for (int launch = 0; launch < 2000; ++launch) {
    omp_set_num_threads(launch % 2 == 0 ? 8 : 2 + launch % 3);
    std::fill(hits.begin(), hits.end(), 0);
    int* p = hits.data();
    const int mark = launch + 1;
    q.parallel_for(sycl::nd_range<1>(sycl::range<1>(n), sycl::range<1>(1)),
                   [=](sycl::nd_item<1> it) { p[it.get_global_id(0)] += mark; });
    if (std::count(hits.begin(), hits.end(), mark) != static_cast<long>(n)) {
      ADD_FAILURE() << "launch " << launch;
      break;
    }
  }
  omp_set_num_threads(saved);
}

// Chunks that outlast the launcher's spin (10 ms): it parks, and each helper
// that finishes must wake it, or the launch never returns. Two items of
// sixteen take 25 ms, the others 1 ms: the launcher is done long before.
TEST_F(Kernels, LaunchesWaitForSlowChunksOnOtherThreads) {
  sycl::queue q;
  const int saved = omp_get_max_threads();
  omp_set_num_threads(8);
  constexpr std::size_t n = 16;
  std::vector<std::atomic<int>> hits(n);
  for (int launch = 0; launch < 20; ++launch) {
    for (auto& h : hits) h.store(0);
    std::atomic<int>* p = hits.data();
    q.parallel_for(sycl::nd_range<1>(sycl::range<1>(n), sycl::range<1>(1)), [=](sycl::nd_item<1> it) {
      std::this_thread::sleep_for(std::chrono::milliseconds(it.get_global_id(0) % 8 == 7 ? 25 : 1));
      p[it.get_global_id(0)].fetch_add(1);
    });
    const auto once = std::count_if(hits.begin(), hits.end(), [](const std::atomic<int>& h) { return h.load() == 1; });
    ASSERT_EQ(once, static_cast<long>(n)) << "launch " << launch;
  }
  omp_set_num_threads(saved);
}

// Reverses each work-group through local memory: every item must have written
// before any reads, so this fails without a working barrier.
TEST_F(Kernels, GroupReversalThroughLocalMemory) {
  sycl::queue q;
  constexpr std::size_t n = 96, group = 32;
  std::vector<int> in(n), out(n, -1);
  std::iota(in.begin(), in.end(), 0);
  {
    sycl::buffer<int> bin(in.data(), sycl::range<1>(n)), bout(out.data(), sycl::range<1>(n));
    q.submit([&](sycl::handler& h) {
      sycl::accessor src(bin, h, sycl::read_only);
      sycl::accessor dst(bout, h, sycl::write_only, sycl::no_init);
      sycl::local_accessor<int, 1> tile(sycl::range<1>(group), h);
      h.parallel_for(sycl::nd_range<1>(n, group), [=](sycl::nd_item<1> it) {
        const std::size_t l = it.get_local_id(0);
        tile[l] = src[it.get_global_id()];
        sycl::group_barrier(it.get_group());
        dst[it.get_global_id()] = tile[group - 1 - l];
      });
    });
  }
  for (std::size_t g = 0; g < n / group; ++g)
    for (std::size_t l = 0; l < group; ++l) EXPECT_EQ(out[g * group + l], static_cast<int>(g * group + group - 1 - l));
}

// Each phase passes every item's value to its left neighbour through local
// memory (the last item reads the first's); after `phases` phases item l
// holds item (l + phases) mod size's input plus `phases`. Group sizes cover
// a single item (its barriers wait for nobody), the wrap of the ring and
// groups larger than any before them on the thread, one after another.
TEST_F(Kernels, BarrierPhasesRotateThroughLocalMemory) {
  sycl::queue q;
  struct Case {
    std::size_t group;
    int phases;
  } cases[] = {{1, 2}, {2, 1}, {3, 3}, {256, 1}, {64, 5}, {1000, 2}, {257, 4}};
  for (const Case& c : cases) {
    const std::size_t n = 3 * c.group;
    std::vector<int> values(n);
    std::iota(values.begin(), values.end(), 0);
    {
      sycl::buffer<int> b(values.data(), sycl::range<1>(n));
      q.submit([&](sycl::handler& h) {
        sycl::accessor v(b, h, sycl::read_write);
        sycl::local_accessor<int, 1> tile(sycl::range<1>(c.group), h);
        const std::size_t size = c.group;
        const int phases = c.phases;
        h.parallel_for(sycl::nd_range<1>(n, c.group), [=](sycl::nd_item<1> it) {
          const std::size_t l = it.get_local_id(0);
          int mine = v[it.get_global_id()];
          for (int p = 0; p < phases; ++p) {
            tile[l] = mine;
            sycl::group_barrier(it.get_group());
            mine = tile[(l + 1) % size] + 1;
            sycl::group_barrier(it.get_group());
          }
          v[it.get_global_id()] = mine;
        });
      });
    }
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t first = i / c.group * c.group;
      const std::size_t from = first + (i - first + c.phases) % c.group;
      ASSERT_EQ(values[i], static_cast<int>(from) + c.phases) << "group " << c.group << ", item " << i;
    }
  }
}

// Items that return before the barrier the others meet leave their stacks to
// the items after them, and a later, larger group on the same thread starts
// its items on whichever stacks that left where. Each running item keeps
// values in its own frame across the barriers and reads the tile written by
// all items: two running items on one stack, or a barrier that lets one
// through early, shows in the results. When only item 0 meets the barriers it
// ends last, on the launching thread's stack; when only the first and the
// last do, the ring passes over all the ended items between them.
TEST_F(Kernels, ItemsEndingBeforeTheBarrierLeaveTheirStacksToTheNext) {
  sycl::queue q;
  const int saved = omp_get_max_threads();
  omp_set_num_threads(1);
  struct Case {
    std::size_t group;
    int phases;
    bool (*early)(std::size_t l, std::size_t group);
  } cases[] = {
      {16, 2, [](std::size_t l, std::size_t) { return l % 4 == 1; }},
      {16, 1, [](std::size_t l, std::size_t) { return l % 2 == 1; }},
      {24, 3, [](std::size_t l, std::size_t) { return l % 3 == 1; }},
      {40, 2, [](std::size_t l, std::size_t) { return l == 1; }},
      {64, 2, [](std::size_t l, std::size_t) { return l % 5 == 1; }},
      {9, 1, [](std::size_t l, std::size_t) { return l == 1; }},
      {12, 2, [](std::size_t l, std::size_t) { return l != 0; }},
      {10, 3, [](std::size_t l, std::size_t group) { return l != 0 && l + 1 != group; }},
      {20, 1, [](std::size_t l, std::size_t group) { return l >= group / 2; }},
  };
  for (const Case& c : cases) {
    const std::size_t n = 3 * c.group;
    std::vector<int> out(n, -1);
    std::vector<char> early(c.group);
    for (std::size_t l = 0; l < c.group; ++l) early[l] = c.early(l, c.group);
    int* p = out.data();
    const char* e = early.data();
    q.submit([&](sycl::handler& h) {
      sycl::local_accessor<int, 1> tile(sycl::range<1>(c.group), h);
      const std::size_t size = c.group;
      const int phases = c.phases;
      h.parallel_for(sycl::nd_range<1>(n, c.group), [=](sycl::nd_item<1> it) {
        const std::size_t l = it.get_local_id(0);
        const int g = static_cast<int>(it.get_global_id(0));
        tile[l] = g;
        if (e[l]) {
          p[g] = g;
          return;
        }
        volatile int mine[8];
        for (int k = 0; k < 8; ++k) mine[k] = g + k;
        int sum = 0;
        for (int phase = 0; phase < phases; ++phase) {
          sycl::group_barrier(it.get_group());
          sum += tile[size - 1 - l];
        }
        for (int k = 0; k < 8; ++k)
          if (mine[k] != g + k) sum = -1;
        p[g] = sum;
      });
    });
    q.wait();
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t l = i % c.group, first = i - l;
      const int expected = early[l] ? static_cast<int>(i) : c.phases * static_cast<int>(first + c.group - 1 - l);
      ASSERT_EQ(out[i], expected) << "group " << c.group << ", item " << i;
    }
  }
  omp_set_num_threads(saved);
}

// Item 0 decides whether a group meets at barriers: when it returns before
// any, the rest of the group runs as a plain loop in which barriers return at
// once, on the launching thread and in later groups alike.
TEST_F(Kernels, BarriersReturnAtOnceAfterItemZeroEndedWithoutOne) {
  sycl::queue q;
  const int saved = omp_get_max_threads();
  omp_set_num_threads(1);
  constexpr std::size_t group = 8, n = 3 * group;
  std::vector<int> out(n, -1);
  int* p = out.data();
  q.parallel_for(sycl::nd_range<1>(n, group), [=](sycl::nd_item<1> it) {
    const std::size_t g = it.get_global_id(0);
    if (it.get_local_id(0) == 0) return;
    p[g] = static_cast<int>(g);
    sycl::group_barrier(it.get_group());
    sycl::group_barrier(it.get_group());
    p[g] += 1000;
  });
  q.wait();
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(out[i], i % group == 0 ? -1 : static_cast<int>(i) + 1000) << i;
  omp_set_num_threads(saved);
}

// Tree sum of a 2-D tile in local memory: several barrier phases per group.
TEST_F(Kernels, TileSumWithTreeReduction) {
  sycl::queue q;
  constexpr std::size_t rows = 8, cols = 16, tile_r = 4, tile_c = 8;
  std::vector<float> in(rows * cols);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i % 7);
  std::vector<float> sums((rows / tile_r) * (cols / tile_c), -1.0f);
  {
    sycl::buffer<float, 2> bin(in.data(), sycl::range<2>(rows, cols));
    sycl::buffer<float, 2> bsum(sums.data(), sycl::range<2>(rows / tile_r, cols / tile_c));
    q.submit([&](sycl::handler& h) {
      sycl::accessor src(bin, h, sycl::read_only);
      sycl::accessor sum(bsum, h, sycl::write_only);
      sycl::local_accessor<float, 1> scratch(sycl::range<1>(tile_r * tile_c), h);
      h.parallel_for(sycl::nd_range<2>({rows, cols}, {tile_r, tile_c}), [=](sycl::nd_item<2> it) {
        const std::size_t l = it.get_local_linear_id();
        scratch[l] = src[it.get_global_id()];
        for (std::size_t stride = tile_r * tile_c / 2; stride > 0; stride /= 2) {
          it.barrier(sycl::access::fence_space::local_space);
          if (l < stride) scratch[l] += scratch[l + stride];
        }
        if (l == 0) sum[it.get_group().get_group_id()] = scratch[0];
      });
    });
  }
  for (std::size_t gr = 0; gr < rows / tile_r; ++gr)
    for (std::size_t gc = 0; gc < cols / tile_c; ++gc) {
      float expected = 0;
      for (std::size_t r = 0; r < tile_r; ++r)
        for (std::size_t c = 0; c < tile_c; ++c) expected += in[(gr * tile_r + r) * cols + gc * tile_c + c];
      EXPECT_EQ(sums[gr * (cols / tile_c) + gc], expected);
    }
}

// The shape of a windowed filter: 32 x 32 groups, a haloed tile in local
// memory and a private array per work-item, so every item is a fiber.
TEST_F(Kernels, LargeGroupsWithHaloTile) {
  sycl::queue q;
  constexpr std::size_t n = 64, g = 32, halo = 1, t = g + 2 * halo;
  std::vector<float> in(n * n), out(n * n, -1.0f);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>((i * 37) % 101);
  {
    sycl::buffer<float, 2> bin(in.data(), sycl::range<2>(n, n)), bout(out.data(), sycl::range<2>(n, n));
    q.submit([&](sycl::handler& h) {
      sycl::accessor src(bin, h, sycl::read_only);
      sycl::accessor dst(bout, h, sycl::write_only, sycl::no_init);
      sycl::local_accessor<float, 2> tile(sycl::range<2>(t, t), h);
      h.parallel_for(sycl::nd_range<2>({n, n}, {g, g}), [=](sycl::nd_item<2> it) {
        const long row = long(it.get_global_id(0)), col = long(it.get_global_id(1));
        const std::size_t ly = it.get_local_id(0), lx = it.get_local_id(1);
        for (long dy = -1; dy <= 1; ++dy)
          for (long dx = -1; dx <= 1; ++dx) {
            const long r = std::clamp(row + dy, 0L, long(n) - 1), c = std::clamp(col + dx, 0L, long(n) - 1);
            tile[ly + halo + dy][lx + halo + dx] = src[r][c];
          }
        sycl::group_barrier(it.get_group());
        float s[256];
        int count = 0;
        for (long dy = -1; dy <= 1; ++dy)
          for (long dx = -1; dx <= 1; ++dx) s[count++] = tile[ly + halo + dy][lx + halo + dx];
        for (int i = count; i < 256; ++i) s[i] = 0.0f;
        float sum = 0.0f;
        for (float v : s) sum += v;
        dst[row][col] = sum;
      });
    });
  }
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t c = 0; c < n; ++c) {
      float expected = 0.0f;
      for (long dy = -1; dy <= 1; ++dy)
        for (long dx = -1; dx <= 1; ++dx)
          expected += in[std::clamp(long(r) + dy, 0L, long(n) - 1) * n + std::clamp(long(c) + dx, 0L, long(n) - 1)];
      ASSERT_EQ(out[r * n + c], expected) << r << "," << c;
    }
}

TEST_F(Kernels, NdItemIdsWithoutBarrier) {
  sycl::queue q;
  constexpr std::size_t rows = 6, cols = 8;
  std::vector<int> out(rows * cols, 0);
  int* p = out.data();
  q.parallel_for(sycl::nd_range<2>({rows, cols}, {3, 4}), [=](sycl::nd_item<2> it) {
    const auto g = it.get_group();
    const bool consistent = it.get_global_id(0) == g.get_group_id(0) * 3 + it.get_local_id(0) &&
                            it.get_global_id(1) == g.get_group_id(1) * 4 + it.get_local_id(1) &&
                            it.get_group_range(0) == 2 && it.get_group_range(1) == 2 &&
                            it.get_global_range() == sycl::range<2>(rows, cols) &&
                            it.get_local_range() == sycl::range<2>(3, 4) &&
                            g.get_local_id() == it.get_local_id();
    p[it.get_global_linear_id()] = consistent ? 1 : -1;
  });
  for (int v : out) EXPECT_EQ(v, 1);
}

TEST_F(Kernels, ReductionsMinMaxSum) {
  sycl::queue q;
  constexpr std::size_t n = 10007;
  std::vector<float> data(n);
  for (std::size_t i = 0; i < n; ++i) data[i] = std::sin(static_cast<float>(i)) * 100.0f;
  const float* d = data.data();
  float* results = sycl::malloc_shared<float>(3, q);
  results[0] = 50.0f;  // combined with the existing value
  results[1] = 0.0f;
  results[2] = 0.0f;
  q.parallel_for(sycl::range<1>(n), sycl::reduction(results, sycl::minimum<float>()),
                 sycl::reduction(results + 1, sycl::maximum<float>()),
                 sycl::reduction(results + 2, 0.0f, sycl::plus<float>()),
                 [=](sycl::id<1> i, auto& mn, auto& mx, auto& sum) {
                   mn.combine(d[i]);
                   mx.combine(d[i]);
                   sum += d[i];
                 });
  EXPECT_EQ(results[0], std::min(50.0f, *std::min_element(data.begin(), data.end())));
  EXPECT_EQ(results[1], *std::max_element(data.begin(), data.end()));
  double exact = std::accumulate(data.begin(), data.end(), 0.0);
  EXPECT_NEAR(results[2], exact, 0.05);

  // A reduction over no items is refused like any empty launch.
  results[0] = 3.0f;
  EXPECT_EQ(thrown_code([&] {
              q.parallel_for(sycl::range<1>(0),
                             sycl::reduction(results, sycl::maximum<float>(),
                                             sycl::property_list{sycl::property::reduction::initialize_to_identity()}),
                             [=](sycl::id<1>, auto& mx) { mx.combine(1.0f); });
            }),
            sycl::errc::nd_range);
  EXPECT_EQ(results[0], 3.0f);
  sycl::free(results, q);
}

TEST_F(Kernels, ResultsDoNotDependOnThreadCount) {
  sycl::queue q;
  constexpr std::size_t rows = 33, cols = 47;
  std::vector<float> src(rows * cols);
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = std::cos(static_cast<float>(i) * 0.37f) * 1e3f;
  auto run = [&](int threads) {
    const int saved = omp_get_max_threads();
    omp_set_num_threads(threads);
    std::vector<float> out(rows * cols);
    float* sum = sycl::malloc_shared<float>(2, q);
    sum[0] = sum[1] = 0.0f;
    const float* s = src.data();
    float* o = out.data();
    q.parallel_for(sycl::range<2>(rows, cols), [=](sycl::item<2> it) {
      const std::size_t y = it[0], x = it[1];
      float acc = 0;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          const std::size_t yy = std::min(rows - 1, static_cast<std::size_t>(std::max<long>(0, long(y) + dy)));
          const std::size_t xx = std::min(cols - 1, static_cast<std::size_t>(std::max<long>(0, long(x) + dx)));
          acc += s[yy * cols + xx];
        }
      o[y * cols + x] = acc / 9.0f;
    });
    q.parallel_for(sycl::range<2>(rows, cols), sycl::reduction(sum, sycl::plus<float>()),
                   [=](sycl::id<2> i, auto& r) { r += o[i[0] * cols + i[1]]; });
    // One-dimensional launches combine their items in vector lanes.
    q.parallel_for(sycl::range<1>(rows * cols), sycl::reduction(sum + 1, sycl::plus<float>()),
                   [=](sycl::id<1> i, auto& r) { r += o[i[0]]; });
    out.insert(out.end(), sum, sum + 2);
    sycl::free(sum, q);
    omp_set_num_threads(saved);
    return out;
  };
  const auto one = run(1);
  const auto many = run(4);
  ASSERT_EQ(one.size(), many.size());
  for (std::size_t i = 0; i < one.size(); ++i) EXPECT_EQ(one[i], many[i]) << i;
}

// The item loops are built per instruction-set level; each level the
// processor offers must give the baseline's bits, contraction included (a
// fused multiply-add rounds once). 16 x 13 + 8 + 3 items reach the wide
// blocks, the 8-wide block and the items after it.
TEST_F(Kernels, EveryItemLoopLevelGivesTheBaselineBits) {
  sycl::queue q;
  constexpr std::size_t n = 16 * 13 + 8 + 3;
  std::vector<float> a(n), b(n);
  const float specials[] = {0.0f, -0.0f, std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity(), 1e-40f, -2.5f, 0.5f, 1e30f};
  for (std::size_t i = 0; i < n; ++i) {
    a[i] = i < std::size(specials) ? specials[i] : std::sin(static_cast<float>(i) * 0.731f) * 97.3f;
    b[i] = std::cos(static_cast<float>(i) * 1.37f) * 3.1f;
  }
  auto run = [&](int level) {
    hostsycl::set_item_loop_level(level);
    std::vector<float> out(n * 5);
    const float *pa = a.data(), *pb = b.data();
    float* o = out.data();
    q.parallel_for(sycl::range<1>(n), [=](sycl::id<1> id) {
      const std::size_t i = id[0];
      const float x = pa[i], y = pb[i];
      o[i] = x * y + y;
      o[n + i] = sycl::sqrt(sycl::fabs(x)) / y;
      o[2 * n + i] = sycl::floor(x * 0.37f) + static_cast<float>(static_cast<int>(y * 1000.0f));
      o[3 * n + i] = sycl::fmin(x, y) - (x > y ? x : y);
      o[4 * n + i] = sycl::pow(sycl::fabs(y), 0.7071f);
    });
    // The same through the rows of a two-dimensional launch.
    std::vector<float> rows(n);
    float* r = rows.data();
    q.parallel_for(sycl::range<2>(1, n), [=](sycl::id<2> id) { r[id[1]] = pa[id[1]] * pb[id[1]] - pa[id[1]]; });
    out.insert(out.end(), rows.begin(), rows.end());
    // A reduction's sum, whose rounding follows the order of combining.
    float* sum = sycl::malloc_shared<float>(1, q);
    *sum = 0.0f;
    q.parallel_for(sycl::range<1>(n), sycl::reduction(sum, sycl::plus<float>()),
                   [=](sycl::id<1> id, auto& total) { total += pb[id[0]] * 0.37f; });
    out.push_back(*sum);
    sycl::free(sum, q);
    return out;
  };
  const int own = hostsycl::detail::item_loop_level();
  const std::vector<float> baseline = run(0);
  for (int level = 1; level <= hostsycl::processor_item_loop_level(); ++level) {
    const std::vector<float> at_level = run(level);
    ASSERT_EQ(hostsycl::detail::item_loop_level(), level);
    for (std::size_t i = 0; i < baseline.size(); ++i)
      EXPECT_EQ(std::bit_cast<std::uint32_t>(at_level[i]), std::bit_cast<std::uint32_t>(baseline[i]))
          << "level " << level << ", value " << i;
  }
  hostsycl::set_item_loop_level(own);
}

// A level above the processor's would stop the process on an unknown
// instruction: it runs at the processor's level instead.
TEST_F(Kernels, ItemLoopLevelStaysWithinTheProcessor) {
  const int own = hostsycl::detail::item_loop_level();
  const int best = hostsycl::processor_item_loop_level();
  struct Case {
    int requested, expected;
  } cases[] = {{-1, 0}, {0, 0}, {best, best}, {best + 1, best}, {7, best}};
  for (const Case& c : cases) {
    hostsycl::set_item_loop_level(c.requested);
    EXPECT_EQ(hostsycl::detail::item_loop_level(), c.expected) << c.requested;
  }
  hostsycl::set_item_loop_level(own);
}

TEST_F(Kernels, AtomicsUnderContentionSumExactly) {
  sycl::queue q;
  unsigned* counter = sycl::malloc_shared<unsigned>(4, q);
  std::fill(counter, counter + 4, 0u);
  q.parallel_for(sycl::range<1>(100000), [=](sycl::id<1> i) {
    sycl::atomic_ref<unsigned, sycl::memory_order::relaxed, sycl::memory_scope::device> c(counter[i[0] % 4]);
    c.fetch_add(1u);
  });
  for (int i = 0; i < 4; ++i) EXPECT_EQ(counter[i], 25000u);
  // Local-memory atomics inside groups run as fibers.
  q.submit([&](sycl::handler& h) {
    sycl::local_accessor<unsigned, 1> local(sycl::range<1>(1), h);
    h.parallel_for(sycl::nd_range<1>(4096, 256), [=](sycl::nd_item<1> it) {
      if (it.get_local_id(0) == 0) local[0] = 0;
      sycl::group_barrier(it.get_group());
      sycl::atomic_ref<unsigned, sycl::memory_order::relaxed, sycl::memory_scope::work_group,
                       sycl::access::address_space::local_space>(local[0])
          .fetch_add(1u);
      sycl::group_barrier(it.get_group());
      if (it.get_local_id(0) == 0)
        sycl::atomic_ref<unsigned, sycl::memory_order::relaxed, sycl::memory_scope::device>(counter[0])
            .fetch_add(local[0]);
    });
  });
  EXPECT_EQ(counter[0], 25000u + 4096u);
  sycl::free(counter, q);
}

TEST_F(Kernels, RefusesOversizedAndMalformedLaunches) {
  sycl::queue q;
  int* hit = sycl::malloc_shared<int>(1, q);
  *hit = 0;
  auto mark = [=](auto) { *hit = 1; };
  struct Case {
    const char* name;
    std::function<void()> launch;
    sycl::errc expected;
  } cases[] = {
      {"2^31 items", [&] { q.parallel_for(sycl::range<1>(std::size_t{1} << 31), mark); }, sycl::errc::nd_range},
      {"2^31 items in 2-D", [&] { q.parallel_for(sycl::range<2>(std::size_t{1} << 16, std::size_t{1} << 15), mark); },
       sycl::errc::nd_range},
      {"no rows of 2^31 - 1 items", [&] { q.parallel_for(sycl::range<2>(0, (std::size_t{1} << 31) - 1), mark); },
       sycl::errc::nd_range},
      // AdaptiveCpp's CPU backend divides by an empty range: refused here too.
      {"no items", [&] { q.parallel_for(sycl::range<1>(0), mark); }, sycl::errc::nd_range},
      {"no items in 2-D", [&] { q.parallel_for(sycl::range<2>(0, 5), mark); }, sycl::errc::nd_range},
      {"no groups", [&] { q.parallel_for(sycl::nd_range<1>(0, 8), mark); }, sycl::errc::nd_range},
      {"global not a multiple of local", [&] { q.parallel_for(sycl::nd_range<1>(100, 32), mark); }, sycl::errc::nd_range},
      {"2-D global not a multiple", [&] { q.parallel_for(sycl::nd_range<2>({64, 30}, {8, 8}), mark); },
       sycl::errc::nd_range},
      {"zero local size", [&] { q.parallel_for(sycl::nd_range<1>(64, 0), mark); }, sycl::errc::nd_range},
      {"group above the device limit", [&] { q.parallel_for(sycl::nd_range<1>(16384, 16384), mark); },
       sycl::errc::nd_range},
      {"2^31 items as nd_range", [&] { q.parallel_for(sycl::nd_range<1>(std::size_t{1} << 31, 256), mark); },
       sycl::errc::nd_range},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(thrown_code(c.launch), c.expected) << c.name;
    EXPECT_EQ(*hit, 0) << c.name;
  }
  sycl::free(hit, q);
}

TEST_F(Kernels, KernelExceptionsBecomeSyclExceptions) {
  sycl::queue q;
  EXPECT_EQ(thrown_code([&] {
              q.parallel_for(sycl::range<1>(64), [=](sycl::id<1> i) {
                if (i[0] == 17) throw std::runtime_error("boom");
              });
            }),
            sycl::errc::kernel);
  EXPECT_EQ(thrown_code([&] {
              q.parallel_for(sycl::nd_range<1>(64, 16), [=](sycl::nd_item<1> it) {
                sycl::group_barrier(it.get_group());
                if (it.get_global_id(0) == 40) throw std::runtime_error("boom");
              });
            }),
            sycl::errc::kernel);
  EXPECT_EQ(thrown_code([&] { q.single_task([] { throw std::runtime_error("boom"); }); }), sycl::errc::kernel);
}

// Work-items that throw after a barrier end on their own stacks, which never
// run again (item 0 on the launching thread's, which goes on once the others
// have ended): the launch still fails as a whole, the launching thread is left
// outside any exception handler, and the next launch on the thread (one
// group, so it runs on the launching thread) gets working stacks back from
// the pool.
TEST_F(Kernels, ItemsThrowingAfterABarrierLeaveTheThreadClean) {
  sycl::queue q;
  constexpr std::size_t group = 48;
  struct Case {
    const char* name;
    bool (*throws)(std::size_t l);
  } cases[] = {
      {"every third", [](std::size_t l) { return l % 3 == 1; }},
      {"item 0", [](std::size_t l) { return l == 0; }},
      {"the last", [](std::size_t l) { return l + 1 == group; }},
      {"all", [](std::size_t) { return true; }},
  };
  for (const Case& c : cases) {
    std::vector<char> throws(group);
    for (std::size_t l = 0; l < group; ++l) throws[l] = c.throws(l);
    const char* t = throws.data();
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(thrown_code([&] {
                  q.parallel_for(sycl::nd_range<1>(group, group), [=](sycl::nd_item<1> it) {
                    sycl::group_barrier(it.get_group());
                    if (t[it.get_local_id(0)]) throw std::runtime_error("boom");
                    sycl::group_barrier(it.get_group());
                  });
                }),
                sycl::errc::kernel)
          << c.name;
      EXPECT_FALSE(std::current_exception()) << c.name;
      EXPECT_EQ(std::uncaught_exceptions(), 0) << c.name;
    }
    std::vector<int> out(group, -1);
    int* p = out.data();
    q.submit([&](sycl::handler& h) {
      sycl::local_accessor<int, 1> tile(sycl::range<1>(group), h);
      h.parallel_for(sycl::nd_range<1>(group, group), [=](sycl::nd_item<1> it) {
        const std::size_t l = it.get_local_id(0);
        tile[l] = static_cast<int>(l);
        sycl::group_barrier(it.get_group());
        p[l] = tile[group - 1 - l];
      });
    });
    q.wait();
    for (std::size_t l = 0; l < group; ++l) EXPECT_EQ(out[l], static_cast<int>(group - 1 - l)) << c.name;
  }
}

// An item that throws before the barrier the others meet ends there and the
// next item starts on its stack; the others still meet, the launch fails as
// a whole and the thread's next group runs on its stacks as before.
TEST_F(Kernels, ItemsThrowingBeforeTheFirstBarrierLeaveTheThreadClean) {
  sycl::queue q;
  constexpr std::size_t group = 20;
  std::vector<int> out(group, -1);
  int* p = out.data();
  EXPECT_EQ(thrown_code([&] {
              q.submit([&](sycl::handler& h) {
                sycl::local_accessor<int, 1> tile(sycl::range<1>(group), h);
                h.parallel_for(sycl::nd_range<1>(group, group), [=](sycl::nd_item<1> it) {
                  const std::size_t l = it.get_local_id(0);
                  tile[l] = static_cast<int>(l);
                  if (l % 4 == 2) throw std::runtime_error("boom");
                  sycl::group_barrier(it.get_group());
                  p[l] = tile[group - 1 - l];
                });
              });
              q.wait();
            }),
            sycl::errc::kernel);
  EXPECT_FALSE(std::current_exception());
  for (std::size_t l = 0; l < group; ++l) {
    if (l % 4 != 2) {
      EXPECT_EQ(out[l], static_cast<int>(group - 1 - l)) << l;
    }
  }
  std::vector<int> again(2 * group, -1);
  p = again.data();
  q.submit([&](sycl::handler& h) {
    sycl::local_accessor<int, 1> tile(sycl::range<1>(2 * group), h);
    h.parallel_for(sycl::nd_range<1>(2 * group, 2 * group), [=](sycl::nd_item<1> it) {
      const std::size_t l = it.get_local_id(0);
      tile[l] = static_cast<int>(l);
      sycl::group_barrier(it.get_group());
      p[l] = tile[2 * group - 1 - l];
    });
  });
  q.wait();
  for (std::size_t l = 0; l < 2 * group; ++l) EXPECT_EQ(again[l], static_cast<int>(2 * group - 1 - l));
}

TEST_F(Kernels, BrokenDeviceSkipsKernelsButNotCopies) {
  const sycl::device gpu = install_gpu();
  sycl::queue q(gpu);
  int* d = sycl::malloc_device<int>(4, q);
  const int src[4] = {1, 2, 3, 4};
  int back[4] = {};
  q.memcpy(d, src, sizeof src).wait();
  hostsycl::break_kernels(gpu);
  q.parallel_for(sycl::range<1>(4), [=](sycl::id<1> i) { d[i] = 0; }).wait();
  q.memcpy(back, d, sizeof back).wait();
  EXPECT_EQ(back[3], 4);
  hostsycl::clear_faults(gpu);
  q.parallel_for(sycl::range<1>(4), [=](sycl::id<1> i) { d[i] = 0; }).wait();
  q.copy(d, back, 4).wait();
  EXPECT_EQ(back[3], 0);
  sycl::free(d, q);
}

TEST_F(Kernels, InjectedSubmissionFailure) {
  const sycl::device gpu = install_gpu();
  sycl::queue q(gpu);
  hostsycl::fail_next_kernel_submission(gpu, sycl::errc::memory_allocation, "out of resources");
  try {
    q.single_task([] {});
    FAIL() << "expected a throw";
  } catch (const sycl::exception& e) {
    EXPECT_EQ(e.code(), sycl::errc::memory_allocation);
    EXPECT_STREQ(e.what(), "out of resources");
  }
  EXPECT_NO_THROW(q.single_task([] {}));
}

}  // namespace
