// A queue on the suites' device (support/suite_device.hpp) opened through the
// C interface, with a silent callback table; closed on destruction.
#pragma once

#include <gtest/gtest.h>

#include <sycl/sycl.hpp>

#include "support/recording_callbacks.hpp"
#include "support/suite_device.hpp"
#include "vantor/device.h"

class CpuQueue {
 public:
  CpuQueue() : handle_(CreateSyclQueue(suite_device_key(), &quiet_callbacks())) { EXPECT_NE(handle_, nullptr); }
  ~CpuQueue() {
    if (handle_) DestroySyclQueue(handle_);
  }
  CpuQueue(const CpuQueue&) = delete;
  CpuQueue& operator=(const CpuQueue&) = delete;
  void* handle() const { return handle_; }
  // The engine's queue handle is the SYCL queue itself.
  sycl::queue& queue() const { return *static_cast<sycl::queue*>(handle_); }

 private:
  void* handle_;
};
