#pragma once
// Storage the runtime keeps for reuse.
//
// Freed storage of buffers and USM allocations of 64 KiB or more is kept, up
// to kept_storage_limit bytes (the oldest goes first), and serves the next
// allocation of the same page count without fresh pages.

#include <cstddef>

#include <sycl/sycl.hpp>

namespace hostsycl {

inline constexpr std::size_t kept_storage_limit = std::size_t{256} << 20;
// The bytes kept now.
HOSTSYCL_EXPORT std::size_t kept_storage_bytes() noexcept;

}  // namespace hostsycl
