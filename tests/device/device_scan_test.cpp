// Device listing, records, driver checks and queue creation on emulated devices.
#include <gtest/gtest.h>

#include <hostsycl/emulation.hpp>

#include <algorithm>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "vantor/device.h"
#include "device/async_errors.hpp"
#include "device/callbacks.hpp"
#include "device/device_info.hpp"
#include "device/standard_error.hpp"
#include "support/recording_callbacks.hpp"

namespace {

using hostsycl::device_description;

// The defaults describe a GPU that passes every check: 2 GiB is above the 1 GiB minimum, driver
// 1.4.0 is the oldest accepted on Level Zero, and the memory is not shared with the host. Tests
// then spoil one property at a time.
device_description gpu(const std::string& name, sycl::backend backend = sycl::backend::ext_oneapi_level_zero,
                       const std::string& driver = "1.4.0", bool unified = false) {
  device_description d = hostsycl::emulated_gpu_description(name, backend, std::uint64_t{2} << 30);
  d.driver_version = driver;
  d.host_unified_memory = unified;
  return d;
}

// The records are copies, so they stay valid after the device array is freed. The count is kept as
// reported, and -1 means the scan never wrote it.
struct Listing {
  std::vector<DeviceRecord> records;
  int32_t count = -1;
};

// Goes through the exported functions as a host program would: list, copy each entry into a
// record, then free the array.
Listing list_devices() {
  DeviceInfo* array = nullptr;
  int32_t count = -1;
  GetDevices(&array, &count);
  Listing listing;
  listing.count = count;
  if (array != nullptr) {
    for (int i = 0; i < count; ++i) listing.records.emplace_back(array[i]);
    FreeDevices(array);
  }
  return listing;
}

std::vector<std::string> names(const Listing& listing) {
  std::vector<std::string> out;
  for (const DeviceRecord& r : listing.records) out.emplace_back(r.get().name);
  return out;
}

// Scan messages go to TableA from the start, while tests that open a queue pass TableB, so the two
// logs show which table a message reached. The logs and the active table outlive a test, so they
// are reset around each one.
class EmulatedDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    TableA::log.clear();
    TableB::log.clear();
    device_host_callbacks = TableA::table();
  }
  void TearDown() override {
    hostsycl::restore_default_devices();
    device_host_callbacks = default_host_callbacks;
  }
  // The runtime lists devices platform by platform, so tests find them by name
  // (and, for twins, by their position among equals).
  static sycl::device device_named(const std::string& name, int nth = 0) {
    // The && lets nth count down only when the name matches. With nth = 1 the first twin fails the
    // test and lowers nth to 0, and the second is returned.
    for (const sycl::device& d : sycl::device::get_devices())
      if (d.get_info<sycl::info::device::name>() == name && nth-- == 0) return d;
    throw std::runtime_error("no device " + name);
  }
  // The runtime's order is not the order given to set_devices, so this is used only where a single
  // device is installed.
  static sycl::device device_at(std::size_t i) { return sycl::device::get_devices().at(i); }
};

TEST_F(EmulatedDevices, DriverVersions) {
  struct Case {
    sycl::backend backend;
    const char* vendor;
    const char* version;
    bool unified;
    enum { Supported, Outdated, Invalid } expected;
  };
  const auto L0 = sycl::backend::ext_oneapi_level_zero;
  const auto CL = sycl::backend::opencl;
  const Case cases[] = {
      {L0, "Intel(R) Corporation", "1.4.0", false, Case::Supported},
      {L0, "Intel(R) Corporation", "2.0", false, Case::Supported},
      {L0, "Intel(R) Corporation", "1.3.26241", false, Case::Outdated},
      {L0, "Intel(R) Corporation", "15", false, Case::Outdated},  // no "."
      {L0, "Intel(R) Corporation", "", false, Case::Outdated},
      {L0, "Intel(R) Corporation", "1.", false, Case::Invalid},
      {CL, "Intel(R) Corporation", "31.0.101.4313", true, Case::Supported},
      {CL, "Intel(R) Corporation", "31.0.101.4312", true, Case::Outdated},
      {CL, "Intel(R) Corporation", "31.0.102.0", true, Case::Supported},
      {CL, "Intel(R) Corporation", "31.0.101", true, Case::Invalid},
      {CL, "Intel(R) Corporation", "garbage", false, Case::Supported},  // discrete GPU
      {CL, "Other Corp", "1.0.0.0", true, Case::Supported},            // not Intel
      {sycl::backend::ext_oneapi_cuda, "NVIDIA", "", false, Case::Supported},
  };
  for (const Case& c : cases) {
    device_description d = gpu("Test GPU", c.backend, c.version, c.unified);
    d.vendor = c.vendor;
    // The list is replaced for every row, so device_at(0) is the device just described.
    hostsycl::set_devices({d});
    const sycl::device dev = device_at(0);
    SCOPED_TRACE(c.version);
    switch (c.expected) {
      case Case::Supported: EXPECT_TRUE(is_driver_supported(dev)); break;
      case Case::Outdated: EXPECT_FALSE(is_driver_supported(dev)); break;
      case Case::Invalid: EXPECT_THROW(is_driver_supported(dev), std::invalid_argument); break;
    }
  }
}

TEST_F(EmulatedDevices, RecordTypesAndNames) {
  device_description native = hostsycl::native_cpu_description();
  // The same processor reached through OpenCL instead of the native backend must be reported as
  // CpuAccelerated.
  device_description opencl_cpu = native;
  opencl_cpu.backend = sycl::backend::opencl;
  opencl_cpu.name = "OpenCL CPU";
  device_description adaptive = native;
  adaptive.name = "AdaptiveCpp OpenMP host device";
  adaptive.vendor = "the AdaptiveCpp project";
  device_description accel = gpu("Accel");
  accel.type = sycl::info::device_type::accelerator;
  device_description host_backend = gpu("Odd backend");
  // A backend without a display name yields "Unknown", but the device type is still worked out
  // from the other properties.
  host_backend.backend = sycl::backend::host;
  hostsycl::set_devices({native, opencl_cpu, gpu("Discrete"), gpu("Integrated", sycl::backend::ext_oneapi_level_zero,
                                                                   "1.4", true),
                         accel, adaptive, host_backend});

  struct Expected {
    const char* name;
    DeviceType type;
    const char* backend;
  };
  // The first row points into native.name, so native has to stay alive and unchanged while this
  // table is in use.
  const Expected expected[] = {{native.name.c_str(), DeviceType::Cpu, "Native"},
                               {"OpenCL CPU", DeviceType::CpuAccelerated, "OpenCL"},
                               {"Discrete", DeviceType::GpuDiscrete, "Level Zero"},
                               {"Integrated", DeviceType::GpuIntegrated, "Level Zero"},
                               {"Accel", DeviceType::Accelerator, "Level Zero"},
                               {"AdaptiveCpp OpenMP host device", DeviceType::Cpu, "Native"},
                               {"Odd backend", DeviceType::GpuDiscrete, "Unknown"}};
  for (const Expected& e : expected) {
    const DeviceRecord r = make_device_info(device_named(e.name));
    EXPECT_EQ(r.get().type, e.type) << e.name;
    EXPECT_STREQ(r.get().backend, e.backend) << e.name;
    EXPECT_STREQ(r.get().reserved0, "");
  }
  // The lookup still uses the name the runtime gives. Only the record replaces it, with the brand
  // and vendor read from the processor.
  const DeviceRecord replaced = make_device_info(device_named("AdaptiveCpp OpenMP host device"));
  EXPECT_EQ(std::string(replaced.get().name), cpu_brand_string());
  EXPECT_EQ(std::string(replaced.get().vendor), cpu_vendor_string());
  EXPECT_EQ(std::string(make_device_info(device_named(native.name)).get().vendor_id),
            std::to_string(native.vendor_id));
}

TEST_F(EmulatedDevices, MessageNameOfTheOtherHostDevice) {
  struct Case {
    const char* name;
    bool replaced;
  };
  // The name has to match exactly; a trailing blank or different letter case leaves it as it is.
  const Case cases[] = {{"hipSYCL OpenMP host device", true},
                        {"hipSYCL OpenMP host device ", false},
                        {"hipsycl openmp host device", false}};
  for (const Case& c : cases) {
    device_description d = hostsycl::native_cpu_description();
    d.name = c.name;
    hostsycl::set_devices({d});
    sycl::queue q(device_at(0));
    EXPECT_EQ(device_name(q), c.replaced ? cpu_brand_string() : std::string(c.name)) << c.name;
  }
}

TEST_F(EmulatedDevices, UsabilityBoundaries) {
  // The minimum is inclusive: 1073741824 bytes are enough and 1073741823 are not.
  const std::uint64_t gib = std::uint64_t{1} << 30;
  device_description exact = gpu("Exactly 1 GiB");
  exact.global_mem_size = gib;
  device_description short_by_one = gpu("One byte short");
  short_by_one.global_mem_size = gib - 1;
  device_description unavailable = gpu("Unavailable");
  unavailable.available = false;
  // The same missing ability is tested on two backends because it rules out a device only on
  // OpenCL; on Level Zero the device stays usable.
  device_description no_kernels_cl = gpu("No kernels OpenCL", sycl::backend::opencl);
  no_kernels_cl.exec_kernel = false;
  device_description no_kernels_l0 = gpu("No kernels Level Zero");
  no_kernels_l0.exec_kernel = false;
  device_description no_usm = gpu("No USM");
  std::erase(no_usm.aspects, sycl::aspect::usm_device_allocations);
  hostsycl::set_devices({exact, short_by_one, unavailable, no_kernels_cl, no_kernels_l0, no_usm});

  struct Case {
    const char* name;
    bool usable;
  };
  for (const Case c : {Case{"Exactly 1 GiB", true}, Case{"One byte short", false}, Case{"Unavailable", false},
                       Case{"No kernels OpenCL", false}, Case{"No kernels Level Zero", true}, Case{"No USM", false}})
    EXPECT_EQ(is_device_usable(device_named(c.name)), c.usable) << c.name;
  // The listing follows the runtime's platform order, so it is sorted before the comparison. It
  // also confirms that the scan applies the same limits as is_device_usable.
  std::vector<std::string> listed = names(list_devices());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"Exactly 1 GiB", "No kernels Level Zero"}));
}

TEST_F(EmulatedDevices, EmptyListStillGivesAnArray) {
  hostsycl::set_devices({});
  DeviceInfo* array = nullptr;
  int32_t count = -1;
  GetDevices(&array, &count);
  EXPECT_EQ(count, 0);
  // Even with no devices the caller gets a real array to pass to FreeDevices, so null does not
  // stand for an empty list.
  EXPECT_NE(array, nullptr);
  FreeDevices(array);
  EXPECT_EQ(TableA::log.info, (std::vector<std::string>{"Device scan started (oneAPI)", "Device scan finished"}));
}

TEST_F(EmulatedDevices, RejectedModelIsSkippedUntested) {
  // Same name and vendor id: one model. The first fails its self-test, so
  // the second is never examined although it would pass.
  hostsycl::set_devices({gpu("Model A"), gpu("Model A"), gpu("Model B")});
  // Only the first twin is broken. Without the skipping rule the healthy second one would appear
  // in the list as well.
  hostsycl::break_kernels(device_named("Model A"));
  EXPECT_EQ(names(list_devices()), (std::vector<std::string>{"Model B"}));
}

TEST_F(EmulatedDevices, ExaminationErrorDoesNotRejectTheModel) {
  hostsycl::set_devices({gpu("Model A"), gpu("Model A")});
  // The failing query makes the examination of the first twin throw, which is not the same as a
  // failed self-test. The model is not marked as rejected, so the second twin is still examined
  // and listed, and nothing is logged.
  hostsycl::fail_info_query<sycl::info::device::driver_version>(device_named("Model A"));
  const Listing listing = list_devices();
  EXPECT_EQ(names(listing), (std::vector<std::string>{"Model A"}));
  EXPECT_TRUE(TableA::log.errors.empty());
}

TEST_F(EmulatedDevices, PassingDevicesOfOneModelAreAllListed) {
  hostsycl::set_devices({gpu("Model A"), gpu("Model A")});
  // Only rejected models are remembered. Two healthy devices with the same name and id must both
  // appear.
  EXPECT_EQ(list_devices().count, 2);
}

TEST_F(EmulatedDevices, SelfTestRetriesOnce) {
  struct Case {
    int failing_queue_creations;
    bool listed;
  };
  // The number says how many queue creations fail in a row. One failure is absorbed by the second
  // attempt; two use up both attempts and the device is left out.
  for (const Case c : {Case{0, true}, Case{1, true}, Case{2, false}}) {
    hostsycl::set_devices({gpu("Flaky")});
    if (c.failing_queue_creations > 0) hostsycl::fail_queue_creation(device_at(0), c.failing_queue_creations);
    EXPECT_EQ(list_devices().count, c.listed ? 1 : 0) << c.failing_queue_creations;
  }
}

TEST_F(EmulatedDevices, OutdatedDriverListedUntestedAndRefused) {
  hostsycl::set_devices({gpu("Old driver", sycl::backend::ext_oneapi_level_zero, "1.3.0")});
  // The broken kernels act as a probe: if the scan ran its self-test on this device, it would be
  // missing from the list.
  hostsycl::break_kernels(device_at(0));  // would fail a self-test
  const Listing listing = list_devices();
  ASSERT_EQ(listing.count, 1);
  EXPECT_TRUE(listing.records[0].get().driver_outdated);

  HostCallbacks table = TableB::table();
  // The key itself is valid and matches the device. Opening is refused because of the old driver,
  // although the scan lists the device with its flag set.
  EXPECT_EQ(CreateSyclQueue(device_key(listing.records[0].get()).c_str(), &table), nullptr);
}

TEST_F(EmulatedDevices, UndescribableDeviceDoesNotHideTheDevicesAfterIt) {
  // A driver version beyond int: the first device cannot be described.
  hostsycl::set_devices({gpu("Odd driver", sycl::backend::ext_oneapi_level_zero, "99999999999.0"),
                         gpu("CL One", sycl::backend::opencl), gpu("CL Two", sycl::backend::opencl)});
  const Listing listing = list_devices();
  ASSERT_EQ(names(listing), (std::vector<std::string>{"CL One", "CL Two"}));
  HostCallbacks table = TableB::table();
  // Opening by key must also get past the device that cannot be described, so each listed device
  // is opened and asked for its name. TableB's empty error log shows that the skipped device
  // causes no message here either.
  for (const DeviceRecord& record : listing.records) {
    void* queue = CreateSyclQueue(device_key(record.get()).c_str(), &table);
    ASSERT_NE(queue, nullptr) << record.get().name;
    DeviceInfo* info = GetDeviceInfo(queue);
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->name, record.get().name);
    FreeDeviceInfo(info);
    DestroySyclQueue(queue);
  }
  EXPECT_TRUE(TableB::log.errors.empty());
}

TEST_F(EmulatedDevices, ScanThatCannotListWritesNothing) {
  hostsycl::set_devices({gpu("Broken")});
  // A device whose every query fails is dropped quietly.
  hostsycl::fail_info_queries(device_at(0));
  const Listing listing = list_devices();
  EXPECT_EQ(listing.count, 0);
  EXPECT_TRUE(TableA::log.errors.empty());
}

TEST_F(EmulatedDevices, QueueByKeyFirstMatchAndSlashes) {
  hostsycl::set_devices({gpu("Twin"), gpu("Twin"), gpu("Half/Slash")});
  HostCallbacks table = TableB::table();

  // The record is taken from the second twin, but both twins have the same key, so the queue opens
  // on the first device that matches.
  const DeviceRecord twin = make_device_info(device_named("Twin", 1));
  void* queue = CreateSyclQueue(device_key(twin.get()).c_str(), &table);
  ASSERT_NE(queue, nullptr);
  EXPECT_TRUE(static_cast<sycl::queue*>(queue)->get_device() == device_named("Twin", 0));
  EXPECT_TRUE(static_cast<sycl::queue*>(queue)->is_in_order());
  void* second = CreateSyclQueue(device_key(twin.get()).c_str(), &table);
  ASSERT_NE(second, nullptr);
  // Opening the same key twice gives two separate queues, and each has to be destroyed on its own.
  EXPECT_NE(second, queue);
  DestroySyclQueue(second);
  DestroySyclQueue(queue);

  const DeviceRecord slashed = make_device_info(device_named("Half/Slash"));
  // The slash in the name splits the key into six fields. The name is then read as "Half" and the
  // id as "Slash", which matches no device.
  EXPECT_EQ(CreateSyclQueue(device_key(slashed.get()).c_str(), &table), nullptr);

  // A device that fails its self-test can still be opened by its key.
  hostsycl::break_kernels(device_named("Twin", 0));
  queue = CreateSyclQueue(device_key(twin.get()).c_str(), &table);
  EXPECT_NE(queue, nullptr);
  DestroySyclQueue(queue);
}

TEST_F(EmulatedDevices, CpuWordNeedsACpu) {
  hostsycl::set_devices({gpu("Only GPU")});
  HostCallbacks table = TableB::table();
  // The CPU word does not fall back to whatever device there is; without a CPU the result is null.
  EXPECT_EQ(CreateSyclQueue("cpu", &table), nullptr);
}

TEST_F(EmulatedDevices, MessagesGoToTheLatestQueueTable) {
  hostsycl::set_devices({hostsycl::native_cpu_description()});
  // Two distinct tables are needed to see which one a message goes to after both have been passed
  // in.
  HostCallbacks a = TableA::table(), b = TableB::table();
  void* queue = CreateSyclQueue("cpu", &a);
  ASSERT_NE(queue, nullptr);
  // A call that opens nothing still installs its table.
  EXPECT_EQ(CreateSyclQueue("CPU", &b), nullptr);

  hostsycl::raise_async_error(*static_cast<sycl::queue*>(queue), "lost device");
  // The flag is global and may still be set from earlier work, so it is cleared just before the
  // delivery that should set it.
  async_error_occurred = false;
  // The raised error stays pending until this call hands it to the queue's handler.
  static_cast<sycl::queue*>(queue)->wait_and_throw();
  EXPECT_TRUE(async_error_occurred);
  EXPECT_TRUE(TableA::log.errors.empty());
  // The queue was opened with table A, yet its error arrives at B, because there is one active
  // table for the whole layer and the last call replaced it.
  EXPECT_EQ(TableB::log.errors, (std::vector<std::string>{"Caught asynchronous SYCL exception: lost device"}));

  list_devices();
  // A scan writes a start and a finish line, and these follow the active table too, overriding the
  // TableA set up by the fixture.
  EXPECT_EQ(TableB::log.info.size(), 2u);
  EXPECT_TRUE(TableA::log.info.empty());
  DestroySyclQueue(queue);
}

TEST_F(EmulatedDevices, SuppressionDropsOnlyTheGuardedDelivery) {
  hostsycl::set_devices({hostsycl::native_cpu_description()});
  HostCallbacks b = TableB::table();
  void* handle = CreateSyclQueue("cpu", &b);
  ASSERT_NE(handle, nullptr);
  sycl::queue& queue = *static_cast<sycl::queue*>(handle);
  async_error_occurred = false;

  // Pending before the guard: reported.
  hostsycl::raise_async_error(queue, "earlier kernel failed");
  {
    // Creating the guard first delivers what is already pending and only then raises the flag. The
    // other way round, the earlier kernel's failure would be lost.
    SuppressAsyncErrors guard(queue);
    EXPECT_TRUE(suppress_async_errors);
    hostsycl::raise_async_error(queue, "probe noise");
    // The noise has to be delivered while the flag is up. Left pending, it would reach the handler
    // later and be reported.
    guard.deliver_suppressed();
  }
  // The flag is down again once the guard is gone, and the log holds the earlier failure alone.
  EXPECT_FALSE(suppress_async_errors);
  EXPECT_TRUE(async_error_occurred);
  EXPECT_EQ(TableB::log.errors, (std::vector<std::string>{"Caught asynchronous SYCL exception: earlier kernel failed"}));

  // Only one delivery is dropped: a second one inside the window is reported.
  TableB::log.clear();
  {
    SuppressAsyncErrors guard(queue);
    hostsycl::raise_async_error(queue, "first");
    guard.deliver_suppressed();
    hostsycl::raise_async_error(queue, "second");
    // The first delivery has used up the suppression, so this one is reported although the guard
    // still exists.
    guard.deliver_suppressed();
  }
  EXPECT_EQ(TableB::log.errors, (std::vector<std::string>{"Caught asynchronous SYCL exception: second"}));
  DestroySyclQueue(handle);
}

TEST_F(EmulatedDevices, DeviceInfoErrorsAreReported) {
  hostsycl::set_devices({gpu("Fragile")});
  HostCallbacks b = TableB::table();
  // The record, and with it the key, is made while the device still answers; the faults are
  // injected only after the queue is open.
  const DeviceRecord record = make_device_info(device_at(0));
  void* queue = CreateSyclQueue(device_key(record.get()).c_str(), &b);
  ASSERT_NE(queue, nullptr);
  DeviceInfo* info = GetDeviceInfo(queue);
  ASSERT_NE(info, nullptr);
  EXPECT_STREQ(info->name, "Fragile");
  FreeDeviceInfo(info);

  hostsycl::fail_info_queries(device_at(0));
  EXPECT_EQ(GetDeviceInfo(queue), nullptr);
  // A failure is logged as two lines: a fixed heading, then the text of the exception. That text
  // comes from the runtime, so it is only checked for not being empty.
  ASSERT_EQ(TableB::log.errors.size(), 2u);
  EXPECT_EQ(TableB::log.errors[0], "Exception caught while getting device info: ");
  EXPECT_FALSE(TableB::log.errors[1].empty());
  // The faults are removed first so that the queue is destroyed on a device that answers queries
  // again.
  hostsycl::clear_faults(device_at(0));
  DestroySyclQueue(queue);
}

// A null argument writes nothing and says which, in one line through the
// device layer's table (the new one, for CreateSyclQueue).
TEST_F(EmulatedDevices, NullArgumentsAreRefusedWithOneErrorLine) {
  hostsycl::set_devices({gpu("Good")});
  HostCallbacks b = TableB::table();
  DeviceInfo* array = nullptr;
  // -7 is a value no scan would write, so finding it unchanged at the end shows that the refused
  // calls left the output alone.
  int32_t count = -7;
  struct Case {
    std::string expected;
    std::function<void()> call;
  };
  // In the third row both pointers are null and only out_array is named, so the arguments are
  // checked in order and the first null one ends the call.
  const Case cases[] = {
      {"Error: out_array must not be null", [&] { GetDevices(nullptr, &count); }},
      {"Error: out_count must not be null", [&] { GetDevices(&array, nullptr); }},
      {"Error: out_array must not be null", [&] { GetDevices(nullptr, nullptr); }},
      {"Error: queue must not be null", [&] { EXPECT_EQ(GetDeviceInfo(nullptr), nullptr); }},
      {"Error: device_key must not be null", [&] { EXPECT_EQ(CreateSyclQueue(nullptr, &b), nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    TableB::log.clear();
    // The active table is set again for each row because the GetDevices and GetDeviceInfo calls
    // report through it, while CreateSyclQueue installs the table it is given.
    device_host_callbacks = TableB::table();
    c.call();
    EXPECT_EQ(TableB::log.errors, std::vector<std::string>{c.expected});
    // Counting all calls, not just errors, shows that a refused GetDevices does not write its
    // scan-started line.
    EXPECT_EQ(TableB::log.total_calls(), 1u);
  }
  EXPECT_EQ(array, nullptr);
  EXPECT_EQ(count, -7);
}

TEST_F(EmulatedDevices, StandardErrorIsSilencedAfterCreateQueue) {
  HostCallbacks b = TableB::table();
  void* queue = CreateSyclQueue("cpu", &b);
  ::testing::internal::CaptureStderr();
  // The capture works on the process's error output, while the silencing replaces the stream
  // buffer of std::cerr. The text is dropped before it gets that far, so the capture stays empty.
  std::cerr << "this text is discarded" << std::endl;
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  DestroySyclQueue(queue);
}

}  // namespace


namespace {

// The comparison uses whatever buffer std::cerr has when the test starts, since opening a queue in
// an earlier test may already have replaced the original one.
TEST(StandardError, SilencerRestoresThePreviousBuffer) {
  std::streambuf* before = std::cerr.rdbuf();
  {
    StandardErrorSilencer silencer;
    // Silencing is a separate step from construction. The capture below starts afterwards, so it
    // would pick up any text that still got through.
    silencer.silence();
    EXPECT_NE(std::cerr.rdbuf(), before);
    ::testing::internal::CaptureStderr();
    std::cerr << "discarded" << std::endl;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
  // The silencer's destructor has to put the old buffer back; otherwise std::cerr would keep
  // pointing at a buffer that belonged to the silencer's lifetime.
  EXPECT_EQ(std::cerr.rdbuf(), before);
}

}  // namespace
