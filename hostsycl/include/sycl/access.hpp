/*
 * Supplies the vocabulary for reaching memory: access modes and targets, tag objects that carry
 * them as types, a pointer labelled with an address space, and the row-major arithmetic behind
 * subscripts. The tags hold no data; a mode or target travels in the template arguments, where
 * class template deduction can pick it up. Multi-dimensional subscripts go through a chain of
 * proxies, one per remaining dimension, and arrive at the same element as row_major_offset. No
 * index is checked against its extent.
 */
#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "atomic_ref.hpp"
#include "index.hpp"

namespace sycl {

enum class access_mode : int { read, write, read_write, discard_write, discard_read_write, atomic };
// global_buffer is a second name for device, so the two compare equal and select the same accessor
// type.
enum class target : int { device, host_task, constant_buffer, local, host_buffer, global_buffer = device };

namespace access {
using mode = sycl::access_mode;
using target = sycl::target;
enum class placeholder : int { false_t, true_t };
enum class decorated : int { no, yes, legacy };
}  // namespace access

template <access_mode Mode>
struct mode_tag_t {
  // Being explicit, this constructor keeps a bare {} argument from turning into a tag.
  explicit mode_tag_t() = default;
};
template <access_mode Mode, target Target>
struct mode_target_tag_t {
  explicit mode_target_tag_t() = default;
};
inline constexpr mode_tag_t<access_mode::read> read_only{};
inline constexpr mode_tag_t<access_mode::read_write> read_write{};
inline constexpr mode_tag_t<access_mode::write> write_only{};
inline constexpr mode_target_tag_t<access_mode::read, target::host_task> read_only_host_task{};
inline constexpr mode_target_tag_t<access_mode::read_write, target::host_task> read_write_host_task{};
inline constexpr mode_target_tag_t<access_mode::write, target::host_task> write_only_host_task{};

// A plain pointer that remembers its address space; on the host every space is
// ordinary memory.
template <typename ElementType, access::address_space Space,
          access::decorated DecorateAddress = access::decorated::legacy>
class multi_ptr {
 public:
  using value_type = ElementType;
  using pointer = ElementType*;
  using reference = ElementType&;
  using element_type = ElementType;
  using difference_type = std::ptrdiff_t;
  static constexpr access::address_space address_space = Space;

  constexpr multi_ptr() = default;
  constexpr multi_ptr(std::nullptr_t) {}
  // Wrapping a raw pointer has to be spelled out, while the conversion back to a raw pointer below
  // is implicit.
  constexpr explicit multi_ptr(ElementType* p) : p_(p) {}

  constexpr ElementType* get() const noexcept { return p_; }
  constexpr ElementType* get_raw() const noexcept { return p_; }
  constexpr ElementType* get_decorated() const noexcept { return p_; }
  constexpr operator ElementType*() const noexcept { return p_; }
  // The constraint is on a defaulted template parameter so that multi_ptr<void> can still be
  // instantiated; a plain member returning ElementType& would form a reference to void and fail to
  // compile.
  template <typename U = ElementType>
    requires(!std::is_void_v<U>)
  constexpr U& operator*() const {
    return *p_;
  }
  constexpr ElementType* operator->() const { return p_; }
  template <typename U = ElementType>
    requires(!std::is_void_v<U>)
  constexpr U& operator[](std::ptrdiff_t i) const {
    return p_[i];
  }
  constexpr multi_ptr& operator++() { ++p_; return *this; }
  constexpr multi_ptr& operator--() { --p_; return *this; }
  constexpr multi_ptr& operator+=(std::ptrdiff_t r) { p_ += r; return *this; }
  constexpr multi_ptr& operator-=(std::ptrdiff_t r) { p_ -= r; return *this; }
  friend constexpr multi_ptr operator+(multi_ptr a, std::ptrdiff_t r) { return multi_ptr(a.p_ + r); }
  friend constexpr multi_ptr operator-(multi_ptr a, std::ptrdiff_t r) { return multi_ptr(a.p_ - r); }
  friend constexpr bool operator==(const multi_ptr& a, const multi_ptr& b) { return a.p_ == b.p_; }

  // A hint only: the cache lines of the next numElements elements are
  // fetched ahead of their use. A prefetch never faults.
  void prefetch(std::size_t numElements) const
    requires(Space == access::address_space::global_space)
  {
    constexpr std::uintptr_t line = 64;
    const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(p_);
    const std::uintptr_t end = begin + numElements * sizeof(ElementType);
    for (std::uintptr_t at = begin & ~(line - 1); at < end; at += line)
      __builtin_prefetch(reinterpret_cast<const void*>(at));
  }

 private:
  ElementType* p_ = nullptr;
};

template <typename T, access::decorated D = access::decorated::legacy>
using global_ptr = multi_ptr<T, access::address_space::global_space, D>;
template <typename T, access::decorated D = access::decorated::legacy>
using local_ptr = multi_ptr<T, access::address_space::local_space, D>;
template <typename T, access::decorated D = access::decorated::legacy>
using private_ptr = multi_ptr<T, access::address_space::private_space, D>;
template <typename T, access::decorated D = access::decorated::no>
using raw_global_ptr = multi_ptr<T, access::address_space::global_space, D>;

template <access::address_space Space, access::decorated D, typename T>
multi_ptr<T, Space, D> address_space_cast(T* p) {
  return multi_ptr<T, Space, D>(p);
}

}  // namespace sycl

namespace hostsycl::detail {

// acc[i][j]...: each subscript fixes one more dimension of a row-major array.
template <typename T, int Remaining>
class subscript_proxy {
 public:
  // extents points at the extent of the dimension this proxy indexes, followed by those of the
  // inner dimensions. Neither pointer is owned, so a proxy should not outlive the accessor it came
  // from.
  constexpr subscript_proxy(T* base, const std::size_t* extents) : base_(base), extents_(extents) {}
  // Returns a reference to the element at the last dimension, so acc[i][j] = x writes into the
  // array; before that it returns a proxy with one dimension fewer.
  constexpr decltype(auto) operator[](std::size_t i) const {
    if constexpr (Remaining == 1) {
      return (base_[i]);
    } else {
      // One step in this dimension skips all the inner ones. With extents {4, 5, 6}, acc[1][2][3]
      // moves by 1 * 30 in the accessor, 2 * 6 here and 3 at the end, which is 45.
      std::size_t stride = 1;
      for (int d = 1; d < Remaining; ++d) stride *= extents_[d];
      return subscript_proxy<T, Remaining - 1>(base_ + i * stride, extents_ + 1);
    }
  }

 private:
  T* base_;
  const std::size_t* extents_;
};

template <int D>
constexpr std::size_t row_major_offset(const sycl::id<D>& i, const sycl::range<D>& r) {
  if constexpr (D == 1) return i[0];
  else if constexpr (D == 2) return i[0] * r[1] + i[1];
  else return (i[0] * r[1] + i[1]) * r[2] + i[2];
}

// Everything except read counts as writing, atomic included.
constexpr bool mode_writes(sycl::access_mode m) { return m != sycl::access_mode::read; }
// Plain write is not a discarding mode here; accessors pass a no_init property on as a separate
// flag.
constexpr bool mode_discards(sycl::access_mode m) {
  return m == sycl::access_mode::discard_write || m == sycl::access_mode::discard_read_write;
}

}  // namespace hostsycl::detail
