/*
 * Lends host memory blocks, reusing pinned ones among queues of the same context. The registry
 * leads a queue to its pool; rent moves a block into rented_ and give_back moves it to available_.
 * Blocks of ordinary memory appear in neither list, which is how give_back tells them apart.
 */
#include "device/memory_pool.hpp"

#include <algorithm>

namespace {

void* aligned_host_alloc(std::uint64_t size) {
  // Size 0 still asks for one byte, and nothrow turns exhaustion into null, which rent hands on.
  return ::operator new(static_cast<std::size_t>(size == 0 ? 1 : size),
                        std::align_val_t{HostPinnedMemoryPool::alignment}, std::nothrow);
}

void aligned_host_free(void* pointer) {
  ::operator delete(pointer, std::align_val_t{HostPinnedMemoryPool::alignment});
}

bool same_context(const sycl::queue& a, const sycl::queue& b) { return a.get_context() == b.get_context(); }

}  // namespace

std::vector<std::shared_ptr<HostPinnedMemoryPool>>& pool_registry() {
  static std::vector<std::shared_ptr<HostPinnedMemoryPool>> registry;
  return registry;
}

std::shared_ptr<HostPinnedMemoryPool> HostPinnedMemoryPool::get(sycl::queue& queue) {
  auto& registry = pool_registry();
  for (const auto& pool : registry)
    if (same_context(pool->queue_, queue)) return pool;
  auto pool = std::make_shared<HostPinnedMemoryPool>(queue);
  registry.push_back(pool);
  return pool;
}

HostPinnedMemoryPool::HostPinnedMemoryPool(const sycl::queue& queue)
    : queue_(queue),
      pinned_(!queue.get_device().is_cpu() && queue.get_device().has(sycl::aspect::usm_host_allocations)) {}

HostPinnedMemoryPool::~HostPinnedMemoryPool() { release_all(); }

void* HostPinnedMemoryPool::rent(std::uint64_t size) {
  if (!pinned_) return aligned_host_alloc(size);

  auto best = available_.end();
  // Best fit: with 4, 16 and 8 KiB available, a request for 6 KiB takes the 8 KiB block. Among
  // equal sizes the earliest stays chosen.
  for (auto it = available_.begin(); it != available_.end(); ++it)
    if (it->size >= size && (best == available_.end() || it->size < best->size)) best = it;
  if (best != available_.end()) {
    // Copied before erase invalidates the iterator; the block keeps its full size for later
    // requests.
    const Block block = *best;
    available_.erase(best);
    rented_.push_back(block);
    return block.ptr;
  }

  // Idle blocks count towards the limit too, so ten that are too small send a larger request to
  // ordinary memory.
  if (rented_.size() + available_.size() < max_tracked_blocks) {
    void* pointer = nullptr;
    try {
      pointer = sycl::malloc_host(static_cast<std::size_t>(size), queue_);
    } catch (const std::exception&) {
      pointer = nullptr;
    }
    if (pointer != nullptr) {
      rented_.push_back(Block{pointer, size});
      return pointer;
    }
  }
  return aligned_host_alloc(size);
}

void HostPinnedMemoryPool::give_back(void* pointer) {
  if (pointer == nullptr) return;
  auto it = std::find_if(rented_.begin(), rented_.end(), [&](const Block& b) { return b.ptr == pointer; });
  if (it == rented_.end()) {
    aligned_host_free(pointer);
    return;
  }
  const Block block = *it;
  rented_.erase(it);
  available_.push_back(block);
}

// Blocks still rented are freed as well, so their pointers must no longer be in use. Clearing both
// lists lets the destructor run this again without freeing twice.
void HostPinnedMemoryPool::release_all() noexcept {
  for (const auto* list : {&rented_, &available_}) {
    for (const Block& block : *list) {
      try {
        sycl::free(block.ptr, queue_);
      } catch (...) {
      }
    }
  }
  rented_.clear();
  available_.clear();
}

void HostPinnedMemoryPool::Deleter::operator()(void* pointer) const {
  if (pool) {
    pool->give_back(pointer);
  } else {
    aligned_host_free(pointer);
  }
}

void release_memory_pools(const sycl::queue& queue) {
  auto& registry = pool_registry();
  registry.erase(std::remove_if(registry.begin(), registry.end(),
                                [&](const std::shared_ptr<HostPinnedMemoryPool>& pool) {
                                  // Only the registry's reference goes; a later get for this
                                  // context creates a new pool.
                                  return same_context(pool->queue(), queue);
                                }),
                 registry.end());
}
