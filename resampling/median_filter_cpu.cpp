// The CPU forms of one filter pass, built once per instruction-set level
// (device/kernel_variants.hpp): they read the grid directly and share work
// between neighbouring cells, where a work-group's tile gains nothing.
#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "device/sycl_toolchain.hpp"
#include "resampling/median_cell.hpp"
#include "resampling/median_cpu_pass.hpp"

namespace median_filter {

namespace {

// The disc of radius R, rows outer: the order the samples are gathered in.
struct Offset {
  int dy, dx;
};

template <int R>
struct Disc {
  static constexpr int count = [] {
    int n = 0;
    for (int dy = -R; dy <= R; ++dy)
      for (int dx = -R; dx <= R; ++dx) n += in_disc(R, dy, dx) ? 1 : 0;
    return n;
  }();
  static constexpr std::array<Offset, count> offsets = [] {
    std::array<Offset, count> o{};
    int n = 0;
    for (int dy = -R; dy <= R; ++dy)
      for (int dx = -R; dx <= R; ++dx)
        if (in_disc(R, dy, dx)) o[n++] = Offset{dy, dx};
    return o;
  }();
};

// One compare-exchange: the smaller value goes to `low`, the larger to `high`.
struct Comparator {
  uint8_t low, high;
};

// Which comparators of `all` (over n wires) feed the wires `outputs`, found
// walking back from them.
constexpr std::vector<unsigned char> feeding_flags(const std::vector<Comparator>& all, int n,
                                                   std::array<int, 3> outputs) {
  // Bytes, not std::vector<bool>: clang cannot evaluate the bit vector in
  // a constant expression with libstdc++.
  std::vector<unsigned char> needed(static_cast<size_t>(n), 0);
  for (int w : outputs) needed[w] = 1;
  std::vector<unsigned char> keep(all.size(), 0);
  for (size_t c = all.size(); c-- > 0;) {
    if (needed[all[c].low] || needed[all[c].high]) {
      keep[c] = 1;
      needed[all[c].low] = needed[all[c].high] = 1;
    }
  }
  return keep;
}

// The comparators of `all` that feed the wires `outputs`, in their order.
constexpr std::vector<Comparator> feeding(const std::vector<Comparator>& all, int n, std::array<int, 3> outputs) {
  const std::vector<unsigned char> keep = feeding_flags(all, n, outputs);
  std::vector<Comparator> kept;
  for (size_t c = 0; c < all.size(); ++c)
    if (keep[c]) kept.push_back(all[c]);
  return kept;
}

// Batcher's odd-even merge sort over n entries, reduced to the comparators
// that decide entries m - 1, m and m + 1 (m = n / 2). Comparators reaching
// past n are dropped: entries there would be +inf and never move. Writes the
// network to `out` (when given) and answers its length.
constexpr int middle_network(int n, Comparator* out) {
  std::vector<Comparator> all;
  int p2 = 1;
  while (p2 < n) p2 *= 2;
  for (int p = 1; p < p2; p *= 2)
    for (int k = p; k >= 1; k /= 2)
      for (int j = k % p; j + k < p2; j += 2 * k)
        for (int i = 0; i < k && i + j + k < p2; ++i)
          if ((i + j) / (2 * p) == (i + j + k) / (2 * p) && i + j + k < n)
            all.push_back(Comparator{static_cast<uint8_t>(i + j), static_cast<uint8_t>(i + j + k)});
  const int m = n / 2;
  const std::vector<Comparator> kept = feeding(all, n, {m - 1, m, m + 1});
  if (out != nullptr) {
    for (const Comparator& c : kept) *out++ = c;
  }
  return static_cast<int>(kept.size());
}

template <int N>
struct MiddleNetwork {
  static constexpr int size = middle_network(N, nullptr);
  static constexpr std::array<Comparator, size> comparators = [] {
    std::array<Comparator, size> c{};
    middle_network(N, c.data());
    return c;
  }();
};

// The bitonic network that defines the filter, over n samples padded with
// the fill value to `entries`, without the comparators that cannot move
// anything. Each swaps when its `low` entry holds more than its `high` one
// (a descending pair names its upper entry `low`), so NaN, which compares
// false, never moves. Two entries that still hold the fill never swap; when
// `bounded` (no sample above the fill value) nothing swaps with a fill on
// its `high` side either, which leaves the entries past the next power of
// two above n alone. `kept` marks the comparators whose results reach
// entries m - 1, m and m + 1; `merge` is the stage size k of each.
struct BitonicMiddle {
  std::vector<Comparator> comparators;
  std::vector<int> merge;
  std::vector<unsigned char> kept;
};

constexpr BitonicMiddle bitonic_middle(int n, int entries, bool bounded) {
  BitonicMiddle network;
  std::vector<unsigned char> fill(static_cast<size_t>(entries), 0);
  for (int i = n; i < entries; ++i) fill[i] = 1;
  for (int k = 2; k <= entries; k *= 2) {
    for (int j = k / 2; j > 0; j /= 2) {
      for (int i = 0; i < entries; ++i) {
        const int l = i ^ j;
        if (l < i) continue;
        const bool ascending = (i & k) == 0;
        const Comparator c{static_cast<uint8_t>(ascending ? i : l), static_cast<uint8_t>(ascending ? l : i)};
        if (fill[c.high] && (bounded || fill[c.low])) continue;
        network.comparators.push_back(c);
        network.merge.push_back(k);
        fill[c.low] = fill[c.high] = 0;
      }
    }
  }
  const int m = n / 2;
  network.kept = feeding_flags(network.comparators, entries, {m - 1, m, m + 1});
  return network;
}

// Whether clamping the samples above the fill value to it keeps the middle
// entries of n samples without NaN: the network then sorts, so those
// samples land past the Capacity - n fill entries, beyond the middle.
template <int N, unsigned Capacity>
inline constexpr bool fill_clamp_exact = N / 2 + 1 < static_cast<int>(Capacity) - N;

// Cells the strip form filters together: consecutive cells of a row, each
// sample of the disc held for all of them side by side, so every comparator
// of a network is one vector min and max across the cells. The CPU forms
// below leave to it the cells near NaN or signed zeros of both signs.
constexpr int strip_cells = 16;

// One comparator across the cells of a strip, with the filter's swap rule,
// which holds for NaN and signed zeros too. The two rows never overlap.
// The lower end is swapped on the bits: as a select of the value just
// loaded, GCC makes it a masked store behind a branch. The upper end is the
// processor's max, which follows the same rule.
template <int L>
inline void compare_exchange(float* low, float* high) {
  VANTOR_INDEPENDENT_ITERATIONS
  for (int l = 0; l < L; ++l) {
    const float x = low[l];
    const float y = high[l];
    const uint32_t x_bits = sycl::bit_cast<uint32_t>(x);
    const uint32_t y_bits = sycl::bit_cast<uint32_t>(y);
    low[l] = sycl::bit_cast<float>(x_bits ^ ((x_bits ^ y_bits) & (x > y ? ~0u : 0u)));
    high[l] = x > y ? x : y;
  }
}

// A network's comparators as offsets into a strip's samples s[entry][cell]:
// the loop then spends no instructions finding its rows.
template <typename Network, int L>
struct StripNetwork {
  struct Rows {
    uint16_t low, high;
  };
  static constexpr std::array<Rows, Network::size> rows = [] {
    std::array<Rows, Network::size> r{};
    for (int i = 0; i < Network::size; ++i) {
      r[i] = Rows{static_cast<uint16_t>(Network::comparators[i].low * L),
                  static_cast<uint16_t>(Network::comparators[i].high * L)};
    }
    return r;
  }();
};

// Runs the network on the strip's samples s[entry][cell].
template <typename Network, int L>
inline void run_strip_network(float (*s)[L]) {
  float* samples = &s[0][0];
  for (const auto& r : StripNetwork<Network, L>::rows) compare_exchange<L>(samples + r.low, samples + r.high);
}

// ---------------------------------------------------------------------------
// The bitonic network on a strip, a few stages at a time: a window of
// consecutive stages splits the entries into groups it never mixes, and a
// group runs all the window's stages loaded and stored once, its entries in
// registers. One comparator at a time, the network is bound by its loads
// and stores.
//
// A group runs every comparator of its stages, also those the reduced
// network (bitonic_middle) leaves out: one left out because its entries
// still hold the fill value never swaps, and one whose results reach no
// middle entry only writes entries that no comparator kept reads later.
// Windows and groups without a kept comparator are skipped.

// The windows: the merges k = 2, 4 and 8 whole, over groups of 8
// consecutive entries; then the stages of each larger merge in runs of at
// most three distances j (the last run 4, 2, 1), over groups of 2^stages
// entries j_smallest apart. Within a group every comparator of a merge k
// >= 16 runs the same way, ascending where the group's entries have bit k
// clear.
constexpr int sorted_group_entries = 8;

// One window's groups that run the same way.
struct GroupRun {
  uint8_t stages;  // 1 .. 3 distances of one merge, or 0: the merges k = 2, 4, 8
  bool descending;
  uint16_t stride;  // between a group's entries, in floats of the strip
  uint16_t first, count;  // in the network's group list
};

// Enough for the 256 entries of the filter's network.
constexpr int max_group_runs = 32;
constexpr int max_groups = 1024;

struct GroupedPlan {
  int runs = 0, groups = 0;
  // Entries the groups touch: the rest keep the fill value.
  int entries = 0;
  std::array<GroupRun, max_group_runs> run{};
  // Each group as the offset of its first entry in the strip.
  std::array<uint16_t, max_groups> group{};
};

// The windows of a network over `entries` entries, in order, as the merge
// k, the largest and smallest distance j they run (0, 0 for the first).
struct StageWindow {
  int k, largest, smallest;
};

constexpr std::vector<StageWindow> stage_windows(int entries) {
  std::vector<StageWindow> windows{{sorted_group_entries, 0, 0}};
  for (int k = 2 * sorted_group_entries; k <= entries; k *= 2) {
    int stages = std::countr_zero(static_cast<unsigned>(k));
    for (int j = k / 2; stages > 0;) {
      const int run = (stages - 1) % 3 + 1;
      windows.push_back(StageWindow{k, j, j >> (run - 1)});
      j >>= run;
      stages -= run;
    }
  }
  return windows;
}

// Plans the network of n samples among `entries` as runs of groups, on a
// strip of L cells.
constexpr GroupedPlan plan_groups(int n, int entries, bool bounded, int L) {
  const BitonicMiddle network = bitonic_middle(n, entries, bounded);
  GroupedPlan plan;
  plan.entries = n;
  size_t c = 0;
  for (const StageWindow& w : stage_windows(entries)) {
    const bool sorted = w.largest == 0;
    // Bits an entry's index varies by within its group.
    const int mask = sorted ? sorted_group_entries - 1 : 2 * w.largest - w.smallest;
    std::vector<unsigned char> needed(static_cast<size_t>(entries), 0);
    for (; c < network.comparators.size() && (sorted ? network.merge[c] <= w.k : network.merge[c] == w.k); ++c) {
      const Comparator& e = network.comparators[c];
      if (!sorted && (e.low ^ e.high) < w.smallest) break;
      if (network.kept[c]) needed[std::min(e.low, e.high) & ~mask] = 1;
    }
    for (const bool descending : {false, true}) {
      GroupRun run{static_cast<uint8_t>(sorted ? 0 : std::countr_zero(static_cast<unsigned>(2 * w.largest / w.smallest))),
                   descending, static_cast<uint16_t>(sorted ? L : w.smallest * L), static_cast<uint16_t>(plan.groups), 0};
      for (int first = 0; first < entries; ++first) {
        if (!needed[first] || ((first & w.k) != 0) != descending) continue;
        if (plan.groups == max_groups) throw "more groups than planned for";
        plan.group[plan.groups++] = static_cast<uint16_t>(first * L);
        ++run.count;
        plan.entries = std::max(plan.entries, (first | mask) + 1);
      }
      if (run.count == 0) continue;
      if (plan.runs == max_group_runs) throw "more runs than planned for";
      plan.run[plan.runs++] = run;
    }
  }
  return plan;
}

template <int N, unsigned Capacity, bool Bounded>
struct GroupedBitonicNetwork {
  static constexpr GroupedPlan plan = plan_groups(N, static_cast<int>(Capacity), Bounded, strip_cells);
  static constexpr std::array<GroupRun, plan.runs> runs = [] {
    std::array<GroupRun, plan.runs> r{};
    for (int i = 0; i < plan.runs; ++i) r[i] = plan.run[i];
    return r;
  }();
  static constexpr std::array<uint16_t, plan.groups> groups = [] {
    std::array<uint16_t, plan.groups> g{};
    for (int i = 0; i < plan.groups; ++i) g[i] = plan.group[i];
    return g;
  }();
  static constexpr int entries = plan.entries;
};

// The comparators of one group of a run, over its entries 0 .. size - 1.
template <int Stages, bool Descending>
struct GroupComparators {
  static constexpr int size = Stages == 0 ? sorted_group_entries : 1 << Stages;
  static constexpr int count = Stages == 0 ? 24 : Stages * size / 2;
  static constexpr std::array<Comparator, count> comparators = [] {
    std::array<Comparator, count> c{};
    int i = 0;
    auto add = [&](int a, int b, bool ascending) {
      c[i++] = Comparator{static_cast<uint8_t>(ascending ? a : b), static_cast<uint8_t>(ascending ? b : a)};
    };
    if (Stages == 0) {
      // The merges k = 2 and 4 alternate within the group; k = 8 runs one way.
      for (int k = 2; k <= size; k *= 2)
        for (int j = k / 2; j > 0; j /= 2)
          for (int a = 0; a < size; ++a)
            if ((a & j) == 0) add(a, a | j, k < size ? (a & k) == 0 : !Descending);
    } else {
      for (int j = size / 2; j > 0; j /= 2)
        for (int a = 0; a < size; ++a)
          if ((a & j) == 0) add(a, a | j, !Descending);
    }
    return c;
  }();
};

// Runs one group: entries first, first + stride, ... of a strip, cell by
// cell. Each entry a constant index, the group stays in registers and the
// loop across the cells runs in vectors.
template <typename Group, int... E, size_t... C>
inline void run_group(float* first, int stride, std::integer_sequence<int, E...>, std::index_sequence<C...>) {
  VANTOR_INDEPENDENT_ITERATIONS
  for (int l = 0; l < strip_cells; ++l) {
    float v[] = {first[E * stride + l]...};
    (
        [&] {
          constexpr Comparator c = Group::comparators[C];
          const float x = v[c.low];
          const float y = v[c.high];
          // The swap rule: what the processor's min and max do.
          v[c.low] = y < x ? y : x;
          v[c.high] = x > y ? x : y;
        }(),
        ...);
    ((first[E * stride + l] = v[E]), ...);
  }
}

template <int Stages, bool Descending>
void run_groups(float* s, const GroupRun& run, const uint16_t* groups) {
  using Group = GroupComparators<Stages, Descending>;
  for (int g = run.first; g < run.first + run.count; ++g) {
    run_group<Group>(s + groups[g], run.stride, std::make_integer_sequence<int, Group::size>(),
                     std::make_index_sequence<Group::count>());
  }
}

// Runs a grouped network (its runs and groups) on a strip's samples
// s[entry][cell]. One copy for every network, only the tables differ: GCC
// inlines it into each strip form otherwise, which costs the file half its
// compile time again.
[[gnu::noinline]] void run_grouped_network(float* s, const GroupRun* runs, int run_count, const uint16_t* groups) {
  for (const GroupRun* run = runs; run != runs + run_count; ++run) {
    switch (run->stages * 2 + (run->descending ? 1 : 0)) {
      case 0: run_groups<0, false>(s, *run, groups); break;
      case 1: run_groups<0, true>(s, *run, groups); break;
      case 2: run_groups<1, false>(s, *run, groups); break;
      case 3: run_groups<1, true>(s, *run, groups); break;
      case 4: run_groups<2, false>(s, *run, groups); break;
      case 5: run_groups<2, true>(s, *run, groups); break;
      case 6: run_groups<3, false>(s, *run, groups); break;
      default: run_groups<3, true>(s, *run, groups); break;
    }
  }
}

template <typename Network>
inline void run_grouped_network(float (*s)[strip_cells]) {
  run_grouped_network(&s[0][0], Network::runs.data(), Network::plan.runs, Network::groups.data());
}

// One pass over `cells` (at most `strip_cells`) cells of row `row` from
// column `first`: the samples of all cells are gathered and put through the
// cheapest network that gives every cell the filter's bits. Interior
// strips read their disc without clamps.
template <int R, bool Interior, unsigned Capacity>
inline void filter_strip(const float* in, float* out, int size, int row, int first, int cells) {
  constexpr int L = strip_cells;
  constexpr int n = Disc<R>::count;
  constexpr int m = n / 2;
  constexpr float fill = fill_value;
  const float* rows[2 * R + 1];
  for (int dy = -R; dy <= R; ++dy) {
    rows[dy + R] = in + static_cast<size_t>(sycl::clamp(row + dy, 0, size - 1)) * size;
  }
  float s[Capacity][L];
  // Per cell: NaN, a sample above the fill value, +0, -0 among its samples.
  int nan[L] = {}, above[L] = {}, positive_zero[L] = {}, negative_zero[L] = {};
  for (int k = 0; k < n; ++k) {
    const Offset o = Disc<R>::offsets[k];
    const float* source = rows[o.dy + R];
    for (int l = 0; l < L; ++l) {
      const float v = Interior ? source[first + o.dx + l] : source[sycl::clamp(first + o.dx + l, 0, size - 1)];
      s[k][l] = v;
      const uint32_t bits = sycl::bit_cast<uint32_t>(v);
      nan[l] |= v != v;
      above[l] |= v > fill;
      positive_zero[l] |= bits == 0u;
      negative_zero[l] |= bits == 0x80000000u;
    }
  }
  int any_above = 0, any_unordered = 0, any_nan_above = 0;
  for (int l = 0; l < L; ++l) {
    any_above |= above[l];
    any_nan_above |= nan[l] & above[l];
    any_unordered |= nan[l] | (positive_zero[l] & negative_zero[l]);
  }
  if (fill_clamp_exact<n, Capacity> ? any_nan_above : any_above) {
    // Samples above the fill value may reach the middle: the whole network.
    using Network = GroupedBitonicNetwork<n, Capacity, false>;
    for (int k = n; k < Network::entries; ++k)
      for (int l = 0; l < L; ++l) s[k][l] = fill;
    run_grouped_network<Network>(s);
  } else {
    if (any_above) {
      // Keeps NaN, and only cells without NaN have samples above the fill.
      for (int k = 0; k < n; ++k)
        for (int l = 0; l < L; ++l) s[k][l] = fill < s[k][l] ? fill : s[k][l];
    }
    if (any_unordered) {
      using Network = GroupedBitonicNetwork<n, Capacity, true>;
      for (int k = n; k < Network::entries; ++k)
        for (int l = 0; l < L; ++l) s[k][l] = fill;
      run_grouped_network<Network>(s);
    } else {
      // One sorted order: any exact sort of the n samples will do.
      run_strip_network<MiddleNetwork<n>, L>(s);
    }
  }
  float* target = out + static_cast<size_t>(row) * size + first;
  if (cells == L) {
    for (int l = 0; l < L; ++l) target[l] = ((s[m][l] + s[m + 1][l]) + s[m - 1][l]) * middle_weight;
  } else {
    for (int l = 0; l < cells; ++l) target[l] = ((s[m][l] + s[m + 1][l]) + s[m - 1][l]) * middle_weight;
  }
}

// filter_strip for the strip at `first`, without clamps where the disc
// stays inside the grid.
template <int R, unsigned Capacity>
inline void filter_strip_at(const float* in, float* out, int size, int row, int first, int cells) {
  if (first >= R && first + strip_cells + R <= size) {
    filter_strip<R, true, Capacity>(in, out, size, row, first, cells);
  } else {
    filter_strip<R, false, Capacity>(in, out, size, row, first, cells);
  }
}

// The strip form over `cells` cells of row `row` from column `first`.
template <int R, unsigned Capacity>
inline void filter_strips(const float* in, float* out, int size, int row, int first, int cells) {
  for (int s = first; s < first + cells; s += strip_cells) {
    filter_strip_at<R, Capacity>(in, out, size, row, s, sycl::min(strip_cells, first + cells - s));
  }
}

// What a block of samples holds beyond ordinary heights.
struct BlockContents {
  // NaN, or signed zeros of both signs: the network alone orders these.
  bool unordered = false;
  // Samples above the fill value left as they are.
  bool above_fill = false;
};

// Copies the block of `in` with top-left corner (top, left), Rows x Columns,
// clamped to the grid, into `block` (row-major). With ClampAboveFill the
// samples above the fill value are stored as it, which keeps the middle
// entries of every disc without NaN (fill_clamp_exact).
template <int Rows, int Columns, bool ClampAboveFill>
inline BlockContents gather_block(const float* in, int size, int top, int left, float* block) {
  const bool inside = left >= 0 && left + Columns <= size;
  int nan = 0, above = 0, positive_zero = 0, negative_zero = 0;
  // Checked on the way in: a copy first and a pass over the copy cost a
  // fifth of the small radii's time.
  auto take = [&](float v) {
    const uint32_t bits = sycl::bit_cast<uint32_t>(v);
    nan |= v != v;
    above |= v > fill_value;
    positive_zero |= bits == 0u;
    negative_zero |= bits == 0x80000000u;
    return ClampAboveFill && fill_value < v ? fill_value : v;
  };
  for (int i = 0; i < Rows; ++i) {
    const float* source = in + static_cast<size_t>(sycl::clamp(top + i, 0, size - 1)) * size;
    float* target = block + i * Columns;
    if (inside) {
      for (int j = 0; j < Columns; ++j) target[j] = take(source[left + j]);
    } else {
      for (int j = 0; j < Columns; ++j) target[j] = take(source[sycl::clamp(left + j, 0, size - 1)]);
    }
  }
  return BlockContents{(nan | (positive_zero & negative_zero)) != 0, !ClampAboveFill && above != 0};
}

// Half-width of the disc of radius r on its row dy (and, the disc being
// symmetric, half-height on its column dx).
constexpr int disc_half_width(int r, int dy) {
  int w = 0;
  while (in_disc(r, dy, w + 1)) ++w;
  return w;
}

// ---------------------------------------------------------------------------
// Small radii: each column of the row sorted once, shared by the cells whose
// disc holds it, then a merging network over the disc's sorted columns.

// Batcher's odd-even merge of the sorted wire lists a and b (any lengths):
// appends its comparators to `out` and answers the merged wires, smallest
// entry first.
constexpr std::vector<int> merge_wires(const std::vector<int>& a, const std::vector<int>& b,
                                       std::vector<Comparator>& out) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  if (a.size() == 1 && b.size() == 1) {
    out.push_back(Comparator{static_cast<uint8_t>(a[0]), static_cast<uint8_t>(b[0])});
    return {a[0], b[0]};
  }
  std::vector<int> a_even, a_odd, b_even, b_odd;
  for (size_t i = 0; i < a.size(); ++i) (i % 2 ? a_odd : a_even).push_back(a[i]);
  for (size_t i = 0; i < b.size(); ++i) (i % 2 ? b_odd : b_even).push_back(b[i]);
  const std::vector<int> even = merge_wires(a_even, b_even, out);
  const std::vector<int> odd = merge_wires(a_odd, b_odd, out);
  std::vector<int> merged{even[0]};
  for (size_t i = 0; i < odd.size(); ++i) {
    merged.push_back(odd[i]);
    if (i + 1 < even.size()) {
      out.push_back(Comparator{static_cast<uint8_t>(odd[i]), static_cast<uint8_t>(even[i + 1])});
      merged.push_back(even[i + 1]);
    }
  }
  for (size_t i = odd.size() + 1; i < even.size(); ++i) merged.push_back(even[i]);
  return merged;
}

// Sorts the wires by halves and merges them.
constexpr std::vector<int> sort_wires(const std::vector<int>& wires, std::vector<Comparator>& out) {
  if (wires.size() < 2) return wires;
  const auto middle = wires.begin() + static_cast<std::ptrdiff_t>(wires.size() / 2);
  return merge_wires(sort_wires(std::vector<int>(wires.begin(), middle), out),
                     sort_wires(std::vector<int>(middle, wires.end()), out), out);
}

// A network fixed at compile time from Spec::build(comparators), which
// answers the wires in sorted order: after the network, wire order[i] holds
// the i-th smallest entry (of those the network decides).
template <typename Spec>
struct FixedNetwork {
  static constexpr int size = [] {
    std::vector<Comparator> c;
    Spec::build(c);
    return static_cast<int>(c.size());
  }();
  static constexpr int entries = [] {
    std::vector<Comparator> c;
    return static_cast<int>(Spec::build(c).size());
  }();
  static constexpr std::array<Comparator, size> comparators = [] {
    std::vector<Comparator> c;
    Spec::build(c);
    std::array<Comparator, size> a{};
    for (int i = 0; i < size; ++i) a[i] = c[i];
    return a;
  }();
  static constexpr std::array<int, entries> order = [] {
    std::vector<Comparator> c;
    const std::vector<int> wires = Spec::build(c);
    std::array<int, entries> o{};
    for (int i = 0; i < entries; ++i) o[i] = wires[i];
    return o;
  }();
};

// Sorts N entries.
template <int N>
struct ColumnSort {
  static constexpr std::vector<int> build(std::vector<Comparator>& out) {
    std::vector<int> wires;
    for (int i = 0; i < N; ++i) wires.push_back(i);
    return sort_wires(wires, out);
  }
};

// The disc of radius R as its sorted columns dx = -R .. R in turn (wire k is
// sample k in that order), merged shortest lists first, reduced to the
// comparators that decide the sorted entries m - 1, m and m + 1.
template <int R>
struct ColumnMerge {
  // Where wire k comes from: entry i of the sorted column dx, whose
  // half-height is h.
  struct Wire {
    int h, i, dx;
  };
  static constexpr std::array<Wire, Disc<R>::count> wires = [] {
    std::array<Wire, Disc<R>::count> w{};
    int k = 0;
    for (int dx = -R; dx <= R; ++dx) {
      const int h = disc_half_width(R, dx);
      for (int i = 0; i <= 2 * h; ++i) w[k++] = Wire{h, i, dx};
    }
    return w;
  }();

  static constexpr std::vector<int> build(std::vector<Comparator>& out) {
    std::vector<std::vector<int>> lists;
    int n = 0;
    for (int dx = -R; dx <= R; ++dx) {
      std::vector<int> column;
      for (int i = 0; i <= 2 * disc_half_width(R, dx); ++i) column.push_back(n++);
      lists.push_back(column);
    }
    std::vector<Comparator> all;
    auto take_shortest = [&] {
      size_t s = 0;
      for (size_t i = 1; i < lists.size(); ++i)
        if (lists[i].size() < lists[s].size()) s = i;
      std::vector<int> l = lists[s];
      lists.erase(lists.begin() + static_cast<std::ptrdiff_t>(s));
      return l;
    };
    while (lists.size() > 1) {
      const std::vector<int> a = take_shortest();
      const std::vector<int> b = take_shortest();
      lists.push_back(merge_wires(a, b, all));
    }
    const int m = n / 2;
    for (const Comparator& c : feeding(all, n, {lists[0][m - 1], lists[0][m], lists[0][m + 1]})) out.push_back(c);
    return lists[0];
  }
};

// Runs the network on v with every index a constant, so v stays in registers.
template <typename Network, size_t... I>
inline void run_network(float* v, std::index_sequence<I...>) {
  (
      [&] {
        constexpr Comparator c = Network::comparators[I];
        const float a = v[c.low];
        const float b = v[c.high];
        v[c.low] = b < a ? b : a;
        v[c.high] = a < b ? b : a;
      }(),
      ...);
}

template <typename Network>
inline void run_network(float* v) {
  run_network<Network>(v, std::make_index_sequence<Network::size>());
}

// Whether some column of the disc of radius r has half-height h.
constexpr bool column_height_used(int r, int h) {
  for (int dx = 0; dx <= r; ++dx)
    if (disc_half_width(r, dx) == h) return true;
  return false;
}

// Sorts column c of the rows (one per I) into sorted[0 ..][c], smallest
// first. Fixed indices and no inner loop: the caller's loop across columns
// runs in vectors, every comparator one min and one max.
template <int W, int... I>
inline void sort_column(const float (*rows)[W], float (*sorted)[W], int c, std::integer_sequence<int, I...>) {
  using Sort = FixedNetwork<ColumnSort<sizeof...(I)>>;
  float v[] = {rows[I][c]...};
  run_network<Sort>(v);
  ((sorted[I][c] = v[Sort::order[I]]), ...);
}

// sorted[h] receives the block's columns of half-height h about its middle
// row, for every h some column of the disc has.
template <int R, int W, int h = 0>
inline void sort_columns(const float (*block)[W], float (*sorted)[2 * R + 1][W]) {
  if constexpr (h <= R) {
    if constexpr (column_height_used(R, h)) {
      for (int c = 0; c < W; ++c) sort_column<W>(block + R - h, sorted[h], c, std::make_integer_sequence<int, 2 * h + 1>());
    }
    sort_columns<R, W, h + 1>(block, sorted);
  }
}

// The filtered value of cell c, from the sorted columns of its disc.
template <int R, int W, int... K>
inline float merge_cell(const float (*sorted)[2 * R + 1][W], int c, std::integer_sequence<int, K...>) {
  using Source = ColumnMerge<R>;
  using Merge = FixedNetwork<Source>;
  constexpr int m = static_cast<int>(sizeof...(K)) / 2;
  float v[] = {sorted[Source::wires[K].h][Source::wires[K].i][c + R + Source::wires[K].dx]...};
  run_network<Merge>(v);
  return ((v[Merge::order[m]] + v[Merge::order[m + 1]]) + v[Merge::order[m - 1]]) * middle_weight;
}

// Cells of a row that one work-item of the column form filters.
constexpr int column_chunk = 64;

// One pass over `column_chunk` cells of row `row` from column `first`. The
// columns of every height the disc uses are sorted once for the whole
// chunk; each cell then merges its disc's columns.
template <int R, unsigned Capacity>
inline void filter_columns(const float* in, float* out, int size, int row, int first) {
  constexpr int C = column_chunk;
  constexpr int H = 2 * R + 1;
  // Whole vectors of columns, so the column loops need no remainder.
  constexpr int W = (C + 2 * R + 7) / 8 * 8;
  const int cells = sycl::min(C, size - first);
  static_assert(fill_clamp_exact<Disc<R>::count, Capacity>);
  float block[H][W];
  if (gather_block<H, W, true>(in, size, row - R, first - R, &block[0][0]).unordered) {
    filter_strips<R, Capacity>(in, out, size, row, first, cells);
    return;
  }
  float sorted[R + 1][H][W];
  sort_columns<R, W>(block, sorted);
  auto cell = [&](int c) { return merge_cell<R, W>(sorted, c, std::make_integer_sequence<int, Disc<R>::count>()); };
  float* target = out + static_cast<size_t>(row) * size + first;
  // Whole chunks store straight from the vectors: a copy after them costs
  // as much as a tenth of the pass.
  if (cells == C) {
    for (int c = 0; c < C; ++c) target[c] = cell(c);
    return;
  }
  float result[C];
  for (int c = 0; c < C; ++c) result[c] = cell(c);
  for (int c = 0; c < cells; ++c) target[c] = result[c];
}

// ---------------------------------------------------------------------------
// Large radii: ranks within a tile. The tile's block (cells and their disc
// margin) is sorted once; every cell is then a set of ranks, a bit per rank,
// and the disc slides from cell to cell by clearing the ranks that leave it
// and setting those that enter. The middle entries are the set's
// (m - 1)-th, m-th and (m + 1)-th bits.

// A block row is a whole number of vectors at every level, so GCC
// vectorises the gathering at -O2 (its cheapest cost model leaves loops
// that need a remainder scalar); the tile is what the disc margin leaves.
constexpr int rank_block_columns = 64;
template <int R>
constexpr int rank_tile_columns = rank_block_columns - 2 * R;
constexpr int rank_tile_rows = 32;
constexpr int rank_block_cells = rank_block_columns * (rank_tile_rows + 2 * max_radius);
constexpr int rank_words = (rank_block_cells + 63) / 64;

// Position of the t-th lowest set bit of b (t below b's popcount). A disc
// often holds a dozen ranks in one word, so a loop clearing bits up to the
// t-th ends at a different count from cell to cell and mispredicts almost
// every time; depositing bit t into b's set bits does it in one step where
// that is fast, and otherwise halving the word by popcounts and finishing in
// a table of bytes has no branch.
struct ByteSelect {
  uint8_t position[256][8];
};
constexpr ByteSelect byte_select = [] {
  ByteSelect s{};
  for (int b = 0; b < 256; ++b) {
    int t = 0;
    for (int i = 0; i < 8; ++i)
      if ((b >> i) & 1) s.position[b][t++] = static_cast<uint8_t>(i);
  }
  return s;
}();

inline int nth_set_bit(uint64_t b, int t) {
  if constexpr (toolchain::fast_bit_deposit) return std::countr_zero(toolchain::bit_deposit(uint64_t{1} << t, b));
  int position = 0;
  // Masks, not selects: GCC turns the three selects of one condition into
  // a branch. `above` is all ones when t >= low.
  auto halve = [&](int width) {
    const int low = std::popcount(b & ((uint64_t{1} << width) - 1));
    const int above = (low - t - 1) >> 31;
    t -= low & above;
    position += width & above;
    b >>= width & above;
  };
  halve(32);
  halve(16);
  halve(8);
  return position + byte_select.position[b & 255u][t];
}

// The ranks in the disc, a bit each. Each of the Cursors searches keeps the
// running count below the word where it last ended. A word's count is its
// popcount when a search crosses it: a count per word kept up to date was a
// second chain of stores to the same few words, which the nearby ranks of a
// smooth field keep hitting.
template <int Cursors>
struct RankSet {
  uint64_t bits[rank_words] = {};
  // Words as size_t, as the ranks: a narrower index costs a sign or zero
  // extension on every edge of every move.
  size_t word[Cursors] = {};
  int below[Cursors] = {};

  int count(size_t w) const { return std::popcount(bits[w]); }
  void insert(size_t rank) {
    const size_t w = rank >> 6;
    bits[w] |= uint64_t{1} << (rank & 63);
    for (int c = 0; c < Cursors; ++c) below[c] += w < word[c];
  }
  void erase(size_t rank) {
    const size_t w = rank >> 6;
    bits[w] &= ~(uint64_t{1} << (rank & 63));
    for (int c = 0; c < Cursors; ++c) below[c] -= w < word[c];
  }
  // The k-th, (k + 1)-th and (k + 2)-th smallest ranks in the set (k + 2
  // below the set's size). Neighbouring cells have nearby middles, so the
  // search starts where the cursor's last one ended; the next two walk on
  // from the k-th. Inlined: GCC calls it otherwise, the set in memory.
  [[gnu::always_inline]] std::array<size_t, 3> three_from(int k, int cursor) {
    size_t& w = word[cursor];
    int& n = below[cursor];
    while (n > k) n -= count(--w);
    while (n + count(w) <= k) n += count(w++);
    size_t v = w;
    const int first = nth_set_bit(bits[v], k - n);
    // The bits above the first; 2 << 63 wraps to 0 and leaves none.
    uint64_t b = bits[v] & ~((uint64_t{2} << first) - 1);
    while (b == 0) b = bits[++v];
    const size_t second = v * 64 + static_cast<size_t>(std::countr_zero(b));
    b &= b - 1;
    while (b == 0) b = bits[++v];
    return {w * 64 + static_cast<size_t>(first), second, v * 64 + static_cast<size_t>(std::countr_zero(b))};
  }
};

// Key whose unsigned order is the order of the floats (no NaN).
inline uint32_t order_key(float v) {
  const uint32_t bits = sycl::bit_cast<uint32_t>(v);
  return bits ^ ((bits >> 31) != 0u ? 0xffffffffu : 0x80000000u);
}

// The disc's edges as block offsets from its centre: the samples that leave
// and enter it when it moves one cell right, left or down.
template <int R, int BlockColumns>
struct DiscMoves {
  static constexpr int edge = 2 * R + 1;
  struct Edges {
    std::array<int, edge> leave, enter;
  };
  static constexpr Edges edges(int direction) {
    Edges e{};
    for (int d = -R; d <= R; ++d) {
      const int w = disc_half_width(R, d);
      if (direction == 0) {  // right
        e.leave[d + R] = d * BlockColumns - w;
        e.enter[d + R] = d * BlockColumns + w + 1;
      } else if (direction == 1) {  // left
        e.leave[d + R] = d * BlockColumns + w;
        e.enter[d + R] = d * BlockColumns - w - 1;
      } else {  // down
        e.leave[d + R] = -w * BlockColumns + d;
        e.enter[d + R] = (w + 1) * BlockColumns + d;
      }
    }
    return e;
  }
  static constexpr Edges right = edges(0), left = edges(1), down = edges(2);
};

// One pass over the tile of `rank_tile_rows` x `rank_tile_columns<R>` cells
// at (top, left) from its gathered block. AboveFill: the block holds samples
// above the fill value, left as they are.
template <int R, unsigned Capacity, bool AboveFill>
inline void filter_ranked_block(const float* block, float* out, int size, int top, int left) {
  constexpr int BC = rank_block_columns;
  constexpr int BR = rank_tile_rows + 2 * R;
  constexpr int N = BC * BR;
  constexpr int n = Disc<R>::count;
  constexpr int m = n / 2;
  const int columns = sycl::min(rank_tile_columns<R>, size - left);
  const int rows = sycl::min(rank_tile_rows, size - top);
  // Least significant digit first radix sort of the keys with their block
  // positions; digits shared by every key are skipped.
  uint32_t key[2][N];
  uint16_t position[2][N];
  uint32_t histogram[4][256] = {};
  for (int i = 0; i < N; ++i) {
    const uint32_t k = order_key(block[i]);
    key[0][i] = k;
    position[0][i] = static_cast<uint16_t>(i);
    // Written out: GCC at -O2 keeps a loop over the digits, a third of the
    // sort's time.
    ++histogram[0][k & 255u];
    ++histogram[1][(k >> 8) & 255u];
    ++histogram[2][(k >> 16) & 255u];
    ++histogram[3][k >> 24];
  }
  uint32_t* key_from = key[0];
  uint32_t* key_to = key[1];
  uint16_t* position_from = position[0];
  uint16_t* position_to = position[1];
  // One pass per digit, its shift a constant: GCC keeps a loop over the
  // digits otherwise, shifting by a variable and indexing by `from`.
  auto pass = [&]<int D>() {
    if (histogram[D][(key_from[0] >> (8 * D)) & 255u] == static_cast<uint32_t>(N)) return;
    uint32_t offset[256];
    uint32_t sum = 0;
    for (int b = 0; b < 256; ++b) {
      offset[b] = sum;
      sum += histogram[D][b];
    }
#pragma GCC unroll 4
    for (int i = 0; i < N; ++i) {
      const uint32_t k = key_from[i];
      const uint32_t slot = offset[(k >> (8 * D)) & 255u]++;
      key_to[slot] = k;
      position_to[slot] = position_from[i];
    }
    std::swap(key_from, key_to);
    std::swap(position_from, position_to);
  };
  [&]<int... D>(std::integer_sequence<int, D...>) {
    (pass.template operator()<D>(), ...);
  }(std::make_integer_sequence<int, 4>());
  uint16_t rank[N];
  float by_rank[N];
  for (int i = 0; i < N; ++i) {
    rank[position_from[i]] = static_cast<uint16_t>(i);
    by_rank[i] = block[position_from[i]];
  }

  // The network's entries past the samples hold the fill value, and those
  // above it sort past them: entry p holds the sorted sample p - shift when
  // that one lies above the fill value, else the sorted sample p, at most
  // the fill value.
  constexpr int shift = static_cast<int>(Capacity) - n;
  static_assert(!AboveFill || m - 1 - shift >= 0, "samples above the fill value never reach the middle");
  auto entry = [&](size_t sorted, size_t shifted) {
    const float v = by_rank[sorted];
    const float w = by_rank[shifted];
    return fill_value < w ? w : (fill_value < v ? fill_value : v);
  };

  using Moves = DiscMoves<R, BC>;
  RankSet<AboveFill ? 2 : 1> set;
  // A pointer, not an index: each edge is then one load at a constant
  // offset, without sign-extending a sum first.
  const uint16_t* centre = rank + R * BC + R;
  for (const Offset o : Disc<R>::offsets) set.insert(centre[o.dy * BC + o.dx]);
  // Each edge offset a constant: GCC keeps a loop over the table otherwise,
  // loading every offset from it.
  auto move = [&]<const typename Moves::Edges& e, int... I>(std::integer_sequence<int, I...>, int step) {
    ((set.erase(centre[e.leave[I]]), set.insert(centre[e.enter[I]])), ...);
    centre += step;
  };
  using Edge = std::make_integer_sequence<int, Moves::edge>;
  // Rows in turn, left to right and back, so every step moves by one cell.
  for (int y = 0; y < rows; ++y) {
    if (y > 0) move.template operator()<Moves::down>(Edge(), BC);
    const bool rightwards = y % 2 == 0;
    float* target = out + static_cast<size_t>(top + y) * size + left + (rightwards ? 0 : columns - 1);
    const int direction = rightwards ? 1 : -1;
    for (int s = 0; s < columns; ++s) {
      if (s > 0) {
        if (rightwards) {
          move.template operator()<Moves::right>(Edge(), 1);
        } else {
          move.template operator()<Moves::left>(Edge(), -1);
        }
        // Stepped here, not after the store: a leftward row's last step
        // would point before the output's first cell.
        target += direction;
      }
      const auto [a, b, c] = set.three_from(m - 1, 0);
      float low = by_rank[a], middle = by_rank[b], high = by_rank[c];
      if constexpr (AboveFill) {
        const auto [sa, sb, sc] = set.three_from(m - 1 - shift, 1);
        low = entry(a, sa);
        middle = entry(b, sb);
        high = entry(c, sc);
      }
      *target = ((middle + high) + low) * middle_weight;
    }
  }
}

// One pass over the tile of `rank_tile_rows` x `rank_tile_columns<R>` cells
// at (top, left).
template <int R, unsigned Capacity>
inline void filter_rank_tile(const float* in, float* out, int size, int top, int left) {
  constexpr int BC = rank_block_columns;
  constexpr int BR = rank_tile_rows + 2 * R;
  constexpr bool clamp = fill_clamp_exact<Disc<R>::count, Capacity>;
  float block[BC * BR];
  const BlockContents contents = gather_block<BR, BC, clamp>(in, size, top - R, left - R, block);
  if (contents.unordered) {
    const int columns = sycl::min(rank_tile_columns<R>, size - left);
    const int rows = sycl::min(rank_tile_rows, size - top);
    for (int row = top; row < top + rows; ++row) filter_strips<R, Capacity>(in, out, size, row, left, columns);
    return;
  }
  if constexpr (!clamp) {
    if (contents.above_fill) {
      filter_ranked_block<R, Capacity, true>(block, out, size, top, left);
      return;
    }
  }
  filter_ranked_block<R, Capacity, false>(block, out, size, top, left);
}

// Radii up to this sort a row's columns once and merge them per cell;
// larger discs slide over the ranks of a tile, whose cost grows only with
// the disc's edge.
constexpr int largest_column_radius = 2;

// The CPU form of one pass for radius R: cells that one order cannot sort
// exactly take the strip form within either.
template <int R, unsigned Capacity>
void submit_cpu_pass(sycl::queue& queue, sycl::buffer<float, 2>& from, sycl::buffer<float, 2>& to, int size) {
  queue.submit([&](sycl::handler& h) {
    sycl::accessor in{from, h, sycl::read_only};
    sycl::accessor out{to, h, sycl::write_only, sycl::no_init};
    if constexpr (R <= largest_column_radius) {
      const int chunks = (size + column_chunk - 1) / column_chunk;
      h.parallel_for(sycl::range<2>(size, chunks), [=](sycl::id<2> i) {
        const float* src = in.get_multi_ptr<sycl::access::decorated::no>().get();
        float* dst = out.get_multi_ptr<sycl::access::decorated::no>().get();
        filter_columns<R, Capacity>(src, dst, size, static_cast<int>(i[0]), static_cast<int>(i[1]) * column_chunk);
      });
    } else {
      const int tile_rows = (size + rank_tile_rows - 1) / rank_tile_rows;
      const int tile_columns = (size + rank_tile_columns<R> - 1) / rank_tile_columns<R>;
      // Each tile a work-group of one item: a tile is far more work than a
      // range's items are taken to be, and our runtime hands a range to
      // threads in batches of 64 items (the 144 tiles of a 512 x 512 grid
      // went to two threads), work-groups one by one.
      const sycl::nd_range<2> tiles(sycl::range<2>(tile_rows, tile_columns), sycl::range<2>(1, 1));
      h.parallel_for(tiles, [=](sycl::nd_item<2> item) {
        const float* src = in.get_multi_ptr<sycl::access::decorated::no>().get();
        float* dst = out.get_multi_ptr<sycl::access::decorated::no>().get();
        filter_rank_tile<R, Capacity>(src, dst, size, static_cast<int>(item.get_global_id(0)) * rank_tile_rows,
                                      static_cast<int>(item.get_global_id(1)) * rank_tile_columns<R>);
      });
    }
  });
}

template <unsigned Capacity>
void submit_cpu_pass(sycl::queue& queue, sycl::buffer<float, 2>& from, sycl::buffer<float, 2>& to, int size, int r) {
  switch (r) {
    case 1: submit_cpu_pass<1, Capacity>(queue, from, to, size); break;
    case 2: submit_cpu_pass<2, Capacity>(queue, from, to, size); break;
    case 3: submit_cpu_pass<3, Capacity>(queue, from, to, size); break;
    case 4: submit_cpu_pass<4, Capacity>(queue, from, to, size); break;
    case 5: submit_cpu_pass<5, Capacity>(queue, from, to, size); break;
    case 6: submit_cpu_pass<6, Capacity>(queue, from, to, size); break;
    case 7: submit_cpu_pass<7, Capacity>(queue, from, to, size); break;
    default: submit_cpu_pass<8, Capacity>(queue, from, to, size); break;
  }
}

}  // namespace

namespace VANTOR_KERNEL_VARIANT {
const CpuPassKernels cpu_pass_kernels{&submit_cpu_pass<cpu_pass_capacity>};
}

}  // namespace median_filter
