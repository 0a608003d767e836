// Errors AdaptiveCpp itself raises while a node runs, on the devices it
// offers here: they reach the host as status 3 and messages through the
// callbacks, never as an exception or the runtime's default handler (which
// ends the process).
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <sycl/sycl.hpp>

#include "adaptivecpp/host_only_function.hpp"
#include "adaptivecpp/runtime_devices.hpp"
#include "device/node_frame.hpp"
#include "support/recording_callbacks.hpp"
#include "vantor/device.h"

namespace {

using runtime_devices::Listed;

HostCallbacks node_unit_callbacks = default_host_callbacks;

enum class RealFault {
  None,
  // A work-group larger than the device allows: the launch itself fails.
  OversizedWorkGroup,
  // A kernel calling a function without device code: building it fails.
  KernelThatCannotBeBuilt,
};

// A node of one kernel over `cells` of USM memory, with the fault given.
int run_node(void* queue, RealFault fault, const HostCallbacks& table) {
  return run_node_frame(queue, &table, node_unit_callbacks, 1024, [&](const NodeCall& call) {
    sycl::queue& q = call.queue;
    const std::size_t largest = q.get_device().get_info<sycl::info::device::max_work_group_size>();
    const std::size_t count = 2 * largest;
    float* cells = sycl::malloc_device<float>(count, q);
    if (cells == nullptr) throw std::runtime_error("no device memory for the test");
    q.fill(cells, 1.0f, count);
    switch (fault) {
      case RealFault::None:
        q.parallel_for(sycl::range<1>(count), [=](sycl::id<1> i) { cells[i] += 1.0f; });
        break;
      case RealFault::OversizedWorkGroup:
        q.parallel_for(sycl::nd_range<1>(count, count),
                       [=](sycl::nd_item<1> item) { cells[item.get_global_id(0)] += 1.0f; });
        break;
      case RealFault::KernelThatCannotBeBuilt:
        q.parallel_for(sycl::range<1>(count), [=](sycl::id<1> i) { cells[i] = tripled_on_the_host(cells[i]); });
        break;
    }
    q.wait();
    sycl::free(cells, q);
    return VANTOR_STATUS_SUCCESS;
  });
}

std::vector<Listed> listed_devices() {
  DeviceInfo* devices = nullptr;
  int32_t count = -1;
  GetDevices(&devices, &count);
  std::vector<Listed> listed;
  for (int32_t i = 0; i < count; ++i) listed.push_back(runtime_devices::copy_of(devices[i]));
  FreeDevices(devices);
  return listed;
}

class RealRuntimeErrors : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { listed = listed_devices(); }

  // A queue on the listed device with this backend text, whose errors go to
  // TableB (the table of the latest CreateSyclQueue).
  void* open(const std::string& backend) {
    const Listed device = runtime_devices::only_one_with_backend(listed, backend);
    const HostCallbacks table = TableB::table();
    void* queue = CreateSyclQueue(device.key().c_str(), &table);
    EXPECT_NE(queue, nullptr) << device.key();
    return queue;
  }

  void SetUp() override {
    TableA::log.clear();
    TableB::log.clear();
  }

  static inline std::vector<Listed> listed;
};

// Each line the queue's handler sent, and whether one names the failure.
void expect_only_handler_lines(const std::vector<std::string>& lines, const std::string& failure) {
  bool named = false;
  for (const std::string& line : lines) {
    EXPECT_EQ(line.rfind("Caught asynchronous SYCL exception: ", 0), 0u) << line;
    named |= line.find(failure) != std::string::npos;
  }
  EXPECT_TRUE(named) << "no line names \"" << failure << "\"";
}

TEST_F(RealRuntimeErrors, AnswerStatus3ThroughTheQueuesTableAndTheQueueStaysUsable) {
  struct Case {
    const char* backend;
    RealFault fault;
    const char* failure;  // AdaptiveCpp's text for it
    // One line per error the runtime delivers: a failed launch is one; a
    // failed build is the build's own errors and the launch it stopped
    // (0: not pinned).
    std::size_t lines;
  };
  const Case cases[] = {
      {"OpenCL", RealFault::OversizedWorkGroup, "Kernel launch failed", 1},
      {"OpenCL", RealFault::KernelThatCannotBeBuilt, "Code object construction failed", 0},
      {"Native", RealFault::KernelThatCannotBeBuilt, "Code object construction failed", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.backend) + " " + c.failure);
    TableA::log.clear();
    TableB::log.clear();
    void* queue = open(c.backend);
    if (queue == nullptr) continue;
    EXPECT_EQ(run_node(queue, c.fault, TableA::table()), VANTOR_STATUS_ERROR);
    if (c.lines != 0) EXPECT_EQ(TableB::log.errors.size(), c.lines);
    expect_only_handler_lines(TableB::log.errors, c.failure);
    EXPECT_TRUE(TableA::log.errors.empty());
    EXPECT_EQ(TableA::log.reserved, TableA::log.released);

    // The failure belongs to that node: the next one on the queue succeeds.
    TableB::log.clear();
    EXPECT_EQ(run_node(queue, RealFault::None, TableA::table()), VANTOR_STATUS_SUCCESS);
    EXPECT_TRUE(TableB::log.errors.empty());
    DestroySyclQueue(queue);
  }
}

}  // namespace
