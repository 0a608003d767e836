// BlurBenchmark, ThermalBenchmark and ThermalBenchmarkWithTransfer.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/callbacks.hpp"
#include "device/execution_timer.hpp"
#include "device/refusal.hpp"
#include "probe/probe.hpp"
#include "thermal/slope.hpp"

namespace probe {

namespace {

// Times repeated blur passes and thermal steps on the caller's queue and returns the time per pass
// or step, or one of these two values when a call is refused or throws. Each call checks its
// arguments, copies the callback table, wraps the arrays in buffers and warms up untimed. A run
// swaps two buffer handles after each step, has finish_passes bring the newest field into the
// output buffer, and waits for the queue before the timer stops. Progress goes out between runs,
// outside the timed span. One template serves both thermal calls; its flag decides whether buffer
// set-up and copy back are timed.
constexpr double kThermalFailure = 9999999827968.0;  // 1e13f widened
constexpr double kBlurFailure = -1.0;

// The probe's progress: the caller's progress slot only, a plain wait before
// each report, no cancellation.
class Progress {
 public:
  // Reports 0 at once, before any work is queued. The queue member is a SYCL handle copy, so
  // waiting on it waits for the caller's queue.
  Progress(const HostCallbacks& callbacks, sycl::queue& queue)
      : report_(callbacks.progress), queue_(queue) {
    report_(0.0);
  }
  // Must run before the first add, which divides by total_. The first threshold is 5% of the
  // total: 100 runs give 5, so the first report comes after run 5.
  void add_total(double amount) {
    total_ += amount;
    next_ = total_ * step_;
  }
  void add(double amount) {
    done_ += amount;
    // The threshold moves on by one 5% step per report. With 100 runs every fifth run reports;
    // with 10 runs the step is 0.5, so every run does, at 10, 20 and so on.
    if (done_ < next_) return;
    next_ += total_ * step_;
    queue_.wait();
    report_(done_ * 100.0 / total_);
  }

 private:
  void (*report_)(double);
  sycl::queue queue_;
  double done_ = 0.0, total_ = 0.0, step_ = 0.05, next_ = 0.0;
};

// One talus step from `in` into `out`, accumulating the change in gain (+)
// and loss (-).
void thermal(Buffer& in, Buffer& out, Buffer& gain, Buffer& loss, sycl::queue& queue,
             const sycl::range<2>& range, std::int32_t size, float talus) {
  queue.submit([&](sycl::handler& h) {
    sycl::accessor src(in, h, sycl::read_only);
    sycl::accessor dst(out, h, sycl::write_only);
    sycl::accessor gained(gain, h, sycl::read_write);
    sycl::accessor lost(loss, h, sycl::read_write);
    const float q = talus * 0.25f;
    h.parallel_for(range, [=](sycl::item<2> item) {
      const std::int32_t y = static_cast<std::int32_t>(item[0]), x = static_cast<std::int32_t>(item[1]);
      const float height = src[item];
      const kernel_math::Neighbourhood n = kernel_math::neighbourhood_at(item.get_id(), src);
      // Before a :: only namespaces and types are looked up, so this reaches the namespace
      // thermal, not the enclosing function.
      const float curvature = thermal::curvature_of(n);
      const sycl::vec<float, 2> g = kernel_math::scharr_sums(n);
      const float slope = kernel_math::larger(sycl::sqrt(g[0] * g[0] + g[1] * g[1]) * 0.03125f,
                                              0.7f * kernel_math::positive_part(kernel_math::steepest_drop(n)));
      const float k = curvature * 0.001f;
      float sum = 0.0f;
      // Border cells keep their height (sum stays 0). This test also keeps the neighbour reads
      // below inside the field; for size 1 or 2 every cell is border.
      const bool border = x == 0 || y == 0 || x >= size - 1 || y >= size - 1;
      if (!border && slope > q) {
        for (std::int32_t dx = -1; dx <= 1; ++dx)
          for (std::int32_t dy = -1; dy <= 1; ++dy) {
            if (dx == 0 && dy == 0) continue;
            const float diff = src[y + dy][x + dx] - height;
            // Neighbours within q of this cell add nothing. One that is 0.008 higher, with q below
            // that, adds 0.001 plus the curvature term k; one equally lower adds -0.001 plus k.
            if (sycl::fabs(diff) > q) sum += diff * 0.125f + k;
          }
      }
      dst[item] = height + sum;
      // Both fields are read-write, so they carry their totals from step to step, and the runtime
      // must also order successive steps by them.
      gained[item] += sum;
      lost[item] -= sum;
    });
  });
}

// Shrinks as the grid grows: size 1024 gives about 0.00174, and a quarter of that is the limit q
// in the kernel. Size must be positive, which field_refusal ensures.
float talus_threshold(std::int32_t size) { return 1.7857143f / static_cast<float>(size); }

// The fields of one thermal benchmark call, over the caller's arrays.
struct ThermalFields {
  // The gain and loss buffers work over the caller's vectors and write back to them on release, so
  // the vectors must outlive this object.
  ThermalFields(const float* heights, float* out, sycl::range<2> range, sycl::queue& queue,
                std::vector<float>& gain_values, std::vector<float>& loss_values)
      : output(create_buffer(out, range, queue)),
        input(read_only_buffer(heights, range)),
        gain(gain_values.data(), range),
        loss(loss_values.data(), range) {}
  Buffer output, input, gain, loss;
};

// The refusal line of a benchmark's counts and table, or empty: no pass (or
// step) per run would divide the time by zero or a negative count, no run
// leaves nothing to time, and the progress goes to the table.
std::string count_refusal(std::int32_t per_run, std::string_view per_run_name, std::int32_t runs,
                          const HostCallbacks* callbacks) {
  if (per_run <= 0) return "Error: " + std::string(per_run_name) + " must be > 0";
  if (runs <= 0) return "Error: runs must be > 0";
  if (callbacks == nullptr) return "Error: callbacks must not be null";
  return {};
}

// The two-argument report_info writes to the given table; the one-argument one of this namespace
// would use the library's stored table instead.
void log_exception(const HostCallbacks& table, const char* what) {
  report_info(table, "Exception caught:");
  report_info(table, what);
}

}  // namespace

}  // namespace probe

VANTOR_API double BlurBenchmark(void* queue_handle, const float* src, float* dst, int32_t size,
                                int32_t passes, int32_t runs, const HostCallbacks* callbacks) {
  using namespace probe;
  // Both refusals come before the table and queue are dereferenced below.
  std::string why = field_refusal(queue_handle, src, "src", dst, "dst", size);
  if (why.empty()) why = count_refusal(passes, "passes", runs, callbacks);
  if (!why.empty()) {
    refuse(callbacks, why);
    return kBlurFailure;
  }
  const HostCallbacks table = *callbacks;
  sycl::queue& queue = *static_cast<sycl::queue*>(queue_handle);
  try {
    Progress progress(table, queue);
    // The inner guard logs standard exceptions, SYCL's included. The outer one swallows whatever
    // else is thrown, even by the progress or log callbacks, so that nothing crosses the
    // interface.
    try {
      const sycl::range<2> range(static_cast<std::size_t>(size), static_cast<std::size_t>(size));
      Buffer destination = create_buffer(dst, range, queue);
      Buffer source = read_only_buffer(src, range);
      Buffer* first = &source;
      Buffer* second = &destination;
      // Two passes mean two swaps, so first names source and second names destination again when
      // timing starts.
      for (int warm_up = 0; warm_up < 2; ++warm_up) {
        blur(queue, *first, *second);
        std::swap(first, second);
      }
      ExecutionTimer timer;
      progress.add_total(runs);
      // Lets the warm-up finish, or its remaining work would count towards the first run.
      queue.wait();
      for (int32_t run = 0; run < runs; ++run) {
        timer.start();
        for (int32_t pass = 0; pass < passes; ++pass) {
          blur(queue, *first, *second);
          std::swap(first, second);
        }
        // Puts the handles back on source and destination for the next run. With an even pass
        // count this queues a copy, which is part of the measured time.
        finish_passes(queue, passes, first, second);
        // Submitting returns before the kernels are done, so the timer may stop only after this
        // wait.
        queue.wait();
        timer.stop();
        progress.add(1.0);
      }
      const double fastest = timer.min();
      // Kernel errors, and those of the copy back forced by the host accessor, have to surface
      // inside the try to turn into the failure value.
      queue.wait_and_throw();
      { sycl::host_accessor written(destination, sycl::read_only); }
      return fastest / static_cast<double>(passes);
    } catch (const std::exception& e) {
      log_exception(table, e.what());
    }
  } catch (...) {
  }
  return kBlurFailure;
}

namespace {

template <bool WithTransfer>
double thermal_benchmark(void* queue_handle, const float* heights, float* out, uint32_t size_bits,
                         int32_t steps, int32_t runs, const HostCallbacks* callbacks) {
  using namespace probe;
  // The unsigned size widens to 64 bits here, so 3000000000 is refused as too large instead of
  // turning negative in the cast below.
  std::string why = field_refusal(queue_handle, heights, "heights", out, "out", size_bits);
  if (why.empty()) why = count_refusal(steps, "steps", runs, callbacks);
  if (!why.empty()) {
    refuse(callbacks, why);
    return kThermalFailure;
  }
  const auto size = static_cast<std::int32_t>(size_bits);
  const HostCallbacks table = *callbacks;
  sycl::queue& queue = *static_cast<sycl::queue*>(queue_handle);
  try {
    Progress progress(table, queue);
    try {
      const sycl::range<2> range(static_cast<std::size_t>(size), static_cast<std::size_t>(size));
      // Declared before the field buffers, so they are destroyed after them. Their sums carry on
      // through warm-ups and runs.
      std::vector<float> gain_values(range.size(), 0.0f), loss_values(range.size(), 0.0f);
      const float talus = talus_threshold(size);
      // The steps of one run from first into second, newest field in second.
      auto run_steps = [&](ThermalFields& fields, int32_t count) {
        Buffer* first = &fields.input;
        Buffer* second = &fields.output;
        for (int32_t step = 0; step < count; ++step) {
          // The qualifier is needed: unqualified, the name would also find the namespace thermal
          // and be ambiguous.
          probe::thermal(*first, *second, fields.gain, fields.loss, queue, range, size, talus);
          std::swap(first, second);
        }
        return std::pair{first, second};
      };
      // The copy back must fail here, not silently in the release.
      auto settle = [&](Buffer& output) {
        queue.wait_and_throw();
        sycl::host_accessor written(output, sycl::read_only);
      };

      std::optional<ThermalFields> kept;
      if constexpr (WithTransfer) {
        for (int warm_up = 0; warm_up < 8; ++warm_up) {
          ThermalFields fields(heights, out, range, queue, gain_values, loss_values);
          // A single step writes straight into the output buffer, so the returned handles are not
          // needed.
          run_steps(fields, 1);
          settle(fields.output);
        }
      } else {
        // One set of buffers serves the warm-up and all runs, which keeps their construction and
        // first copies out of the timing.
        kept.emplace(heights, out, range, queue, gain_values, loss_values);
        // Eight swaps leave the handles where they started.
        run_steps(*kept, 8);
      }
      ExecutionTimer timer;
      progress.add_total(runs);
      queue.wait();
      for (int32_t run = 0; run < runs; ++run) {
        timer.start();
        if constexpr (WithTransfer) {
          // Built after the timer starts and released before it stops, so each run restarts from
          // heights and pays for set-up, transfer and release.
          ThermalFields fields(heights, out, range, queue, gain_values, loss_values);
          auto [first, second] = run_steps(fields, steps);
          finish_passes(queue, steps, first, second);
          queue.wait();
          settle(fields.output);
        } else {
          // The field goes on evolving in the two buffers from run to run.
          Buffer* first = &kept->input;
          Buffer* second = &kept->output;
          for (int32_t step = 0; step < steps; ++step) {
            probe::thermal(*first, *second, kept->gain, kept->loss, queue, range, size, talus);
            std::swap(first, second);
          }
          finish_passes(queue, steps, first, second);
          queue.wait();
        }
        timer.stop();
        progress.add(1.0);
      }
      const double median = timer.median();
      // The kept buffers are copied back once, after the median is taken, so the transfer is not
      // measured.
      if constexpr (!WithTransfer) settle(kept->output);
      return median / static_cast<double>(steps);
    } catch (const std::exception& e) {
      // Without transfer an exception shows only in the returned failure value.
      if constexpr (WithTransfer) log_exception(table, e.what());
    }
  } catch (...) {
  }
  return kThermalFailure;
}

}  // namespace

// Returns the median run time divided by steps, with the buffers kept across runs.
VANTOR_API double ThermalBenchmark(void* queue, const float* heights, float* out, uint32_t size, int32_t steps,
                                   int32_t runs, const HostCallbacks* callbacks) {
  return thermal_benchmark<false>(queue, heights, out, size, steps, runs, callbacks);
}

// Returns the same median per step, but every run includes moving the field in and out.
VANTOR_API double ThermalBenchmarkWithTransfer(void* queue, const float* heights, float* out, uint32_t size,
                                               int32_t steps, int32_t runs, const HostCallbacks* callbacks) {
  return thermal_benchmark<true>(queue, heights, out, size, steps, runs, callbacks);
}
