// The frame's success step: runs once, after the results are back in the
// host array and the queue is drained, and only when the status is 0.
#include <gtest/gtest.h>

#include <hostsycl/emulation.hpp>

#include <stdexcept>
#include <string>
#include <vector>

#include "device/async_errors.hpp"
#include "device/node_frame.hpp"
#include "device/usm_ptr.hpp"
#include "support/recording_callbacks.hpp"

namespace {

// Handed to run_node_frame beside the call's own table. It starts with the defaults, yet what the
// hook reports through call.unit_callbacks is expected in TableA's log.
HostCallbacks unit_table = default_host_callbacks;

enum class Ending { Finish, Cancel, Throw, AsyncError, HookThrows };

// run() drives run_node_frame with two lambdas, the node's work and the success step. The work
// ends in the way asked for; the success step records what it can see at that moment, the host
// array and the number of releases, and the tests compare these records with the returned status.
class FrameSuccessStep : public ::testing::Test {
 protected:
  void SetUp() override {
    TableA::log.clear();
    // A device with its own memory, so the host array changes only at write-back.
    hostsycl::set_devices({hostsycl::emulated_gpu_description("Emulated GPU")});
    queue_ = std::make_unique<sycl::queue>(sycl::device::get_devices().at(0), queue_async_handler,
                                           sycl::property_list{sycl::property::queue::in_order()});
  }
  void TearDown() override {
    // The queue belongs to the emulated device, so it goes before the default devices come back.
    queue_.reset();
    hostsycl::restore_default_devices();
  }

  // Adds 1 to every cell of the host array on the device, ends as asked.
  int run(Ending ending) {
    host.assign(6, 1.0f);
    HostCallbacks table = TableA::table();
    return run_node_frame(
        queue_.get(), &table, unit_table, 64,
        [&](const NodeCall& call) {
          // Owns the device copy for the length of this lambda. The kernel changes device memory,
          // so the host array still holds 1 until the copy is written back; a hook that sees 2 ran
          // after that.
          usm_ptr<float, 1> cells(sycl::range<1>(host.size()), call.queue, host.data(), true, false);
          float* data = cells.get();
          call.queue.parallel_for(sycl::range<1>(host.size()), [=](sycl::id<1> i) { data[i] += 1.0f; });
          if (ending == Ending::Throw) throw std::runtime_error("bad input");
          // The lambda still answers success after this, so the error status expected for this
          // ending has to come from the frame noticing the asynchronous error.
          if (ending == Ending::AsyncError) hostsycl::raise_async_error(call.queue, "device lost");
          return ending == Ending::Cancel ? VANTOR_STATUS_CANCELLED : VANTOR_STATUS_SUCCESS;
        },
        [&](const NodeCall& call) {
          seen_by_hook.push_back(host);
          releases_before_hook = TableA::log.released.size();
          report_info(call.unit_callbacks, "done");
          if (ending == Ending::HookThrows) throw std::runtime_error("formatting failed");
        });
  }

  std::unique_ptr<sycl::queue> queue_;
  std::vector<float> host;
  std::vector<std::vector<float>> seen_by_hook;
  // Starts at a count the test does not expect, so a hook that never ran cannot pass for one that
  // saw 0 releases.
  std::size_t releases_before_hook = 99;
};

TEST_F(FrameSuccessStep, RunsOnceAfterWriteBack) {
  EXPECT_EQ(run(Ending::Finish), VANTOR_STATUS_SUCCESS);
  ASSERT_EQ(seen_by_hook.size(), 1u);
  EXPECT_EQ(seen_by_hook[0], std::vector<float>(6, 2.0f));
  EXPECT_EQ(releases_before_hook, 0u);  // the release is announced after it
  EXPECT_EQ(TableA::log.info, std::vector<std::string>{"done"});
  EXPECT_EQ(TableA::log.reserved, TableA::log.released);
}

TEST_F(FrameSuccessStep, SkippedWhenTheStatusIsNotZero) {
  struct Case {
    Ending ending;
    int status;
  } cases[] = {{Ending::Cancel, VANTOR_STATUS_CANCELLED},
               {Ending::Throw, VANTOR_STATUS_ERROR},
               {Ending::AsyncError, VANTOR_STATUS_ERROR}};
  for (const Case& c : cases) {
    // The cases share one fixture, so what an earlier case recorded must go first.
    TableA::log.clear();
    seen_by_hook.clear();
    EXPECT_EQ(run(c.ending), c.status) << static_cast<int>(c.ending);
    EXPECT_TRUE(seen_by_hook.empty()) << static_cast<int>(c.ending);
    EXPECT_TRUE(TableA::log.info.empty()) << static_cast<int>(c.ending);
    EXPECT_EQ(TableA::log.reserved, TableA::log.released) << static_cast<int>(c.ending);
  }
}

TEST_F(FrameSuccessStep, ThrowingHookAnswers3WithItsMessage) {
  EXPECT_EQ(run(Ending::HookThrows), VANTOR_STATUS_ERROR);
  EXPECT_EQ(TableA::log.errors, std::vector<std::string>{"Error: formatting failed"});
  EXPECT_EQ(TableA::log.reserved, TableA::log.released);
}

}  // namespace
