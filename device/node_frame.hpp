// The node run frame: one mechanism around every node export.
//
// Device layer, by header:
//   vantor/device.h       public C ABI: HostCallbacks, DeviceInfo, status codes
//   callbacks.hpp         unit tables (default_host_callbacks), report_error,
//                         backend_name, device_name, CPUID texts
//   async_errors.hpp      async_error_occurred, suppress_async_errors,
//                         queue_async_handler, SuppressAsyncErrors
//   memory.hpp            allocate_memory, is_memory_sufficient, reservation rule
//   usm_ptr.hpp           usm_ptr<T, N> device arrays
//   buffers.hpp           create_buffer
//   memory_pool.hpp       HostPinnedMemoryPool, usm_host_accessor,
//                         release_memory_pools
//   progress_tracker.hpp  ProgressTracker (base of every node object)
//   hash_random.hpp       HashRandom, xorshift32, unit_float, fnv1a_words
//   node_frame.hpp        run_node_frame (this file)
//   device_info.hpp       device records, keys, driver checks, self-test
//                         (device exports only)
//   standard_error.hpp    the standard-error silencer of CreateSyclQueue
//
// A node export names only what differs:
//
//   static HostCallbacks host_callbacks = default_host_callbacks;
//
//   VANTOR_API int ThermalSimulation(void* queue, float* heights, ...,
//                                    const thermal::Parameters* p,
//                                    const HostCallbacks* callbacks) {
//     if (p == nullptr) return VANTOR_STATUS_ERROR;
//     const auto estimate = memory_estimate(p->width, p->height, 68);
//     return run_node_frame(queue, callbacks, host_callbacks, estimate,
//                           [&](const NodeCall& call) {
//       thermal::Thermal node(call, *p);   // ProgressTracker reports 0 %
//       node.wrap(heights, ...);           // create_buffer / usm_ptr
//       node.process();                    // the driver
//       return node.cancelled ? VANTOR_STATUS_CANCELLED : VANTOR_STATUS_SUCCESS;
//     });                                  // node destroyed here: write-back
//   }
//
// The frame, in order: memory probe (2 at once, no callback, on failure);
// reservation amount; copy of the host's table into the unit table;
// reserve_memory; clear async_error_occurred; body (builds the node object,
// wraps arrays, runs the driver, returns 0 or 1; its node object is destroyed
// when the body returns, so results are written back before the wait); wait
// for the queue and deliver asynchronous errors; drop the pinned pools;
// status (3 when an asynchronous error was reported); release_memory with the
// reserved amount on every path after the reservation. Exceptions become the
// frame's messages through the unit table and status 2 or 3; nothing escapes.
#pragma once

#include <cstdint>
#include <exception>
#include <utility>

#include <sycl/sycl.hpp>

#include "device/async_errors.hpp"
#include "device/callbacks.hpp"
#include "device/memory.hpp"
#include "device/progress_tracker.hpp"
#include "vantor/device.h"

// What a node body receives: the node's queue, the host's table for this call
// (the defaults when the host passed none) and the unit's static table.
struct NodeCall {
  sycl::queue& queue;
  const HostCallbacks& callbacks;
  HostCallbacks& unit_callbacks;
};

namespace node_frame_detail {

// The non-template steps of the frame.
class Frame {
 public:
  Frame(void* queue_handle, const HostCallbacks* callbacks, HostCallbacks& unit_callbacks,
        std::uint64_t estimate_bytes) noexcept;
  ~Frame();  // release_memory when reserved
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  // False when the frame answered before running the node (see status()).
  bool started() const { return started_; }
  int status() const { return status_; }
  NodeCall call() { return NodeCall{*queue_, *callbacks_, *unit_callbacks_}; }

  // After the body: surfaces parked release failures, waits for the queue,
  // drops the pools and answers the status. May throw.
  int finish(int node_result);
  // Inside a catch handler: message and status of the current exception.
  int fail() noexcept;

 private:
  sycl::queue* queue_ = nullptr;
  const HostCallbacks* callbacks_ = nullptr;
  HostCallbacks* unit_callbacks_ = nullptr;
  std::uint64_t reserved_ = 0;
  bool started_ = false;
  bool reserved_announced_ = false;
  int status_ = VANTOR_STATUS_ERROR;
};

}  // namespace node_frame_detail

// Runs body(const NodeCall&) -> int (the node's own result, 0 or 1) inside the
// frame described at the top of this file and answers the node status.
// queue_handle is the export's queue argument (null answers 3 at once, calling
// nothing); callbacks the host's table (null means the defaults).
//
// succeeded(const NodeCall&), when given, runs after the final wait when the
// status is 0, before the release is announced (for messages that must only
// follow a successful run whose results are back in the host arrays); what it
// throws is reported like the body's exceptions.
template <class Body, class Succeeded>
int run_node_frame(void* queue_handle, const HostCallbacks* callbacks, HostCallbacks& unit_callbacks,
                   std::uint64_t estimate_bytes, Body&& body, Succeeded&& succeeded) noexcept {
  node_frame_detail::Frame frame(queue_handle, callbacks, unit_callbacks, estimate_bytes);
  if (!frame.started()) return frame.status();
  try {
    const int node_result = std::forward<Body>(body)(frame.call());
    const int status = frame.finish(node_result);
    if (status == VANTOR_STATUS_SUCCESS) std::forward<Succeeded>(succeeded)(frame.call());
    return status;
  } catch (...) {
    return frame.fail();
  }
}

template <class Body>
int run_node_frame(void* queue_handle, const HostCallbacks* callbacks, HostCallbacks& unit_callbacks,
                   std::uint64_t estimate_bytes, Body&& body) noexcept {
  return run_node_frame(queue_handle, callbacks, unit_callbacks, estimate_bytes,
                        std::forward<Body>(body), [](const NodeCall&) {});
}

// The frame's message for the current exception, sent through `table`, and
// its status (2 for a SYCL memory-allocation error, else 3). Call only inside
// a catch handler. For nodes that run a partial frame.
int report_node_exception(sycl::queue& queue, const HostCallbacks& table) noexcept;
