#include "device/node_frame.hpp"

#include <fmt/format.h>

#include "device/memory_pool.hpp"

namespace node_frame_detail {

Frame::Frame(const FrameSteps& steps, void* queue_handle, const HostCallbacks* callbacks,
             HostCallbacks& unit_callbacks, std::uint64_t estimate_bytes) noexcept
    : steps_(steps),
      queue_(static_cast<sycl::queue*>(queue_handle)),
      callbacks_(callbacks != nullptr ? callbacks : &default_host_callbacks),
      unit_callbacks_(&unit_callbacks) {
  if (queue_ == nullptr) return;  // status 3, nothing called
  if (steps_.probe_memory) {
    bool sufficient = false;
    try {
      sufficient = is_memory_sufficient(*queue_, estimate_bytes);
    } catch (...) {
    }
    if (!sufficient) {
      status_ = VANTOR_STATUS_OUT_OF_MEMORY;
      return;
    }
  }
  if (steps_.announce_memory) {
    try {
      reserved_ = reservation_amount(queue_->get_device(), estimate_bytes);
    } catch (...) {
      return;  // the device cannot even be queried: status 3
    }
  }
  if (steps_.copy_callbacks) *unit_callbacks_ = *callbacks_;
  if (steps_.announce_memory) {
    unit_callbacks_->reserve_memory(reserved_);
    reserved_announced_ = true;
  }
  if (steps_.track_async_errors) async_error_occurred = false;
  take_release_error();  // a failure parked outside any node is not this node's
  started_ = true;
}

Frame::~Frame() {
  if (reserved_announced_) unit_callbacks_->release_memory(reserved_);
}

int Frame::finish(int node_result) {
  // The body has returned, so the node object and its arrays are gone.
  if (std::exception_ptr failure = take_release_error()) std::rethrow_exception(failure);
  if (steps_.deliver_async_errors) {
    queue_->wait_and_throw();
  } else {
    queue_->wait();
  }
  if (steps_.drop_pools) release_memory_pools(*queue_);
  if (std::exception_ptr failure = take_release_error()) std::rethrow_exception(failure);
  return steps_.track_async_errors && async_error_occurred ? VANTOR_STATUS_ERROR : node_result;
}

int Frame::fail() noexcept {
  take_release_error();  // the exception in flight is the one to report
  if (!steps_.report_errors) return VANTOR_STATUS_ERROR;
  return report_node_exception(*queue_, *unit_callbacks_);
}

HostCallbacks& unread_table() noexcept {
  static HostCallbacks table = default_host_callbacks;
  return table;
}

}  // namespace node_frame_detail

namespace {

// Device and backend names for a message; a device that cannot describe
// itself must not hide the original error.
std::pair<std::string, std::string> describe_device(sycl::queue& queue) {
  std::pair<std::string, std::string> names;
  try {
    names.first = device_name(queue);
  } catch (...) {
  }
  try {
    names.second = backend_name(queue.get_device());
  } catch (...) {
  }
  return names;
}

}  // namespace

int report_node_exception(sycl::queue& queue, const HostCallbacks& table) noexcept {
  int status = VANTOR_STATUS_ERROR;
  try {
    try {
      throw;
    } catch (const sycl::exception& e) {
      const bool allocation = e.code() == sycl::make_error_code(sycl::errc::memory_allocation);
      if (allocation) status = VANTOR_STATUS_OUT_OF_MEMORY;
      const auto [device, backend] = describe_device(queue);
      const char* pattern = allocation ? "Memory allocation error on device {} ({}): {}"
                                       : "Runtime error on device {} ({}): {}";
      report_error(table, fmt::format(fmt::runtime(pattern), device, backend, e.what()));
    } catch (const std::exception& e) {
      report_error(table, fmt::format("Error: {}", e.what()));
    } catch (...) {
      report_error(table, "Unknown exception occurred.");
    }
  } catch (...) {
    // Formatting failed; the status still stands.
  }
  return status;
}
