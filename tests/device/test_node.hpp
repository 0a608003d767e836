// A node export used only by the tests: it runs the frame like every real
// node and can be told to fail in each way a node can.
#pragma once

#include <cstdint>

#include "device/node_frame.hpp"
#include "vantor/device.h"

enum class TestNodeFault {
  None,
  RuntimeError,      // a SYCL runtime error from the driver
  StandardError,     // a std::runtime_error
  UnknownError,      // an int
  AllocateTooMuch,   // a device array far beyond the device's memory
  AsyncError,        // an asynchronous error raised on the node's queue
  AsyncErrorPendingBeforeAllocation,  // raised, then a (successful) allocation
  FailWriteBack,     // the copy back into the host array fails
};

struct TestNodeParameters {
  std::int32_t width;
  std::int32_t height;
  std::int32_t steps;           // each step adds 1 to every cell and reports 1 unit
  std::uint64_t bytes_per_cell; // the memory estimate
  TestNodeFault fault;
  std::int32_t fault_at_step;   // the fault happens after this many steps
  bool without_tracker = false; // no progress tracker: the unit table is left to the frame
};

// heights: width × height floats, written back.
int TestNode_Run(void* queue, float* heights, const TestNodeParameters* parameters,
                 const HostCallbacks* callbacks);

// The same node inside only the given steps of the frame.
int TestNode_RunSteps(const FrameSteps& steps, void* queue, float* heights,
                      const TestNodeParameters* parameters, const HostCallbacks* callbacks);

// The test node unit's own callback table.
const HostCallbacks& test_node_unit_callbacks();
