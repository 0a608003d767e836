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
//   node_call.hpp         NodeCall (what a node body receives)
//   progress_tracker.hpp  ProgressTracker (base of every node object)
//   hash_random.hpp       HashRandom, xorshift32, unit_float, fnv1a_words
//   kernel_math.hpp       larger, smaller, positive_part, clamped_count
//   neighbourhood.hpp     the clamped 3 x 3 block and its sums and drops
//   float_atomics.hpp     atomic_add on floats (a compare-exchange loop);
//                         atomic_read + atomic_add_from for several adds;
//                         atomic_add_pair on two floats in one 64-bit word;
//                         count_one + after_unit_adds for visits as integers
//   mt19937_shuffle.hpp   the seeded shuffle of particle and direction lists
//   node_frame.hpp        run_node_frame, run_partial_node_frame (this file)
//   device_info.hpp       device records, keys, driver checks, self-test
//                         (device exports only)
//   standard_error.hpp    the standard-error silencer of CreateSyclQueue
//
// A node export names only what differs (thermal/thermal_entry.cpp):
//
//   namespace {
//   HostCallbacks host_callbacks = default_host_callbacks;
//   }
//
//   VANTOR_API int ThermalSimulation(void* queue, float* heights, ...,
//                                    const ThermalParameters* params,
//                                    const HostCallbacks* callbacks) {
//     if (queue == nullptr || params == nullptr) return VANTOR_STATUS_ERROR;
//     const thermal::Parameters record = *params;   // the host may change it
//     const std::uint64_t estimate = memory_estimate(record.width, record.height, 68);
//     return run_node_frame(queue, callbacks, host_callbacks, estimate,
//                           [&](const NodeCall& call) {
//       // The tracker reports 0 %; the constructor wraps the host arrays.
//       thermal::Thermal node(call, record, heights, ...);
//       node.process();
//       return node.cancelled ? VANTOR_STATUS_CANCELLED : VANTOR_STATUS_SUCCESS;
//     });  // node destroyed here: write-back before the frame's wait
//   }
//
// The frame, in order: memory probe (2 at once, no callback, on failure);
// reservation amount; copy of the host's table into the unit table;
// reserve_memory; clear async_error_occurred; body (builds the node object,
// wraps arrays, runs the driver, returns 0 or 1; its node object is destroyed
// when the body returns, so results are written back before the wait); wait
// for the queue and deliver asynchronous errors; drop the pinned pools;
// status (3 when an asynchronous error was reported); a node's success step
// when the status is 0 (DuneSimulation's timing message); release_memory with
// the reserved amount on every path after the reservation. Exceptions become the
// frame's messages through the unit table and status 2 or 3; nothing escapes.
//
// Nodes that run only part of the frame name the steps they keep with a
// FrameSteps value and call run_partial_node_frame; the steps left keep the
// order above. No exception leaves any variant.
#pragma once

#include <cstdint>
#include <exception>
#include <utility>

#include <sycl/sycl.hpp>

#include "device/async_errors.hpp"
#include "device/callbacks.hpp"
#include "device/memory.hpp"
#include "device/node_call.hpp"
#include "device/progress_tracker.hpp"
#include "vantor/device.h"

// The steps of the frame a node runs; the full frame runs them all.
struct FrameSteps {
  // Trial allocation of the estimate; 2 at once, calling nothing, on failure.
  bool probe_memory = true;
  // The host's table into the unit's table once the probe has passed.
  bool copy_callbacks = true;
  // reserve_memory / release_memory of the reservation amount.
  bool announce_memory = true;
  // Clear async_error_occurred first; answer 3 when it is set at the end.
  bool track_async_errors = true;
  // The closing wait delivers asynchronous errors (wait_and_throw) rather
  // than only waiting.
  bool deliver_async_errors = true;
  // release_memory_pools after the closing wait.
  bool drop_pools = true;
  // A caught exception is sent through the unit's table and answered 2 or 3;
  // otherwise (a node without a table) it is answered 3 without a message.
  bool report_errors = true;
};

// Shade and the mesh exports run the full frame; their trackers report 0 %
// only, which is the node's business.
inline constexpr FrameSteps full_frame{};
// No table at all: no probe, nothing announced, no message; any failure 3.
inline constexpr FrameSteps median_filter_frame{.probe_memory = false,
                                                .copy_callbacks = false,
                                                .announce_memory = false,
                                                .drop_pools = false,
                                                .report_errors = false};
// Probes memory and tracks asynchronous errors, but calls none of the host's
// callbacks: no table copy, no announcement. Messages go through the unit's
// table as an earlier call of the unit left it.
inline constexpr FrameSteps sun_light_integral_frame{.copy_callbacks = false,
                                                     .announce_memory = false};
// Copies the table but neither probes nor announces. A device failure must
// not pass for success: a thrown error is reported and answered 2 or 3, and
// an asynchronous error delivered by the closing wait answers 3.
inline constexpr FrameSteps debris_frame{.probe_memory = false, .announce_memory = false};

namespace node_frame_detail {

// The non-template steps of the frame.
class Frame {
 public:
  Frame(const FrameSteps& steps, void* queue_handle, const HostCallbacks* callbacks,
        HostCallbacks& unit_callbacks, std::uint64_t estimate_bytes) noexcept;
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
  FrameSteps steps_;
  sycl::queue* queue_ = nullptr;
  const HostCallbacks* callbacks_ = nullptr;
  HostCallbacks* unit_callbacks_ = nullptr;
  std::uint64_t reserved_ = 0;
  bool started_ = false;
  bool reserved_announced_ = false;
  int status_ = VANTOR_STATUS_ERROR;
};

// The unit table of frames run without one.
HostCallbacks& unread_table() noexcept;

}  // namespace node_frame_detail

// Runs body(const NodeCall&) -> int (the node's own result, 0 or 1) inside the
// frame steps given and answers the node status. queue_handle is the export's
// queue argument (null answers 3 at once, calling nothing); callbacks the
// host's table (null means the defaults).
//
// succeeded(const NodeCall&), when given, runs after the closing wait when the
// status is 0, before the release is announced (for messages that must only
// follow a successful run whose results are back in the host arrays); what it
// throws is reported like the body's exceptions.
template <class Body, class Succeeded>
int run_partial_node_frame(const FrameSteps& steps, void* queue_handle,
                           const HostCallbacks* callbacks, HostCallbacks& unit_callbacks,
                           std::uint64_t estimate_bytes, Body&& body, Succeeded&& succeeded) noexcept {
  node_frame_detail::Frame frame(steps, queue_handle, callbacks, unit_callbacks, estimate_bytes);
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
int run_partial_node_frame(const FrameSteps& steps, void* queue_handle,
                           const HostCallbacks* callbacks, HostCallbacks& unit_callbacks,
                           std::uint64_t estimate_bytes, Body&& body) noexcept {
  return run_partial_node_frame(steps, queue_handle, callbacks, unit_callbacks, estimate_bytes,
                                std::forward<Body>(body), [](const NodeCall&) {});
}

// For a node without a callback table: the body sees the default table and a
// unit table nobody reads.
template <class Body>
int run_partial_node_frame(const FrameSteps& steps, void* queue_handle, Body&& body) noexcept {
  return run_partial_node_frame(steps, queue_handle, nullptr, node_frame_detail::unread_table(),
                                0, std::forward<Body>(body));
}

// The full frame described at the top of this file.
template <class Body>
int run_node_frame(void* queue_handle, const HostCallbacks* callbacks, HostCallbacks& unit_callbacks,
                   std::uint64_t estimate_bytes, Body&& body) noexcept {
  return run_partial_node_frame(full_frame, queue_handle, callbacks, unit_callbacks, estimate_bytes,
                                std::forward<Body>(body));
}

// The full frame with a success step (see run_partial_node_frame).
template <class Body, class Succeeded>
int run_node_frame(void* queue_handle, const HostCallbacks* callbacks, HostCallbacks& unit_callbacks,
                   std::uint64_t estimate_bytes, Body&& body, Succeeded&& succeeded) noexcept {
  return run_partial_node_frame(full_frame, queue_handle, callbacks, unit_callbacks, estimate_bytes,
                                std::forward<Body>(body), std::forward<Succeeded>(succeeded));
}

// The frame's message for the current exception, sent through `table`, and
// its status (2 for a SYCL memory-allocation error, else 3). Call only inside
// a catch handler.
int report_node_exception(sycl::queue& queue, const HostCallbacks& table) noexcept;
