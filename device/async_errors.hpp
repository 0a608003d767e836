// Process-wide asynchronous-error state shared by the queue handler, the
// memory probe, device allocations and the node frame.
#pragma once

#include <exception>

#include <sycl/sycl.hpp>

// Set by queue_async_handler; cleared by the node frame at its start and read
// at its end (a set flag makes the node answer 3).
extern bool async_error_occurred;
// While set, the next delivered list of asynchronous errors is dropped (and the
// flag cleared). Only SuppressAsyncErrors sets it.
extern bool suppress_async_errors;

// Handler of every queue opened by CreateSyclQueue: reports each error through
// the device layer's table and sets async_error_occurred.
void queue_async_handler(sycl::exception_list list);

// What a guard does with asynchronous errors pending when it starts.
enum class PendingAsyncErrors {
  // Delivered (and reported) first, so the suppression only ever drops errors
  // raised inside the guarded region: a device allocation inside a run.
  reported_first,
  // Dropped with the guarded region's own: the memory probe, which keeps the
  // host's callbacks silent.
  dropped,
};

// Guards a probe or allocation whose own asynchronous errors are expected.
class SuppressAsyncErrors {
 public:
  explicit SuppressAsyncErrors(sycl::queue& queue,
                               PendingAsyncErrors pending = PendingAsyncErrors::reported_first);
  ~SuppressAsyncErrors();
  // Delivers (and drops) what the guarded operation raised.
  void deliver_suppressed();
  SuppressAsyncErrors(const SuppressAsyncErrors&) = delete;
  SuppressAsyncErrors& operator=(const SuppressAsyncErrors&) = delete;

 private:
  sycl::queue& queue_;
};

// Destructors (device arrays, host accessors) must not throw; they park their
// first failure here and the node frame turns it into a status after the node
// object is gone. Cleared at the start of every node frame.
void record_release_error(std::exception_ptr error) noexcept;
// Takes the parked failure (null when there is none) and clears it.
std::exception_ptr take_release_error() noexcept;
