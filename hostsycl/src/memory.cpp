// USM allocations and buffer storage, with per-device accounting.

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <unordered_map>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <hostsycl/kept_storage.hpp>

#include "internal.hpp"

namespace hostsycl::detail {

void* allocate_aligned(std::size_t alignment, std::size_t bytes) noexcept {
  if (alignment < sizeof(void*)) alignment = sizeof(void*);
  if ((alignment & (alignment - 1)) != 0) return nullptr;
  void* p = nullptr;
  if (posix_memalign(&p, alignment, bytes ? bytes : 1) != 0) return nullptr;
  return p;
}

void free_aligned(void* p) noexcept { std::free(p); }

namespace {

// Freed storage of large buffers and USM allocations is kept for the next
// allocation of the same page count. The first write to a fresh page costs a
// page fault (tens of microseconds on a virtual machine, and the faults of
// several threads contend for the process's memory map), and a node asks for
// the same sizes call after call. Smaller blocks come from the heap, whose
// memory stays mapped anyway.
//
// A large block starts at a varying multiple of 64 bytes past a page start
// (one spare page each): arrays of equal size starting at equal page offsets
// put the same cell of each in the same cache sets, and a load after a store
// to another array at the same offset modulo 4 KiB waits for that store on
// x86 cores.
constexpr std::size_t page_bytes = 4096;
constexpr std::size_t smallest_kept_block = std::size_t{64} << 10;

bool keepable(std::size_t alignment, std::size_t bytes) {
  return bytes >= smallest_kept_block && bytes <= hostsycl::kept_storage_limit && alignment <= page_bytes;
}
std::size_t whole_pages(std::size_t bytes) { return (bytes + page_bytes - 1) / page_bytes * page_bytes; }

std::atomic<std::size_t> blocks_started{0};

// Each fresh block starts five cache lines (coprime to the 64 lines of a
// page) further into its page than the one before, rounded down to the
// alignment asked for.
std::size_t next_offset(std::size_t alignment) {
  const std::size_t offset = (blocks_started.fetch_add(1, std::memory_order_relaxed) * 320) % page_bytes;
  return offset & ~(alignment - 1);
}
std::byte* page_of(void* p) {
  return reinterpret_cast<std::byte*>(reinterpret_cast<std::uintptr_t>(p) & ~std::uintptr_t{page_bytes - 1});
}

// Where a block goes relative to the other arrays of the command group that
// first reaches it. A load waits for an earlier store to an address equal
// modulo 4 KiB, and a kernel that reads one array and writes another at the
// same cell, or a row off, would do that at every step when their starts are
// that close modulo a page (a host array can lie at any page offset).
constexpr std::size_t wanted_distance = 256;

std::size_t page_distance(std::uintptr_t a, std::uintptr_t b) {
  const std::size_t d = (a - b) & (page_bytes - 1);
  return d < page_bytes - d ? d : page_bytes - d;
}
// The nearest an array starting at page offset `at`, with rows of `row`
// bytes, comes to the group's arrays: to their starts, and a row before or
// after where their rows are as long.
std::size_t nearest_array(std::size_t at, const group_arrays& arrays, std::size_t row) {
  std::size_t nearest = page_bytes;
  for (std::size_t i = 0; i < arrays.count; ++i) {
    const auto start = reinterpret_cast<std::uintptr_t>(arrays.start[i]);
    nearest = std::min(nearest, page_distance(at, start));
    if (row != 0 && arrays.row[i] == row)
      nearest = std::min({nearest, page_distance(at, start + row), page_distance(at, start - row)});
  }
  return nearest;
}
// The page offset for a block: `first` unless it is nearer than
// wanted_distance to an array of the group; then the first of the next
// offsets five cache lines apart that is not, or else the farthest of them.
std::size_t placed_offset(std::size_t first, std::size_t alignment, const block_placement* placement) {
  if (placement == nullptr || placement->arrays == nullptr || placement->arrays->count == 0) return first;
  std::size_t best = first;
  std::size_t best_distance = nearest_array(first, *placement->arrays, placement->row);
  for (std::size_t k = 1; k < page_bytes / 64 && best_distance < wanted_distance; ++k) {
    const std::size_t at = ((first + k * 320) % page_bytes) & ~(alignment - 1);
    const std::size_t distance = nearest_array(at, *placement->arrays, placement->row);
    if (distance > best_distance) {
      best = at;
      best_distance = distance;
    }
  }
  return best;
}

void poison(void* p, std::size_t bytes) {
#if defined(__SANITIZE_ADDRESS__)
  ASAN_POISON_MEMORY_REGION(p, bytes);
#else
  (void)p, (void)bytes;
#endif
}
void unpoison(void* p, std::size_t bytes) {
#if defined(__SANITIZE_ADDRESS__)
  ASAN_UNPOISON_MEMORY_REGION(p, bytes);
#else
  (void)p, (void)bytes;
#endif
}

struct kept_storage {
  struct block {
    void* data;         // the start last handed out
    std::size_t bytes;  // whole pages, besides the spare one
  };
  std::mutex mutex;
  std::vector<block> blocks;  // oldest first
  std::size_t bytes = 0;
};

std::atomic<kept_storage*> current_kept{nullptr};

kept_storage& kept() {
  static kept_storage* first = [] {
    auto* k = new kept_storage;  // storage may be freed after statics die
    current_kept.store(k);
    // A child of fork may find the mutex held by a thread it does not have:
    // it starts with nothing kept (the parent's blocks stay its own).
    pthread_atfork(nullptr, nullptr, [] { current_kept.store(new kept_storage); });
    return k;
  }();
  (void)first;
  return *current_kept.load();
}

}  // namespace

void* allocate_storage(std::size_t alignment, std::size_t bytes, const block_placement* placement) noexcept {
  if (!keepable(alignment, bytes)) return allocate_aligned(alignment, bytes);
  const std::size_t pages = whole_pages(bytes);
  kept_storage& k = kept();
  {
    std::lock_guard<std::mutex> lock(k.mutex);
    // The newest block of the size is the likeliest to be in the processor's
    // caches still. It keeps its start where the alignment and its group's
    // arrays allow.
    for (auto it = k.blocks.rbegin(); it != k.blocks.rend(); ++it) {
      if (it->bytes != pages) continue;
      std::byte* page = page_of(it->data);
      const std::size_t kept_offset = static_cast<std::size_t>(static_cast<std::byte*>(it->data) - page);
      std::byte* p = page + placed_offset(kept_offset & ~(alignment - 1), alignment, placement);
      k.bytes -= pages;
      k.blocks.erase(std::next(it).base());
      unpoison(p, bytes);
      return p;
    }
  }
  const auto fresh = [&]() -> void* {
    auto* page = static_cast<std::byte*>(allocate_aligned(page_bytes, pages + page_bytes));
    if (!page) return nullptr;
    std::byte* p = page + placed_offset(next_offset(alignment), alignment, placement);
    poison(page, pages + page_bytes);
    unpoison(p, bytes);
    return p;
  };
  if (void* p = fresh()) return p;
  // Out of memory: what is kept goes back to the system before giving up.
  {
    std::lock_guard<std::mutex> lock(k.mutex);
    for (const kept_storage::block& b : k.blocks) {
      unpoison(page_of(b.data), b.bytes + page_bytes);
      free_aligned(page_of(b.data));
    }
    k.blocks.clear();
    k.bytes = 0;
  }
  return fresh();
}

void free_storage(void* p, std::size_t alignment, std::size_t bytes) noexcept {
  if (!p) return;
  if (!keepable(alignment, bytes)) {
    free_aligned(p);
    return;
  }
  const std::size_t pages = whole_pages(bytes);
  kept_storage& k = kept();
  std::lock_guard<std::mutex> lock(k.mutex);
  try {
    k.blocks.push_back({p, pages});
  } catch (...) {
    free_aligned(page_of(p));
    return;
  }
  poison(page_of(p), pages + page_bytes);
  k.bytes += pages;
  std::size_t dropped = 0;
  for (; k.bytes > hostsycl::kept_storage_limit; ++dropped) {
    const kept_storage::block& oldest = k.blocks[dropped];
    unpoison(page_of(oldest.data), oldest.bytes + page_bytes);
    free_aligned(page_of(oldest.data));
    k.bytes -= oldest.bytes;
  }
  k.blocks.erase(k.blocks.begin(), k.blocks.begin() + static_cast<std::ptrdiff_t>(dropped));
}

namespace {

struct usm_record {
  std::size_t bytes;
  std::size_t alignment;
  sycl::usm::alloc kind;
  std::shared_ptr<device_impl> device;   // null for host allocations
  std::shared_ptr<context_impl> context;
  bool counted;                          // bytes reserved on the device
};

struct usm_registry {
  std::mutex mutex;
  std::unordered_map<const void*, usm_record> records;
};

usm_registry& usm() {
  static auto* r = new usm_registry;  // allocations may be freed after statics die
  return *r;
}

void* allocate_for(std::size_t alignment, std::size_t bytes, std::shared_ptr<device_impl> dev,
                   std::shared_ptr<context_impl> ctx, sycl::usm::alloc kind) noexcept {
  try {
    if (bytes == 0 || !ctx) return nullptr;
    if (alignment == 0) alignment = 64;
    if ((alignment & (alignment - 1)) != 0) return nullptr;
    if (kind == sycl::usm::alloc::unknown) return nullptr;
    if (kind == sycl::usm::alloc::host) {
      // Host memory belongs to the context; faults of its first device apply.
      if (!dev && !ctx->devices.empty()) dev = ctx->devices.front();
      if (dev && dev->take_allocation_fault()) return nullptr;
      void* p = allocate_storage(alignment, bytes);
      if (!p) return nullptr;
      std::lock_guard<std::mutex> lock(usm().mutex);
      usm().records[p] = usm_record{bytes, alignment, kind, dev, ctx, false};
      return p;
    }
    if (!dev) return nullptr;
    if (!dev->reserve(bytes)) return nullptr;
    void* p = allocate_storage(alignment, bytes);
    if (!p) {
      dev->release(bytes);
      return nullptr;
    }
    std::lock_guard<std::mutex> lock(usm().mutex);
    usm().records[p] = usm_record{bytes, alignment, kind, dev, ctx, true};
    return p;
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

void* usm_allocate(std::size_t alignment, std::size_t bytes, const sycl::device* dev, const sycl::context& ctx,
                   sycl::usm::alloc kind) noexcept {
  return allocate_for(alignment, bytes, dev ? dev->impl() : nullptr, ctx.impl(), kind);
}

void* usm_allocate(std::size_t alignment, std::size_t bytes, const sycl::queue& q, sycl::usm::alloc kind) noexcept {
  const auto& qi = q.impl();
  return allocate_for(alignment, bytes, qi->device, qi->context, kind);
}

void usm_free(void* ptr, const sycl::context&) noexcept {
  if (!ptr) return;
  usm_record rec;
  {
    std::lock_guard<std::mutex> lock(usm().mutex);
    auto it = usm().records.find(ptr);
    // Not ours (or freed twice): leave it alone rather than corrupt the heap.
    if (it == usm().records.end()) return;
    rec = std::move(it->second);
    usm().records.erase(it);
  }
  free_storage(ptr, rec.alignment, rec.bytes);
  if (rec.counted && rec.device) rec.device->release(rec.bytes);
}

void usm_free(void* ptr, const sycl::queue& q) noexcept { usm_free(ptr, sycl::context(q.impl()->context)); }

sycl::usm::alloc usm_pointer_type(const void* ptr, const sycl::context&) noexcept {
  std::lock_guard<std::mutex> lock(usm().mutex);
  // Interior pointers count too.
  for (const auto& [base, rec] : usm().records) {
    const auto* b = static_cast<const std::byte*>(base);
    const auto* p = static_cast<const std::byte*>(ptr);
    if (p >= b && p < b + rec.bytes) return rec.kind;
  }
  return sycl::usm::alloc::unknown;
}

sycl::device usm_pointer_device(const void* ptr, const sycl::context& ctx) {
  std::lock_guard<std::mutex> lock(usm().mutex);
  for (const auto& [base, rec] : usm().records) {
    const auto* b = static_cast<const std::byte*>(base);
    const auto* p = static_cast<const std::byte*>(ptr);
    if (p >= b && p < b + rec.bytes) {
      if (rec.device) return sycl::device(rec.device);
      break;
    }
  }
  if (!ctx.impl()->devices.empty()) return sycl::device(ctx.impl()->devices.front());
  throw sycl::exception(sycl::make_error_code(sycl::errc::invalid), "pointer is not a USM allocation");
}

void parallel_memcpy(void* dest, const void* src, std::size_t bytes) {
  // One thread copies a megabyte in about 0.1 ms, many times what waking the
  // workers costs; copies above it are split.
  constexpr std::size_t parallel_threshold = std::size_t{1} << 20;
  constexpr std::size_t parts = 16;
  if (bytes < parallel_threshold || worker_count() <= 1) {
    std::memcpy(dest, src, bytes);
    return;
  }
  struct copy_job {
    std::byte* dest;
    const std::byte* src;
    std::size_t bytes;
    static void run(void* self, std::size_t c) {
      auto* j = static_cast<copy_job*>(self);
      std::size_t begin, end;
      chunk_bounds(j->bytes, parts, c, begin, end);
      std::memcpy(j->dest + begin, j->src + begin, end - begin);
    }
  } job{static_cast<std::byte*>(dest), static_cast<const std::byte*>(src), bytes};
  run_chunks(parts, &copy_job::run, &job);
}

// --- buffers ---------------------------------------------------------------

struct buffer_impl {
  std::size_t bytes = 0;
  std::size_t alignment = 64;
  void* host = nullptr;          // host storage (user memory with use_host_ptr)
  bool owns_host = false;
  bool host_valid = true;        // true while no device holds newer data
  void* final_data = nullptr;
  bool write_back = true;       // cleared by set_write_back(false)
  struct device_copy {
    std::shared_ptr<device_impl> device;
    void* data = nullptr;
    bool valid = false;
  };
  std::vector<device_copy> copies;
  std::mutex mutex;

  ~buffer_impl();
  void ensure_host_storage(const block_placement* placement = nullptr);
  const void* valid_source() const;
  void* acquire_host(sycl::access_mode mode, bool no_init, const block_placement* placement = nullptr);
  void* acquire_device(const std::shared_ptr<device_impl>& dev, sycl::access_mode mode, bool no_init,
                       const block_placement* placement);
};

void buffer_impl::ensure_host_storage(const block_placement* placement) {
  if (host) return;
  host = allocate_storage(alignment, bytes, placement);
  if (!host) throw sycl::exception(sycl::make_error_code(sycl::errc::memory_allocation),
                                   "cannot allocate host storage of a buffer");
  owns_host = true;
}

const void* buffer_impl::valid_source() const {
  if (host_valid) return host;
  for (const auto& c : copies)
    if (c.valid) return c.data;
  return nullptr;
}

void* buffer_impl::acquire_host(sycl::access_mode mode, bool no_init, const block_placement* placement) {
  ensure_host_storage(placement);
  const bool discard = no_init || mode_discards(mode);
  if (!host_valid && !discard) {
    if (const void* src = valid_source()) parallel_memcpy(host, src, bytes);
  }
  host_valid = true;
  if (mode_writes(mode))
    for (auto& c : copies) c.valid = false;
  return host;
}

void* buffer_impl::acquire_device(const std::shared_ptr<device_impl>& dev, sycl::access_mode mode, bool no_init,
                                  const block_placement* placement) {
  if (!dev->separate_memory) return acquire_host(mode, no_init, placement);
  device_copy* copy = nullptr;
  for (auto& c : copies)
    if (c.device == dev) copy = &c;
  if (!copy) {
    if (!dev->reserve(bytes))
      throw sycl::exception(sycl::make_error_code(sycl::errc::memory_allocation),
                            "cannot allocate device memory for a buffer");
    void* data = allocate_storage(alignment, bytes, placement);
    if (!data) {
      dev->release(bytes);
      throw sycl::exception(sycl::make_error_code(sycl::errc::memory_allocation),
                            "cannot allocate device memory for a buffer");
    }
    copies.push_back(device_copy{dev, data, false});
    copy = &copies.back();
  }
  const bool discard = no_init || mode_discards(mode);
  if (!copy->valid && !discard) {
    if (const void* src = valid_source()) parallel_memcpy(copy->data, src, bytes);
  }
  copy->valid = true;
  if (mode_writes(mode)) {
    host_valid = false;
    for (auto& c : copies)
      if (&c != copy) c.valid = false;
  }
  return copy->data;
}

buffer_impl::~buffer_impl() {
  // Destructors must not throw: a failed write-back is dropped.
  try {
    if (write_back && final_data && bytes) {
      const void* src = valid_source();
      if (src && src != final_data) parallel_memcpy(final_data, src, bytes);
    }
  } catch (...) {
  }
  for (auto& c : copies) {
    free_storage(c.data, alignment, bytes);
    c.device->release(bytes);
  }
  if (owns_host) free_storage(host, alignment, bytes);
}

std::shared_ptr<buffer_impl> make_buffer(const buffer_setup& request) {
  auto b = std::make_shared<buffer_impl>();
  b->bytes = request.element_size * request.count;
  b->alignment = request.element_align > 64 ? request.element_align : 64;
  b->final_data = request.host_ptr;
  if (request.use_host_ptr && request.host_ptr) {
    b->host = request.host_ptr;
  } else if (request.initial_data && b->bytes) {
    b->ensure_host_storage();
    std::memcpy(b->host, request.initial_data, b->bytes);
  }
  return b;
}

void buffer_set_final_data(buffer_impl& b, void* ptr) noexcept {
  std::lock_guard<std::mutex> lock(b.mutex);
  b.final_data = ptr;
}

void buffer_set_write_back(buffer_impl& b, bool flag) noexcept {
  std::lock_guard<std::mutex> lock(b.mutex);
  b.write_back = flag;
}

void* buffer_acquire_device(buffer_impl& b, sycl::handler& h, sycl::access_mode mode, bool no_init,
                            std::size_t row_bytes) {
  std::lock_guard<std::mutex> lock(b.mutex);
  if (b.bytes == 0) return nullptr;
  group_arrays& arrays = h.acquired_arrays();
  const block_placement placement{&arrays, row_bytes};
  void* p = b.acquire_device(h.queue_impl_ptr()->device, mode, no_init, &placement);
  arrays.add(p, row_bytes);
  return p;
}

void* buffer_acquire_host(buffer_impl& b, sycl::access_mode mode, bool no_init) {
  std::lock_guard<std::mutex> lock(b.mutex);
  if (b.bytes == 0) return nullptr;
  return b.acquire_host(mode, no_init);
}

}  // namespace hostsycl::detail

namespace hostsycl {

std::size_t kept_storage_bytes() noexcept {
  detail::kept_storage& k = detail::kept();
  std::lock_guard<std::mutex> lock(k.mutex);
  return k.bytes;
}

}  // namespace hostsycl
