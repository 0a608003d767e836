// A CPU queue opened through the C interface, for the pattern tests.
#pragma once

#include "vantor/device.h"

namespace patterns_test {

class CpuQueue {
 public:
  CpuQueue() : handle_(CreateSyclQueue("cpu", nullptr)) {}
  ~CpuQueue() { DestroySyclQueue(handle_); }
  CpuQueue(const CpuQueue&) = delete;
  CpuQueue& operator=(const CpuQueue&) = delete;
  void* handle() const { return handle_; }

 private:
  void* handle_;
};

}  // namespace patterns_test
