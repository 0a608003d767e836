// The HIP build's device layer: which devices it lists, how it describes them,
// which keys open a queue, and its frame rule for integrated GPUs.
#include <gtest/gtest.h>

#include <hostsycl/emulation.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "vantor/device.h"
#include "device/build_variant.hpp"
#include "device/callbacks.hpp"
#include "device/device_info.hpp"
#include "device/memory.hpp"
#include "support/recording_callbacks.hpp"

namespace {

using hostsycl::device_description;

// The fixture's cases install an emulated device list with hostsycl::set_devices, then check the
// device layer through its exported calls (GetDevices, CreateSyclQueue) or directly
// (make_device_info, reservation_amount). hip_gpu supplies a description that passes the scan, so
// a case changes just the field it is about, and scan turns the returned C array into comparable
// values. The device list and the callback table are shared by the whole process, so the fixture
// puts both back after a case. A case must install its devices before it scans or looks one up by
// name.
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
const char* const kAmd = "Advanced Micro Devices, Inc.";

// The defaults clear every bar the scan sets: a listed architecture, a driver above the 60033231
// minimum and far more than 1 GiB of memory.
device_description hip_gpu(const std::string& name, const std::string& architecture = "gfx1030",
                            const std::string& driver = "60140000", std::uint64_t memory = 16 * kGiB) {
  device_description d = hostsycl::emulated_gpu_description(name, sycl::backend::ext_oneapi_hip, memory);
  d.vendor = kAmd;
  d.vendor_id = 4098;
  d.driver_version = driver;
  d.architecture = architecture;
  // Unified memory alone makes a GPU integrated, as the APU case shows; with it off, the name
  // decides the type.
  d.host_unified_memory = false;
  return d;
}

// Holds its own copy of the name, so a result outlives the freed array; the defaulted == lets
// whole lists be compared, order included.
struct Listed {
  std::string name;
  DeviceType type;
  bool outdated;
  bool operator==(const Listed&) const = default;
};

// Copies each entry before FreeDevices releases the array. The count starts at -1, so the loop
// copies nothing if the call leaves it unset.
std::vector<Listed> scan() {
  DeviceInfo* array = nullptr;
  int32_t count = -1;
  GetDevices(&array, &count);
  std::vector<Listed> out;
  for (int i = 0; i < count; ++i)
    out.push_back({array[i].name, static_cast<DeviceType>(array[i].type), array[i].driver_outdated != 0});
  FreeDevices(array);
  return out;
}

class HipDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log is static and outlives a case; entries left from an earlier one would break the
    // exact comparisons of messages.
    TableA::log.clear();
    device_host_callbacks = TableA::table();
  }
  void TearDown() override {
    hostsycl::restore_default_devices();
    device_host_callbacks = default_host_callbacks;
  }
  // Picks among devices of equal name, counting from 0. The && lowers nth on a name match alone:
  // with nth = 1 the first match fails 1 == 0 and leaves 0, so the second is returned. Throws when
  // there are too few matches.
  static sycl::device device_named(const std::string& name, int nth = 0) {
    for (const sycl::device& d : sycl::device::get_devices())
      if (d.get_info<sycl::info::device::name>() == name && nth-- == 0) return d;
    throw std::runtime_error("no device " + name);
  }
};

TEST_F(HipDevices, ScanListsSupportedHipGpusOnly) {
  // Driver 12040 is just new enough for CUDA, so the backend is what keeps this device off the
  // list.
  device_description cuda = hostsycl::emulated_gpu_description("RTX", sycl::backend::ext_oneapi_cuda, 16 * kGiB);
  cuda.driver_version = "12040";
  device_description level_zero = hostsycl::emulated_gpu_description("Arc", sycl::backend::ext_oneapi_level_zero, 16 * kGiB);
  device_description opencl = hostsycl::emulated_gpu_description("OpenCL GPU", sycl::backend::opencl, 16 * kGiB);
  // HIP backend but CPU type: the backend is not enough to be listed.
  device_description hip_cpu = hip_gpu("HIP CPU");
  hip_cpu.type = sycl::info::device_type::cpu;
  // One byte under the limit, 1073741823 against 1073741824; its twin below sits exactly on it.
  device_description small = hip_gpu("Small", "gfx1031", "60140000", kGiB - 1);
  device_description exact = hip_gpu("Exact", "gfx1032", "60140000", kGiB);
  device_description no_usm = hip_gpu("No USM", "gfx1100");
  no_usm.aspects.clear();
  // "Suffixed" differs from "RX 6800" in architecture by its suffix alone and is left out, so the
  // architecture has to match in full.
  hostsycl::set_devices({hostsycl::native_cpu_description(), cuda, level_zero, opencl, hip_cpu,
                         hip_gpu("RX 6800"), hip_gpu("Radeon Graphics", "gfx1101"),
                         hip_gpu("Lower graphics", "gfx1102"),
                         hip_gpu("Suffixed", "gfx1030:xnack-"), hip_gpu("Vega", "gfx906"),
                         hip_gpu("Old Vega", "gfx906", "60033230"), small, exact, no_usm});
  // The expected order is the order of installation.
  const std::vector<Listed> expected = {
      {"RX 6800", DeviceType::GpuDiscrete, false},
      {"Radeon Graphics", DeviceType::GpuIntegrated, false},
      {"Lower graphics", DeviceType::GpuDiscrete, false},
      {"Old Vega", DeviceType::GpuDiscrete, true},  // outdated: listed untested, any architecture
      {"Exact", DeviceType::GpuDiscrete, false},    // exactly 1 GiB qualifies
  };
  EXPECT_EQ(scan(), expected);
  // Rejected devices leave no trace: just the start and finish messages, and no errors.
  EXPECT_EQ(TableA::log.info, (std::vector<std::string>{"Device scan started (AdaptiveCpp)", "Device scan finished"}));
  EXPECT_TRUE(TableA::log.errors.empty());
}

// The array is non-null even with nothing to list, and still goes back through FreeDevices.
TEST_F(HipDevices, NoHipGpuGivesAnEmptyArray) {
  hostsycl::set_devices({hostsycl::native_cpu_description()});
  DeviceInfo* array = nullptr;
  int32_t count = -1;
  GetDevices(&array, &count);
  EXPECT_EQ(count, 0);
  ASSERT_NE(array, nullptr);
  FreeDevices(array);
}

TEST_F(HipDevices, TwinsShareTheFirstOnesVerdict) {
  hostsycl::set_devices({hip_gpu("Twin"), hip_gpu("Twin"), hip_gpu("Pair"), hip_gpu("Pair")});
  EXPECT_EQ(scan().size(), 4u);
  // A twin whose self-test fails rejects the model: the second is not tested.
  hostsycl::break_kernels(device_named("Pair", 0));
  const std::vector<Listed> listed = scan();
  // Only the first "Pair" was broken, yet both are gone, taking the list from 4 to 2. The assert
  // also guards the indexing below.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].name, "Twin");
  EXPECT_EQ(listed[1].name, "Twin");
}

// Unlike a failed self-test, a failed description gives no verdict for later devices with the same
// key, and it logs no error.
TEST_F(HipDevices, UndescribableDeviceDropsOnlyItself) {
  // Same key (name and vendor id): the first fails its description, the
  // second is still examined and listed.
  hostsycl::set_devices({hip_gpu("Same", "gfx1030", ""), hip_gpu("Same", "gfx1030", "gfx"),
                         hip_gpu("Same")});
  EXPECT_EQ(scan(), (std::vector<Listed>{{"Same", DeviceType::GpuDiscrete, false}}));
  EXPECT_TRUE(TableA::log.errors.empty());
}

TEST_F(HipDevices, DriverThresholds) {
  struct Case {
    sycl::backend backend;
    const char* driver;
    bool outdated;
  };
  // A driver below its backend's minimum is outdated. "6.3.42133" reads as 6, far below 60033231;
  // " +70000000 build" reads as 70000000, since leading space and a sign are accepted and reading
  // stops after the digits.
  const Case cases[] = {
      {sycl::backend::ext_oneapi_hip, "60033230", true},
      {sycl::backend::ext_oneapi_hip, "60033231", false},
      {sycl::backend::ext_oneapi_hip, "6.3.42133", true},  // read up to the first dot
      {sycl::backend::ext_oneapi_hip, " +70000000 build", false},
      {sycl::backend::ext_oneapi_cuda, "12039", true},
      {sycl::backend::ext_oneapi_cuda, "12040", false},
      {sycl::backend::ext_oneapi_level_zero, "0.1", false},  // no minimum on other backends
      {sycl::backend::opencl, "not a number", false},
  };
  for (const Case& c : cases) {
    device_description d = hip_gpu("GPU");
    d.backend = c.backend;
    d.driver_version = c.driver;
    hostsycl::set_devices({d});
    EXPECT_EQ(make_device_info(device_named("GPU")).get().driver_outdated != 0, c.outdated) << c.driver;
  }
  // The first two hold no leading number; the third exceeds the int maximum of 2147483647.
  for (const char* bad : {"", "gfx", "99999999999"}) {
    hostsycl::set_devices({hip_gpu("GPU", "gfx1030", bad)});
    EXPECT_ANY_THROW(make_device_info(device_named("GPU"))) << bad;
  }
  hostsycl::set_devices({hip_gpu("GPU", "gfx1030", "")});
  try {
    make_device_info(device_named("GPU"));
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "invalid stoi argument");
  }
}

// Backend splits the CPU types, native against OpenCL. A GPU is integrated through unified memory
// or through "Graphics" in its name, matched with case: "radeon graphics" stays discrete.
TEST_F(HipDevices, DescriptionTypesAndTexts) {
  device_description unified = hip_gpu("APU");
  unified.host_unified_memory = true;
  device_description opencl_cpu = hostsycl::native_cpu_description();
  opencl_cpu.backend = sycl::backend::opencl;
  opencl_cpu.name = "OpenCL CPU";
  device_description accelerator = hip_gpu("FPGA");
  accelerator.type = sycl::info::device_type::accelerator;
  hostsycl::set_devices({hostsycl::native_cpu_description(), opencl_cpu, unified, accelerator,
                         hip_gpu("Radeon Graphics"), hip_gpu("radeon graphics")});
  const sycl::device native = sycl::device(sycl::cpu_selector_v);
  const DeviceRecord cpu = make_device_info(native);
  EXPECT_EQ(cpu.get().type, DeviceType::Cpu);
  EXPECT_STREQ(cpu.get().backend, "Native");
  EXPECT_STREQ(cpu.get().name, native.get_info<sycl::info::device::name>().c_str());
  EXPECT_EQ(make_device_info(device_named("OpenCL CPU")).get().type, DeviceType::CpuAccelerated);
  EXPECT_EQ(make_device_info(device_named("APU")).get().type, DeviceType::GpuIntegrated);
  EXPECT_EQ(make_device_info(device_named("FPGA")).get().type, DeviceType::Accelerator);
  EXPECT_EQ(make_device_info(device_named("Radeon Graphics")).get().type, DeviceType::GpuIntegrated);
  EXPECT_EQ(make_device_info(device_named("radeon graphics")).get().type, DeviceType::GpuDiscrete);
  // Named so that the record outlives the reads of its C strings below.
  const DeviceRecord gpu = make_device_info(device_named("Radeon Graphics"));
  EXPECT_STREQ(gpu.get().reserved0, "");
  EXPECT_STREQ(gpu.get().backend, "HIP");
  EXPECT_STREQ(gpu.get().vendor, kAmd);
  EXPECT_STREQ(gpu.get().vendor_id, "4098");
}

TEST_F(HipDevices, QueuesOpenOnlyForGpuKeys) {
  hostsycl::set_devices({hostsycl::native_cpu_description(), hip_gpu("Broken", "gfx1030", ""),
                         hip_gpu("RX 6800"), hip_gpu("Old", "gfx1030", "60000000")});
  // A key is type, backend, vendor, name and vendor id joined by slashes, such as
  // "GpuDiscrete/HIP/Advanced Micro Devices, Inc./RX 6800/4098".
  const std::string tail = std::string("/HIP/") + kAmd + "/";
  void* q = CreateSyclQueue(("GpuDiscrete" + tail + "RX 6800/4098").c_str(), nullptr);
  ASSERT_NE(q, nullptr);  // the undescribable device before it does not hide it
  EXPECT_EQ(static_cast<sycl::queue*>(q)->get_device().get_info<sycl::info::device::name>(), "RX 6800");
  DestroySyclQueue(q);
  // The type word must agree with the device's own type, and RX 6800 is discrete.
  EXPECT_EQ(CreateSyclQueue(("GpuIntegrated" + tail + "RX 6800/4098").c_str(), nullptr), nullptr);
  // Driver 60000000 is under the minimum: a scan still lists an outdated GPU, but no queue opens
  // on it.
  EXPECT_EQ(CreateSyclQueue(("GpuDiscrete" + tail + "Old/4098").c_str(), nullptr), nullptr);
  for (const char* word : {"Cpu", "CpuAccelerated", "Accelerator", "Unknown", "gpudiscrete", ""}) {
    EXPECT_EQ(CreateSyclQueue((std::string(word) + tail + "RX 6800/4098").c_str(), nullptr), nullptr) << word;
  }
  // The bare word "cpu" is a key of its own; the full form starting with "Cpu" was refused above.
  void* cpu = CreateSyclQueue("cpu", nullptr);
  ASSERT_NE(cpu, nullptr);
  EXPECT_TRUE(static_cast<sycl::queue*>(cpu)->get_device().is_cpu());
  DeviceInfo* info = GetDeviceInfo(cpu);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->type, DeviceType::Cpu);
  FreeDeviceInfo(info);
  DestroySyclQueue(cpu);
}

// A discrete GPU reserves the fixed floor whatever the estimate, while an integrated one, here
// recognised by name, reserves the 512 MiB estimate itself.
TEST_F(HipDevices, GraphicsGpusAnnounceTheirEstimate) {
  device_description integrated_by_name = hip_gpu("AMD Radeon Graphics");
  hostsycl::set_devices({hip_gpu("RX 6800"), integrated_by_name});
  const std::uint64_t estimate = 512ull << 20;
  EXPECT_EQ(reservation_amount(device_named("RX 6800"), estimate), reservation_floor_bytes);
  EXPECT_EQ(reservation_amount(device_named("AMD Radeon Graphics"), estimate), estimate);
}

// Acceptance acts like !(value <= threshold): equal values fail and NaN passes. Rewriting it as
// value > threshold would turn NaN away, because ordered comparisons with NaN are false.
TEST(HipBuildRules, NanMapValuesAccept) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(map_value_accepts(nan, 0.5f));
  EXPECT_TRUE(map_value_accepts(0.75f, 0.5f));
  EXPECT_FALSE(map_value_accepts(0.5f, 0.5f));
}

}  // namespace
