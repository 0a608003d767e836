#include "device/progress_tracker.hpp"

#include "device/memory_pool.hpp"

ProgressTracker::ProgressTracker(const HostCallbacks& host_callbacks, sycl::queue& node_queue,
                                 HostCallbacks* unit_table)
    : callbacks(host_callbacks), progress_callback(host_callbacks.progress), queue(node_queue),
      caller_queue(&node_queue) {
  progress_callback(0.0);
  if (unit_table != nullptr) *unit_table = callbacks;
}

ProgressTracker::ProgressTracker(const NodeCall& call)
    : ProgressTracker(call.callbacks, call.queue, &call.unit_callbacks) {}

ProgressTracker::~ProgressTracker() {
  try {
    release_memory_pools(*caller_queue);
  } catch (...) {
    // Pools are dropped again by the frame; nothing may leave a destructor.
  }
}

void ProgressTracker::add_total(double amount) {
  total += amount;
  next = total * step;
}

void ProgressTracker::add(double amount) {
  done += amount;
  // Without announced work there is no percentage to report, nor a run to stop.
  if (!(total > 0.0)) return;
  if (!(done >= next)) {
    if (++adds_since_wait_ >= max_adds_between_waits) {
      adds_since_wait_ = 0;
      queue.wait_and_throw();
    }
    // Only while work is left: a run that has finished must not turn into a
    // cancelled one.
    if (!cancelled && done < total && ++adds_since_query_ >= cancel_poll_min_adds &&
        std::chrono::steady_clock::now() - last_cancel_query_ >= cancel_poll_interval) {
      ask_cancellation();
    }
    return;
  }
  // Repeated sums of total x step may round past the total, so the last
  // report can fall short of 100 percent; hosts count on exactly these
  // thresholds (a cancellation query after the last unit would cancel a run
  // that has finished).
  next += total * step;
  adds_since_wait_ = 0;
  queue.wait_and_throw();
  progress_callback(done * 100.0 / total);
  ask_cancellation();
}

void ProgressTracker::ask_cancellation() {
  if (callbacks.cancel_requested()) cancelled = true;
  last_cancel_query_ = std::chrono::steady_clock::now();
  adds_since_query_ = 0;
}
