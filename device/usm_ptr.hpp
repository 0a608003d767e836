// usm_ptr: shared handle to a device array (unified shared memory) of 1 or 2
// dimensions.
//
//   usm_ptr<float, 2> scratch({rows, cols}, queue);                  // owned, uninitialised
//   usm_ptr<float, 2> heights({rows, cols}, queue, host, true, true); // mirrors `host`
//
// The mirroring form copies the host array in (waited for) and, with
// write_back, copies the elements back when the last handle goes. With
// in_place_on_cpu on a CPU device it works in the host array itself (no copy,
// not owned). A null host pointer gives an empty array (null data).
// Kernels capture get(); for N = 2 the extents are {rows, columns}.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include <sycl/sycl.hpp>

#include "device/async_errors.hpp"
#include "device/memory.hpp"

template <class T, int N = 1>
class usm_ptr {
  static_assert(N == 1 || N == 2, "usm_ptr has one or two dimensions");

 public:
  struct shared_state {
    T* data = nullptr;
    T* host_write_back = nullptr;
    sycl::queue queue;
    std::array<std::uint64_t, N> size{};
    bool device_is_cpu = false;
    bool owns = false;

    explicit shared_state(const sycl::queue& q) : queue(q) {}
    shared_state(const shared_state&) = delete;
    shared_state& operator=(const shared_state&) = delete;

    std::uint64_t count() const {
      std::uint64_t n = 1;
      for (std::uint64_t extent : size) n *= extent;
      return n;
    }

    // Copies back and frees; a failure is parked for the node frame instead
    // of escaping the destructor.
    ~shared_state() {
      try {
        queue.wait();
        if (data != nullptr && host_write_back != nullptr && data != host_write_back)
          queue.memcpy(host_write_back, data, count() * sizeof(T)).wait();
      } catch (...) {
        record_release_error(std::current_exception());
      }
      try {
        if (owns && data != nullptr) sycl::free(data, queue);
      } catch (...) {
        record_release_error(std::current_exception());
      }
    }
  };

  usm_ptr() = default;

  // Owned device allocation, contents undefined.
  usm_ptr(sycl::range<N> extents, sycl::queue& queue) : state_(make_state(extents, queue)) {
    state_->data = allocate_memory<T>(state_->count(), queue);
    state_->owns = true;
  }

  // N = 2 from the record's signed sizes: x = width (columns), y = height (rows).
  usm_ptr(std::int32_t x, std::int32_t y, sycl::queue& queue)
    requires(N == 2)
      : usm_ptr(extents_from_xy(x, y), queue) {}

  // Mirror of a host array (see the file comment).
  usm_ptr(sycl::range<N> extents, sycl::queue& queue, T* host, bool write_back, bool in_place_on_cpu)
      : state_(make_state(extents, queue)) {
    shared_state& s = *state_;
    const bool copy = host != nullptr && !(in_place_on_cpu && s.device_is_cpu);
    if (copy) {
      s.data = allocate_memory<T>(s.count(), queue);
      s.owns = true;
      queue.wait_and_throw();
      if (s.data != nullptr) queue.memcpy(s.data, host, s.count() * sizeof(T));
      s.host_write_back = write_back ? host : nullptr;
    } else {
      s.data = host;
    }
    queue.wait_and_throw();
  }

  usm_ptr(std::int32_t x, std::int32_t y, sycl::queue& queue, T* host, bool write_back,
          bool in_place_on_cpu)
    requires(N == 2)
      : usm_ptr(extents_from_xy(x, y), queue, host, write_back, in_place_on_cpu) {}

  explicit operator bool() const { return state_ != nullptr; }

  // Element pointer (null for an empty handle or an empty array).
  T* get() const { return state_ ? state_->data : nullptr; }
  T* data() const { return get(); }

  sycl::range<N> get_range() const {
    if (!state_) return zero_range();
    if constexpr (N == 1)
      return sycl::range<1>(state_->size[0]);
    else
      return sycl::range<2>(state_->size[0], state_->size[1]);
  }
  std::uint64_t extent(int dimension) const { return state_ ? state_->size[dimension] : 0; }
  std::uint64_t count() const { return state_ ? state_->count() : 0; }
  // For N = 2: rows = height, columns = width.
  std::uint64_t rows() const { return extent(0); }
  std::uint64_t columns() const
    requires(N == 2)
  {
    return extent(1);
  }

  sycl::queue& queue() const { return state_->queue; }
  bool device_is_cpu() const { return state_ && state_->device_is_cpu; }
  bool owns() const { return state_ && state_->owns; }
  T* host_write_back() const { return state_ ? state_->host_write_back : nullptr; }
  // Sets or clears (null) the host array that receives the elements when the
  // last handle goes.
  void set_write_back(T* host) const {
    if (state_) state_->host_write_back = host;
  }

  long use_count() const { return state_.use_count(); }
  void reset() { state_.reset(); }

 private:
  static sycl::range<N> zero_range() {
    if constexpr (N == 1)
      return sycl::range<1>(0);
    else
      return sycl::range<2>(0, 0);
  }

  static sycl::range<2> extents_from_xy(std::int32_t x, std::int32_t y) {
    // A negative size would become an enormous unsigned extent.
    if (x < 0 || y < 0) throw std::invalid_argument("negative array size");
    return sycl::range<2>(static_cast<std::size_t>(y), static_cast<std::size_t>(x));
  }

  static std::shared_ptr<shared_state> make_state(sycl::range<N> extents, sycl::queue& queue) {
    auto state = std::make_shared<shared_state>(queue);
    for (int d = 0; d < N; ++d) state->size[d] = extents[d];
    state->device_is_cpu = queue.get_device().is_cpu();
    return state;
  }

  std::shared_ptr<shared_state> state_;
};
