/*
 * Carries errors as a std::error_code plus a message, so SYCL failures work with the standard
 * error machinery. An errc value becomes an error_code through make_error_code, the exception
 * constructors funnel into the one that stores code and text, and exception_list groups captured
 * exceptions for an async_handler.
 */
#pragma once
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "detail/common.hpp"

namespace sycl {

enum class errc : int {
  // Zero must stay the success value, because std::error_code tests false exactly when its value
  // is 0.
  success = 0,
  runtime = 1,
  kernel = 2,
  accessor = 3,
  nd_range = 4,
  event = 5,
  kernel_argument = 6,
  build = 7,
  invalid = 8,
  memory_allocation = 9,
  platform = 10,
  profiling = 11,
  feature_not_supported = 12,
  kernel_not_supported = 13,
  backend_mismatch = 14,
};

HOSTSYCL_EXPORT const std::error_category& sycl_category() noexcept;

inline std::error_code make_error_code(errc e) noexcept {
  return {static_cast<int>(e), sycl_category()};
}

// Inherits std::exception virtually, so a class combining several such bases still has one
// std::exception and can be caught as it.
class HOSTSYCL_EXPORT exception : public virtual std::exception {
 public:
  exception(std::error_code ec, const std::string& what_arg)
      : code_(ec), what_(std::make_shared<std::string>(what_arg)) {}
  // Maps a null message to an empty one, since building a std::string from null is undefined.
  exception(std::error_code ec, const char* what_arg)
      : exception(ec, std::string(what_arg ? what_arg : "")) {}
  // Uses the category's own text for the code as the message.
  explicit exception(std::error_code ec) : exception(ec, ec.message()) {}
  exception(int ev, const std::error_category& ecat, const std::string& what_arg)
      : exception(std::error_code(ev, ecat), what_arg) {}
  exception(int ev, const std::error_category& ecat, const char* what_arg)
      : exception(std::error_code(ev, ecat), what_arg) {}
  exception(int ev, const std::error_category& ecat)
      : exception(std::error_code(ev, ecat)) {}
  ~exception() override;

  const std::error_code& code() const noexcept { return code_; }
  const std::error_category& category() const noexcept { return code_.category(); }
  // The pointer stays valid while any copy of the exception lives. what_ is never null: the
  // declared destructor suppresses implicit moves, so moving an exception copies it.
  const char* what() const noexcept override { return what_->c_str(); }
  bool has_context() const noexcept { return false; }

 private:
  std::error_code code_;
  // Shared so that copying an exception never throws.
  std::shared_ptr<std::string> what_;
};

// Iterators are const, so a handler can walk and rethrow the entries but not replace them.
class exception_list {
 public:
  using value_type = std::exception_ptr;
  using reference = value_type&;
  using const_reference = const value_type&;
  using size_type = std::size_t;
  using iterator = std::vector<std::exception_ptr>::const_iterator;
  using const_iterator = iterator;

  exception_list() = default;
  explicit exception_list(std::vector<std::exception_ptr> list) : list_(std::move(list)) {}

  size_type size() const { return list_.size(); }
  iterator begin() const { return list_.begin(); }
  iterator end() const { return list_.end(); }

 private:
  std::vector<std::exception_ptr> list_;
};

using async_handler = std::function<void(sycl::exception_list)>;

}  // namespace sycl

// Enables implicit conversion from errc to std::error_code, which finds make_error_code by
// argument-dependent lookup. It must be visible before the first such conversion.
template <>
struct std::is_error_code_enum<sycl::errc> : std::true_type {};
