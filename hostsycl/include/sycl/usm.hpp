/*
 * Allocates, frees and queries unified shared memory. The malloc and aligned_alloc variants settle
 * on an alignment, a byte count and a kind, then call one of two usm_allocate overloads, taking
 * either a context with an optional device or a queue. Typed variants count elements and untyped
 * ones count bytes. Failure comes back as null, which usm_allocator turns into an exception for
 * standard containers. The property lists are accepted but not read.
 */
#pragma once
#include <cstddef>
#include <limits>

#include "device.hpp"

namespace sycl {
namespace usm {
// Used both as a run-time argument and as a template argument of usm_allocator. In SYCL, unknown
// is the answer for a pointer that is not a USM allocation of the given context.
enum class alloc : int { host, device, shared, unknown };
}  // namespace usm
// A forward declaration is enough because the functions here just pass queue by reference;
// queue.hpp includes this header, so including it back would form a cycle.
class queue;
}  // namespace sycl

namespace hostsycl::detail {
// Never throw: failure (memory limit, injected fault, bad arguments) answers null.
HOSTSYCL_EXPORT void* usm_allocate(std::size_t alignment, std::size_t bytes, const sycl::device* dev,
                                   const sycl::context& ctx, sycl::usm::alloc kind) noexcept;
// The queue takes the place of the separate device and context arguments.
HOSTSYCL_EXPORT void* usm_allocate(std::size_t alignment, std::size_t bytes, const sycl::queue& q,
                                   sycl::usm::alloc kind) noexcept;
// Pass the context the memory was allocated in, or a queue on that context.
HOSTSYCL_EXPORT void usm_free(void* ptr, const sycl::context& ctx) noexcept;
HOSTSYCL_EXPORT void usm_free(void* ptr, const sycl::queue& q) noexcept;
HOSTSYCL_EXPORT sycl::usm::alloc usm_pointer_type(const void* ptr, const sycl::context& ctx) noexcept;
// Not noexcept, unlike its neighbours: it returns a device by value and has no null answer to
// give.
HOSTSYCL_EXPORT sycl::device usm_pointer_device(const void* ptr, const sycl::context& ctx);

// Byte count of `count` elements, or 0 (hence null) when it overflows.
template <typename T>
constexpr std::size_t checked_bytes(std::size_t count) noexcept {
  // Dividing first avoids the overflow it tests for. With 8-byte elements and a 64-bit size_t, a
  // count of 2^61 + 1 would wrap to 8 bytes; here it exceeds the limit of 2^61 - 1 and gives 0.
  if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) return 0;
  // A count of zero also yields 0, so callers cannot tell it from overflow.
  return count * sizeof(T);
}
template <typename T>
constexpr std::size_t default_alignment() noexcept {
  // 64 is a floor, not a fixed value: a float gets 64, while a 16-element double vec, aligned to
  // 128, keeps 128.
  return alignof(T) > 64 ? alignof(T) : 64;
}
}  // namespace hostsycl::detail

namespace sycl {

// Generates eight functions for one kind: aligned and plain, untyped and typed, each with a device
// and context or with a queue. The kind is pasted into the name and also picks the enumerator. The
// typed forms take elements: malloc_device<double>(10, q) asks for 80 bytes, malloc_device(10, q)
// for 10. Do not put a double-slash comment inside the body, since the continued lines would
// become part of it.
#define HOSTSYCL_USM_KIND(kind)                                                                       \
  inline void* aligned_alloc_##kind(std::size_t alignment, std::size_t num_bytes, const device& dev,  \
                                    const context& ctx, const property_list& = {}) {                  \
    return hostsycl::detail::usm_allocate(alignment, num_bytes, &dev, ctx, usm::alloc::kind);         \
  }                                                                                                   \
  inline void* aligned_alloc_##kind(std::size_t alignment, std::size_t num_bytes, const queue& q,     \
                                    const property_list& = {}) {                                      \
    return hostsycl::detail::usm_allocate(alignment, num_bytes, q, usm::alloc::kind);                 \
  }                                                                                                   \
  template <typename T>                                                                               \
  T* aligned_alloc_##kind(std::size_t alignment, std::size_t count, const device& dev,               \
                          const context& ctx, const property_list& = {}) {                            \
    std::size_t a = alignment > alignof(T) ? alignment : alignof(T);                                  \
    return static_cast<T*>(hostsycl::detail::usm_allocate(                                            \
        a, hostsycl::detail::checked_bytes<T>(count), &dev, ctx, usm::alloc::kind));                  \
  }                                                                                                   \
  template <typename T>                                                                               \
  T* aligned_alloc_##kind(std::size_t alignment, std::size_t count, const queue& q,                  \
                          const property_list& = {}) {                                                \
    std::size_t a = alignment > alignof(T) ? alignment : alignof(T);                                  \
    return static_cast<T*>(                                                                           \
        hostsycl::detail::usm_allocate(a, hostsycl::detail::checked_bytes<T>(count), q, usm::alloc::kind)); \
  }                                                                                                   \
  inline void* malloc_##kind(std::size_t num_bytes, const device& dev, const context& ctx,            \
                             const property_list& = {}) {                                             \
    return hostsycl::detail::usm_allocate(64, num_bytes, &dev, ctx, usm::alloc::kind);                \
  }                                                                                                   \
  inline void* malloc_##kind(std::size_t num_bytes, const queue& q, const property_list& = {}) {      \
    return hostsycl::detail::usm_allocate(64, num_bytes, q, usm::alloc::kind);                        \
  }                                                                                                   \
  template <typename T>                                                                               \
  T* malloc_##kind(std::size_t count, const device& dev, const context& ctx,                          \
                   const property_list& = {}) {                                                       \
    return static_cast<T*>(hostsycl::detail::usm_allocate(hostsycl::detail::default_alignment<T>(),   \
                                                          hostsycl::detail::checked_bytes<T>(count),  \
                                                          &dev, ctx, usm::alloc::kind));              \
  }                                                                                                   \
  template <typename T>                                                                               \
  T* malloc_##kind(std::size_t count, const queue& q, const property_list& = {}) {                    \
    return static_cast<T*>(hostsycl::detail::usm_allocate(hostsycl::detail::default_alignment<T>(),   \
                                                          hostsycl::detail::checked_bytes<T>(count),  \
                                                          q, usm::alloc::kind));                      \
  }
// Host memory is written out by hand below, because its context overloads take no device and do
// not fit the macro's signatures.
HOSTSYCL_USM_KIND(device)
HOSTSYCL_USM_KIND(shared)
#undef HOSTSYCL_USM_KIND

// Host allocations belong to a context, not to a device.
inline void* aligned_alloc_host(std::size_t alignment, std::size_t num_bytes, const context& ctx,
                                const property_list& = {}) {
  // The null device tells usm_allocate that no particular device is involved.
  return hostsycl::detail::usm_allocate(alignment, num_bytes, nullptr, ctx, usm::alloc::host);
}
// The alignment and byte count are passed on unchanged; the typed overloads are the ones that
// adjust them.
inline void* aligned_alloc_host(std::size_t alignment, std::size_t num_bytes, const queue& q,
                                const property_list& = {}) {
  return hostsycl::detail::usm_allocate(alignment, num_bytes, q, usm::alloc::host);
}
template <typename T>
T* aligned_alloc_host(std::size_t alignment, std::size_t count, const context& ctx, const property_list& = {}) {
  // The request can raise the alignment but not lower it below what T needs: asking for 4, or 0,
  // with a double gives 8.
  std::size_t a = alignment > alignof(T) ? alignment : alignof(T);
  return static_cast<T*>(hostsycl::detail::usm_allocate(a, hostsycl::detail::checked_bytes<T>(count), nullptr,
                                                        ctx, usm::alloc::host));
}
template <typename T>
T* aligned_alloc_host(std::size_t alignment, std::size_t count, const queue& q, const property_list& = {}) {
  // Same adjustment as in the context overload. The 64-byte default is not applied, because the
  // caller has named an alignment.
  std::size_t a = alignment > alignof(T) ? alignment : alignof(T);
  return static_cast<T*>(
      hostsycl::detail::usm_allocate(a, hostsycl::detail::checked_bytes<T>(count), q, usm::alloc::host));
}
// With no element type to consult, the alignment is fixed at 64.
inline void* malloc_host(std::size_t num_bytes, const context& ctx, const property_list& = {}) {
  return hostsycl::detail::usm_allocate(64, num_bytes, nullptr, ctx, usm::alloc::host);
}
inline void* malloc_host(std::size_t num_bytes, const queue& q, const property_list& = {}) {
  return hostsycl::detail::usm_allocate(64, num_bytes, q, usm::alloc::host);
}
// T appears in no parameter, so it must be written out: malloc_host<float>(10, ctx) asks for 40
// bytes, while malloc_host(10, ctx) selects the untyped overload and asks for 10.
template <typename T>
T* malloc_host(std::size_t count, const context& ctx, const property_list& = {}) {
  return static_cast<T*>(hostsycl::detail::usm_allocate(hostsycl::detail::default_alignment<T>(),
                                                        hostsycl::detail::checked_bytes<T>(count), nullptr,
                                                        ctx, usm::alloc::host));
}
// The memory is raw: no constructor of T runs, so objects with non-trivial construction must be
// created in place.
template <typename T>
T* malloc_host(std::size_t count, const queue& q, const property_list& = {}) {
  return static_cast<T*>(hostsycl::detail::usm_allocate(hostsycl::detail::default_alignment<T>(),
                                                        hostsycl::detail::checked_bytes<T>(count), q,
                                                        usm::alloc::host));
}

// For a kind chosen at run time. The device is passed on even when kind is host, whereas
// malloc_host passes null.
inline void* malloc(std::size_t num_bytes, const device& dev, const context& ctx, usm::alloc kind,
                    const property_list& = {}) {
  return hostsycl::detail::usm_allocate(64, num_bytes, &dev, ctx, kind);
}
inline void* malloc(std::size_t num_bytes, const queue& q, usm::alloc kind, const property_list& = {}) {
  return hostsycl::detail::usm_allocate(64, num_bytes, q, kind);
}
// An oversized count reaches usm_allocate as 0 bytes and comes back as null, so check the result
// before use.
template <typename T>
T* malloc(std::size_t count, const device& dev, const context& ctx, usm::alloc kind,
          const property_list& = {}) {
  return static_cast<T*>(hostsycl::detail::usm_allocate(hostsycl::detail::default_alignment<T>(),
                                                        hostsycl::detail::checked_bytes<T>(count), &dev,
                                                        ctx, kind));
}
// Calls without an explicit T pick the untyped overload above, which reads the number as bytes.
template <typename T>
T* malloc(std::size_t count, const queue& q, usm::alloc kind, const property_list& = {}) {
  return static_cast<T*>(hostsycl::detail::usm_allocate(hostsycl::detail::default_alignment<T>(),
                                                        hostsycl::detail::checked_bytes<T>(count), q, kind));
}
// Alignment comes first and size second; both are size_t, so swapped arguments compile without
// complaint.
inline void* aligned_alloc(std::size_t alignment, std::size_t num_bytes, const device& dev, const context& ctx,
                           usm::alloc kind, const property_list& = {}) {
  return hostsycl::detail::usm_allocate(alignment, num_bytes, &dev, ctx, kind);
}
inline void* aligned_alloc(std::size_t alignment, std::size_t num_bytes, const queue& q, usm::alloc kind,
                           const property_list& = {}) {
  return hostsycl::detail::usm_allocate(alignment, num_bytes, q, kind);
}

// Runs no destructors, because the pointer is untyped. Destroy non-trivial objects before calling
// it.
inline void free(void* ptr, const context& ctx) { hostsycl::detail::usm_free(ptr, ctx); }
inline void free(void* ptr, const queue& q) { hostsycl::detail::usm_free(ptr, q); }

// The answer is relative to ctx, so ask with the context the pointer was allocated in.
inline usm::alloc get_pointer_type(const void* ptr, const context& ctx) {
  return hostsycl::detail::usm_pointer_type(ptr, ctx);
}
inline device get_pointer_device(const void* ptr, const context& ctx) {
  return hostsycl::detail::usm_pointer_device(ptr, ctx);
}

}  // namespace sycl

namespace sycl {

// Standard-library allocator over USM host or shared memory of a queue.
template <typename T, usm::alloc AllocKind, std::size_t Alignment = 0>
class usm_allocator {
  // Containers construct and read elements from host code through the returned pointer, so device
  // memory is rejected at compile time.
  static_assert(AllocKind != usm::alloc::device, "device memory is not host-accessible");

 public:
  using value_type = T;
  // Must be spelled out: std::allocator_traits can rebind by itself when the template's further
  // parameters are types, but here they are values.
  template <typename U>
  struct rebind {
    using other = usm_allocator<U, AllocKind, Alignment>;
  };

  usm_allocator(const context& ctx, const device& dev, const property_list& = {}) : ctx_(ctx), dev_(dev) {}
  // Declared here and defined in queue.hpp, where queue is complete, so code that uses this
  // constructor needs that header.
  usm_allocator(const queue& q, const property_list& = {});
  // Lets a container turn its allocator into one for an internal node type. Kind and alignment
  // must match; context and device carry over.
  template <typename U>
  usm_allocator(const usm_allocator<U, AllocKind, Alignment>& other) noexcept
      : ctx_(other.ctx_), dev_(other.dev_) {}

  T* allocate(std::size_t count) {
    // An Alignment larger than T's own is used as given, even below 64: for float, 16 gives 16.
    // The default of 0, or a value of 4, falls back to default_alignment, which gives 64.
    const std::size_t align = Alignment > alignof(T) ? Alignment : hostsycl::detail::default_alignment<T>();
    void* p = hostsycl::detail::usm_allocate(align, hostsycl::detail::checked_bytes<T>(count), &dev_, ctx_,
                                             AllocKind);
    // Standard containers use the result without a null check, so failure must be thrown. An
    // overflowing count also ends here, through its byte count of 0.
    if (!p) throw exception(make_error_code(errc::memory_allocation), "USM allocation failed");
    return static_cast<T*>(p);
  }
  // The element count is not needed; the context and the pointer are enough to free the memory.
  void deallocate(T* p, std::size_t) noexcept { hostsycl::detail::usm_free(p, ctx_); }

  // Equal allocators can free each other's memory. Alignment and element type are left out because
  // deallocate does not depend on them.
  template <typename U, usm::alloc K2, std::size_t A2>
  friend bool operator==(const usm_allocator& a, const usm_allocator<U, K2, A2>& b) {
    return AllocKind == K2 && a.ctx_ == b.ctx_ && a.dev_ == b.dev_;
  }

 private:
  // The converting constructor reads ctx_ and dev_ of a different instantiation, which would
  // otherwise be private to it.
  template <typename U, usm::alloc K, std::size_t A>
  friend class usm_allocator;
  // The allocator holds its own context and device and keeps no reference to the queue it was made
  // from.
  context ctx_;
  device dev_;
};

}  // namespace sycl
