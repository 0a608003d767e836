#include "device/async_errors.hpp"

#include <string>

#include "device/callbacks.hpp"

bool async_error_occurred = false;
bool suppress_async_errors = false;

namespace {
std::exception_ptr parked_release_error;
}

void queue_async_handler(sycl::exception_list list) {
  if (suppress_async_errors) {
    suppress_async_errors = false;
    return;
  }
  for (const std::exception_ptr& error : list) {
    // Any kind of error counts: losing one would turn a failed node into a
    // success.
    async_error_occurred = true;
    std::string text;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      text = e.what();
    } catch (...) {
      text = "unknown error";
    }
    try {
      report_error(device_host_callbacks, "Caught asynchronous SYCL exception: " + text);
    } catch (...) {
      // The handler runs inside the runtime's wait; it must not throw.
    }
  }
}

SuppressAsyncErrors::SuppressAsyncErrors(sycl::queue& queue, PendingAsyncErrors pending)
    : queue_(queue) {
  suppress_async_errors = false;
  // Errors raised before the guarded operation belong to earlier work: hand
  // them over unsuppressed so they are reported and counted.
  if (pending == PendingAsyncErrors::reported_first) queue_.throw_asynchronous();
  suppress_async_errors = true;
}

SuppressAsyncErrors::~SuppressAsyncErrors() { suppress_async_errors = false; }

void SuppressAsyncErrors::deliver_suppressed() { queue_.throw_asynchronous(); }

void record_release_error(std::exception_ptr error) noexcept {
  if (!parked_release_error) parked_release_error = std::move(error);
}

std::exception_ptr take_release_error() noexcept {
  std::exception_ptr error = std::move(parked_release_error);
  parked_release_error = nullptr;
  return error;
}
