/*
 * Submits work through a shared handle to a queue_impl. The memory and kernel shortcuts wrap one
 * handler call in a lambda and pass it to submit, which runs it on the calling thread under the
 * queue's mutex and returns an event built from clock readings. Because commands are finished by
 * the time submit returns, dependency events are accepted and dropped, and wait has nothing to do.
 */
#pragma once
#include <cstddef>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "device.hpp"
#include "event.hpp"
#include "handler.hpp"
#include "usm.hpp"

namespace hostsycl::detail {
// Recursive because a command group may submit to the same queue from the same thread; a plain
// mutex would deadlock there.
HOSTSYCL_EXPORT std::recursive_mutex& queue_mutex(queue_impl& q) noexcept;
HOSTSYCL_EXPORT std::uint64_t now_ns() noexcept;
}  // namespace hostsycl::detail

namespace sycl {

// Copies share one queue_impl through the shared_ptr, which is why equality and hashing look at
// that pointer alone.
class HOSTSYCL_EXPORT queue {
 public:
  explicit queue(const property_list& props = {});
  explicit queue(const async_handler& handler, const property_list& props = {});
  // A selector is anything that can be called with a device and yields something convertible to
  // int. The device is picked first, then construction is delegated to the device overload.
  template <typename Selector>
    requires std::is_invocable_r_v<int, const Selector&, const device&>
  explicit queue(const Selector& selector, const property_list& props = {}) : queue(device(selector), props) {}
  template <typename Selector>
    requires std::is_invocable_r_v<int, const Selector&, const device&>
  queue(const Selector& selector, const async_handler& handler, const property_list& props = {})
      : queue(device(selector), handler, props) {}
  explicit queue(const device& dev, const property_list& props = {});
  queue(const device& dev, const async_handler& handler, const property_list& props = {});
  template <typename Selector>
    requires std::is_invocable_r_v<int, const Selector&, const device&>
  queue(const context& ctx, const Selector& selector, const property_list& props = {})
      : queue(ctx, device(selector), props) {}
  template <typename Selector>
    requires std::is_invocable_r_v<int, const Selector&, const device&>
  queue(const context& ctx, const Selector& selector, const async_handler& handler,
        const property_list& props = {})
      : queue(ctx, device(selector), handler, props) {}
  queue(const context& ctx, const device& dev, const property_list& props = {});
  queue(const context& ctx, const device& dev, const async_handler& handler, const property_list& props = {});

  device get_device() const;
  context get_context() const;
  backend get_backend() const noexcept;
  bool is_in_order() const;
  bool is_host() const { return false; }
  template <typename Prop>
  bool has_property() const noexcept {
    return properties().has_property<Prop>();
  }
  template <typename Prop>
  Prop get_property() const {
    return properties().get_property<Prop>();
  }
  // The choice is made at compile time. The failing assertion depends on Param, so it fires when
  // an unsupported query is instantiated and not when the template is parsed.
  template <typename Param>
  typename Param::return_type get_info() const {
    if constexpr (std::is_same_v<Param, info::queue::context>) return get_context();
    else if constexpr (std::is_same_v<Param, info::queue::device>) return get_device();
    else static_assert(sizeof(Param) == 0, "unknown queue query");
  }

  template <typename CommandGroupFunc>
  event submit(CommandGroupFunc&& cgf) {
    // Held until submit returns, so command groups from different threads on one queue run one
    // after another. An exception from cgf passes to the caller and releases the lock on the way.
    std::lock_guard<std::recursive_mutex> lock(hostsycl::detail::queue_mutex(*impl_));
    const std::uint64_t start = hostsycl::detail::now_ns();
    // Declared after the lock, so the handler is destroyed before the mutex is released.
    handler h(impl_);
    cgf(h);
    // The last reading is taken after cgf has returned, so the interval spans the whole command
    // group, not just the kernel.
    return event(start, start, hostsycl::detail::now_ns());
  }
  // The second queue is ignored: a failure in cgf reaches the caller and is not retried elsewhere.
  template <typename CommandGroupFunc>
  event submit(CommandGroupFunc&& cgf, const queue&) {
    return submit(std::forward<CommandGroupFunc>(cgf));
  }

  void wait() {}
  void wait_and_throw();
  void throw_asynchronous();
  // Earlier commands are already complete, so a barrier has nothing to order; it returns a default
  // event without taking the lock.
  event ext_oneapi_submit_barrier() { return event(); }
  event submit_barrier() { return event(); }

  // --- shortcuts ----------------------------------------------------------
  event memcpy(void* dest, const void* src, std::size_t num_bytes) {
    // Capturing by reference is fine because submit calls the lambda before it returns. The other
    // shortcuts rely on this too.
    return submit([&](handler& h) { h.memcpy(dest, src, num_bytes); });
  }
  event memcpy(void* dest, const void* src, std::size_t num_bytes, const event&) {
    return memcpy(dest, src, num_bytes);
  }
  event memcpy(void* dest, const void* src, std::size_t num_bytes, const std::vector<event>&) {
    return memcpy(dest, src, num_bytes);
  }
  event memset(void* ptr, int value, std::size_t num_bytes) {
    return submit([&](handler& h) { h.memset(ptr, value, num_bytes); });
  }
  event memset(void* ptr, int value, std::size_t num_bytes, const event&) { return memset(ptr, value, num_bytes); }
  event memset(void* ptr, int value, std::size_t num_bytes, const std::vector<event>&) {
    return memset(ptr, value, num_bytes);
  }
  template <typename T>
  event fill(void* ptr, const T& pattern, std::size_t count) {
    return submit([&](handler& h) { h.fill(ptr, pattern, count); });
  }
  template <typename T>
  event fill(void* ptr, const T& pattern, std::size_t count, const event&) {
    return fill(ptr, pattern, count);
  }
  template <typename T>
  event fill(void* ptr, const T& pattern, std::size_t count, const std::vector<event>&) {
    return fill(ptr, pattern, count);
  }
  template <typename T>
  event copy(const T* src, T* dest, std::size_t count) {
    return submit([&](handler& h) { h.copy(src, dest, count); });
  }
  template <typename T>
  event copy(const T* src, T* dest, std::size_t count, const event&) {
    return copy(src, dest, count);
  }
  template <typename T>
  event copy(const T* src, T* dest, std::size_t count, const std::vector<event>&) {
    return copy(src, dest, count);
  }

  template <typename KernelName = hostsycl::detail::auto_kernel_name, typename KernelType>
  event single_task(const KernelType& kernel) {
    return submit([&](handler& h) { h.single_task<KernelName>(kernel); });
  }
  template <typename KernelName = hostsycl::detail::auto_kernel_name, typename KernelType>
  event single_task(const event&, const KernelType& kernel) {
    return single_task<KernelName>(kernel);
  }
  template <typename KernelName = hostsycl::detail::auto_kernel_name, typename KernelType>
  event single_task(const std::vector<event>&, const KernelType& kernel) {
    return single_task<KernelName>(kernel);
  }

  // The dimension is fixed here instead of deduced so that arguments can convert to a range: a
  // braced {4, 4} can select the range<2> overload, which a deduced dimension would not allow.
  template <typename KernelName = hostsycl::detail::auto_kernel_name, typename... Rest>
  event parallel_for(range<1> r, Rest&&... rest) {
    return launch<KernelName>(r, std::forward<Rest>(rest)...);
  }
  template <typename KernelName = hostsycl::detail::auto_kernel_name, typename... Rest>
  event parallel_for(range<2> r, Rest&&... rest) {
    return launch<KernelName>(r, std::forward<Rest>(rest)...);
  }
  template <typename KernelName = hostsycl::detail::auto_kernel_name, typename... Rest>
  event parallel_for(range<3> r, Rest&&... rest) {
    return launch<KernelName>(r, std::forward<Rest>(rest)...);
  }
  // Dimensions is deduced here, so the argument must already be an nd_range; a braced list does
  // not match.
  template <typename KernelName = hostsycl::detail::auto_kernel_name, int Dimensions, typename... Rest>
  event parallel_for(nd_range<Dimensions> ndr, Rest&&... rest) {
    return launch<KernelName>(ndr, std::forward<Rest>(rest)...);
  }

  friend bool operator==(const queue& a, const queue& b) { return a.impl_ == b.impl_; }

  // Returns a reference to the member, so no reference count changes; copy the pointer if it must
  // outlive the queue.
  const std::shared_ptr<hostsycl::detail::queue_impl>& impl() const noexcept { return impl_; }

 private:
  // Drops one leading event argument per recursion. For (r, ev, red, kernel) the first call
  // discards ev and the second submits red and kernel. An event placed after a reduction is not
  // removed, and a call with nothing but events after the range does not compile.
  template <typename KernelName, typename Range, typename First, typename... Rest>
  event launch(const Range& r, First&& first, Rest&&... rest) {
    // Leading events are dependencies; commands complete at submission anyway.
    if constexpr (hostsycl::detail::is_event_list<std::remove_cvref_t<First>>::value)
      return launch<KernelName>(r, std::forward<Rest>(rest)...);
    else
      return submit([&](handler& h) {
        // The lambda runs once, so forwarding, which may move from the arguments, happens once as
        // well.
        h.parallel_for<KernelName>(r, std::forward<First>(first), std::forward<Rest>(rest)...);
      });
  }
  const property_list& properties() const noexcept;

  std::shared_ptr<hostsycl::detail::queue_impl> impl_;
};

}  // namespace sycl

// Hashes the address that operator== compares, so equal queues get equal hashes and can serve as
// keys in unordered containers.
template <>
struct std::hash<sycl::queue> {
  std::size_t operator()(const sycl::queue& q) const noexcept {
    return std::hash<const void*>()(q.impl().get());
  }
};

namespace sycl {
// Defined here because usm.hpp merely forward-declares queue, and these calls need the complete
// class.
template <typename T, usm::alloc AllocKind, std::size_t Alignment>
usm_allocator<T, AllocKind, Alignment>::usm_allocator(const queue& q, const property_list&)
    : ctx_(q.get_context()), dev_(q.get_device()) {}
}  // namespace sycl
