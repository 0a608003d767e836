// What a node body receives from the frame (node_frame.hpp) and what a node
// object's progress tracker is built from (progress_tracker.hpp).
#pragma once

#include <sycl/sycl.hpp>

#include "vantor/device.h"

// The node's queue, the host's table for this call (the defaults when the host
// passed none) and the unit's static table.
struct NodeCall {
  sycl::queue& queue;
  const HostCallbacks& callbacks;
  HostCallbacks& unit_callbacks;
};
