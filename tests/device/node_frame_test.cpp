// The node frame driven through every path by the test node export.
#include <gtest/gtest.h>

#include <hostsycl/emulation.hpp>

#include <cstring>
#include <string>
#include <vector>

#include "device/async_errors.hpp"
#include "device/callbacks.hpp"
#include "device/memory_pool.hpp"
#include "device/node_frame.hpp"
#include "support/recording_callbacks.hpp"
#include "test_node.hpp"

namespace {

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

// Two recording tables tell the message routes apart: table A is passed to the node call, table B
// stands in the device layer. run() fills the heights with 10 and each step adds 1, so the final
// heights tell how many steps reached the host array.
class NodeFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    // The logs are static and outlive a test, so each test starts by emptying them.
    TableA::log.clear();
    TableB::log.clear();
    device_host_callbacks = TableB::table();  // the latest CreateSyclQueue's table
  }
  void TearDown() override {
    // The queue goes before its device is replaced. Deleting null is harmless, so a test that made
    // no queue is fine too.
    delete queue_;
    hostsycl::restore_default_devices();
    device_host_callbacks = default_host_callbacks;
  }

  // One device of the given kind, and a queue on it as CreateSyclQueue makes it.
  void use_device(const hostsycl::device_description& description) {
    hostsycl::set_devices({description});
    device_ = sycl::device::get_devices().at(0);
    // Overwrites queue_ without freeing what it held: a test that changes device must delete the
    // old queue first.
    queue_ = new sycl::queue(device_, queue_async_handler,
                             sycl::property_list{sycl::property::queue::in_order()});
  }
  void use_cpu() { use_device(hostsycl::native_cpu_description()); }
  void use_gpu(bool unified = false, std::uint64_t memory = std::uint64_t{1} << 30) {
    auto d = hostsycl::emulated_gpu_description("Emulated GPU", sycl::backend::ext_oneapi_level_zero, memory);
    d.host_unified_memory = unified;
    use_device(d);
  }

  int run(TestNodeParameters p) {
    // Sized from the parameters, so a case with another width or height gets a matching array, and
    // each run starts again from 10.
    heights.assign(static_cast<std::size_t>(p.width) * p.height, 10.0f);
    HostCallbacks table = TableA::table();
    return TestNode_Run(queue_, heights.data(), &p, &table);
  }

  static TestNodeParameters plain(int steps = 20) {
    // 4 x 3 = 12 cells at 8 bytes make an estimate of 96 bytes, far below the smallest reservation
    // of 64 MiB.
    return TestNodeParameters{4, 3, steps, 8, TestNodeFault::None, 0};
  }

  sycl::device device_;
  sycl::queue* queue_ = nullptr;
  std::vector<float> heights;
};

TEST_F(NodeFrame, SuccessOnCpuAndGpu) {
  for (bool gpu : {false, true}) {
    // Called by hand to empty the logs between the two devices. It leaves queue_ alone, hence the
    // delete that follows.
    SetUp();
    delete queue_;
    if (gpu) use_gpu();
    else use_cpu();
    EXPECT_EQ(run(plain()), VANTOR_STATUS_SUCCESS);
    EXPECT_EQ(heights, std::vector<float>(12, 30.0f)) << gpu;
    // One report more than the 20 steps, running from 0 to 100.
    ASSERT_EQ(TableA::log.progress.size(), 21u);
    EXPECT_EQ(TableA::log.progress.front(), 0.0);
    EXPECT_EQ(TableA::log.progress.back(), 100.0);
    EXPECT_EQ(TableA::log.reserved, std::vector<std::uint64_t>{64 * MiB});
    EXPECT_EQ(TableA::log.released, std::vector<std::uint64_t>{64 * MiB});
    EXPECT_TRUE(TableA::log.errors.empty());
    EXPECT_TRUE(TableB::log.errors.empty());
    // The unit table keeps the functions of the call's table after the call has returned.
    EXPECT_EQ(test_node_unit_callbacks().log_error, &TableA::error);
    if (gpu) {
      EXPECT_EQ(hostsycl::device_bytes_in_use(device_), 0u);
    }
  }
}

TEST_F(NodeFrame, ReservationRules) {
  struct Case {
    const char* device;
    std::uint64_t estimate;
    std::uint64_t reserved;
  };
  // The CPU and the integrated GPU reserve the estimate but at least 64 MiB, so 1 MiB becomes 64
  // and 100 MiB stays 100. A discrete GPU has memory of its own, and the same 100 MiB estimate
  // reserves just 64 MiB.
  const Case cases[] = {
      {"cpu", 0, 64 * MiB},
      {"cpu", 100 * MiB, 100 * MiB},
      {"discrete", 100 * MiB, 64 * MiB},
      {"integrated", 100 * MiB, 100 * MiB},
      {"integrated", 1 * MiB, 64 * MiB},
  };
  for (const Case& c : cases) {
    TableA::log.clear();
    delete queue_;
    const std::string kind = c.device;
    if (kind == "cpu") use_cpu();
    else use_gpu(kind == "integrated", std::uint64_t{1} << 30);
    TestNodeParameters p = plain(1);
    p.width = 1;
    p.height = 1;
    // With a single cell the bytes per cell are the whole estimate.
    p.bytes_per_cell = c.estimate;
    EXPECT_EQ(run(p), VANTOR_STATUS_SUCCESS) << kind;
    EXPECT_EQ(TableA::log.reserved, std::vector<std::uint64_t>{c.reserved}) << kind << " " << c.estimate;
    EXPECT_EQ(TableA::log.released, TableA::log.reserved);
  }
}

TEST_F(NodeFrame, ProbeNeedsEstimatePlusHeadroom) {
  // 1 GiB of device memory: 768 MiB + 256 MiB fit exactly, one byte more does not.
  use_gpu(false, std::uint64_t{1} << 30);
  EXPECT_TRUE(is_memory_sufficient(*queue_, 768 * MiB));
  EXPECT_FALSE(is_memory_sufficient(*queue_, 768 * MiB + 1));
  // A probe must leave nothing behind: the flag that silences asynchronous errors is down again
  // and no device memory stays in use.
  EXPECT_FALSE(suppress_async_errors);
  EXPECT_EQ(hostsycl::device_bytes_in_use(device_), 0u);
  // The headroom must not wrap the sum: 2^64 - 1 plus 256 MiB is 256 MiB - 1 in 64 bits, which
  // would seem to fit on this device.
  EXPECT_FALSE(is_memory_sufficient(*queue_, ~std::uint64_t{0}));
}

TEST_F(NodeFrame, ProbeFailureCallsNothing) {
  use_gpu();
  // A successful call with table B leaves the unit table pointing at B.
  TestNodeParameters ok = plain(1);
  HostCallbacks b = TableB::table();
  heights.assign(12, 0.0f);
  ASSERT_EQ(TestNode_Run(queue_, heights.data(), &ok, &b), VANTOR_STATUS_SUCCESS);
  TableB::log.clear();

  // heights still has 12 cells although the parameters claim 2^30, so the call must be turned down
  // before it touches the array.
  TestNodeParameters p = plain();
  p.width = 1 << 15;
  p.height = 1 << 15;  // 8 GiB estimate on a 1 GiB device
  HostCallbacks a = TableA::table();
  EXPECT_EQ(TestNode_Run(queue_, heights.data(), &p, &a), VANTOR_STATUS_OUT_OF_MEMORY);
  EXPECT_EQ(TableA::log.total_calls(), 0u);
  EXPECT_EQ(TableB::log.total_calls(), 0u);
  // The unit table still points at B, so a call's table is taken over after the probe has passed,
  // not before.
  EXPECT_EQ(test_node_unit_callbacks().log_error, &TableB::error);
}

TEST_F(NodeFrame, CancelWritesBackWorkDone) {
  use_gpu();
  TableA::log.cancel_after_queries = 2;  // the third report cancels
  EXPECT_EQ(run(plain()), VANTOR_STATUS_CANCELLED);
  // 10 + 3: the work of three steps was done by the time the node stopped, and cancelling must not
  // throw it away.
  EXPECT_EQ(heights, std::vector<float>(12, 13.0f));
  EXPECT_EQ(TableA::log.released.size(), 1u);
}

TEST_F(NodeFrame, ProbeKeepsEvenEarlierAsynchronousErrorsSilent) {
  use_gpu();
  async_error_occurred = false;
  // Nothing is delivered yet: the error stays pending on the queue until something makes the
  // runtime hand it to the handler, here the probe.
  hostsycl::raise_async_error(*queue_, "earlier kernel failed");
  EXPECT_TRUE(is_memory_sufficient(*queue_, 1 * MiB));
  EXPECT_TRUE(TableB::log.errors.empty());
  // The flag was cleared above, so it shows that the probe swallowed the error altogether, both
  // the message and the mark that makes a node fail.
  EXPECT_FALSE(async_error_occurred);
  EXPECT_FALSE(suppress_async_errors);

  // Through a node: the probe drops the earlier error, the run is clean.
  hostsycl::raise_async_error(*queue_, "earlier kernel failed");
  EXPECT_EQ(run(plain(2)), VANTOR_STATUS_SUCCESS);
  EXPECT_TRUE(TableB::log.errors.empty());

  // An allocation inside a run still reports what was pending before it.
  TestNodeParameters p = plain(2);
  p.fault = TestNodeFault::AsyncErrorPendingBeforeAllocation;
  EXPECT_EQ(run(p), VANTOR_STATUS_ERROR);
  EXPECT_EQ(TableB::log.errors, std::vector<std::string>{"Caught asynchronous SYCL exception: device lost"});
}

TEST_F(NodeFrame, ThrownErrorsBecomeMessagesAndStatus) {
  struct Case {
    TestNodeFault fault;
    int status;
    std::string message;
  };
  const std::string device = "Emulated GPU (Level Zero): ";
  // Runtime and allocation errors name the device and its backend; a standard exception gives just
  // its own text, and an unknown one a fixed sentence. Failing to allocate has its own status, the
  // other three share one.
  const Case cases[] = {
      {TestNodeFault::RuntimeError, VANTOR_STATUS_ERROR, "Runtime error on device " + device + "kernel launch failed"},
      {TestNodeFault::StandardError, VANTOR_STATUS_ERROR, "Error: bad parameter"},
      {TestNodeFault::UnknownError, VANTOR_STATUS_ERROR, "Unknown exception occurred."},
      {TestNodeFault::AllocateTooMuch, VANTOR_STATUS_OUT_OF_MEMORY,
       "Memory allocation error on device " + device + "Failed to allocate memory on device"},
  };
  use_gpu();
  for (const Case& c : cases) {
    TableA::log.clear();
    TestNodeParameters p = plain(8);
    p.fault = c.fault;
    // Steps 0 to 4 finish before the fault, so the heights must come back as 10 + 5 = 15 in each
    // of the four cases.
    p.fault_at_step = 5;
    EXPECT_EQ(run(p), c.status) << c.message;
    EXPECT_EQ(TableA::log.errors, std::vector<std::string>{c.message});
    EXPECT_EQ(TableA::log.reserved, std::vector<std::uint64_t>{64 * MiB});
    // The reservation was announced before the fault, so it has to be given back on the error path
    // as well.
    EXPECT_EQ(TableA::log.released, std::vector<std::uint64_t>{64 * MiB});
    // The arrays are written back with the work done before the failure.
    EXPECT_EQ(heights, std::vector<float>(12, 15.0f));
    EXPECT_FALSE(suppress_async_errors);
    EXPECT_EQ(hostsycl::device_bytes_in_use(device_), 0u);
  }
}

TEST_F(NodeFrame, AsynchronousErrorsMakeTheNodeFail) {
  struct Case {
    TestNodeFault fault;
    int cancel_after;
  };
  // The second number goes to cancel_after_queries; 0 makes the very first query cancel.
  const Case cases[] = {
      {TestNodeFault::AsyncError, -1},
      {TestNodeFault::AsyncError, 0},  // also when the node was cancelled
      {TestNodeFault::AsyncErrorPendingBeforeAllocation, -1},
  };
  use_gpu();
  for (const Case& c : cases) {
    TableA::log.clear();
    TableB::log.clear();
    TableA::log.cancel_after_queries = c.cancel_after;
    TestNodeParameters p = plain(4);
    p.fault = c.fault;
    p.fault_at_step = 0;
    // Holds for the cancelled case too: an asynchronous error outranks the cancelled status.
    EXPECT_EQ(run(p), VANTOR_STATUS_ERROR);
    // The message goes to the device layer's table, not the node's.
    EXPECT_EQ(TableB::log.errors, std::vector<std::string>{"Caught asynchronous SYCL exception: device lost"});
    EXPECT_TRUE(TableA::log.errors.empty());
    EXPECT_EQ(TableA::log.released.size(), 1u);
  }
  // The next clean run starts from a cleared flag.
  TableA::log.clear();
  EXPECT_EQ(run(plain(2)), VANTOR_STATUS_SUCCESS);
}

TEST_F(NodeFrame, FailedWriteBackIsAnErrorNotATermination) {
  use_gpu();
  TestNodeParameters p = plain(1);
  p.fault = TestNodeFault::FailWriteBack;
  // The steps themselves succeed and the copy back to the host fails. That must arrive as a status
  // and one message, with the reservation released and the device memory freed.
  EXPECT_EQ(run(p), VANTOR_STATUS_ERROR);
  EXPECT_EQ(TableA::log.errors,
            std::vector<std::string>{"Runtime error on device Emulated GPU (Level Zero): copy failed"});
  EXPECT_EQ(TableA::log.released.size(), 1u);
  EXPECT_EQ(hostsycl::device_bytes_in_use(device_), 0u);
  // Nothing is left over for the next node.
  TableA::log.clear();
  EXPECT_EQ(run(plain(1)), VANTOR_STATUS_SUCCESS);
}

TEST_F(NodeFrame, NullArgumentsAreRefused) {
  use_cpu();
  TestNodeParameters p = plain(2);
  heights.assign(12, 0.0f);
  HostCallbacks table = TableA::table();
  EXPECT_EQ(TestNode_Run(nullptr, heights.data(), &p, &table), VANTOR_STATUS_ERROR);
  // A null queue is refused before the table is used, so not even an error message is sent.
  EXPECT_EQ(TableA::log.total_calls(), 0u);
  // No table: the defaults answer.
  EXPECT_EQ(TestNode_Run(queue_, heights.data(), &p, nullptr), VANTOR_STATUS_SUCCESS);
}

TEST_F(NodeFrame, PoolsOfTheContextAreDroppedAtTheEnd) {
  use_gpu();
  HostPinnedMemoryPool::get(*queue_);
  // Counts on an empty registry at the start, so a pool left over from an earlier test would show
  // here.
  ASSERT_EQ(pool_registry().size(), 1u);
  EXPECT_EQ(run(plain(1)), VANTOR_STATUS_SUCCESS);
  // The pool was made outside the node, yet the end of the run drops it, as it belongs to the
  // context of the same queue.
  EXPECT_TRUE(pool_registry().empty());
}

}  // namespace

namespace {

using TableC = RecordingTable<2>;

// Partial frames: each variant keeps only some steps, and a fault shows which.
// Before every case a full call with table C leaves C in the unit table, so a
// message reaching C went through a table the variant did not copy.
TEST_F(NodeFrame, PartialFramesKeepOnlyTheirSteps) {
  // One row runs one set of steps into one fault. The error lists say which table got the message,
  // async_message whether the device layer reported, and announced whether a reservation was made.
  struct Case {
    const char* name;
    FrameSteps steps;
    TestNodeFault fault;
    std::uint64_t bytes_per_cell;
    int status;
    std::vector<std::string> host_errors;  // table A, passed to this call
    std::vector<std::string> unit_errors;  // table C, left by the call before
    bool async_message;                    // the device table got the handler's message
    bool announced;
  };
  const std::string oom =
      "Memory allocation error on device Emulated GPU (Level Zero): Failed to allocate memory on device";
  const std::string runtime = "Runtime error on device Emulated GPU (Level Zero): kernel launch failed";
  const std::uint64_t too_much = std::uint64_t{1} << 27;  // 12 cells x 128 MiB > 1 GiB device
  // Read the rows by what is absent. Sun light probes but does not copy the table, so its
  // allocation message lands in C. Debris does not probe, so the oversized estimate succeeds, but
  // its messages reach A. Median does neither, and a failed allocation gives the plain error
  // status with no message at all. Of the frames that got past the probe, full alone announces
  // memory.
  const Case cases[] = {
      {"full, no room", full_frame, TestNodeFault::None, too_much, VANTOR_STATUS_OUT_OF_MEMORY, {}, {}, false, false},
      {"full, runtime error", full_frame, TestNodeFault::RuntimeError, 8, VANTOR_STATUS_ERROR, {runtime}, {}, false, true},
      {"sun light, no room", sun_light_integral_frame, TestNodeFault::None, too_much, VANTOR_STATUS_OUT_OF_MEMORY, {}, {}, false, false},
      {"sun light, allocation", sun_light_integral_frame, TestNodeFault::AllocateTooMuch, 8, VANTOR_STATUS_OUT_OF_MEMORY, {}, {oom}, false, false},
      {"sun light, async", sun_light_integral_frame, TestNodeFault::AsyncError, 8, VANTOR_STATUS_ERROR, {}, {}, true, false},
      {"debris, not probed", debris_frame, TestNodeFault::None, too_much, VANTOR_STATUS_SUCCESS, {}, {}, false, false},
      {"debris, runtime error", debris_frame, TestNodeFault::RuntimeError, 8, VANTOR_STATUS_ERROR, {runtime}, {}, false, false},
      {"debris, async", debris_frame, TestNodeFault::AsyncError, 8, VANTOR_STATUS_ERROR, {}, {}, true, false},
      {"median, allocation", median_filter_frame, TestNodeFault::AllocateTooMuch, too_much, VANTOR_STATUS_ERROR, {}, {}, false, false},
      {"median, async", median_filter_frame, TestNodeFault::AsyncError, 8, VANTOR_STATUS_ERROR, {}, {}, true, false},
  };
  use_gpu();
  for (const Case& c : cases) {
    HostCallbacks table_c = TableC::table();
    // Contents don't matter for this first call: it is there to leave table C in the unit table,
    // and heights is filled again before the call under test.
    heights.assign(12, 0.0f);
    TestNodeParameters before = plain(1);
    ASSERT_EQ(TestNode_Run(queue_, heights.data(), &before, &table_c), VANTOR_STATUS_SUCCESS);
    // Cleared after the call with C, so that its own reports are not counted against the case.
    TableA::log.clear();
    TableB::log.clear();
    TableC::log.clear();

    TestNodeParameters p = plain(3);
    p.bytes_per_cell = c.bytes_per_cell;
    p.fault = c.fault;
    p.fault_at_step = 1;
    // Without the tracker no progress may reach either table, which is checked below.
    p.without_tracker = true;
    heights.assign(12, 10.0f);
    HostCallbacks table_a = TableA::table();
    EXPECT_EQ(TestNode_RunSteps(c.steps, queue_, heights.data(), &p, &table_a), c.status) << c.name;
    EXPECT_EQ(TableA::log.errors, c.host_errors) << c.name;
    EXPECT_EQ(TableC::log.errors, c.unit_errors) << c.name;
    EXPECT_EQ(TableB::log.errors.size(), c.async_message ? 1u : 0u) << c.name;
    EXPECT_EQ(TableA::log.reserved.size(), c.announced ? 1u : 0u) << c.name;
    // Also holds for frames that announce nothing, as both lists are then empty.
    EXPECT_EQ(TableA::log.released, TableA::log.reserved) << c.name;
    EXPECT_TRUE(TableA::log.progress.empty()) << c.name;
    EXPECT_TRUE(TableC::log.progress.empty()) << c.name;
    EXPECT_EQ(hostsycl::device_bytes_in_use(device_), 0u) << c.name;
    EXPECT_FALSE(suppress_async_errors) << c.name;
  }
}

TEST_F(NodeFrame, FrameWithoutTableRunsWithTheDefaults) {
  use_cpu();
  heights.assign(12, 1.0f);
  TestNodeParameters p = plain(2);
  p.without_tracker = true;
  // No table is passed here, so the call must carry the default callbacks.
  const int status = run_partial_node_frame(median_filter_frame, queue_, [&](const NodeCall& call) {
    EXPECT_EQ(call.callbacks.log_error, default_host_callbacks.log_error);
    // Runs a second frame on the same queue inside the outer one, and its status becomes the outer
    // result. Two steps take the heights from 1 to 3.
    return TestNode_RunSteps(median_filter_frame, &call.queue, heights.data(), &p, nullptr);
  });
  EXPECT_EQ(status, VANTOR_STATUS_SUCCESS);
  EXPECT_EQ(heights, std::vector<float>(12, 3.0f));
  // The lambda would answer 0, which is success, so the error can come from nowhere but the frame
  // refusing the null queue.
  EXPECT_EQ(run_partial_node_frame(median_filter_frame, nullptr, [](const NodeCall&) { return 0; }),
            VANTOR_STATUS_ERROR);
}

}  // namespace
