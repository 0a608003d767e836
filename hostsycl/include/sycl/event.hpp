/*
 * Represents a submitted command as three plain timestamps with no link to the runtime. Waiting
 * returns at once, the status query gives a constant, and the profiling queries hand back the
 * stored times. A default-constructed event behaves the same, with all times zero.
 */
#pragma once
#include <cstdint>
#include <type_traits>
#include <vector>

#include "info.hpp"

namespace sycl {

// Commands run to completion when they are submitted, so an event is always
// complete; it only remembers when its command ran.
class event {
 public:
  event() = default;

  void wait() {}
  void wait_and_throw() {}
  // Does not look at the list, so an empty one is fine.
  static void wait(const std::vector<event>&) {}
  static void wait_and_throw(const std::vector<event>&) {}
  std::vector<event> get_wait_list() const { return {}; }
  backend get_backend() const noexcept { return backend::ext_oneapi_native_cpu; }

  template <typename Param>
  typename Param::return_type get_info() const {
    if constexpr (std::is_same_v<Param, info::event::command_execution_status>)
      return info::event_command_status::complete;
    else static_assert(sizeof(Param) == 0, "unknown event query");
  }
  // For an event built with 100, 120 and 180, command_end minus command_start gives a run time of
  // 60 ns.
  template <typename Param>
  typename Param::return_type get_profiling_info() const {
    if constexpr (std::is_same_v<Param, info::event_profiling::command_submit>) return submit_ns_;
    else if constexpr (std::is_same_v<Param, info::event_profiling::command_start>) return start_ns_;
    else if constexpr (std::is_same_v<Param, info::event_profiling::command_end>) return end_ns_;
    else static_assert(sizeof(Param) == 0, "unknown profiling query");
  }

  // Compares values, as there is no shared handle to compare: copies are equal, and so are two
  // default-constructed events.
  friend bool operator==(const event& a, const event& b) {
    return a.submit_ns_ == b.submit_ns_ && a.start_ns_ == b.start_ns_ && a.end_ns_ == b.end_ns_;
  }

  // Set by the runtime.
  event(std::uint64_t submit_ns, std::uint64_t start_ns, std::uint64_t end_ns)
      : submit_ns_(submit_ns), start_ns_(start_ns), end_ns_(end_ns) {}

 private:
  std::uint64_t submit_ns_ = 0;
  std::uint64_t start_ns_ = 0;
  std::uint64_t end_ns_ = 0;
};

}  // namespace sycl
