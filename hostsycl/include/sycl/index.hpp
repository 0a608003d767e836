/*
 * Defines the index arithmetic used by kernels: extents, positions and the objects that tell a
 * work-item where it is. range and id share storage and element-wise operators through a common
 * base, and a pair of helpers converts between a multi-dimensional position and a flat number with
 * the last dimension varying fastest. item, group and nd_item are value objects that store a few
 * ids and ranges and compute the rest on request, removing any launch offset before flattening.
 * Barriers on groups and work-items all end in one runtime function.
 */
#pragma once
#include <array>
#include <cstddef>
#include <type_traits>

#include "detail/common.hpp"

namespace hostsycl::detail {

// Storage and element-wise arithmetic shared by range and id.
template <template <int> class Derived, int D>
class index_array {
  static_assert(D >= 1 && D <= 3, "1, 2 or 3 dimensions");

 public:
  static constexpr int dimensions = D;

  // Neither this nor operator[] checks its argument; dimension must lie between 0 and D - 1.
  constexpr std::size_t get(int dimension) const { return v_[dimension]; }
  constexpr std::size_t& operator[](int dimension) { return v_[dimension]; }
  constexpr std::size_t operator[](int dimension) const { return v_[dimension]; }
  // Runtime use: the extents as a contiguous array.
  constexpr const std::size_t* extents_data() const noexcept { return v_.data(); }

  // Takes the derived type, not this base, and is found by argument-dependent lookup. The same
  // pattern below lets operators return a range or an id instead of the base.
  friend constexpr bool operator==(const Derived<D>& a, const Derived<D>& b) {
    for (int i = 0; i < D; ++i)
      if (a.v_[i] != b.v_[i]) return false;
    return true;
  }

// Each expansion defines five friends: two arrays, array with scalar on either side, and the two
// compound assignments. Everything works per element on std::size_t, so {4, 6} / {2, 3} is {2, 2}
// and 10 - {1, 2} is {9, 8}. A subtraction below zero wraps around, and a zero element as divisor
// of / or % is undefined.
#define HOSTSYCL_INDEX_BINOP(op)                                                          \
  friend constexpr Derived<D> operator op(const Derived<D>& a, const Derived<D>& b) {     \
    Derived<D> r = a;                                                                     \
    for (int i = 0; i < D; ++i) r.v_[i] = a.v_[i] op b.v_[i];                             \
    return r;                                                                             \
  }                                                                                       \
  friend constexpr Derived<D> operator op(const Derived<D>& a, std::size_t b) {           \
    Derived<D> r = a;                                                                     \
    for (int i = 0; i < D; ++i) r.v_[i] = a.v_[i] op b;                                   \
    return r;                                                                             \
  }                                                                                       \
  friend constexpr Derived<D> operator op(std::size_t a, const Derived<D>& b) {           \
    Derived<D> r = b;                                                                     \
    for (int i = 0; i < D; ++i) r.v_[i] = a op b.v_[i];                                   \
    return r;                                                                             \
  }                                                                                       \
  friend constexpr Derived<D>& operator op##=(Derived<D>& a, const Derived<D>& b) {       \
    for (int i = 0; i < D; ++i) a.v_[i] = a.v_[i] op b.v_[i];                             \
    return a;                                                                             \
  }                                                                                       \
  friend constexpr Derived<D>& operator op##=(Derived<D>& a, std::size_t b) {             \
    for (int i = 0; i < D; ++i) a.v_[i] = a.v_[i] op b;                                   \
    return a;                                                                             \
  }
  HOSTSYCL_INDEX_BINOP(+)
  HOSTSYCL_INDEX_BINOP(-)
  HOSTSYCL_INDEX_BINOP(*)
  HOSTSYCL_INDEX_BINOP(/)
  HOSTSYCL_INDEX_BINOP(%)
  HOSTSYCL_INDEX_BINOP(<<)
  HOSTSYCL_INDEX_BINOP(>>)
  HOSTSYCL_INDEX_BINOP(&)
  HOSTSYCL_INDEX_BINOP(|)
  HOSTSYCL_INDEX_BINOP(^)
#undef HOSTSYCL_INDEX_BINOP

 protected:
  // Protected, so the base cannot be created on its own, only as part of range or id.
  constexpr index_array() = default;
  // Zero-initialised: a default range therefore has size 0 and a default id is the origin.
  std::array<std::size_t, D> v_{};
};

}  // namespace hostsycl::detail

namespace sycl {

template <int Dimensions = 1>
class range : public hostsycl::detail::index_array<range, Dimensions> {
 public:
  constexpr range() = default;
  // Not explicit, which is what lets a bare integer stand for a one-dimensional range. The
  // constraint on each constructor ties the number of arguments to Dimensions.
  constexpr range(std::size_t d0)
    requires(Dimensions == 1)
  {
    this->v_ = {d0};
  }
  constexpr range(std::size_t d0, std::size_t d1)
    requires(Dimensions == 2)
  {
    this->v_ = {d0, d1};
  }
  constexpr range(std::size_t d0, std::size_t d1, std::size_t d2)
    requires(Dimensions == 3)
  {
    this->v_ = {d0, d1, d2};
  }

  // Multiplies the extents, so {2, 3, 4} gives 24 and a single zero extent gives 0. The product
  // must fit in std::size_t, as it would otherwise wrap.
  constexpr std::size_t size() const {
    std::size_t s = 1;
    for (int i = 0; i < Dimensions; ++i) s *= this->v_[i];
    return s;
  }
};
// Without these guides, deduction would fall back on the default Dimensions = 1, whose constraints
// reject two or three arguments.
range(std::size_t) -> range<1>;
range(std::size_t, std::size_t) -> range<2>;
range(std::size_t, std::size_t, std::size_t) -> range<3>;

// Declared ahead of its definition because the converting constructor of id names it.
template <int Dimensions, bool WithOffset = false>
class item;

template <int Dimensions = 1>
class id : public hostsycl::detail::index_array<id, Dimensions> {
 public:
  constexpr id() = default;
  constexpr id(std::size_t d0)
    requires(Dimensions == 1)
  {
    this->v_ = {d0};
  }
  constexpr id(std::size_t d0, std::size_t d1)
    requires(Dimensions == 2)
  {
    this->v_ = {d0, d1};
  }
  constexpr id(std::size_t d0, std::size_t d1, std::size_t d2)
    requires(Dimensions == 3)
  {
    this->v_ = {d0, d1, d2};
  }
  // Reuses the extents as coordinates, element by element, so mixed expressions of id and range
  // can convert to id.
  constexpr id(const range<Dimensions>& r) {
    for (int i = 0; i < Dimensions; ++i) this->v_[i] = r[i];
  }
  // Keeps the item's position including any offset, and lets a kernel that takes an id be called
  // with an item.
  template <bool WithOffset>
  constexpr id(const item<Dimensions, WithOffset>& it) : id(it.get_id()) {}

  // Only a one-dimensional id can serve directly as an array subscript; with more dimensions a
  // flat index needs the range as well.
  constexpr operator std::size_t() const
    requires(Dimensions == 1)
  {
    return this->v_[0];
  }
};
id(std::size_t) -> id<1>;
id(std::size_t, std::size_t) -> id<2>;
id(std::size_t, std::size_t, std::size_t) -> id<3>;

namespace detail_index {
// Row-major flattening by Horner's scheme. For id {1, 2, 3} in range {3, 4, 5}: l starts at 1,
// becomes 1 * 4 + 2 = 6, then 6 * 5 + 3 = 33. r[0] is never read, and coordinates are not checked
// against the range.
template <int D>
constexpr std::size_t linearise(const id<D>& i, const range<D>& r) {
  std::size_t l = i[0];
  for (int d = 1; d < D; ++d) l = l * r[d] + i[d];
  return l;
}
// Inverse of linearise, peeling off the fastest dimension first. For 33 in {3, 4, 5}: 33 % 5 = 3
// leaves 6, 6 % 4 = 2 leaves 1, giving {1, 2, 3}. Every extent after the first must be nonzero.
template <int D>
constexpr id<D> delinearise(std::size_t l, const range<D>& r) {
  id<D> i;
  for (int d = D - 1; d > 0; --d) {
    i[d] = l % r[d];
    l /= r[d];
  }
  // The remainder is stored without a modulo, so a flat index at or beyond the range's size yields
  // a first coordinate at or beyond r[0].
  i[0] = l;
  return i;
}
}  // namespace detail_index

template <int Dimensions, bool WithOffset>
class item {
 public:
  static constexpr int dimensions = Dimensions;
  item() = delete;

  // Includes the launch offset when there is one; only get_linear_id removes it.
  constexpr id<Dimensions> get_id() const { return id_; }
  constexpr std::size_t get_id(int dimension) const { return id_[dimension]; }
  constexpr std::size_t operator[](int dimension) const { return id_[dimension]; }
  constexpr range<Dimensions> get_range() const { return range_; }
  constexpr std::size_t get_range(int dimension) const { return range_[dimension]; }
  constexpr id<Dimensions> get_offset() const
    requires(WithOffset)
  {
    return offset_;
  }
  // Counts from zero within the range whatever the offset: with offset 10 and range 4, id 12 gives
  // 2.
  constexpr std::size_t get_linear_id() const {
    if constexpr (WithOffset)
      return detail_index::linearise(id<Dimensions>(id_ - offset_), range_);
    else
      return detail_index::linearise(id_, range_);
  }
  // Yields the position with its offset, not the linear id, so the two differ when an offset is in
  // use.
  constexpr operator std::size_t() const
    requires(Dimensions == 1)
  {
    return id_[0];
  }
  // The added offset is zero, so the converted item reports the same id and the same linear id.
  constexpr operator item<Dimensions, true>() const
    requires(!WithOffset)
  {
    return item<Dimensions, true>(id_, range_, id<Dimensions>());
  }
  friend constexpr bool operator==(const item& a, const item& b) {
    return a.id_ == b.id_ && a.range_ == b.range_;
  }

  // Built by the runtime only.
  constexpr item(const id<Dimensions>& i, const range<Dimensions>& r)
    requires(!WithOffset)
      : id_(i), range_(r) {}
  constexpr item(const id<Dimensions>& i, const range<Dimensions>& r, const id<Dimensions>& o)
    requires(WithOffset)
      : id_(i), range_(r), offset_(o) {}

 private:
  id<Dimensions> id_;
  range<Dimensions> range_;
  // Without an offset, an empty array type stands in, and the attribute allows it to take up no
  // room in the object.
  [[no_unique_address]] std::conditional_t<WithOffset, id<Dimensions>, std::array<char, 0>> offset_{};
};

template <int Dimensions = 1>
class nd_range {
 public:
  static constexpr int dimensions = Dimensions;
  // Stores the sizes as given, without checking that they fit together; a launch passes them to
  // begin_nd_kernel for that.
  constexpr nd_range(range<Dimensions> global_size, range<Dimensions> local_size,
                     id<Dimensions> offset = id<Dimensions>())
      : global_(global_size), local_(local_size), offset_(offset) {}
  constexpr range<Dimensions> get_global_range() const { return global_; }
  constexpr range<Dimensions> get_local_range() const { return local_; }
  constexpr range<Dimensions> get_group_range() const {
    range<Dimensions> g = global_;
    // A zero local size gives zero groups instead of a division by zero. The quotient is rounded
    // down, so 10 items in groups of 4 report 2 groups.
    for (int i = 0; i < Dimensions; ++i) g[i] = local_[i] ? global_[i] / local_[i] : 0;
    return g;
  }
  constexpr id<Dimensions> get_offset() const { return offset_; }
  friend constexpr bool operator==(const nd_range& a, const nd_range& b) {
    return a.global_ == b.global_ && a.local_ == b.local_ && a.offset_ == b.offset_;
  }

 private:
  range<Dimensions> global_;
  range<Dimensions> local_;
  id<Dimensions> offset_;
};
// These guides let braced sizes work: nd_range({8, 8}, {4, 4}) becomes nd_range<2>, which the
// constructor alone could not deduce.
nd_range(range<1>, range<1>) -> nd_range<1>;
nd_range(range<2>, range<2>) -> nd_range<2>;
nd_range(range<3>, range<3>) -> nd_range<3>;

namespace access {
enum class fence_space : int { local_space, global_space, global_and_local };
}  // namespace access

}  // namespace sycl

namespace hostsycl::detail {
// Called by a work-item of a group that runs as fibers when it reaches a
// barrier; returns once every work-item of the group has arrived. Outside
// such a group it does nothing.
HOSTSYCL_EXPORT void work_group_barrier();
}  // namespace hostsycl::detail

namespace sycl {

// Besides the group's own position, it carries the local id of the work-item it was made for, so
// get_local_id and leader answer differently in each work-item of one group.
template <int Dimensions = 1>
class group {
 public:
  using id_type = id<Dimensions>;
  using range_type = range<Dimensions>;
  using linear_id_type = std::size_t;
  static constexpr int dimensions = Dimensions;

  group() = delete;

  constexpr id<Dimensions> get_group_id() const { return group_id_; }
  constexpr std::size_t get_group_id(int dimension) const { return group_id_[dimension]; }
  constexpr id<Dimensions> get_id() const { return group_id_; }
  constexpr std::size_t get_id(int dimension) const { return group_id_[dimension]; }
  constexpr std::size_t operator[](int dimension) const { return group_id_[dimension]; }
  constexpr id<Dimensions> get_local_id() const { return local_id_; }
  constexpr std::size_t get_local_id(int dimension) const { return local_id_[dimension]; }
  constexpr range<Dimensions> get_local_range() const { return local_range_; }
  constexpr std::size_t get_local_range(int dimension) const { return local_range_[dimension]; }
  constexpr range<Dimensions> get_group_range() const { return group_range_; }
  constexpr std::size_t get_group_range(int dimension) const { return group_range_[dimension]; }
  // Computed from groups times local size, not stored: 3 groups of 4 give 12.
  constexpr range<Dimensions> get_global_range() const { return group_range_ * local_range_; }
  constexpr range<Dimensions> get_max_local_range() const { return local_range_; }
  constexpr std::size_t get_group_linear_id() const {
    return detail_index::linearise(group_id_, group_range_);
  }
  constexpr std::size_t get_local_linear_id() const {
    return detail_index::linearise(local_id_, local_range_);
  }
  constexpr std::size_t get_group_linear_range() const { return group_range_.size(); }
  constexpr std::size_t get_local_linear_range() const { return local_range_.size(); }
  // True for the work-item at local position zero in every dimension, hence for one per group.
  constexpr bool leader() const { return get_local_linear_id() == 0; }

  // Leaves out local_id_ on purpose of identity: two work-items of the same group hold equal group
  // objects.
  friend constexpr bool operator==(const group& a, const group& b) {
    return a.group_id_ == b.group_id_ && a.local_range_ == b.local_range_ &&
           a.group_range_ == b.group_range_;
  }

  // Built by the runtime only.
  constexpr group(const id<Dimensions>& group_id, const id<Dimensions>& local_id,
                  const range<Dimensions>& local_range, const range<Dimensions>& group_range)
      : group_id_(group_id), local_id_(local_id), local_range_(local_range),
        group_range_(group_range) {}

 private:
  id<Dimensions> group_id_;
  id<Dimensions> local_id_;
  range<Dimensions> local_range_;
  range<Dimensions> group_range_;
};

template <int Dimensions = 1>
class nd_item {
 public:
  static constexpr int dimensions = Dimensions;
  nd_item() = delete;

  constexpr id<Dimensions> get_global_id() const { return global_id_; }
  constexpr std::size_t get_global_id(int dimension) const { return global_id_[dimension]; }
  // global_id_ contains the offset, so it is subtracted first: offset 100 and global id 105 give
  // 5.
  constexpr std::size_t get_global_linear_id() const {
    return detail_index::linearise(id<Dimensions>(global_id_ - offset_), get_global_range());
  }
  constexpr id<Dimensions> get_local_id() const { return local_id_; }
  constexpr std::size_t get_local_id(int dimension) const { return local_id_[dimension]; }
  constexpr std::size_t get_local_linear_id() const {
    return detail_index::linearise(local_id_, local_range_);
  }
  // Built afresh on each call and returned by value, with this work-item's local id inside it.
  constexpr group<Dimensions> get_group() const {
    return group<Dimensions>(group_id_, local_id_, local_range_, group_range_);
  }
  constexpr std::size_t get_group(int dimension) const { return group_id_[dimension]; }
  constexpr std::size_t get_group_linear_id() const {
    return detail_index::linearise(group_id_, group_range_);
  }
  constexpr range<Dimensions> get_group_range() const { return group_range_; }
  constexpr std::size_t get_group_range(int dimension) const { return group_range_[dimension]; }
  // Matches the launched global range only if that was a multiple of the local range, since the
  // group count is a rounded-down quotient.
  constexpr range<Dimensions> get_global_range() const { return group_range_ * local_range_; }
  constexpr std::size_t get_global_range(int dimension) const {
    return group_range_[dimension] * local_range_[dimension];
  }
  constexpr range<Dimensions> get_local_range() const { return local_range_; }
  constexpr std::size_t get_local_range(int dimension) const { return local_range_[dimension]; }
  constexpr id<Dimensions> get_offset() const { return offset_; }
  constexpr nd_range<Dimensions> get_nd_range() const {
    return nd_range<Dimensions>(get_global_range(), local_range_, offset_);
  }

  // The fence space is accepted but ignored, so every choice behaves alike. All work-items of the
  // group have to reach the barrier, or those waiting in it cannot continue.
  void barrier(access::fence_space = access::fence_space::global_and_local) const {
    hostsycl::detail::work_group_barrier();
  }

  // Built by the runtime only.
  constexpr nd_item(const id<Dimensions>& global_id, const id<Dimensions>& local_id,
                    const id<Dimensions>& group_id, const range<Dimensions>& local_range,
                    const range<Dimensions>& group_range, const id<Dimensions>& offset)
      : global_id_(global_id), local_id_(local_id), group_id_(group_id),
        local_range_(local_range), group_range_(group_range), offset_(offset) {}

 private:
  // Position in the whole launch with the offset already added; group_id_ and local_id_ describe
  // the same work-item relative to the groups.
  id<Dimensions> global_id_;
  id<Dimensions> local_id_;
  id<Dimensions> group_id_;
  range<Dimensions> local_range_;
  range<Dimensions> group_range_;
  id<Dimensions> offset_;
};

template <int Dimensions>
void group_barrier(const group<Dimensions>&) {
  hostsycl::detail::work_group_barrier();
}
// Accepts any group type and any scope, and uses neither value: the barrier is the same as in the
// overload above.
template <typename Group, typename Scope>
void group_barrier(const Group&, Scope) {
  hostsycl::detail::work_group_barrier();
}

// Recognises the plain group type only; a const or reference form gives false unless qualifiers
// are removed first.
template <typename T>
struct is_group : std::false_type {};
template <int D>
struct is_group<group<D>> : std::true_type {};
template <typename T>
inline constexpr bool is_group_v = is_group<T>::value;

}  // namespace sycl
