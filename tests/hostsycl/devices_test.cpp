/*
 * Checks the emulated device list: what the default CPU reports, how a new list replaces the old
 * one, how handles compare, how the text format is parsed, and how injected faults surface as SYCL
 * exceptions. The list is shared by the whole process, so a test that needs other devices installs
 * them first and only then fetches handles, since a handle keeps naming the device it was taken
 * from. The fixture puts the default list back after each test, whatever it installed.
 */
#include <cstdlib>
#include <unordered_set>

#include "fixtures.hpp"

namespace {

using DeviceList = EmulationTest;

TEST_F(DeviceList, DefaultListIsOneNativeCpu) {
  const auto devices = sycl::device::get_devices();
  // ASSERT rather than EXPECT, because the next line indexes the list and must not run on an empty
  // one.
  ASSERT_EQ(devices.size(), 1u);
  const sycl::device& cpu = devices[0];
  EXPECT_TRUE(cpu.is_cpu());
  EXPECT_FALSE(cpu.is_gpu());
  EXPECT_EQ(cpu.get_backend(), sycl::backend::ext_oneapi_native_cpu);
  EXPECT_EQ(cpu.get_platform().get_backend(), sycl::backend::ext_oneapi_native_cpu);
  EXPECT_FALSE(cpu.get_info<sycl::info::device::name>().empty());
  EXPECT_EQ(cpu.get_info<sycl::info::device::name>(), hostsycl::native_cpu_description().name);
  const std::string vendor = cpu.get_info<sycl::info::device::vendor>();
  const auto vendor_id = cpu.get_info<sycl::info::device::vendor_id>();
  // The expected id follows the vendor string the device reports, with 0 for a vendor outside the
  // two known ones, so the test holds on different host processors.
  if (vendor == "Intel(R) Corporation") EXPECT_EQ(vendor_id, 0x8086u);
  else if (vendor == "Advanced Micro Devices, Inc.") EXPECT_EQ(vendor_id, 0x1022u);
  else EXPECT_EQ(vendor_id, 0u);
  EXPECT_TRUE(cpu.get_info<sycl::info::device::host_unified_memory>());
  EXPECT_TRUE(cpu.get_info<sycl::info::device::is_available>());
  EXPECT_GT(cpu.get_info<sycl::info::device::global_mem_size>(), 0u);
  EXPECT_EQ(cpu.get_info<sycl::info::device::max_work_group_size>(), 8192u);
  EXPECT_EQ(cpu.get_info<sycl::info::device::sub_group_sizes>(), (std::vector<std::size_t>{4, 8, 16, 32, 64}));
  const auto caps = cpu.get_info<sycl::info::device::execution_capabilities>();
  ASSERT_EQ(caps.size(), 1u);
  EXPECT_EQ(caps[0], sycl::info::execution_capability::exec_kernel);
  for (auto a : {sycl::aspect::cpu, sycl::aspect::usm_device_allocations, sycl::aspect::usm_host_allocations,
                 sycl::aspect::usm_shared_allocations})
    EXPECT_TRUE(cpu.has(a));
  EXPECT_FALSE(cpu.has(sycl::aspect::gpu));
}

// The engine's HIP build uses AdaptiveCpp's names for the backends and reads a
// GPU's architecture from the version query, as AdaptiveCpp answers it.
TEST_F(DeviceList, AnswersToAdaptiveCppNamesToo) {
  // These are checked while compiling: an alias that stops matching its enumerator breaks the
  // build instead of failing at run time.
  static_assert(sycl::backend::ocl == sycl::backend::opencl);
  static_assert(sycl::backend::level_zero == sycl::backend::ext_oneapi_level_zero);
  static_assert(sycl::backend::cuda == sycl::backend::ext_oneapi_cuda);
  static_assert(sycl::backend::hip == sycl::backend::ext_oneapi_hip);
  static_assert(sycl::backend::omp == sycl::backend::ext_oneapi_native_cpu);
  EXPECT_EQ(sycl::device::get_devices().at(0).get_backend(), sycl::backend::omp);
  EXPECT_EQ(sycl::device::get_devices().at(0).get_info<sycl::info::device::version>(), "3.0");

  // The architecture has to be filled in before set_devices, which is handed a copy of the
  // description. The version query then answers with it, where the CPU above answers "3.0".
  auto hip = hostsycl::emulated_gpu_description("Radeon RX 7900 XT", sycl::backend::hip);
  hip.architecture = "gfx1100";
  hostsycl::set_devices({hip});
  const sycl::device gpu = sycl::device::get_devices().at(0);
  EXPECT_EQ(gpu.get_backend(), sycl::backend::ext_oneapi_hip);
  EXPECT_EQ(gpu.get_info<sycl::info::device::version>(), "gfx1100");
}

TEST_F(DeviceList, SelectorsPickByType) {
  auto gpu = hostsycl::emulated_gpu_description("Emulated GPU");
  hostsycl::set_devices({hostsycl::native_cpu_description(), gpu});
  EXPECT_TRUE(sycl::device(sycl::gpu_selector_v).is_gpu());
  EXPECT_TRUE(sycl::device(sycl::cpu_selector_v).is_cpu());
  // The CPU stands first in the list, so this passes only if the default selector prefers a GPU
  // over the first entry.
  EXPECT_TRUE(sycl::device(sycl::default_selector_v).is_gpu());
  EXPECT_TRUE(sycl::queue(sycl::cpu_selector_v).get_device().is_cpu());
  // No accelerator is installed. The selector must throw rather than fall back to another type of
  // device.
  EXPECT_EQ(thrown_code([] { sycl::device d(sycl::accelerator_selector_v); }), sycl::errc::runtime);

  // An empty list is valid in itself; the error comes only when a selector has nothing to choose
  // from.
  hostsycl::set_devices({});
  EXPECT_TRUE(sycl::device::get_devices().empty());
  EXPECT_EQ(thrown_code([] { sycl::queue q(sycl::default_selector_v); }), sycl::errc::runtime);
}

TEST_F(DeviceList, ReplacementKeepsOldHandlesValid) {
  // The handle and the queue must be taken before the list is replaced, as the test is about what
  // outlives the replacement.
  const sycl::device old_cpu = sycl::device::get_devices().at(0);
  sycl::queue old_queue(old_cpu);
  auto hip = hostsycl::emulated_gpu_description("Radeon RX 6800", sycl::backend::ext_oneapi_hip);
  hip.architecture = "gfx1030";
  hostsycl::set_devices({hip});

  const auto devices = sycl::device::get_devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_NE(devices[0], old_cpu);
  EXPECT_EQ(devices[0].get_platform().get_backend(), sycl::backend::ext_oneapi_hip);
  EXPECT_EQ(devices[0].get_info<sycl::info::device::version>(), "gfx1030");
  // The old device still answers and still runs kernels.
  EXPECT_TRUE(old_cpu.is_cpu());
  // Shared memory lets the host read the kernel's result directly once wait returns. The null
  // check comes first because the kernel writes through the pointer.
  int* value = sycl::malloc_shared<int>(1, old_queue);
  ASSERT_NE(value, nullptr);
  old_queue.single_task([=] { *value = 7; }).wait();
  EXPECT_EQ(*value, 7);
  sycl::free(value, old_queue);
}

TEST_F(DeviceList, HandlesCompareAndHashByIdentity) {
  hostsycl::set_devices({hostsycl::emulated_gpu_description("A"), hostsycl::emulated_gpu_description("B")});
  const auto devices = sycl::device::get_devices();
  ASSERT_EQ(devices.size(), 2u);
  const auto again = sycl::device::get_devices();
  EXPECT_EQ(devices[0], again[0]);
  EXPECT_NE(devices[0], devices[1]);
  // The second insert offers the same two devices through handles from another get_devices call.
  // The size stays 2 only if equal handles also hash alike.
  std::unordered_set<sycl::device> set(devices.begin(), devices.end());
  set.insert(again.begin(), again.end());
  EXPECT_EQ(set.size(), 2u);
  // Same backend and vendor: one platform holding both.
  EXPECT_EQ(devices[0].get_platform(), devices[1].get_platform());
  EXPECT_EQ(devices[0].get_platform().get_devices().size(), 2u);

  // Queues on one device share the default context; copies share the queue.
  sycl::queue q1(devices[0]), q2(devices[0]);
  EXPECT_EQ(q1.get_context(), q2.get_context());
  EXPECT_NE(q1, q2);
  sycl::queue copy = q1;
  EXPECT_EQ(copy, q1);
  std::unordered_set<sycl::context> contexts{q1.get_context(), q2.get_context()};
  EXPECT_EQ(contexts.size(), 1u);
  // A context constructed explicitly is a new one, unequal to the default context even though both
  // belong to the same device.
  EXPECT_NE(sycl::context(devices[0]), q1.get_context());
}

TEST_F(DeviceList, ParsesTheEnvironmentFormat) {
  // Entries are separated by '|', and blanks around them are ignored. Each has seven fields
  // separated by ';', followed by optional key=value settings. Vendor ids may be decimal or
  // hexadecimal.
  const auto list = hostsycl::parse_device_list(
      "gpu;level_zero;Intel(R) Corporation;Arc A770;32902;1.3.26241;16G"
      "| gpu;hip;AMD;Radeon;0x1002;5.7;512M;arch=gfx1100;unified=1;wg=256;sg=32,64"
      "|cpu;native_cpu;Vendor;Cpu;0;2026.1;1024;available=0;exec_kernel=0;aspects=cpu,fp64");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].type, sycl::info::device_type::gpu);
  EXPECT_EQ(list[0].backend, sycl::backend::ext_oneapi_level_zero);
  EXPECT_EQ(list[0].vendor, "Intel(R) Corporation");
  EXPECT_EQ(list[0].name, "Arc A770");
  EXPECT_EQ(list[0].vendor_id, 32902u);
  EXPECT_EQ(list[0].driver_version, "1.3.26241");
  // Size suffixes are binary: 16G is 16 << 30 = 17179869184 bytes. The 64-bit operand keeps the
  // shift from overflowing an int.
  EXPECT_EQ(list[0].global_mem_size, std::uint64_t{16} << 30);
  EXPECT_FALSE(list[0].host_unified_memory);
  EXPECT_EQ(list[1].backend, sycl::backend::ext_oneapi_hip);
  EXPECT_EQ(list[1].vendor_id, 0x1002u);
  EXPECT_EQ(list[1].architecture, "gfx1100");
  EXPECT_TRUE(list[1].host_unified_memory);
  EXPECT_EQ(list[1].max_work_group_size, 256u);
  EXPECT_EQ(list[1].sub_group_sizes, (std::vector<std::size_t>{32, 64}));
  EXPECT_FALSE(list[2].available);
  EXPECT_FALSE(list[2].exec_kernel);
  EXPECT_EQ(list[2].aspects, (std::vector<sycl::aspect>{sycl::aspect::cpu, sycl::aspect::fp64}));

  // Each string breaks one rule, in this order: missing memory size, unknown type, unknown
  // backend, non-numeric vendor id, unknown size suffix, unknown key, and a setting that is not a
  // boolean.
  for (const char* bad : {"gpu;level_zero;I;N;1;1.0", "tpu;opencl;I;N;1;1.0;1G", "gpu;metal;I;N;1;1.0;1G",
                          "gpu;opencl;I;N;x1;1.0;1G", "gpu;opencl;I;N;1;1.0;12Q", "gpu;opencl;I;N;1;1.0;1G;bogus=1",
                          "gpu;opencl;I;N;1;1.0;1G;unified=maybe"})
    EXPECT_THROW(hostsycl::parse_device_list(bad), std::invalid_argument) << bad;
}

TEST_F(DeviceList, InfoQueryFaults) {
  const sycl::device gpu = install_gpu();
  // A fault on one descriptor leaves the other queries working, including the one behind is_gpu.
  hostsycl::fail_info_query<sycl::info::device::driver_version>(gpu);
  EXPECT_EQ(thrown_code([&] { gpu.get_info<sycl::info::device::driver_version>(); }), sycl::errc::runtime);
  EXPECT_NO_THROW(gpu.get_info<sycl::info::device::name>());
  EXPECT_NO_THROW(gpu.is_gpu());

  // Now every query fails, and is_gpu and has throw as well because they depend on queries.
  hostsycl::fail_info_queries(gpu);
  EXPECT_EQ(thrown_code([&] { gpu.get_info<sycl::info::device::name>(); }), sycl::errc::runtime);
  EXPECT_EQ(thrown_code([&] { gpu.is_gpu(); }), sycl::errc::runtime);
  EXPECT_EQ(thrown_code([&] { gpu.has(sycl::aspect::gpu); }), sycl::errc::runtime);
  // Identity is not a query.
  EXPECT_EQ(gpu.get_backend(), sycl::backend::ext_oneapi_level_zero);

  hostsycl::clear_faults(gpu);
  EXPECT_NO_THROW(gpu.get_info<sycl::info::device::name>());
}

TEST_F(DeviceList, QueueCreationFaults) {
  const sycl::device gpu = install_gpu();
  struct Case {
    // How many creations are to fail. With 3, four attempts give three failures and one success;
    // with always, the fault never runs out and all four fail.
    int times;
    int expected_failures_in_four;
  } cases[] = {{1, 1}, {3, 3}, {hostsycl::always, 4}};
  for (const Case& c : cases) {
    hostsycl::fail_queue_creation(gpu, c.times);
    int failures = 0;
    for (int i = 0; i < 4; ++i) {
      if (thrown_code([&] { sycl::queue q(gpu); }) == sycl::errc::runtime) ++failures;
    }
    EXPECT_EQ(failures, c.expected_failures_in_four) << c.times;
    // Without this the unlimited fault would outlast its case; the counted ones are already used
    // up after four attempts.
    hostsycl::clear_faults(gpu);
  }
}

}  // namespace
