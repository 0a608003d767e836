// Pinned host-memory pools and host views of one-dimensional device arrays.
//
//   {
//     usm_host_accessor<uint32_t> counts(count_array, sycl::access_mode::read);
//     prefix_sum(counts.host_pointer, counts.count);
//   }  // write modes copy the view back to the device here
//
// On a non-CPU device the view is a staging block rented from the pool of
// the queue's context; on a CPU device it is the array's own elements.
// release_memory_pools drops a context's pool at the end of every node and
// in DestroySyclQueue; blocks still out keep their pool alive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include <sycl/sycl.hpp>

#include "device/async_errors.hpp"
#include "device/usm_ptr.hpp"

class HostPinnedMemoryPool : public std::enable_shared_from_this<HostPinnedMemoryPool> {
 public:
  struct Block {
    void* ptr;
    std::uint64_t size;
  };

  // Gives a block back to its pool (or frees an untracked one). Holds the
  // pool so it outlives the registry entry while a block is out.
  struct Deleter {
    std::shared_ptr<HostPinnedMemoryPool> pool;
    void operator()(void* pointer) const;
  };

  static constexpr std::size_t max_tracked_blocks = 10;
  static constexpr std::size_t alignment = 64;

  // The registry's pool for the queue's context, created on first use.
  static std::shared_ptr<HostPinnedMemoryPool> get(sycl::queue& queue);

  explicit HostPinnedMemoryPool(const sycl::queue& queue);
  ~HostPinnedMemoryPool();
  HostPinnedMemoryPool(const HostPinnedMemoryPool&) = delete;
  HostPinnedMemoryPool& operator=(const HostPinnedMemoryPool&) = delete;

  // At least size bytes of host memory: best-fit reuse, else a new pinned
  // block while fewer than ten are tracked, else ordinary aligned memory.
  // Null only when even ordinary memory is exhausted.
  void* rent(std::uint64_t size);
  void give_back(void* pointer);
  // Frees every tracked block.
  void release_all() noexcept;

  bool pinned() const { return pinned_; }
  const sycl::queue& queue() const { return queue_; }
  const std::vector<Block>& rented() const { return rented_; }
  const std::vector<Block>& available() const { return available_; }

 private:
  sycl::queue queue_;
  std::vector<Block> rented_;
  std::vector<Block> available_;
  bool pinned_;
};

// The process-wide registry (at most one pool per context).
std::vector<std::shared_ptr<HostPinnedMemoryPool>>& pool_registry();

// Drops every registry pool of the queue's context.
void release_memory_pools(const sycl::queue& queue);

// Host view of a one-dimensional device array for the lifetime of the object.
// Write modes also start from the device contents, so elements the caller
// leaves alone keep their values.
template <class T>
class usm_host_accessor {
 public:
  usm_host_accessor(const usm_ptr<T, 1>& source, sycl::access_mode mode)
      : array(source), queue(source.queue()), count(source.count()), mode(mode),
        device_is_cpu(source.device_is_cpu()) {
    queue.wait();
    if (!device_is_cpu && count > 0) {
      auto pool = HostPinnedMemoryPool::get(queue);
      void* block = pool->rent(count * sizeof(T));
      if (block == nullptr) throw std::bad_alloc();
      staging = std::unique_ptr<T, TypedDeleter>(static_cast<T*>(block), TypedDeleter{{std::move(pool)}});
      queue.memcpy(staging.get(), array.get(), count * sizeof(T)).wait();
      host_pointer = staging.get();
    } else {
      // Device memory of a CPU device is host memory; any write-back target
      // is served when the array itself is released.
      host_pointer = array.get();
    }
    queue.wait();
  }

  ~usm_host_accessor() {
    try {
      queue.wait();
      if (staging && !device_is_cpu && mode != sycl::access_mode::read)
        queue.memcpy(array.get(), staging.get(), count * sizeof(T));
      queue.wait_and_throw();
    } catch (...) {
      record_release_error(std::current_exception());
    }
    staging.reset();
  }

  usm_host_accessor(const usm_host_accessor&) = delete;
  usm_host_accessor& operator=(const usm_host_accessor&) = delete;

  T* get() const { return host_pointer; }
  T& operator[](std::size_t i) const { return host_pointer[i]; }
  std::uint64_t size() const { return count; }

 private:
  struct TypedDeleter {
    HostPinnedMemoryPool::Deleter deleter;
    void operator()(T* pointer) const { deleter(static_cast<void*>(pointer)); }
  };

  usm_ptr<T, 1> array;  // a handle of its own: the view may outlive the caller's
  sycl::queue queue;

 public:
  std::uint64_t count;

 private:
  sycl::access_mode mode;
  std::unique_ptr<T, TypedDeleter> staging;
  bool device_is_cpu;

 public:
  T* host_pointer = nullptr;
};
