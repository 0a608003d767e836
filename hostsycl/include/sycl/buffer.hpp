/*
 * Provides typed handles to an array whose storage is managed behind a shared buffer_impl. The
 * constructors reduce their arguments to a range and up to two pointers, one to copy in from and
 * one to write back to, and hand them with the element's size and alignment to make_buffer. A
 * handle keeps only the range and the shared pointer, so copies of a buffer refer to the same
 * data. Accessors are created from the buffer, and the acquire functions take the impl and an
 * access mode to yield device or host storage.
 */
#pragma once
#include <cstddef>
#include <cstring>
#include <iterator>
#include <memory>
#include <type_traits>
#include <vector>

#include "access.hpp"
#include "properties.hpp"

namespace hostsycl::detail {

// Describes a buffer without its element type. The two pointers are independent: writable host
// data sets both, const data sets only initial_data, and a buffer made from a range alone sets
// neither.
struct buffer_setup {
  std::size_t element_size;
  std::size_t element_align;
  std::size_t count;
  void* host_ptr;              // written back to at destruction (unless changed)
  const void* initial_data;    // copied in when not null
  bool use_host_ptr;           // host_ptr itself is the host storage
};
HOSTSYCL_EXPORT std::shared_ptr<buffer_impl> make_buffer(const buffer_setup& request);

// The arrays a command group's accessors reached so far, each with its row
// length in bytes (0: one-dimensional). Storage first allocated for a later
// accessor of the group is placed apart from them.
struct group_arrays {
  static constexpr std::size_t capacity = 8;
  const void* start[capacity];
  std::size_t row[capacity];
  // Only the first count entries of start and row are meaningful; the rest are uninitialised.
  std::size_t count = 0;
  // Null pointers, and arrays beyond the eighth, are dropped without an error, so the list may be
  // incomplete. Duplicates are not detected and take a slot each.
  void add(const void* p, std::size_t row_bytes) noexcept {
    if (p == nullptr || count == capacity) return;
    start[count] = p;
    row[count] = row_bytes;
    ++count;
  }
};
HOSTSYCL_EXPORT void buffer_set_final_data(buffer_impl& b, void* ptr) noexcept;
HOSTSYCL_EXPORT void buffer_set_write_back(buffer_impl& b, bool flag) noexcept;
// Storage of the buffer that is current on the handler's device for this
// mode; row_bytes is the length of the accessor's rows (0: one-dimensional).
HOSTSYCL_EXPORT void* buffer_acquire_device(buffer_impl& b, sycl::handler& h, sycl::access_mode mode,
                                            bool no_init, std::size_t row_bytes);
// Host view of the buffer, brought up to date for this mode.
HOSTSYCL_EXPORT void* buffer_acquire_host(buffer_impl& b, sycl::access_mode mode, bool no_init);

}  // namespace hostsycl::detail

namespace sycl {

template <typename T>
using buffer_allocator = std::allocator<T>;

template <typename DataT, int Dimensions, access_mode AccessMode, target AccessTarget,
          access::placeholder IsPlaceholder>
class accessor;
template <typename DataT, int Dimensions, access_mode AccessMode>
class host_accessor;

template <typename T, int Dimensions = 1, typename AllocatorT = buffer_allocator<std::remove_const_t<T>>>
class buffer {
  // Required because the runtime sees only bytes, sizes and alignment, and runs no element
  // constructors or destructors.
  static_assert(std::is_trivially_copyable_v<T>, "buffer elements must be trivially copyable");
  using storage_type = std::remove_const_t<T>;

 public:
  using value_type = T;
  using reference = value_type&;
  using const_reference = const value_type&;
  using allocator_type = AllocatorT;
  static constexpr int dimensions = Dimensions;

  // Nothing is copied in and there is no host pointer, so data goes back to the host only if
  // set_final_data names a target.
  explicit buffer(const range<Dimensions>& r, const property_list& = {})
      : range_(r), impl_(make(r, nullptr, nullptr, false)) {}
  buffer(const range<Dimensions>& r, AllocatorT, const property_list& props = {}) : buffer(r, props) {}

  // The same pointer serves as the source of the initial contents and as the write-back target, so
  // it must stay valid until the buffer has written back.
  buffer(storage_type* host_data, const range<Dimensions>& r, const property_list& props = {})
      : range_(r),
        impl_(make(r, host_data, host_data, props.has_property<property::buffer::use_host_ptr>())) {}
  buffer(storage_type* host_data, const range<Dimensions>& r, AllocatorT, const property_list& props = {})
      : buffer(host_data, r, props) {}

  // Copy-in only: the data is const, so there is nothing to write back to.
  buffer(const storage_type* host_data, const range<Dimensions>& r, const property_list& = {})
      : range_(r), impl_(make(r, nullptr, host_data, false)) {}

  template <typename InputIterator>
    requires(Dimensions == 1 && !std::is_convertible_v<InputIterator, const storage_type*> &&
             std::input_iterator<InputIterator>)
  buffer(InputIterator first, InputIterator last, const property_list& = {})
      : range_(static_cast<std::size_t>(std::distance(first, last))) {
    // Gathers the elements into contiguous memory, which the iterators need not provide. The
    // vector dies with the constructor, so it is passed as initial contents only, not as host
    // storage or write-back target.
    std::vector<storage_type> data(first, last);
    impl_ = make(range_, nullptr, data.data(), false);
  }
  template <typename Container>
    requires(Dimensions == 1 && requires(Container& c) {
      { std::data(c) } -> std::convertible_to<const storage_type*>;
      std::size(c);
    })
  buffer(Container& container, const property_list& = {}) : range_(std::size(container)) {
    auto* data = std::data(container);
    // Const elements are only copied in. Otherwise the container's own storage becomes the
    // write-back target, so the container must outlive the buffer and must not reallocate
    // meanwhile.
    if constexpr (std::is_const_v<std::remove_pointer_t<decltype(data)>>)
      impl_ = make(range_, nullptr, data, false);
    else
      impl_ = make(range_, data, data, false);
  }

  range<Dimensions> get_range() const { return range_; }
  std::size_t size() const noexcept { return range_.size(); }
  std::size_t byte_size() const noexcept { return range_.size() * sizeof(T); }
  std::size_t get_count() const noexcept { return size(); }
  // Counts bytes, whereas size() and get_count() count elements: a 4 by 8 buffer of float has a
  // size of 32 and a get_size of 128.
  std::size_t get_size() const noexcept { return byte_size(); }
  bool is_sub_buffer() const noexcept { return false; }
  allocator_type get_allocator() const { return {}; }

  template <access_mode Mode = access_mode::read_write, target Target = target::device>
  accessor<T, Dimensions, Mode, Target, access::placeholder::false_t> get_access(handler& h) {
    return {*this, h};
  }
  // Without a handler the result is a host accessor, not one tied to a command group.
  template <access_mode Mode = access_mode::read_write>
  host_accessor<T, Dimensions, Mode> get_access() {
    return host_accessor<T, Dimensions, Mode>(*this);
  }
  template <access_mode Mode = access_mode::read_write>
  host_accessor<T, Dimensions, Mode> get_host_access() {
    return host_accessor<T, Dimensions, Mode>(*this);
  }
  // The tag's value is unused; it lets the mode be deduced from an argument instead of spelled as
  // a template argument.
  template <access_mode Mode>
  host_accessor<T, Dimensions, Mode> get_host_access(mode_tag_t<Mode>) {
    return host_accessor<T, Dimensions, Mode>(*this);
  }

  void set_final_data(std::nullptr_t) noexcept { hostsycl::detail::buffer_set_final_data(*impl_, nullptr); }
  void set_final_data(storage_type* final_data) noexcept {
    hostsycl::detail::buffer_set_final_data(*impl_, final_data);
  }
  void set_write_back(bool flag = true) noexcept { hostsycl::detail::buffer_set_write_back(*impl_, flag); }

  template <typename Prop>
  bool has_property() const noexcept {
    return false;
  }

  // Compares identity, not contents: two buffers built separately over the same host data are
  // unequal.
  friend bool operator==(const buffer& a, const buffer& b) { return a.impl_ == b.impl_; }

  const std::shared_ptr<hostsycl::detail::buffer_impl>& impl() const noexcept { return impl_; }

 private:
  // The one place where the element type is turned into size and alignment. The initialiser is
  // positional, so it must follow the field order of buffer_setup.
  static std::shared_ptr<hostsycl::detail::buffer_impl> make(const range<Dimensions>& r, storage_type* host,
                                                              const storage_type* initial, bool use_host) {
    return hostsycl::detail::make_buffer({sizeof(T), alignof(T), r.size(), host, initial, use_host});
  }

  range<Dimensions> range_;
  // Shared by copies of the buffer, which keep the underlying storage object alive together.
  std::shared_ptr<hostsycl::detail::buffer_impl> impl_;
};

template <typename T, int D>
buffer(T*, const range<D>&, const property_list& = {}) -> buffer<T, D>;
// More specialised than the guide above for const pointers: a const int* gives buffer<int>, built
// by the copy-in constructor, where the first guide would deduce buffer<const int>.
template <typename T, int D>
buffer(const T*, const range<D>&, const property_list& = {}) -> buffer<T, D>;
template <typename It>
buffer(It, It, const property_list& = {}) -> buffer<typename std::iterator_traits<It>::value_type, 1>;
template <typename Container>
buffer(Container&, const property_list& = {}) -> buffer<typename Container::value_type, 1>;

}  // namespace sycl

// Hashes the address of the shared impl, so buffers that compare equal also hash equally.
template <typename T, int D, typename A>
struct std::hash<sycl::buffer<T, D, A>> {
  std::size_t operator()(const sycl::buffer<T, D, A>& b) const noexcept {
    return std::hash<const void*>()(b.impl().get());
  }
};
