// ProgressTracker: base part of every node object.
//
//   struct Thermal : ProgressTracker {
//     explicit Thermal(const NodeCall& call) : ProgressTracker(call) {}
//   };
//   // driver: add_total(...) for each planned piece of work, then
//   add(amount); if (cancelled) stop;
//
// Construction reports 0 percent. add() reports at every 5 percent of the
// announced total, waiting for the queue (wait_and_throw) first and asking
// cancel_requested after. Between reports it also asks cancel_requested, without
// a report, once cancel_poll_interval has passed since the host was last
// asked: 5 percent of a huge duration can take hours, and a host that
// asks to cancel must get its call back soon whatever the duration. Between
// reports it also waits for the queue every max_adds_between_waits adds: a
// device that runs behind the host would otherwise collect queued work
// without bound until the next report (AdaptiveCpp's runtime walks that
// backlog recursively at the wait and runs out of stack).
// Destruction drops the pinned-memory pools of the caller's queue.
#pragma once

#include <chrono>

#include <sycl/sycl.hpp>

#include "device/node_call.hpp"
#include "vantor/device.h"

class ProgressTracker {
 public:
  // callbacks: the host's record for this call; unit_table: the node unit's
  // static table, written again with the same content (may be null).
  ProgressTracker(const HostCallbacks& callbacks, sycl::queue& queue, HostCallbacks* unit_table = nullptr);
  explicit ProgressTracker(const NodeCall& call);
  ~ProgressTracker();

  ProgressTracker(const ProgressTracker&) = delete;
  ProgressTracker& operator=(const ProgressTracker&) = delete;

  // Announces planned work; afterwards the next report is due at 5 percent.
  void add_total(double amount);
  // Records finished work; may wait for the queue, report and poll
  // cancellation. Throws what the wait throws.
  void add(double amount);

  // A query between reports comes once both a second and 256 adds have
  // passed since the last one (zero and 0: at every add between reports).
  // Ordinary runs stay clear of both, so their hosts see a query after each
  // report only, even when a step stalls (a kernel compiled at first launch).
  static constexpr std::chrono::milliseconds default_cancel_poll_interval{1000};
  static constexpr int default_cancel_poll_min_adds = 256;
  static constexpr int default_max_adds_between_waits = 64;

  HostCallbacks callbacks;
  double done = 0.0;
  double total = 0.0;
  double step = 0.05;
  double next = 0.0;
  void (*progress_callback)(double) = nullptr;
  sycl::queue queue;
  sycl::queue* caller_queue = nullptr;
  bool cancelled = false;
  std::chrono::steady_clock::duration cancel_poll_interval = default_cancel_poll_interval;
  int cancel_poll_min_adds = default_cancel_poll_min_adds;
  int max_adds_between_waits = default_max_adds_between_waits;

 private:
  void ask_cancellation();

  std::chrono::steady_clock::time_point last_cancel_query_ = std::chrono::steady_clock::now();
  int adds_since_query_ = 0;
  int adds_since_wait_ = 0;
};
