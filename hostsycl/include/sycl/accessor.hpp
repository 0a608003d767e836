/*
 * Gives kernels and host code typed, row-major views of buffers and of work-group local memory.
 * The three accessor classes inherit their indexing and size queries from one base, which calls
 * back into the derived class for its data pointer and range. Buffer accessors acquire their
 * storage while being constructed and then keep a plain pointer, so a later element access costs
 * only the index arithmetic. Local accessors instead reserve an offset through the handler and
 * turn it into an address when used, because the block differs between work-groups.
 */
#pragma once
#include <cstddef>
#include <memory>
#include <type_traits>

#include "access.hpp"
#include "buffer.hpp"
#include "properties.hpp"

namespace hostsycl::detail {
// Reserves local memory for an nd_range launch of this handler; returns the
// offset within the per-group block.
HOSTSYCL_EXPORT std::size_t handler_reserve_local(sycl::handler& h, std::size_t bytes, std::size_t align);
// Base of the local memory block of the work-group running on this thread.
extern HOSTSYCL_EXPORT HOSTSYCL_FAST_TLS __thread std::byte* local_memory_base;

// Read mode makes the element type const, so writing through a read accessor fails to compile.
template <typename DataT, int Dimensions, sycl::access_mode Mode>
using accessor_value_t =
    std::conditional_t<Mode == sycl::access_mode::read, std::add_const_t<DataT>, DataT>;

// Indexing shared by every accessor kind: a pointer and an extent, row-major.
template <typename Derived, typename ValueT, int Dimensions>
class indexed_view {
 public:
  using value_type = ValueT;
  using reference = ValueT&;
  using const_reference = const ValueT&;

  // Takes a full index in one step, without the proxies that chained subscripts create.
  reference operator[](const sycl::id<Dimensions>& i) const {
    return self().data()[row_major_offset(i, self().range_)];
  }
  // The one-dimensional case returns the element itself; the overload below handles more
  // dimensions and returns a proxy for the rest. The constraints keep exactly one of them
  // available for an integer index.
  template <typename Index>
    requires(Dimensions == 1 && std::is_integral_v<Index>)
  reference operator[](Index i) const {
    return self().data()[static_cast<std::size_t>(i)];
  }
  template <typename Index>
    requires(Dimensions > 1 && std::is_integral_v<Index>)
  auto operator[](Index i) const {
    // The stride is the product of all extents but the first: 30 for range {4, 5, 6}. The proxy
    // gets the extents from the second one on, so its own dimension comes first.
    std::size_t stride = 1;
    for (int d = 1; d < Dimensions; ++d) stride *= self().range_[d];
    return subscript_proxy<ValueT, Dimensions - 1>(self().data() + static_cast<std::size_t>(i) * stride,
                                                   self().range_.extents_data() + 1);
  }

  sycl::range<Dimensions> get_range() const { return self().range_; }
  std::size_t size() const noexcept { return self().range_.size(); }
  std::size_t byte_size() const noexcept { return size() * sizeof(ValueT); }
  std::size_t get_count() const noexcept { return size(); }
  std::size_t get_size() const noexcept { return byte_size(); }
  // Views always start at the beginning of their storage, so the offset is zero in every
  // dimension.
  sycl::id<Dimensions> get_offset() const { return {}; }
  bool empty() const noexcept { return size() == 0; }

  ValueT* begin() const noexcept { return self().data(); }
  ValueT* end() const noexcept { return self().data() + size(); }

 private:
  // Valid only because each accessor passes itself as Derived. The base has no state of its own,
  // and a class that derives from it must provide data() and range_.
  const Derived& self() const { return static_cast<const Derived&>(*this); }
};

}  // namespace hostsycl::detail

namespace sycl {

// A view of a buffer for use inside a command group. DataT may be const, which makes read the
// default mode, but the buffer's own element type is the one without const.
template <typename DataT, int Dimensions = 1,
          access_mode AccessMode = (std::is_const_v<DataT> ? access_mode::read : access_mode::read_write),
          target AccessTarget = target::device, access::placeholder IsPlaceholder = access::placeholder::false_t>
class accessor
    : public hostsycl::detail::indexed_view<
          accessor<DataT, Dimensions, AccessMode, AccessTarget, IsPlaceholder>,
          hostsycl::detail::accessor_value_t<std::remove_const_t<DataT>, Dimensions, AccessMode>, Dimensions> {
  using storage_type = std::remove_const_t<DataT>;
  using base = hostsycl::detail::indexed_view<accessor, hostsycl::detail::accessor_value_t<storage_type, Dimensions, AccessMode>,
                                              Dimensions>;
  // The base reads range_, which is private here.
  friend base;

 public:
  using value_type = typename base::value_type;
  using reference = typename base::reference;
  using const_reference = typename base::const_reference;
  static constexpr int dimensions = Dimensions;
  static constexpr access_mode mode = AccessMode;

  accessor() = default;

  // range_ is set in the initializer list because acquire reads it through row_bytes.
  template <typename AllocatorT>
  accessor(buffer<storage_type, Dimensions, AllocatorT>& buf, handler& h, const property_list& props = {})
      : range_(buf.get_range()) {
    acquire(*buf.impl(), h, props);
  }
  // The tag only helps deduction and is otherwise ignored. If the template arguments are written
  // out, AccessMode decides, even when the tag names another mode.
  template <typename AllocatorT, access_mode TagMode>
  accessor(buffer<storage_type, Dimensions, AllocatorT>& buf, handler& h, mode_tag_t<TagMode>,
           const property_list& props = {})
      : accessor(buf, h, props) {}
  template <typename AllocatorT, access_mode TagMode, target TagTarget>
  accessor(buffer<storage_type, Dimensions, AllocatorT>& buf, handler& h, mode_target_tag_t<TagMode, TagTarget>,
           const property_list& props = {})
      : accessor(buf, h, props) {}

  // A const accessor still hands out writable elements; only a const value_type prevents writing.
  // This lets kernels that capture accessors by value write through them.
  value_type* data() const noexcept { return ptr_; }
  value_type* get_raw_pointer() const noexcept { return ptr_; }
  global_ptr<value_type> get_pointer() const noexcept { return global_ptr<value_type>(ptr_); }
  template <access::decorated IsDecorated = access::decorated::no>
  multi_ptr<value_type, access::address_space::global_space, IsDecorated> get_multi_ptr() const noexcept {
    return multi_ptr<value_type, access::address_space::global_space, IsDecorated>(ptr_);
  }
  bool is_placeholder() const noexcept { return false; }

  friend bool operator==(const accessor& a, const accessor& b) { return a.ptr_ == b.ptr_ && a.range_ == b.range_; }

 private:
  // Only the host_task target takes the host path, where the handler is not used; every other
  // target asks for device storage on behalf of h. The mode and the no_init flag are passed on
  // either way.
  void acquire(hostsycl::detail::buffer_impl& b, handler& h, const property_list& props) {
    bool no_init = props.has_property<property::no_init>();
    void* p = AccessTarget == target::host_task
                  ? hostsycl::detail::buffer_acquire_host(b, AccessMode, no_init)
                  : hostsycl::detail::buffer_acquire_device(b, h, AccessMode, no_init, row_bytes());
    ptr_ = static_cast<value_type*>(p);
  }

  std::size_t row_bytes() const noexcept {
    // The length of one innermost row: 5 * 4 = 20 bytes for floats in range {4, 5}.
    // One-dimensional accessors pass 0.
    return Dimensions > 1 ? range_[Dimensions - 1] * sizeof(storage_type) : 0;
  }

  // Not owned, and unlike host_accessor this class holds no reference to the buffer's
  // implementation.
  value_type* ptr_ = nullptr;
  range<Dimensions> range_;
};

// These guides are needed because the constructors name DataT only through remove_const_t, from
// which it cannot be deduced. Without a tag the result is a read_write device accessor.
template <typename T, int D, typename A>
accessor(buffer<T, D, A>&, handler&) -> accessor<T, D, access_mode::read_write, target::device>;
template <typename T, int D, typename A>
accessor(buffer<T, D, A>&, handler&, const property_list&) -> accessor<T, D, access_mode::read_write, target::device>;
template <typename T, int D, typename A, access_mode M>
accessor(buffer<T, D, A>&, handler&, mode_tag_t<M>) -> accessor<T, D, M, target::device>;
template <typename T, int D, typename A, access_mode M>
accessor(buffer<T, D, A>&, handler&, mode_tag_t<M>, const property_list&) -> accessor<T, D, M, target::device>;
// The combined tags also set the target, so read_only_host_task yields a read accessor that
// acquires host storage.
template <typename T, int D, typename A, access_mode M, target Tg>
accessor(buffer<T, D, A>&, handler&, mode_target_tag_t<M, Tg>) -> accessor<T, D, M, Tg>;
template <typename T, int D, typename A, access_mode M, target Tg>
accessor(buffer<T, D, A>&, handler&, mode_target_tag_t<M, Tg>, const property_list&) -> accessor<T, D, M, Tg>;

// Gives host code direct access to a buffer. The storage is acquired in the constructor, with no
// command group involved, and the pointer is ready once the constructor returns.
template <typename DataT, int Dimensions = 1,
          access_mode AccessMode = (std::is_const_v<DataT> ? access_mode::read : access_mode::read_write)>
class host_accessor
    : public hostsycl::detail::indexed_view<
          host_accessor<DataT, Dimensions, AccessMode>,
          hostsycl::detail::accessor_value_t<std::remove_const_t<DataT>, Dimensions, AccessMode>, Dimensions> {
  using storage_type = std::remove_const_t<DataT>;
  using base = hostsycl::detail::indexed_view<host_accessor, hostsycl::detail::accessor_value_t<storage_type, Dimensions, AccessMode>,
                                              Dimensions>;
  friend base;

 public:
  using value_type = typename base::value_type;
  using reference = typename base::reference;
  using const_reference = typename base::const_reference;
  static constexpr int dimensions = Dimensions;

  host_accessor() = default;
  template <typename AllocatorT>
  explicit host_accessor(buffer<storage_type, Dimensions, AllocatorT>& buf, const property_list& props = {})
      : keep_(buf.impl()), range_(buf.get_range()) {
    // keep_ has already been set by the initializer list, so it can be dereferenced here.
    ptr_ = static_cast<value_type*>(hostsycl::detail::buffer_acquire_host(
        *keep_, AccessMode, props.has_property<property::no_init>()));
  }
  template <typename AllocatorT, access_mode TagMode>
  host_accessor(buffer<storage_type, Dimensions, AllocatorT>& buf, mode_tag_t<TagMode>,
                const property_list& props = {})
      : host_accessor(buf, props) {}
  // The handler is only there for the older spelling; host access is immediate.
  template <typename AllocatorT>
  host_accessor(buffer<storage_type, Dimensions, AllocatorT>& buf, handler&, const property_list& props = {})
      : host_accessor(buf, props) {}

  value_type* data() const noexcept { return ptr_; }
  value_type* get_pointer() const noexcept { return ptr_; }

 private:
  // Shares ownership of the buffer's implementation, so that object stays alive as long as this
  // accessor, even if the buffer object goes first. It is null in a default-constructed accessor.
  std::shared_ptr<hostsycl::detail::buffer_impl> keep_;
  value_type* ptr_ = nullptr;
  range<Dimensions> range_;
};

// The same deduction as for accessor, without a target: read_write by default, otherwise the mode
// of the tag.
template <typename T, int D, typename A>
host_accessor(buffer<T, D, A>&) -> host_accessor<T, D, access_mode::read_write>;
template <typename T, int D, typename A>
host_accessor(buffer<T, D, A>&, const property_list&) -> host_accessor<T, D, access_mode::read_write>;
template <typename T, int D, typename A, access_mode M>
host_accessor(buffer<T, D, A>&, mode_tag_t<M>) -> host_accessor<T, D, M>;
template <typename T, int D, typename A, access_mode M>
host_accessor(buffer<T, D, A>&, mode_tag_t<M>, const property_list&) -> host_accessor<T, D, M>;

// Scratch memory for a work-group. Copies of the accessor carry the same offset, so they refer to
// the same elements within one group and to separate blocks in different groups.
template <typename DataT, int Dimensions = 1>
class local_accessor
    : public hostsycl::detail::indexed_view<local_accessor<DataT, Dimensions>, DataT, Dimensions> {
  using base = hostsycl::detail::indexed_view<local_accessor, DataT, Dimensions>;
  friend base;

 public:
  using value_type = DataT;
  using reference = DataT&;
  using const_reference = const DataT&;
  static constexpr int dimensions = Dimensions;

  local_accessor() = default;
  // Reserves the bytes once, at construction, with the handler that will launch the kernel: a
  // range of 16 floats asks for 64 bytes at float alignment. No memory is addressed yet.
  local_accessor(range<Dimensions> allocation_size, handler& h, const property_list& = {})
      : offset_(hostsycl::detail::handler_reserve_local(h, allocation_size.size() * sizeof(DataT), alignof(DataT))),
        range_(allocation_size) {}

  // Only meaningful inside a kernel: each work-group has its own block.
  DataT* data() const noexcept {
    // The base is thread-local and belongs to the group now running on this thread, so the address
    // is worked out on each call. A pointer saved in one group must not be used in another.
    return reinterpret_cast<DataT*>(hostsycl::detail::local_memory_base + offset_);
  }
  local_ptr<DataT> get_pointer() const noexcept { return local_ptr<DataT>(data()); }
  template <access::decorated IsDecorated = access::decorated::no>
  multi_ptr<DataT, access::address_space::local_space, IsDecorated> get_multi_ptr() const noexcept {
    return multi_ptr<DataT, access::address_space::local_space, IsDecorated>(data());
  }

 private:
  std::size_t offset_ = 0;
  range<Dimensions> range_;
};

}  // namespace sycl
