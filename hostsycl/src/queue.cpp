// Errors, contexts, queues and the submission checks.

#include <chrono>
#include <cstring>

#include "internal.hpp"

namespace hostsycl::detail {
namespace {

// Implements the error category, contexts, queues and asynchronous error delivery of the host SYCL
// runtime, plus the checks a kernel launch passes before it runs. The public constructors funnel
// into make_context and make_queue, which validate devices and fill the shared impl objects. An
// nd_range launch goes through begin_nd_kernel into begin_kernel, where size limits are checked
// before injected device faults, so a refused size consumes no fault count. Fault settings are
// shared per device under fault_mutex. Asynchronous errors collect in the queue under error_mutex
// until throw_asynchronous hands them to a handler.
class sycl_error_category : public std::error_category {
 public:
  const char* name() const noexcept override { return "sycl"; }
  std::string message(int code) const override {
    switch (static_cast<sycl::errc>(code)) {
      case sycl::errc::success: return "success";
      case sycl::errc::runtime: return "runtime error";
      case sycl::errc::kernel: return "kernel error";
      case sycl::errc::accessor: return "accessor error";
      case sycl::errc::nd_range: return "nd_range error";
      case sycl::errc::event: return "event error";
      case sycl::errc::kernel_argument: return "kernel argument error";
      case sycl::errc::build: return "build error";
      case sycl::errc::invalid: return "invalid";
      case sycl::errc::memory_allocation: return "memory allocation error";
      case sycl::errc::platform: return "platform error";
      case sycl::errc::profiling: return "profiling error";
      case sycl::errc::feature_not_supported: return "feature not supported";
      case sycl::errc::kernel_not_supported: return "kernel not supported";
      case sycl::errc::backend_mismatch: return "backend mismatch";
    }
    return "unknown sycl error";
  }
};

[[noreturn]] void throw_nd_range(const std::string& message) {
  throw sycl::exception(sycl::make_error_code(sycl::errc::nd_range), message);
}

// Work-item ids are 32-bit on the GPUs the engine targets, so launches of
// 2^31 work-items or more are refused. The standard names errc::nd_range for
// launch-size errors, hence that code for plain ranges as well.
constexpr std::size_t max_work_items = std::size_t{1} << 31;

// A launch of no work-items is refused as well: AdaptiveCpp's CPU backend
// divides by its empty range, so code that runs there must not submit one.
void check_total(std::size_t total) {
  if (total == 0) throw_nd_range("A kernel launch needs at least one work-item");
  // The bound itself is refused: a 46340 x 46340 launch (2147395600 items) passes, while 46341 x
  // 46341 (2147488281) throws.
  if (total >= max_work_items)
    throw_nd_range("Provided range is out of integer limits: " + std::to_string(total) + " work-items");
}

// A null ctx selects the device's default context. Injected failures are tested first, so a
// creation that fails this way touches no context.
std::shared_ptr<queue_impl> make_queue(std::shared_ptr<context_impl> ctx, const sycl::device& dev,
                                       sycl::async_handler handler, const sycl::property_list& props) {
  auto d = dev.impl();
  if (d->any_fault.load()) {
    std::lock_guard<std::mutex> lock(d->fault_mutex);
    int& failures = d->faults.queue_failures;
    // The value always fails every creation and is never counted down; a positive count is used up
    // one failure at a time, so 2 fails the next two creations and lets the third through.
    if (failures == always || failures > 0) {
      if (failures > 0) --failures;
      throw sycl::exception(sycl::make_error_code(sycl::errc::runtime), "queue creation failed (injected fault)");
    }
  }
  if (!ctx) ctx = default_context(d);
  bool in_context = false;
  // Membership is pointer identity of the device impl, not equality of descriptions.
  for (const auto& cd : ctx->devices) in_context = in_context || cd == d;
  if (!in_context)
    throw sycl::exception(sycl::make_error_code(sycl::errc::invalid), "device is not part of the context");
  auto q = std::make_shared<queue_impl>();
  // d and ctx are moved from here on, so the default-context lookup and the membership test must
  // stay above.
  q->device = std::move(d);
  q->context = std::move(ctx);
  q->handler = std::move(handler);
  q->properties = props;
  return q;
}

// The empty check must come first because the platform is taken from devs.front(). The other
// devices are then compared with that platform, and a mismatch throws before any context is
// returned.
std::shared_ptr<context_impl> make_context(const std::vector<sycl::device>& devs, sycl::async_handler handler) {
  if (devs.empty()) throw sycl::exception(sycl::make_error_code(sycl::errc::invalid), "context needs a device");
  auto ctx = std::make_shared<context_impl>();
  // The context refers to its platform weakly and reads it back through lock(), so it does not
  // keep the platform alive by itself.
  ctx->platform = platform_of(*devs.front().impl());
  for (const auto& d : devs) {
    if (platform_of(*d.impl()) != ctx->platform.lock())
      throw sycl::exception(sycl::make_error_code(sycl::errc::invalid), "context devices must share a platform");
    ctx->devices.push_back(d.impl());
  }
  ctx->handler = std::move(handler);
  return ctx;
}

}  // namespace

// Never returns normally. The error must be non-null, as std::rethrow_exception requires.
void kernel_failed(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const sycl::exception&) {
    // sycl::exception derives from std::exception, so this handler has to come first; otherwise
    // the original error code would be replaced by errc::kernel.
    throw;
  } catch (const std::exception& e) {
    throw sycl::exception(sycl::make_error_code(sycl::errc::kernel), std::string("kernel threw: ") + e.what());
  } catch (...) {
    throw sycl::exception(sycl::make_error_code(sycl::errc::kernel), "kernel threw an unknown exception");
  }
}

// Throws for a refused size or an injected submission failure. Otherwise the result tells the
// caller whether kernels work on this device: false means the submission was accepted but
// kernels_broken is set.
bool begin_kernel(sycl::handler& h, std::size_t total_items) {
  check_total(total_items);
  device_impl& d = *h.queue_impl_ptr()->device;
  // Fast path: without faults a launch takes no lock. The relaxed load is only a hint; the fault
  // fields themselves are read under fault_mutex.
  if (!d.any_fault.load(std::memory_order_relaxed)) return true;
  std::lock_guard<std::mutex> lock(d.fault_mutex);
  device_faults& f = d.faults;
  // Submission failures take precedence over kernels_broken: with a count of 1 and broken kernels,
  // the first launch throws and the next returns false.
  if (f.submission_failures == always || f.submission_failures > 0) {
    if (f.submission_failures > 0) --f.submission_failures;
    throw sycl::exception(sycl::make_error_code(f.submission_code), f.submission_message);
  }
  return !f.kernels_broken;
}

// Reads dims entries from both arrays. For global {8, 6} and local {4, 3}, total becomes 48 and
// group 12; group is held against the device limit and total goes on to begin_kernel.
bool begin_nd_kernel(sycl::handler& h, int dims, const std::size_t* global, const std::size_t* local) {
  std::size_t total = 1, group = 1;
  for (int i = 0; i < dims; ++i) {
    // Must precede the remainder below, which would divide by zero.
    if (local[i] == 0) throw_nd_range("work-group size must not be zero");
    if (global[i] % local[i] != 0)
      throw_nd_range("Non-uniform work-groups are not supported: global size " + std::to_string(global[i]) +
                     " is not a multiple of the work-group size " + std::to_string(local[i]));
    // Tests by division before multiplying, since the product would wrap silently. A zero global
    // size skips the division and makes total 0, which begin_kernel refuses. With non-zero sizes
    // group cannot exceed total, so it needs no overflow test of its own.
    if (global[i] != 0 && total > SIZE_MAX / global[i]) throw_nd_range("global size overflows");
    total *= global[i];
    group *= local[i];
  }
  const std::size_t max_group = h.queue_impl_ptr()->device->desc.max_work_group_size;
  if (group > max_group)
    throw_nd_range("Total number of work-items in a work-group (" + std::to_string(group) +
                   ") exceeds the device limit of " + std::to_string(max_group));
  return begin_kernel(h, total);
}

std::size_t handler_reserve_local(sycl::handler& h, std::size_t bytes, std::size_t align) {
  return h.reserve_local(bytes, align);
}

// The mutex is recursive, so a thread that already holds it can lock it again without deadlocking.
std::recursive_mutex& queue_mutex(queue_impl& q) noexcept { return q.submit_mutex; }

// Uses the steady clock, so values never run backwards; only differences between them are
// meaningful, not calendar time.
std::uint64_t now_ns() noexcept {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace hostsycl::detail

namespace hostsycl {
// Only stores the error; nothing is thrown here. It reaches a handler at the queue's next
// throw_asynchronous or wait_and_throw, in the order raised.
void raise_async_error(const sycl::queue& q, const std::string& message, sycl::errc code) {
  auto& qi = *q.impl();
  std::lock_guard<std::mutex> lock(qi.error_mutex);
  qi.pending_errors.push_back(std::make_exception_ptr(sycl::exception(sycl::make_error_code(code), message)));
}
}  // namespace hostsycl

namespace sycl {
using namespace hostsycl::detail;

const std::error_category& sycl_category() noexcept {
  // std::error_category compares by address, so one shared instance is needed for error codes to
  // compare equal. The function-local static is also initialised safely when threads race to the
  // first call.
  static const sycl_error_category category;
  return category;
}

exception::~exception() = default;

// --- context ------------------------------------------------------------------
context::context(const property_list& props) : context(device(), props) {}
context::context(async_handler handler, const property_list& props) : context(device(), std::move(handler), props) {}
context::context(const device& dev, const property_list&) : impl_(make_context({dev}, {})) {}
context::context(const device& dev, async_handler handler, const property_list&)
    : impl_(make_context({dev}, std::move(handler))) {}
// Takes in every device the platform reports; a platform without devices makes make_context throw
// errc::invalid.
context::context(const platform& plt, const property_list&) : impl_(make_context(plt.get_devices(), {})) {}
context::context(const platform& plt, async_handler handler, const property_list&)
    : impl_(make_context(plt.get_devices(), std::move(handler))) {}
context::context(const std::vector<device>& devs, const property_list&) : impl_(make_context(devs, {})) {}
context::context(const std::vector<device>& devs, async_handler handler, const property_list&)
    : impl_(make_context(devs, std::move(handler))) {}

platform context::get_platform() const { return platform(impl_->platform.lock()); }
std::vector<device> context::get_devices() const {
  std::vector<device> out;
  for (const auto& d : impl_->devices) out.emplace_back(d);
  return out;
}
backend context::get_backend() const noexcept { return impl_->platform.lock()->info.backend; }

// --- queue ----------------------------------------------------------------------
queue::queue(const property_list& props) : queue(device(), props) {}
queue::queue(const async_handler& handler, const property_list& props) : queue(device(), handler, props) {}
// The null context makes make_queue fall back to the device's default context, and the empty
// handler leaves errors to the context's handler.
queue::queue(const device& dev, const property_list& props) : impl_(make_queue(nullptr, dev, {}, props)) {}
queue::queue(const device& dev, const async_handler& handler, const property_list& props)
    : impl_(make_queue(nullptr, dev, handler, props)) {}
queue::queue(const context& ctx, const device& dev, const property_list& props)
    : impl_(make_queue(ctx.impl(), dev, {}, props)) {}
queue::queue(const context& ctx, const device& dev, const async_handler& handler, const property_list& props)
    : impl_(make_queue(ctx.impl(), dev, handler, props)) {}

device queue::get_device() const { return device(impl_->device); }
context queue::get_context() const { return context(impl_->context); }
backend queue::get_backend() const noexcept { return impl_->device->desc.backend; }
bool queue::is_in_order() const { return impl_->properties.has_property<property::queue::in_order>(); }
const property_list& queue::properties() const noexcept { return impl_->properties; }

void queue::wait_and_throw() { throw_asynchronous(); }

// Hands over the pending errors as one list, and does not call the handler when there are none.
void queue::throw_asynchronous() {
  std::vector<std::exception_ptr> errors;
  {
    std::lock_guard<std::mutex> lock(impl_->error_mutex);
    // Swapping empties the queue's list, so an error is delivered once. The lock ends before the
    // handler runs: error_mutex is not recursive, and a handler that raised another error on this
    // queue would otherwise deadlock.
    errors.swap(impl_->pending_errors);
  }
  if (errors.empty()) return;
  // The queue's own handler wins; the context's is used only when the queue has none.
  const async_handler& handler = impl_->handler ? impl_->handler : impl_->context->handler;
  // Without a handler the errors are dropped: the standard's default handler
  // terminates, and a host application must not die for a failed command.
  if (handler) handler(exception_list(std::move(errors)));
}

}  // namespace sycl
