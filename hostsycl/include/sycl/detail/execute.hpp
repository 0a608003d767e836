#pragma once
// How work-items are spread over threads and fibers. Kernel bodies are
// templates, so the per-item loops live here and inline the kernel.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "../index.hpp"
#include "../accessor.hpp"
#include "../reduction.hpp"

namespace hostsycl::detail {

// Rethrows a failure of a kernel body as a sycl::exception (errc::kernel unless
// it already was one).
[[noreturn]] HOSTSYCL_EXPORT void kernel_failed(std::exception_ptr error);

// Runs work-item 0 of a group on the calling thread. When it finishes without
// reaching a barrier, returns false and the caller runs the other items
// directly (a barrier must be reached by all items of a group or by none).
// Otherwise the other items start on fibers as the running ones reach
// barriers; returns true once all have finished. run_item(state, l) runs item
// l and ends with end_work_item(), which leaves the item for the next one
// the way a barrier does (see fibers.cpp), keeping the switches predictable.
// run_item is entered straight from a stack switch, so nothing may be thrown
// out of it: it hands a failure to work_item_failed() and still ends.
HOSTSYCL_EXPORT bool run_work_group(std::size_t items, void (*run_item)(void*, std::size_t), void* state);
// Ends a work-item run by run_work_group once it has returned from its kernel,
// outside any exception handler. Never returns: the next item, or the
// launching thread, goes on from there, so an item's frames never restore the
// registers they saved.
[[noreturn]] HOSTSYCL_EXPORT void end_work_item();
// Called in the handler of a work-item's failure; the group rethrows the first.
HOSTSYCL_EXPORT void work_item_failed() noexcept;

// Per-thread block for the local memory of the work-group running on it.
HOSTSYCL_EXPORT std::byte* thread_local_block(std::size_t bytes);

// Runs fn(context, c) for every c in [0, chunks) on the runtime's worker
// threads and the calling thread; returns when all have run. fn must not throw.
using chunk_function = void (*)(void* context, std::size_t chunk);
HOSTSYCL_EXPORT void run_chunks(std::size_t chunks, chunk_function fn, void* context);
// Threads a launch from the calling thread may use: omp_get_max_threads(), so
// OMP_NUM_THREADS and omp_set_num_threads apply; 1 inside a kernel or an
// OpenMP parallel region.
HOSTSYCL_EXPORT std::size_t worker_count() noexcept;
// The instruction-set level the item loops run at (see for_each_index).
HOSTSYCL_EXPORT int item_loop_level() noexcept;

// How a kernel runs beside the process's other kernels: inside another
// kernel of this thread, beside any others, or as the sole executor (see
// sole_executor in atomic_ref.hpp). A kernel that would share the process
// with a sole executor waits for it to finish.
enum class kernel_entry { nested, shared, sole };
HOSTSYCL_EXPORT kernel_entry enter_kernel() noexcept;
HOSTSYCL_EXPORT void leave_kernel(kernel_entry entry) noexcept;

// Holds a kernel's entry for the launch that runs it.
class kernel_scope {
 public:
  kernel_scope() noexcept : entry_(enter_kernel()) {}
  ~kernel_scope() { leave_kernel(entry_); }
  kernel_scope(const kernel_scope&) = delete;
  kernel_scope& operator=(const kernel_scope&) = delete;

 private:
  kernel_entry entry_;
};

// Splits [0, n) into `chunks` near-equal parts; part c is [begin, end).
inline void chunk_bounds(std::size_t n, std::size_t chunks, std::size_t c, std::size_t& begin, std::size_t& end) {
  begin = n / chunks * c + std::min(c, n % chunks);
  end = begin + n / chunks + (c < n % chunks ? 1 : 0);
}

// Splits [0, n) into `chunks` parts of near-equal size with the larger ones
// spread out: any run of consecutive parts then holds its share of n to within
// one item. The pool gives each thread such a run, and with chunk_bounds the
// runs that hold the larger parts could take twice the work of the others.
inline void spread_bounds(std::size_t n, std::size_t chunks, std::size_t c, std::size_t& begin, std::size_t& end) {
  const std::size_t q = n / chunks;
  const unsigned __int128 r = n % chunks;
  begin = q * c + static_cast<std::size_t>(r * c / chunks);
  end = q * (c + 1) + static_cast<std::size_t>(r * (c + 1) / chunks);
}

// Keeps the first exception thrown by any chunk.
class first_error {
 public:
  void capture() noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!error_) error_ = std::current_exception();
  }
  void rethrow_as_kernel_failure() const {
    if (error_) kernel_failed(error_);
  }

 private:
  std::mutex mutex_;
  std::exception_ptr error_;
};

// Calls body(c, begin, end) for every chunk c of [0, n) split into `chunks`
// near-equal chunks, spread over the threads; the first throw from the body
// comes out as a sycl::exception once every chunk has run. kSpread: the
// bounds of spread_bounds rather than chunk_bounds (which reductions keep,
// their partials being combined per chunk).
template <bool kSpread = false, typename Body>
void for_each_chunk(std::size_t n, std::size_t chunks, Body&& body) {
  struct job {
    Body* body;
    std::size_t n, chunks;
    first_error error;
    static void run(void* self, std::size_t c) {
      auto* j = static_cast<job*>(self);
      std::size_t begin, end;
      if constexpr (kSpread)
        spread_bounds(j->n, j->chunks, c, begin, end);
      else
        chunk_bounds(j->n, j->chunks, c, begin, end);
      try {
        (*j->body)(c, begin, end);
      } catch (...) {
        j->error.capture();
      }
    }
  } j{&body, n, chunks, {}};
  run_chunks(chunks, &job::run, &j);
  j.error.rethrow_as_kernel_failure();
}

// Calls body(begin, end) over [0, n) split into at most `chunks` chunks; a
// single chunk runs on the calling thread without the pool.
template <typename Body>
void for_chunks(std::size_t n, std::size_t chunks, Body&& body) {
  if (n == 0) return;
  if (chunks > n) chunks = n;
  if (chunks <= 1) {
    try {
      body(std::size_t{0}, n);
    } catch (...) {
      kernel_failed(std::current_exception());
    }
    return;
  }
  for_each_chunk<true>(n, chunks, [&](std::size_t, std::size_t begin, std::size_t end) { body(begin, end); });
}

// Chunks for n units of work of `per_unit` work-items each. Each thread
// claims the chunks of its own run cheaply, so many chunks per thread cost
// little, and they keep the wait at the end of a launch, for the slowest
// thread's last chunk, short: threads of this processor do not run at one
// speed even over uniform work. A chunk has at least a block of work-items,
// so a launch of a few items runs on fewer threads (one: inline) instead of
// waking them all.
inline std::size_t chunks_for_threads(std::size_t n, std::size_t per_unit = 1) {
  constexpr std::size_t min_items_per_chunk = 64;
  const std::size_t threads = worker_count();
  if (threads <= 1 || n == 0) return 1;
  const std::size_t units_per_chunk = std::max<std::size_t>(1, min_items_per_chunk / std::max<std::size_t>(per_unit, 1));
  return std::max<std::size_t>(1, std::min(threads * 16, n / units_per_chunk));
}

// Chunks for n work-groups. Groups are heavy and their cost varies (items
// that stop at once beside items that loop long), so they are split finer
// still than a range launch.
inline std::size_t chunks_for_groups(std::size_t n) {
  const std::size_t threads = worker_count();
  if (threads <= 1 || n == 0) return 1;
  return std::min(threads * 64, n);
}

// Deterministic reductions combine per-chunk partials in order; the chunking
// depends on the range only, so results do not change with the thread count.
inline std::size_t chunks_for_reduction(std::size_t n) { return std::min<std::size_t>(n, 256); }

// Calls f(i) for i in [begin, end) in blocks of `block` items. Work-items
// are independent, so the blocks are marked free of dependencies: at -O2 the
// vectoriser only takes loops whose trip count is known and that need no
// aliasing checks. A wide block's remainder goes in one 8-wide block before
// the last items run one by one.
template <std::size_t block, typename F>
inline void item_blocks(std::size_t begin, std::size_t end, F& f) {
  std::size_t i = begin;
  for (; i + block <= end; i += block) {
#pragma GCC ivdep
    for (std::size_t j = 0; j < block; ++j) f(i + j);
  }
  if constexpr (block > 8) {
    if (i + 8 <= end) {
#pragma GCC ivdep
      for (std::size_t j = 0; j < 8; ++j) f(i + j);
      i += 8;
    }
  }
  for (; i < end; ++i) f(i);
}

// The item loop is built once per x86-64 instruction-set level (SSE2,
// x86-64-v3, x86-64-v4) and runs at item_loop_level(). Everything the kernel
// calls is inlined into it (flatten), so the kernel body is compiled for that
// level too, and a call per item, which would cost more than most kernel
// bodies and keep the loop scalar, is avoided. The levels are ISA lists
// rather than arch= names: GCC inlines no function of another arch. No
// contraction at any level, so every level gives the same bits. A block is
// one vector of floats of the widest registers in use. Sources compiled for
// a wider level already (the engine's own kernel variants) and other
// compilers build the one loop.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__AVX2__)
#define HOSTSYCL_ITEM_LOOP_LEVELS 1
#else
#define HOSTSYCL_ITEM_LOOP_LEVELS 0
#endif

// A loop over a grid's row works on its own copy of the kernel and row
// (callers mark such item functions with kLocalCopy): nothing else can reach
// a local copy, so its fields stay in registers. Read through the caller's
// objects, they were loaded again after every store of the kernel that could
// alias them (an 8-byte integer or a byte store), and such a row did not
// vectorise. Other launches read the caller's kernel: on a copy, the particle
// walks, whose items loop long, ran more instructions.
template <std::size_t block, typename F>
inline void item_run(std::size_t begin, std::size_t end, F& f) {
  if constexpr (requires { F::kLocalCopy; }) {
    F local = f;
    item_blocks<block>(begin, end, local);
  } else {
    item_blocks<block>(begin, end, f);
  }
}

template <typename F>
__attribute__((flatten)) void item_loop(std::size_t begin, std::size_t end, F& f) {
#if defined(__AVX512F__)
  item_run<16>(begin, end, f);
#else
  item_run<8>(begin, end, f);
#endif
}

#if HOSTSYCL_ITEM_LOOP_LEVELS
#define HOSTSYCL_X86_64_V3 "sse3,ssse3,sse4.1,sse4.2,popcnt,cx16,sahf,avx,avx2,bmi,bmi2,f16c,fma,lzcnt,movbe,xsave"
template <typename F>
__attribute__((flatten, target(HOSTSYCL_X86_64_V3))) void item_loop_v3(std::size_t begin, std::size_t end, F& f) {
  item_run<8>(begin, end, f);
}
template <typename F>
__attribute__((flatten, target(HOSTSYCL_X86_64_V3 ",avx512f,avx512bw,avx512cd,avx512dq,avx512vl,prefer-vector-width=512")))
void item_loop_v4(std::size_t begin, std::size_t end, F& f) {
  item_run<16>(begin, end, f);
}
// The same levels for other loops: f() built for them.
template <typename F>
__attribute__((flatten, target(HOSTSYCL_X86_64_V3))) void at_level_v3(F& f) {
  f();
}
template <typename F>
__attribute__((flatten, target(HOSTSYCL_X86_64_V3 ",avx512f,avx512bw,avx512cd,avx512dq,avx512vl,prefer-vector-width=512")))
void at_level_v4(F& f) {
  f();
}
#undef HOSTSYCL_X86_64_V3
#endif

template <typename F>
inline void for_each_index(std::size_t begin, std::size_t end, F&& f) {
#if HOSTSYCL_ITEM_LOOP_LEVELS
  switch (item_loop_level()) {
    case 2:
      return item_loop_v4(begin, end, f);
    case 1:
      return item_loop_v3(begin, end, f);
    default:
      break;
  }
#endif
  item_loop(begin, end, f);
}

template <typename F>
__attribute__((flatten)) void at_base_level(F& f) {
  f();
}

template <typename F>
inline void at_item_loop_level(F&& f) {
#if HOSTSYCL_ITEM_LOOP_LEVELS
  switch (item_loop_level()) {
    case 2:
      return at_level_v4(f);
    case 1:
      return at_level_v3(f);
    default:
      break;
  }
#endif
  at_base_level(f);
}

template <typename K, int D>
inline void invoke_item(const K& k, const sycl::item<D>& it) {
  if constexpr (std::is_invocable_v<const K&, sycl::item<D>>)
    k(it);
  else if constexpr (std::is_invocable_v<const K&, sycl::id<D>>)
    k(it.get_id());
  else
    static_assert(sizeof(K) == 0, "kernel must take an item or an id");
}

template <typename K, int D, typename... Reducers>
inline void invoke_item_reduce(const K& k, const sycl::item<D>& it, Reducers&... reds) {
  if constexpr (std::is_invocable_v<const K&, sycl::item<D>, Reducers&...>)
    k(it, reds...);
  else
    k(it.get_id(), reds...);
}

// Visits the ids with row-major linear index in [begin, end).
template <int D, typename F>
inline void for_linear_span(const sycl::range<D>& r, std::size_t begin, std::size_t end, F&& f) {
  if constexpr (D == 1) {
    for (std::size_t i = begin; i < end; ++i) f(sycl::id<1>(i));
  } else {
    sycl::id<D> i = sycl::detail_index::delinearise(begin, r);
    for (std::size_t l = begin; l < end; ++l) {
      f(i);
      for (int d = D - 1; d >= 0; --d) {
        if (++i[d] < r[d] || d == 0) break;
        i[d] = 0;
      }
    }
  }
}

// The items of one row of a 2-D range; copied into the row's loop.
template <typename K>
struct grid_row {
  static constexpr bool kLocalCopy = true;
  K kernel;
  sycl::range<2> range;
  std::size_t y;
  void operator()(std::size_t x) const { invoke_item(kernel, sycl::item<2>(sycl::id<2>(y, x), range)); }
};

template <int D, typename K>
void run_range(const sycl::range<D>& r, const K& k) {
  if constexpr (D == 1) {
    const std::size_t n = r[0];
    for_chunks(n, chunks_for_threads(n), [&](std::size_t begin, std::size_t end) {
      for_each_index(begin, end, [&](std::size_t i) { invoke_item(k, sycl::item<1>(sycl::id<1>(i), r)); });
    });
  } else if constexpr (D == 2) {
    // Rows go to threads; the inner loop over columns stays contiguous.
    const std::size_t rows = r[0], cols = r[1];
    if (cols == 0) return;
    for_chunks(rows, chunks_for_threads(rows, cols), [&](std::size_t begin, std::size_t end) {
      for (std::size_t y = begin; y < end; ++y)
        for_each_index(0, cols, grid_row<K>{k, r, y});
    });
  } else {
    const std::size_t planes = r[0], rows = r[1], cols = r[2];
    if (rows == 0 || cols == 0) return;
    for_chunks(planes * rows, chunks_for_threads(planes * rows, cols), [&](std::size_t begin, std::size_t end) {
      for (std::size_t pr = begin; pr < end; ++pr)
        for (std::size_t x = 0; x < cols; ++x)
          invoke_item(k, sycl::item<3>(sycl::id<3>(pr / rows, pr % rows, x), r));
    });
  }
}

template <typename Request>
using reducer_of = sycl::reducer<typename Request::value_type, typename Request::operation, 0>;

template <typename... Requests, std::size_t... I>
void finish_reductions(const std::tuple<Requests...>& requests, const std::vector<std::tuple<typename Requests::value_type...>>& partials,
                       std::index_sequence<I...>) {
  (
      [&] {
        const auto& request = std::get<I>(requests);
        auto result = request.identity;
        for (const auto& p : partials) result = request.op(result, std::get<I>(p));
        *request.target = request.initialize_to_identity ? result : request.op(*request.target, result);
      }(),
      ...);
}

// ChunkBody(begin, end, reducers...) runs the work of one chunk.
template <typename... Requests, typename ChunkBody>
void run_reduction_chunks(std::size_t n, const std::tuple<Requests...>& requests, ChunkBody&& chunk_body) {
  const std::size_t chunks = chunks_for_reduction(n);
  using partial = std::tuple<typename Requests::value_type...>;
  std::vector<partial> partials(chunks);
  for_each_chunk(n, chunks, [&](std::size_t c, std::size_t begin, std::size_t end) {
    std::apply(
        [&](const Requests&... request) {
          std::tuple<reducer_of<Requests>...> reds(request...);
          std::apply([&](auto&... r) { chunk_body(begin, end, r...); }, reds);
          partials[c] = std::apply([](auto&... r) { return std::make_tuple(r.partial_value()...); }, reds);
        },
        requests);
  });
  finish_reductions(requests, partials, std::index_sequence_for<Requests...>());
}

// Items [begin, end) of a 1-D reduction, `lanes` at a time: item begin + j
// goes to lane j % lanes, each lane an accumulator of its own, so the items
// of a block are independent and vectorise (one accumulator made every item
// wait for the one before). An item combines into a reducer of its own,
// which its lane then takes in: a reducer that held a reference to its lane
// kept the loop scalar. The lanes fold into the chunk's reducers in order,
// then the items left over. The order of combining depends on the range
// only, as the chunking does: the lane count is the same at every level.
inline constexpr std::size_t reduction_lanes = 16;
template <typename K, typename... Reducers>
inline void reduce_in_lanes(const K& k, const sycl::range<1>& r, std::size_t begin, std::size_t end,
                            Reducers&... reds) {
  constexpr std::size_t lanes = reduction_lanes;
  std::tuple<std::array<typename Reducers::value_type, lanes>...> acc;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (std::get<I>(acc).fill(reds.identity()), ...);
    std::size_t i = begin;
    for (; i + lanes <= end; i += lanes) {
#pragma GCC ivdep
      for (std::size_t j = 0; j < lanes; ++j) {
        [&](Reducers... item_reds) {
          invoke_item_reduce(k, sycl::item<1>(sycl::id<1>(i + j), r), item_reds...);
          const auto parts = std::forward_as_tuple(item_reds.partial_value()...);
          ((std::get<I>(acc)[j] = reds.operation()(std::get<I>(acc)[j], std::get<I>(parts))), ...);
        }(Reducers(reds.identity(), reds.operation())...);
      }
    }
    for (std::size_t j = 0; j < lanes; ++j) (reds.combine(std::get<I>(acc)[j]), ...);
    for (; i < end; ++i) invoke_item_reduce(k, sycl::item<1>(sycl::id<1>(i), r), reds...);
  }(std::index_sequence_for<Reducers...>());
}

template <int D, typename K, typename... Requests>
void run_range_reduce(const sycl::range<D>& r, const K& k, const std::tuple<Requests...>& requests) {
  const std::size_t n = r.size();
  run_reduction_chunks(n, requests, [&](std::size_t begin, std::size_t end, auto&... reds) {
    if constexpr (D == 1)
      at_item_loop_level([&] { reduce_in_lanes(k, r, begin, end, reds...); });
    else
      for_linear_span<D>(r, begin, end,
                         [&](const sycl::id<D>& i) { invoke_item_reduce(k, sycl::item<D>(i, r), reds...); });
  });
}

template <int D, typename K>
struct group_runner {
  const K* kernel;
  sycl::id<D> group_id;
  sycl::range<D> local;
  sycl::range<D> groups;
  sycl::id<D> offset;
  sycl::id<D> first;  // the global id of local id 0, computed once per group

  group_runner(const K& k, const sycl::id<D>& gid, const sycl::range<D>& local, const sycl::range<D>& groups,
               const sycl::id<D>& offset)
      : kernel(&k), group_id(gid), local(local), groups(groups), offset(offset) {
    for (int d = 0; d < D; ++d) first[d] = group_id[d] * local[d] + offset[d];
  }

  sycl::nd_item<D> make(const sycl::id<D>& lid) const {
    sycl::id<D> global;
    for (int d = 0; d < D; ++d) global[d] = first[d] + lid[d];
    return sycl::nd_item<D>(global, lid, group_id, local, groups, offset);
  }
  static void run_item(void* self, std::size_t l) {
    auto* s = static_cast<group_runner*>(self);
    try {
      (*s->kernel)(s->make(sycl::detail_index::delinearise(l, s->local)));
    } catch (...) {
      work_item_failed();
    }
    end_work_item();
  }
};

template <int D, typename K>
inline void run_group(const K& k, const sycl::id<D>& gid, const sycl::range<D>& local, const sycl::range<D>& groups,
                      const sycl::id<D>& offset) {
  group_runner<D, K> runner(k, gid, local, groups, offset);
  const std::size_t items = local.size();
  if (run_work_group(items, &group_runner<D, K>::run_item, &runner)) return;
  // No barrier in this group: the remaining items run as plain nested loops.
  if constexpr (D == 1) {
    for_each_index(1, local[0], [&](std::size_t x) { k(runner.make(sycl::id<1>(x))); });
  } else if constexpr (D == 2) {
    for (std::size_t y = 0; y < local[0]; ++y)
      for_each_index(y == 0 ? 1 : 0, local[1], [&](std::size_t x) { k(runner.make(sycl::id<2>(y, x))); });
  } else {
    for (std::size_t z = 0; z < local[0]; ++z)
      for (std::size_t y = 0; y < local[1]; ++y)
        for_each_index(z == 0 && y == 0 ? 1 : 0, local[2],
                       [&](std::size_t x) { k(runner.make(sycl::id<3>(z, y, x))); });
  }
}

template <int D, typename K>
void run_nd_range(const sycl::nd_range<D>& ndr, const K& k, std::size_t local_bytes) {
  const sycl::range<D> local = ndr.get_local_range();
  const sycl::range<D> groups = ndr.get_group_range();
  const sycl::id<D> offset = ndr.get_offset();
  const std::size_t n_groups = groups.size();
  for_chunks(n_groups, chunks_for_groups(n_groups), [&](std::size_t begin, std::size_t end) {
    std::byte* block = thread_local_block(local_bytes);
    for_linear_span<D>(groups, begin, end, [&](const sycl::id<D>& gid) {
      local_memory_base = block;
      run_group(k, gid, local, groups, offset);
    });
  });
}

template <int D, typename K, typename... Requests>
void run_nd_range_reduce(const sycl::nd_range<D>& ndr, const K& k, std::size_t local_bytes,
                         const std::tuple<Requests...>& requests) {
  const sycl::range<D> local = ndr.get_local_range();
  const sycl::range<D> groups = ndr.get_group_range();
  const sycl::id<D> offset = ndr.get_offset();
  const std::size_t n_groups = groups.size();
  run_reduction_chunks(n_groups, requests, [&](std::size_t begin, std::size_t end, auto&... reds) {
    std::byte* block = thread_local_block(local_bytes);
    auto item_kernel = [&](const sycl::nd_item<D>& it) { k(it, reds...); };
    for_linear_span<D>(groups, begin, end, [&](const sycl::id<D>& gid) {
      local_memory_base = block;
      run_group(item_kernel, gid, local, groups, offset);
    });
  });
}

}  // namespace hostsycl::detail
