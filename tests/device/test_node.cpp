/*
 * Runs a small node that adds 1 to every cell per step and can fail on request. The full-frame
 * entry forwards to the partial one, which copies the parameters and hands the frame a lambda
 * holding the node's work. Inside it, the tracker reports each step and its cancelled flag ends
 * the loop and picks the returned status.
 */
#include "test_node.hpp"

#include <optional>
#include <stdexcept>

#include <hostsycl/emulation.hpp>

#include "device/node_frame.hpp"
#include "device/usm_ptr.hpp"

namespace {

HostCallbacks host_callbacks = default_host_callbacks;

// Stands for a device array whose copy back to the host fails while it is
// released: destructors park the error instead of throwing.
struct FailingRelease {
  bool armed = false;
  ~FailingRelease() {
    // Destructors are noexcept by default, so a throw here would terminate the process.
    if (armed)
      record_release_error(std::make_exception_ptr(
          sycl::exception(sycl::make_error_code(sycl::errc::runtime), "copy failed")));
  }
};

struct TestNode : ProgressTracker {
  explicit TestNode(const NodeCall& call) : ProgressTracker(call) {}
};

void inject(TestNodeFault fault, sycl::queue& queue) {
  switch (fault) {
    case TestNodeFault::None: return;
    case TestNodeFault::RuntimeError:
      throw sycl::exception(sycl::make_error_code(sycl::errc::runtime), "kernel launch failed");
    case TestNodeFault::StandardError: throw std::runtime_error("bad parameter");
    // An int is no std::exception, so a handler for that base does not catch it.
    case TestNodeFault::UnknownError: throw 42;
    case TestNodeFault::AllocateTooMuch: {
      // 2^40 floats of 4 bytes each ask for 4 TiB.
      usm_ptr<float, 1> huge(sycl::range<1>(std::uint64_t{1} << 40), queue);
      return;
    }
    case TestNodeFault::AsyncError:
      hostsycl::raise_async_error(queue, "device lost");
      return;
    case TestNodeFault::FailWriteBack:
      return;  // see FailingRelease
    case TestNodeFault::AsyncErrorPendingBeforeAllocation: {
      hostsycl::raise_async_error(queue, "device lost");
      usm_ptr<float, 1> small(sycl::range<1>(16), queue);
      return;
    }
  }
}

}  // namespace

const HostCallbacks& test_node_unit_callbacks() { return host_callbacks; }

int TestNode_RunSteps(const FrameSteps& steps, void* queue, float* heights,
                      const TestNodeParameters* parameters, const HostCallbacks* callbacks) {
  // Must precede the copy below, which dereferences the pointer.
  if (parameters == nullptr) return VANTOR_STATUS_ERROR;
  const TestNodeParameters p = *parameters;
  const auto estimate = memory_estimate(p.width, p.height, p.bytes_per_cell);
  return run_partial_node_frame(steps, queue, callbacks, host_callbacks, estimate,
                                [&](const NodeCall& call) {
    // Declared first, so it is destroyed last, after the field and the tracker.
    FailingRelease release;
    release.armed = p.fault == TestNodeFault::FailWriteBack;
    std::optional<TestNode> node;
    if (!p.without_tracker) node.emplace(call);
    usm_ptr<float, 2> field(p.width, p.height, call.queue, heights, true, true);
    float* cells = field.get();
    if (node) node->add_total(p.steps);
    for (int step = 0; step < p.steps; ++step) {
      // The fault comes before this step's kernel: with fault_at_step 2, steps 0 and 1 have been
      // submitted. A negative value never matches.
      if (step == p.fault_at_step) inject(p.fault, call.queue);
      call.queue.parallel_for(sycl::range<1>(field.count()), [=](sycl::id<1> i) { cells[i] += 1.0f; });
      if (!node) continue;
      node->add(1.0);
      if (node->cancelled) break;
    }
    // Covers faults due after the last step, including runs of zero steps; a cancelled loop gets
    // here too.
    if (p.fault_at_step >= p.steps) inject(p.fault, call.queue);
    // Without a tracker nothing can be cancelled, so the result is success.
    return node && node->cancelled ? VANTOR_STATUS_CANCELLED : VANTOR_STATUS_SUCCESS;
  });
}

int TestNode_Run(void* queue, float* heights, const TestNodeParameters* parameters,
                 const HostCallbacks* callbacks) {
  return TestNode_RunSteps(full_frame, queue, heights, parameters, callbacks);
}
