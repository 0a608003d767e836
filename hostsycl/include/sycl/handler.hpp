/*
 * Carries out the commands of a command group directly inside the member functions that receive
 * them, rather than recording them for later. A kernel launch splits its argument pack into an
 * optional offset or reductions and the kernel, asks begin_kernel or begin_nd_kernel for
 * permission, then keeps a kernel_scope alive while a detail::run_ function does the iterations.
 * Copy overloads reduce to one byte copy, sized from the accessor when there is one. Local memory
 * is handed out as offsets into a running total, which nd_range launches pass on, so reservations
 * have to precede the launch.
 */
#pragma once
#include <cstddef>
#include <cstring>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "accessor.hpp"
#include "detail/execute.hpp"
#include "event.hpp"
#include "reduction.hpp"

namespace hostsycl::detail {
// Default for the KernelName parameter of the launch members. None of them uses that parameter, so
// a named and an unnamed kernel launch alike.
struct auto_kernel_name {};

// Refuses launches the runtime cannot run (errc::nd_range) and applies the
// injected faults of the device. Returns false when the kernel must be skipped.
HOSTSYCL_EXPORT bool begin_kernel(sycl::handler& h, std::size_t total_items);
// Takes the extents as raw pointers to dims values each, so one exported function serves all three
// dimensionalities without being a template.
HOSTSYCL_EXPORT bool begin_nd_kernel(sycl::handler& h, int dims, const std::size_t* global,
                                     const std::size_t* local);
HOSTSYCL_EXPORT void parallel_memcpy(void* dest, const void* src, std::size_t bytes);

// Matches exact types: a const or reference form of event yields false, so strip qualifiers before
// asking.
template <typename T>
struct is_event_list : std::false_type {};
template <>
struct is_event_list<sycl::event> : std::true_type {};
template <>
struct is_event_list<std::vector<sycl::event>> : std::true_type {};
}  // namespace hostsycl::detail

namespace sycl {

class interop_handle {
 public:
  backend get_backend() const noexcept { return backend::ext_oneapi_native_cpu; }
};

class HOSTSYCL_EXPORT handler {
 public:
  handler(const handler&) = delete;
  handler& operator=(const handler&) = delete;

  // --- kernels -------------------------------------------------------------
  template <typename KernelName = hostsycl::detail::auto_kernel_name, typename KernelType>
  void single_task(const KernelType& kernel) {
    // Counts as a launch of one item. When this returns false, the kernel is skipped and the
    // caller sees a normal return.
    if (!hostsycl::detail::begin_kernel(*this, 1)) return;
    // Declared outside the try block so that it is still alive while the catch handler below runs.
    const hostsycl::detail::kernel_scope running;
    try {
      kernel();
    } catch (...) {
      hostsycl::detail::kernel_failed(std::current_exception());
    }
  }

  // The three range overloads are spelled out instead of deducing the dimension, so that a plain
  // integer or a braced list converts: parallel_for(1024, f) picks this one and parallel_for({8,
  // 8}, f) the next. The pack needs at least one element because its last element is taken as the
  // kernel.
  template <typename KernelName = hostsycl::detail::auto_kernel_name, typename... Rest>
    requires(sizeof...(Rest) >= 1)
  void parallel_for(range<1> r, Rest&&... rest) {
    launch_range<1>(r, std::forward<Rest>(rest)...);
  }
  template <typename KernelName = hostsycl::detail::auto_kernel_name, typename... Rest>
    requires(sizeof...(Rest) >= 1)
  void parallel_for(range<2> r, Rest&&... rest) {
    launch_range<2>(r, std::forward<Rest>(rest)...);
  }
  template <typename KernelName = hostsycl::detail::auto_kernel_name, typename... Rest>
    requires(sizeof...(Rest) >= 1)
  void parallel_for(range<3> r, Rest&&... rest) {
    launch_range<3>(r, std::forward<Rest>(rest)...);
  }
  // Here Dimensions is deduced, so the argument must already be an nd_range; nothing converts to
  // it implicitly.
  template <typename KernelName = hostsycl::detail::auto_kernel_name, int Dimensions, typename... Rest>
    requires(sizeof...(Rest) >= 1)
  void parallel_for(nd_range<Dimensions> ndr, Rest&&... rest) {
    launch_nd_range<Dimensions>(ndr, std::forward<Rest>(rest)...);
  }

  template <typename FuncT>
  void host_task(FuncT&& f) {
    // A callable that accepts an interop_handle gets one, even if it could also be called without
    // arguments. The call happens right here with no kernel_scope, and an exception from f goes
    // straight to the caller.
    if constexpr (std::is_invocable_v<FuncT&, interop_handle>)
      f(interop_handle{});
    else
      f();
  }

  // --- dependencies (commands complete when submitted) -------------------
  void depends_on(const event&) {}
  void depends_on(const std::vector<event>&) {}
  template <typename DataT, int Dims, access_mode Mode, target Tgt, access::placeholder P>
  void require(accessor<DataT, Dims, Mode, Tgt, P>) {}

  // --- memory commands --------------------------------------------------
  void memcpy(void* dest, const void* src, std::size_t num_bytes) {
    // A zero-byte copy ends here, so null pointers are acceptable when num_bytes is zero.
    if (num_bytes) hostsycl::detail::parallel_memcpy(dest, src, num_bytes);
  }
  template <typename T>
  void copy(const T* src, T* dest, std::size_t count) {
    // The elements are moved as raw bytes, which the language permits only for trivially copyable
    // types.
    static_assert(std::is_trivially_copyable_v<T>);
    memcpy(dest, src, count * sizeof(T));
  }
  void memset(void* ptr, int value, std::size_t num_bytes) {
    // std::memset requires a valid pointer even for a zero size, hence the test.
    if (num_bytes) std::memset(ptr, value, num_bytes);
  }
  template <typename T>
  void fill(void* ptr, const T& pattern, std::size_t count) {
    // count is in elements of T, not bytes, so ptr must be aligned for T and have room for count *
    // sizeof(T) bytes.
    T* p = static_cast<T*>(ptr);
    for (std::size_t i = 0; i < count; ++i) p[i] = pattern;
  }

  template <typename T, int D, access_mode M, target Tg, access::placeholder P>
  void fill(accessor<T, D, M, Tg, P> dest, const T& value) {
    auto* p = dest.data();
    for (std::size_t i = 0, n = dest.size(); i < n; ++i) p[i] = value;
  }
  template <typename SrcT, int D, access_mode M, target Tg, access::placeholder P, typename DestT>
  void copy(accessor<SrcT, D, M, Tg, P> src, DestT* dest) {
    // The accessor alone sets the size: dest must have room for src.byte_size() bytes, whatever
    // DestT is.
    memcpy(dest, src.data(), src.byte_size());
  }
  template <typename SrcT, int D, access_mode M, target Tg, access::placeholder P, typename DestT>
  void copy(accessor<SrcT, D, M, Tg, P> src, std::shared_ptr<DestT> dest) {
    memcpy(dest.get(), src.data(), src.byte_size());
  }
  template <typename SrcT, typename DestT, int D, access_mode M, target Tg, access::placeholder P>
  void copy(const SrcT* src, accessor<DestT, D, M, Tg, P> dest) {
    // Here the destination sets the size, so src must supply at least dest.byte_size() bytes.
    memcpy(dest.data(), src, dest.byte_size());
  }
  template <typename SrcT, typename DestT, int D, access_mode M, target Tg, access::placeholder P>
  void copy(std::shared_ptr<SrcT> src, accessor<DestT, D, M, Tg, P> dest) {
    memcpy(dest.data(), src.get(), dest.byte_size());
  }
  template <typename SrcT, int SD, access_mode SM, target ST, access::placeholder SP, typename DestT, int DD,
            access_mode DM, target DT, access::placeholder DP>
  void copy(accessor<SrcT, SD, SM, ST, SP> src, accessor<DestT, DD, DM, DT, DP> dest) {
    // The smaller side wins: 400 source bytes into a 256-byte destination copy 256, and the excess
    // of a larger side is left untouched.
    const std::size_t bytes = src.byte_size() < dest.byte_size() ? src.byte_size() : dest.byte_size();
    memcpy(dest.data(), src.data(), bytes);
  }
  template <typename T, int D, access_mode M, target Tg, access::placeholder P>
  void update_host(accessor<T, D, M, Tg, P>) {}

  // Runtime side.
  explicit handler(std::shared_ptr<hostsycl::detail::queue_impl> q) : queue_(std::move(q)) {}
  const std::shared_ptr<hostsycl::detail::queue_impl>& queue_impl_ptr() const noexcept { return queue_; }
  hostsycl::detail::group_arrays& acquired_arrays() noexcept { return arrays_; }
  // Returns an offset, not a pointer. Alignment is at least 16, which also keeps a zero align out
  // of the division. With local_bytes_ at 20, a request for 10 bytes aligned to 4 rounds up to (20
  // + 15) / 16 * 16 = 32, returns 32 and leaves the total at 42.
  std::size_t reserve_local(std::size_t bytes, std::size_t align) {
    if (align < 16) align = 16;
    local_bytes_ = (local_bytes_ + align - 1) / align * align;
    const std::size_t offset = local_bytes_;
    local_bytes_ += bytes;
    return offset;
  }

 private:
  template <int D, typename... Rest>
  void launch_range(const range<D>& r, Rest&&... rest) {
    // Holds references only, so neither the kernel nor the reductions are copied at this point.
    auto args = std::forward_as_tuple(std::forward<Rest>(rest)...);
    constexpr std::size_t n = sizeof...(Rest);
    using first_t = std::remove_cvref_t<std::tuple_element_t<0, std::tuple<Rest...>>>;
    // An id of the same dimension followed by something else marks the offset form. The comparison
    // needs first_t stripped because Rest deduces to a reference type for lvalues.
    if constexpr (n >= 2 && std::is_same_v<first_t, id<D>>) {
      static_assert(n == 2, "a launch with an offset takes no reductions");
      launch_range_with_offset(r, std::get<0>(args), std::get<1>(args));
    } else {
      const auto& kernel = std::get<n - 1>(args);
      if (!hostsycl::detail::begin_kernel(*this, r.size())) return;
      const hostsycl::detail::kernel_scope running;
      if constexpr (n == 1) {
        hostsycl::detail::run_range<D>(r, kernel);
      } else {
        // The index sequence 0 to n - 2 selects everything except the kernel, which sits last.
        auto requests = take_reductions(args, std::make_index_sequence<n - 1>());
        hostsycl::detail::run_range_reduce<D>(r, kernel, requests);
      }
    }
  }

  template <int D, typename K>
  void launch_range_with_offset(const range<D>& r, const id<D>& offset, const K& kernel) {
    if (!hostsycl::detail::begin_kernel(*this, r.size())) return;
    const hostsycl::detail::kernel_scope running;
    // run_range gets the unshifted range and each id is moved here: with r = 4 and offset = 10 the
    // kernel sees ids 12 for position 2, while get_linear_id still answers 2.
    hostsycl::detail::run_range<D>(r, [&](const item<D>& it) {
      const item<D, true> shifted(id<D>(it.get_id() + offset), r, offset);
      // Kernels with an id parameter also take this branch, since id converts implicitly from
      // item. The other branch serves callables that accept only what an id itself converts to.
      if constexpr (std::is_invocable_v<const K&, item<D, true>>) kernel(shifted);
      else kernel(shifted.get_id());
    });
  }

  template <int D, typename... Rest>
  void launch_nd_range(const nd_range<D>& ndr, Rest&&... rest) {
    auto args = std::forward_as_tuple(std::forward<Rest>(rest)...);
    constexpr std::size_t n = sizeof...(Rest);
    const auto& kernel = std::get<n - 1>(args);
    // The getters return by value, so these named copies keep alive the extents whose addresses
    // are passed below.
    const range<D> global = ndr.get_global_range();
    const range<D> local = ndr.get_local_range();
    if (!hostsycl::detail::begin_nd_kernel(*this, D, global.extents_data(), local.extents_data())) return;
    const hostsycl::detail::kernel_scope running;
    if constexpr (n == 1) {
      hostsycl::detail::run_nd_range<D>(ndr, kernel, local_bytes_);
    } else {
      auto requests = take_reductions(args, std::make_index_sequence<n - 1>());
      hostsycl::detail::run_nd_range_reduce<D>(ndr, kernel, local_bytes_, requests);
    }
  }

  // Copies the reduction requests out of the reference tuple, so the result owns its elements.
  // Anything between the range and the kernel that is not a reduction stops compilation here.
  template <typename Tuple, std::size_t... I>
  static auto take_reductions(const Tuple& args, std::index_sequence<I...>) {
    static_assert((hostsycl::detail::is_reduction_request<std::remove_cvref_t<std::tuple_element_t<I, Tuple>>>::value &&
                   ...),
                  "arguments between the range and the kernel must be reductions");
    return std::make_tuple(std::get<I>(args)...);
  }

  std::shared_ptr<hostsycl::detail::queue_impl> queue_;
  // End of the local memory reserved so far, and so the total size given to an nd_range launch. It
  // only grows during the life of the handler.
  std::size_t local_bytes_ = 0;
  hostsycl::detail::group_arrays arrays_;
};

}  // namespace sycl
