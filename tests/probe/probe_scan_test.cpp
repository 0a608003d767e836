// The probe library's device scan and queues, checked by their full logs.
#include <gtest/gtest.h>

#include <hostsycl/emulation.hpp>

#include <functional>
#include <string>
#include <vector>

#include "device/callbacks.hpp"
#include "vantor/probe.h"

namespace {

using hostsycl::device_description;

// Every message of the three slots, in order, tagged by slot.
struct Transcript {
  // One vector serves all three slots, so the tests can check how messages of different severity
  // interleave. It is static because the slots take plain function addresses.
  static inline std::vector<std::string> lines;
  static void info(const char* t) { lines.push_back(std::string("I ") + t); }
  static void warning(const char* t) { lines.push_back(std::string("W ") + t); }
  static void error(const char* t) { lines.push_back(std::string("E ") + t); }
  static HostCallbacks table() {
    HostCallbacks t = default_host_callbacks;
    t.log_info = &info;
    t.log_warning = &warning;
    t.log_error = &error;
    return t;
  }
};

// Without unified memory the device is classed as GpuDiscrete, and the vendor and id set here
// reappear in its info line and queue key. Its 2 GiB of memory is enough for the basic test, and
// the default driver 1.4.0 is not reported as outdated.
device_description gpu(const std::string& name, const std::string& driver = "1.4.0") {
  device_description d = hostsycl::emulated_gpu_description(name, sycl::backend::ext_oneapi_level_zero,
                                                             std::uint64_t{2} << 30);
  d.vendor = "Acme";
  d.vendor_id = 7;
  d.driver_version = driver;
  d.host_unified_memory = false;
  return d;
}

// The lines logged for a device before any verdict on it, so they are the same for passing,
// failing and outdated devices.
std::vector<std::string> found(const std::string& name, const std::string& driver = "1.4.0") {
  return {"I Found device: " + name, "I Obtaining device info...",
          "I Device info obtained; current device info: oneAPI/Level Zero/GpuDiscrete/Acme/" + name + "/7",
          "I Driver version: " + driver};
}

// Takes the left side by value and appends to that copy, so shared lists such as kPassed stay
// unchanged. A braced list cannot be an operand of +, which is why the expectations spell out the
// vector type.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Fits only a device that passes at the first attempt; a retry adds a line in the middle.
const std::vector<std::string> kPassed = {"I Basic test started", "I Basic test passed", "I Compute test started",
                                          "I Compute test passed; device is suitable for computing"};

class ProbeScan : public ::testing::Test {
 protected:
  void SetUp() override { Transcript::lines.clear(); }
  void TearDown() override { hostsycl::restore_default_devices(); }

  // Scans and answers the listed names (outdated ones marked with '!').
  std::vector<std::string> scan() {
    // The count starts at -1 and the array at null, so a scan that writes neither skips both the
    // loop and the release. Names are copied into strings before FreeDevices gives up the array.
    const HostCallbacks table = Transcript::table();
    DeviceInfo* array = nullptr;
    int32_t count = -1;
    GetDevices(&array, &count, &table);
    std::vector<std::string> names;
    for (int32_t i = 0; i < count; ++i)
      names.push_back(std::string(array[i].name) + (array[i].driver_outdated ? "!" : ""));
    if (array != nullptr) FreeDevices(array);
    return names;
  }
  // The && lets nth count down only on a matching name, so 0 picks the first device of that name
  // and 1 its twin. It searches the current list, so set_devices must come first.
  static sycl::device device_named(const std::string& name, int nth = 0) {
    for (const sycl::device& d : sycl::device::get_devices())
      if (d.get_info<sycl::info::device::name>() == name && nth-- == 0) return d;
    throw std::runtime_error("no device " + name);
  }
};

TEST_F(ProbeScan, NoDevices) {
  hostsycl::set_devices({});
  EXPECT_TRUE(scan().empty());
  EXPECT_EQ(Transcript::lines,
            (std::vector<std::string>{"I Device scan started (oneAPI)", "I Device scan finished"}));
}

TEST_F(ProbeScan, PassingAndOutdatedDevices) {
  // An outdated driver does not remove a device: Old is returned with its flag set, but neither
  // the basic nor the compute test is started on it.
  hostsycl::set_devices({gpu("Good"), gpu("Old", "1.3.0")});
  EXPECT_EQ(scan(), (std::vector<std::string>{"Good", "Old!"}));
  EXPECT_EQ(Transcript::lines,
            (std::vector<std::string>{"I Device scan started (oneAPI)"} + found("Good") + kPassed +
                found("Old", "1.3.0") +
                std::vector<std::string>{"W Driver update required!", "W Device is not suitable for computing!",
                                         "I Device scan finished"}));
}

TEST_F(ProbeScan, BasicTestFailureSkipsTheTwin) {
  device_description small = gpu("Small");
  // One byte less than 1 GiB, just enough to fail the basic test.
  small.global_mem_size = (std::uint64_t{1} << 30) - 1;
  // The second, identical device gets a single skip warning and none of the usual info lines,
  // because the failure of the first is remembered.
  hostsycl::set_devices({small, small});
  EXPECT_TRUE(scan().empty());
  EXPECT_EQ(Transcript::lines,
            (std::vector<std::string>{"I Device scan started (oneAPI)"} + found("Small") +
                std::vector<std::string>{"I Basic test started", "W Basic test failed!",
                                         "W Device is not suitable for computing!",
                                         "W Skipping device as it failed the previous test",
                                         "I Device scan finished"}));
}

TEST_F(ProbeScan, WrongSumIsNotRetried) {
  hostsycl::set_devices({gpu("Broken")});
  // The kernels still run but give a wrong result. That verdict is final, so no retry line
  // appears, unlike after a thrown error.
  hostsycl::break_kernels(device_named("Broken"));
  EXPECT_TRUE(scan().empty());
  EXPECT_EQ(Transcript::lines,
            (std::vector<std::string>{"I Device scan started (oneAPI)"} + found("Broken") +
                std::vector<std::string>{"I Basic test started", "I Basic test passed", "I Compute test started",
                                         "W Compute test failed!", "I Device scan finished"}));
}

TEST_F(ProbeScan, ErrorThenPassIsRetried) {
  hostsycl::set_devices({gpu("Flaky")});
  // Only one submission fails, so the second attempt succeeds and the device is listed as if
  // nothing had happened.
  hostsycl::fail_next_kernel_submission(device_named("Flaky"), sycl::errc::runtime, "hiccup");
  EXPECT_EQ(scan(), std::vector<std::string>{"Flaky"});
  EXPECT_EQ(Transcript::lines,
            (std::vector<std::string>{"I Device scan started (oneAPI)"} + found("Flaky") +
                std::vector<std::string>{"I Basic test started", "I Basic test passed", "I Compute test started",
                                         "I First attempt failed; retrying",
                                         "I Compute test passed; device is suitable for computing",
                                         "I Device scan finished"}));
}

TEST_F(ProbeScan, TwinsOfAPassingDeviceAreExaminedAgain) {
  // A pass is not remembered the way a failure is: the second twin goes through both tests again
  // and logs the full set of lines.
  hostsycl::set_devices({gpu("Twin"), gpu("Twin")});
  EXPECT_EQ(scan(), (std::vector<std::string>{"Twin", "Twin"}));
  EXPECT_EQ(Transcript::lines, (std::vector<std::string>{"I Device scan started (oneAPI)"} + found("Twin") +
                                   kPassed + found("Twin") + kPassed +
                                   std::vector<std::string>{"I Device scan finished"}));
}

TEST_F(ProbeScan, ExaminationErrorDropsOnlyThatDevice) {
  // The driver text "x.1" does not start with a number, so parsing it throws after the info lines
  // are out. This does not count as a failed test, so the second device of the same name is
  // examined rather than skipped.
  hostsycl::set_devices({gpu("Bad", "x.1"), gpu("Bad")});
  EXPECT_EQ(scan(), std::vector<std::string>{"Bad"});
  EXPECT_EQ(Transcript::lines,
            (std::vector<std::string>{"I Device scan started (oneAPI)"} + found("Bad", "x.1") +
                std::vector<std::string>{"E Standard exception caught: invalid stoi argument"} + found("Bad") +
                kPassed + std::vector<std::string>{"I Device scan finished"}));
}

TEST_F(ProbeScan, NullTableScansNothing) {
  hostsycl::set_devices({gpu("Good")});
  DeviceInfo* array = nullptr;
  int32_t count = -1;
  // The initial values act as markers: null and -1 afterwards mean that neither output was
  // written.
  GetDevices(&array, &count, nullptr);
  EXPECT_EQ(array, nullptr);
  EXPECT_EQ(count, -1);
}

// A null argument writes nothing, scans nothing and says which in one line:
// through the host's table when it came, else through the previous scan's.
TEST_F(ProbeScan, NullArgumentsWriteNothingAndSayWhich) {
  hostsycl::set_devices({gpu("Good")});
  // This scan gives the library a table to fall back on. The row with null callbacks needs it, and
  // so does GetDeviceInfo, which takes no table at all.
  ASSERT_EQ(scan(), std::vector<std::string>{"Good"});
  const HostCallbacks table = Transcript::table();
  DeviceInfo* array = nullptr;
  int32_t count = -7;
  struct Case {
    std::string expected;
    std::function<void()> call;
  };
  const Case cases[] = {
      {"E Error: out_array must not be null", [&] { GetDevices(nullptr, &count, &table); }},
      {"E Error: out_count must not be null", [&] { GetDevices(&array, nullptr, &table); }},
      {"E Error: callbacks must not be null", [&] { GetDevices(&array, &count, nullptr); }},
      {"E Error: device_key must not be null", [&] { EXPECT_EQ(CreateSyclQueue(nullptr, &table), nullptr); }},
      {"E Error: queue must not be null", [&] { EXPECT_EQ(GetDeviceInfo(nullptr), nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    Transcript::lines.clear();
    c.call();
    EXPECT_EQ(Transcript::lines, std::vector<std::string>{c.expected});
  }
  // Checked after the loop, so one comparison covers all the refused calls.
  EXPECT_EQ(array, nullptr);
  EXPECT_EQ(count, -7);
}

TEST_F(ProbeScan, QueuesOpenWhateverTheDriver) {
  hostsycl::set_devices({hostsycl::native_cpu_description(), gpu("Old", "1.0.0")});
  const HostCallbacks table = Transcript::table();
  // The key reads type, backend, vendor, name and id, an order that differs from the info line of
  // the scan, where the backend precedes the type.
  void* q = CreateSyclQueue("GpuDiscrete/Level Zero/Acme/Old/7", &table);
  ASSERT_NE(q, nullptr);
  DeviceInfo* info = GetDeviceInfo(q);
  ASSERT_NE(info, nullptr);
  EXPECT_STREQ(info->name, "Old");
  // The flag is 0 here even for driver 1.0.0, older than the 1.3.0 that the scan marks as
  // outdated.
  EXPECT_EQ(info->driver_outdated, 0);
  FreeDeviceInfo(info);
  DestroySyclQueue(q);
  // Each key misses in one way: vendor in the wrong case, wrong id, wrong type, then name and id
  // left out. Matching is therefore exact and needs all five parts, whereas the surplus part in
  // the next key is ignored.
  for (const char* miss : {"GpuDiscrete/Level Zero/acme/Old/7", "GpuDiscrete/Level Zero/Acme/Old/8",
                           "GpuIntegrated/Level Zero/Acme/Old/7", "GpuDiscrete/Level Zero/Acme"})
    EXPECT_EQ(CreateSyclQueue(miss, &table), nullptr) << miss;
  q = CreateSyclQueue("GpuDiscrete/Level Zero/Acme/Old/7/extra", &table);
  EXPECT_NE(q, nullptr);
  DestroySyclQueue(q);
  DestroySyclQueue(nullptr);
  // Opening a queue logs nothing, and neither does an unknown key; the caller learns of a miss
  // only from the null result.
  EXPECT_TRUE(Transcript::lines.empty());
}

TEST_F(ProbeScan, ActivationErrorsNameTheDevice) {
  hostsycl::set_devices({hostsycl::native_cpu_description(), gpu("Card")});
  hostsycl::fail_queue_creation(sycl::device(sycl::cpu_selector_v));
  hostsycl::fail_queue_creation(device_named("Card"));
  const HostCallbacks table = Transcript::table();
  EXPECT_EQ(CreateSyclQueue("cpu", &table), nullptr);
  EXPECT_EQ(CreateSyclQueue("GpuDiscrete/Level Zero/Acme/Card/7", &table), nullptr);
  // Each failed activation logs two lines, so the headings are at 0 and 2. The assertion is fatal
  // because the indexing below needs all four entries.
  ASSERT_EQ(Transcript::lines.size(), 4u);
  EXPECT_EQ(Transcript::lines[0], "E Exception caught while activating device [Native]CPU:");
  EXPECT_EQ(Transcript::lines[2], "E Exception caught while activating device [Level Zero]Card:");
}

TEST_F(ProbeScan, AsynchronousErrorsOfTheCpuQueueAreReportedNotFatal) {
  const HostCallbacks table = Transcript::table();
  DeviceInfo* array = nullptr;
  int32_t count = 0;
  GetDevices(&array, &count, &table);  // stores the table the handlers use
  FreeDevices(array);
  // Removes the scan's own messages so that only the asynchronous error remains to be compared.
  Transcript::lines.clear();
  void* q = CreateSyclQueue("cpu", &table);
  ASSERT_NE(q, nullptr);
  // The handle is a sycl::queue behind a void pointer. The error stays pending until
  // wait_and_throw passes it to the queue's handler, which logs it and returns, so nothing is
  // thrown into the test.
  hostsycl::raise_async_error(*static_cast<sycl::queue*>(q), "late failure");
  static_cast<sycl::queue*>(q)->wait_and_throw();
  EXPECT_EQ(Transcript::lines, (std::vector<std::string>{"E Caught asynchronous SYCL exception: late failure"}));
  DestroySyclQueue(q);
}

}  // namespace
