#pragma once
// Runtime-private state behind the sycl handle classes.

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <hostsycl/emulation.hpp>
#include <sycl/sycl.hpp>

namespace hostsycl::detail {

struct device_faults {
  bool all_queries = false;
  std::vector<device_query> queries;
  int queue_failures = 0;        // always (-1) or a count
  bool kernels_broken = false;
  int allocation_failures = 0;   // always (-1) or a count
  long long allocations_before_failure = -1;  // -1: off
  int submission_failures = 0;
  sycl::errc submission_code = sycl::errc::runtime;
  std::string submission_message;
};

struct device_impl {
  device_description desc;
  std::weak_ptr<platform_impl> platform;
  bool separate_memory = false;
  std::atomic<std::uint64_t> bytes_in_use{0};

  std::mutex fault_mutex;
  device_faults faults;
  // Cheap check on hot paths before taking the mutex.
  std::atomic<bool> any_fault{false};

  // True when the next allocation must fail (consumes a counted fault).
  bool take_allocation_fault();
  // Reserves bytes against the memory limit and the injected faults.
  bool reserve(std::uint64_t bytes);
  void release(std::uint64_t bytes) noexcept { bytes_in_use.fetch_sub(bytes); }
};

struct platform_impl {
  platform_info info;
  std::vector<std::shared_ptr<device_impl>> devices;
  std::mutex context_mutex;
  std::shared_ptr<context_impl> default_context;
};

struct context_impl {
  std::weak_ptr<platform_impl> platform;
  std::vector<std::shared_ptr<device_impl>> devices;
  sycl::async_handler handler;
};

struct queue_impl {
  std::shared_ptr<device_impl> device;
  std::shared_ptr<context_impl> context;
  sycl::async_handler handler;
  sycl::property_list properties;
  std::recursive_mutex submit_mutex;
  std::mutex error_mutex;
  std::vector<std::exception_ptr> pending_errors;
};

std::shared_ptr<platform_impl> platform_of(const device_impl& d);
std::shared_ptr<context_impl> default_context(const std::shared_ptr<device_impl>& d);

// Raw aligned host memory; null on failure.
void* allocate_aligned(std::size_t alignment, std::size_t bytes) noexcept;
void free_aligned(void* p) noexcept;
// Where a block of storage should not start: the arrays of the command group
// it is first allocated for, and its own row length in bytes (0: none).
struct block_placement {
  const group_arrays* arrays;
  std::size_t row;
};
// Storage of buffers and USM allocations: freed large blocks are kept for
// reuse (see hostsycl::kept_storage_limit). free_storage takes the alignment
// and size the block was allocated with.
void* allocate_storage(std::size_t alignment, std::size_t bytes, const block_placement* placement = nullptr) noexcept;
void free_storage(void* p, std::size_t alignment, std::size_t bytes) noexcept;

}  // namespace hostsycl::detail
