/*
 * Describes reductions and accumulates their partial results. reduction() packs a target pointer,
 * identity, operation and initialization flag into a request that is handed to parallel_for. A
 * reducer built from such a request starts at the identity and folds in the kernel's values
 * privately, without touching the target. The runtime then reads the partial value and the
 * operation to merge the chunks.
 */
#pragma once
#include <cstddef>
#include <type_traits>

#include "buffer.hpp"
#include "functional.hpp"
#include "properties.hpp"

namespace hostsycl::detail {
// The reduction() overloads fill this aggregate by position, so reordering the fields means
// changing those initializers too.
template <typename T, typename BinaryOperation>
struct reduction_request {
  using value_type = T;
  using operation = BinaryOperation;
  // Not owned: the memory must stay valid until the command has finished.
  T* target;
  T identity;
  BinaryOperation op;
  // In SYCL terms, true means that the old value at the target is left out of the result.
  bool initialize_to_identity;
};
// Matches the exact type alone; a const or reference-qualified request answers false, so strip
// qualifiers before asking.
template <typename T>
struct is_reduction_request : std::false_type {};
template <typename T, typename Op>
struct is_reduction_request<reduction_request<T, Op>> : std::true_type {};

// Storage of a buffer on the handler's device, read and written by a reduction.
template <typename T>
T* reduction_storage(buffer_impl& b, sycl::handler& h) {
  // Access is read_write whatever the property list says, because the earlier contents may be an
  // input to the result.
  return static_cast<T*>(buffer_acquire_device(b, h, sycl::access_mode::read_write, false, 0));
}
}  // namespace hostsycl::detail

namespace sycl {

template <typename T, typename BinaryOperation, int Dimensions = 0>
class reducer {
 public:
  using value_type = T;
  using binary_operation = BinaryOperation;
  static constexpr int dimensions = Dimensions;

  reducer(const T& identity, BinaryOperation op) : value_(identity), identity_(identity), op_(op) {}
  // Accepts anything shaped like a request. The target is required to exist but is not read, since
  // a reducer works on its own value.
  template <typename Request>
    requires requires(const Request& s) { s.identity; s.op; s.target; }
  explicit reducer(const Request& request) : reducer(request.identity, request.op) {}
  // A kernel that took its reducer by value would add to a copy and lose the result; deleting the
  // copy makes that a compile error.
  reducer(const reducer&) = delete;
  reducer& operator=(const reducer&) = delete;

  // The running value is the left operand. With plus and identity 0, combining 3 and then 4 takes
  // value_ from 0 to 3 to 7.
  reducer& combine(const T& partial) {
    value_ = op_(value_, partial);
    return *this;
  }
  T identity() const { return identity_; }

  friend reducer& operator+=(reducer& r, const T& partial) { return r.combine(partial); }
  // The operation may be spelled with the element type or as the transparent multiplies<>; both
  // are accepted, as in the operators below.
  friend reducer& operator*=(reducer& r, const T& partial)
    requires(std::is_same_v<BinaryOperation, multiplies<T>> || std::is_same_v<BinaryOperation, multiplies<>>)
  {
    return r.combine(partial);
  }
  friend reducer& operator|=(reducer& r, const T& partial)
    requires(std::is_same_v<BinaryOperation, bit_or<T>> || std::is_same_v<BinaryOperation, bit_or<>>)
  {
    return r.combine(partial);
  }
  friend reducer& operator&=(reducer& r, const T& partial)
    requires(std::is_same_v<BinaryOperation, bit_and<T>> || std::is_same_v<BinaryOperation, bit_and<>>)
  {
    return r.combine(partial);
  }
  friend reducer& operator^=(reducer& r, const T& partial)
    requires(std::is_same_v<BinaryOperation, bit_xor<T>> || std::is_same_v<BinaryOperation, bit_xor<>>)
  {
    return r.combine(partial);
  }
  friend reducer& operator++(reducer& r)
    requires(std::is_integral_v<T> &&
             (std::is_same_v<BinaryOperation, plus<T>> || std::is_same_v<BinaryOperation, plus<>>))
  {
    return r.combine(T(1));
  }

  // The runtime reads the partial result of a chunk, and its operation.
  const T& partial_value() const { return value_; }
  const BinaryOperation& operation() const { return op_; }

 private:
  T value_;
  // Kept apart from value_, which stops being the identity after the first combine.
  T identity_;
  BinaryOperation op_;
};

template <typename T, typename BinaryOperation>
auto reduction(T* var, BinaryOperation combiner, const property_list& props = {}) {
  static_assert(has_known_identity_v<BinaryOperation, T>,
                "reduction without an identity needs an operation with a known identity");
  return hostsycl::detail::reduction_request<T, BinaryOperation>{
      var, known_identity_v<BinaryOperation, T>, combiner,
      props.has_property<property::reduction::initialize_to_identity>()};
}
// The identity must be neutral for the operation, as each reducer starts from it: with plus, an
// identity of 1 across four reducers puts 4 extra into the partial values.
template <typename T, typename BinaryOperation>
auto reduction(T* var, const T& identity, BinaryOperation combiner, const property_list& props = {}) {
  return hostsycl::detail::reduction_request<T, BinaryOperation>{
      var, identity, combiner, props.has_property<property::reduction::initialize_to_identity>()};
}
// The storage is acquired during this call, not when the kernel starts, so call it inside the
// command group that owns h.
template <typename T, typename AllocatorT, typename BinaryOperation>
auto reduction(buffer<T, 1, AllocatorT> vars, handler& h, BinaryOperation combiner,
               const property_list& props = {}) {
  static_assert(has_known_identity_v<BinaryOperation, T>,
                "reduction without an identity needs an operation with a known identity");
  return hostsycl::detail::reduction_request<T, BinaryOperation>{
      hostsycl::detail::reduction_storage<T>(*vars.impl(), h), known_identity_v<BinaryOperation, T>, combiner,
      props.has_property<property::reduction::initialize_to_identity>()};
}
template <typename T, typename AllocatorT, typename BinaryOperation>
auto reduction(buffer<T, 1, AllocatorT> vars, handler& h, const T& identity, BinaryOperation combiner,
               const property_list& props = {}) {
  return hostsycl::detail::reduction_request<T, BinaryOperation>{
      hostsycl::detail::reduction_storage<T>(*vars.impl(), h), identity, combiner,
      props.has_property<property::reduction::initialize_to_identity>()};
}

}  // namespace sycl
