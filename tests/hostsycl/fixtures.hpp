#pragma once
#include <gtest/gtest.h>

#include <hostsycl/emulation.hpp>
#include <sycl/sycl.hpp>

#include <string>
#include <vector>

// Gives each test the default device list back, whatever it installed.
class EmulationTest : public ::testing::Test {
 protected:
  void TearDown() override { hostsycl::restore_default_devices(); }

  // One emulated discrete GPU with `memory` bytes; returns it.
  static sycl::device install_gpu(std::uint64_t memory = std::uint64_t{1} << 20) {
    hostsycl::set_devices({hostsycl::emulated_gpu_description("Test GPU", sycl::backend::ext_oneapi_level_zero,
                                                             memory)});
    return sycl::device::get_devices(sycl::info::device_type::gpu).at(0);
  }
};

template <typename F>
sycl::errc thrown_code(F&& f) {
  try {
    f();
  } catch (const sycl::exception& e) {
    return static_cast<sycl::errc>(e.code().value());
  }
  return sycl::errc::success;
}
