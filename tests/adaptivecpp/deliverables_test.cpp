// The engine and probe libraries compiled by AdaptiveCpp, loaded as a host
// loads them, on every device AdaptiveCpp's runtime offers here.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "adaptivecpp/runtime_devices.hpp"
#include "device/callbacks.hpp"  // only for the expected CPU texts
#include "support/recording_callbacks.hpp"
#include "vantor/device.h"

#include <sycl/sycl.hpp>

namespace {

using runtime_devices::Listed;

// The C exports of one library, found by name.
class Library {
 public:
  // RTLD_NOW resolves undefined functions during the load, so a library with a missing dependency
  // fails here and not in the middle of a test. RTLD_LOCAL keeps its exports out of the global
  // scope: engine and probe both export names such as GetDevices and CreateSyclQueue, with
  // differing signatures for the former.
  explicit Library(const char* path) : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
    EXPECT_NE(handle_, nullptr) << dlerror();
  }
  // Function is a plain function type such as void(void*), not a pointer. dlsym knows no types, so
  // the signature written at the call must match the export exactly; neither compiler nor loader
  // checks it.
  template <class Function>
  Function* get(const char* name) const {
    // With glibc a null handle means RTLD_DEFAULT, so dlsym would search the whole process; after
    // a failed load the lookup is therefore skipped.
    void* symbol = handle_ != nullptr ? dlsym(handle_, name) : nullptr;
    EXPECT_NE(symbol, nullptr) << name;
    return reinterpret_cast<Function*>(symbol);
  }

 private:
  void* handle_;  // never closed: the runtime's threads outlive the tests
};

// The function-local static loads the library on the first call, and later calls from any test
// share that handle.
const Library& engine() {
  static const Library library(VANTOR_LIBRARY_PATH);
  return library;
}
const Library& probe() {
  static const Library library(VANTOR_PROBE_LIBRARY_PATH);
  return library;
}

// The records are copied into strings before FreeDevices, because their text pointers must not be
// read afterwards. A count left at -1 runs the loop zero times and gives an empty list.
std::vector<Listed> engine_devices() {
  DeviceInfo* devices = nullptr;
  int32_t count = -1;
  engine().get<void(DeviceInfo**, int32_t*)>("GetDevices")(&devices, &count);
  std::vector<Listed> listed;
  for (int32_t i = 0; i < count; ++i) listed.push_back(runtime_devices::copy_of(devices[i]));
  engine().get<void(DeviceInfo*)>("FreeDevices")(devices);
  return listed;
}

// Unlike the engine's export, the probe's GetDevices also takes a callback table, which receives
// the messages of the scan.
std::vector<Listed> probe_devices(const HostCallbacks& table) {
  DeviceInfo* devices = nullptr;
  int32_t count = -1;
  probe().get<void(DeviceInfo**, int32_t*, const HostCallbacks*)>("GetDevices")(&devices, &count, &table);
  std::vector<Listed> listed;
  for (int32_t i = 0; i < count; ++i) listed.push_back(runtime_devices::copy_of(devices[i]));
  probe().get<void(DeviceInfo*)>("FreeDevices")(devices);
  return listed;
}

// The host CPU under AdaptiveCpp's OpenMP backend and the pocl OpenCL CPU.
struct Expected {
  const char* backend;
  DeviceType type;
};
// The order fixes the indices used when results are compared: 0 is the host CPU, 1 the OpenCL
// device.
constexpr Expected expected_devices[] = {{"Native", DeviceType::Cpu}, {"OpenCL", DeviceType::CpuAccelerated}};

TEST(AdaptiveCppEngine, ListsTheHostCpuAndTheOpenClDeviceAndOpensEachByItsKey) {
  const std::vector<Listed> listed = engine_devices();
  auto create_queue = engine().get<void*(const char*, const HostCallbacks*)>("CreateSyclQueue");
  auto destroy_queue = engine().get<void(void*)>("DestroySyclQueue");
  auto get_device_info = engine().get<DeviceInfo*(void*)>("GetDeviceInfo");
  auto free_device_info = engine().get<void(DeviceInfo*)>("FreeDeviceInfo");
  // Covers the whole list, including devices beyond the two expected ones.
  for (const Listed& record : listed) EXPECT_NE(record.type, DeviceType::Unknown) << record.key();
  for (const Expected& e : expected_devices) {
    SCOPED_TRACE(e.backend);
    const Listed device = runtime_devices::only_one_with_backend(listed, e.backend);
    EXPECT_EQ(device.type, e.type);
    EXPECT_FALSE(device.driver_outdated);
    EXPECT_FALSE(device.name.empty());
    if (e.type == DeviceType::Cpu) {
      // Not AdaptiveCpp's generic texts: the processor's own.
      EXPECT_EQ(device.name, cpu_brand_string());
      EXPECT_EQ(device.vendor, cpu_vendor_string());
    }
    const HostCallbacks table = quiet_callbacks();
    // The key is type/backend/vendor/name/vendor_id. The temporary string behind c_str() lives
    // until the end of this full expression, which covers the call.
    void* queue = create_queue(device.key().c_str(), &table);
    ASSERT_NE(queue, nullptr) << device.key();
    DeviceInfo* info = get_device_info(queue);
    ASSERT_NE(info, nullptr);
    // Round trip: the queue must report the same five key fields it was opened by. The record is
    // copied before it is freed below.
    EXPECT_EQ(runtime_devices::copy_of(*info).key(), device.key());
    free_device_info(info);
    destroy_queue(queue);
  }
}

// The probe's logged scan examines and tests both devices, and lists them
// with the engine's keys.
TEST(AdaptiveCppProbe, LoggedScanWalksBothDevices) {
  CallbackLog log;
  const std::vector<Listed> listed = probe_devices(recording_callbacks(log));
  const std::vector<Listed> engine_listed = engine_devices();
  // The streamed message is evaluated only when the expectation fails, so front() is not called on
  // an empty log.
  EXPECT_TRUE(log.errors.empty()) << log.errors.front();
  EXPECT_TRUE(log.warnings.empty()) << log.warnings.front();
  auto count_of = [&](const std::string& line) {
    int n = 0;
    for (const std::string& info : log.info) n += info == line;
    return n;
  };
  for (const Expected& e : expected_devices) {
    SCOPED_TRACE(e.backend);
    const Listed device = runtime_devices::only_one_with_backend(listed, e.backend);
    EXPECT_EQ(device.key(), runtime_devices::only_one_with_backend(engine_listed, e.backend).key());
    EXPECT_EQ(count_of("Found device: " + device.name), 1);
  }
  // An exact total over the scan, so a third device passing the compute test would fail this as
  // well.
  EXPECT_EQ(count_of("Compute test passed; device is suitable for computing"), 2);
  EXPECT_EQ(count_of("Device scan finished"), 1);
}

// Blur and the three benchmarks on each device, opened by its key; the blur
// and the thermal steps give the same bits on both.
TEST(AdaptiveCppProbe, BlurAndBenchmarksRunOnEachDevice) {
  const std::vector<Listed> listed = probe_devices(quiet_callbacks());
  auto create_queue = probe().get<void*(const char*, const HostCallbacks*)>("CreateSyclQueue");
  auto destroy_queue = probe().get<void(void*)>("DestroySyclQueue");
  auto blur = probe().get<bool(void*, const float*, float*, int32_t, int32_t, const HostCallbacks*)>("Blur");
  using Benchmark = double(void*, const float*, float*, int32_t, int32_t, int32_t, const HostCallbacks*);
  using ThermalBenchmark = double(void*, const float*, float*, uint32_t, int32_t, int32_t, const HostCallbacks*);
  auto blur_benchmark = probe().get<Benchmark>("BlurBenchmark");
  auto thermal_benchmark = probe().get<ThermalBenchmark>("ThermalBenchmark");
  auto thermal_with_transfer = probe().get<ThermalBenchmark>("ThermalBenchmarkWithTransfer");

  constexpr int32_t size = 48;
  std::vector<float> field(size * size);
  // Row-major pattern with values from 0 to 96/97; for example x = 2, y = 3 gives (62 + 51) % 97 =
  // 16, stored as 16/97.
  for (int32_t y = 0; y < size; ++y)
    for (int32_t x = 0; x < size; ++x) field[y * size + x] = static_cast<float>((x * 31 + y * 17) % 97) / 97.0f;
  // Per device: blur, blur benchmark, thermal, thermal with transfers.
  std::vector<std::vector<std::vector<float>>> results;
  for (const Expected& e : expected_devices) {
    SCOPED_TRACE(e.backend);
    const Listed device = runtime_devices::only_one_with_backend(listed, e.backend);
    CallbackLog log;
    const HostCallbacks table = recording_callbacks(log);
    void* queue = create_queue(device.key().c_str(), &table);
    ASSERT_NE(queue, nullptr) << device.key();
    // Prefilled with -1, which lies outside the input's range, so a cell written on one device and
    // skipped on the other shows up as a difference.
    std::vector<std::vector<float>> out(4, std::vector<float>(field.size(), -1.0f));
    EXPECT_TRUE(blur(queue, field.data(), out[0].data(), size, 3, &table));
    EXPECT_GE(blur_benchmark(queue, field.data(), out[1].data(), size, 3, 2, &table), 0.0);
    // Both exports have the same type, so the pointer itself tells which output slot to fill: 2
    // without transfers, 3 with them.
    for (auto* benchmark : {thermal_benchmark, thermal_with_transfer}) {
      const double ms = benchmark(queue, field.data(), out[benchmark == thermal_benchmark ? 2 : 3].data(),
                                  static_cast<uint32_t>(size), 3, 2, &table);
      // Rejects NaN and infinity as well as negative or absurdly large times.
      EXPECT_TRUE(std::isfinite(ms) && ms >= 0.0 && ms < 1e12) << ms;
    }
    EXPECT_TRUE(log.errors.empty()) << log.errors.front();
    destroy_queue(queue);
    results.push_back(std::move(out));
  }
  // Fatal, because results[1] is indexed below.
  ASSERT_EQ(results.size(), 2u);
  // A blur that merely copied its input would agree across devices, so the comparison below could
  // not catch it.
  EXPECT_NE(results[0][0], field);
  // Vector equality compares the floats exactly, with no tolerance.
  for (std::size_t i = 0; i < results[0].size(); ++i) EXPECT_EQ(results[0][i], results[1][i]) << "result " << i;
}

// A launch the OpenCL device refuses, left pending on a probe queue, reaches
// the probe's table when its next blur waits, and ends nothing.
TEST(AdaptiveCppProbe, RuntimeErrorOnItsQueueIsReportedThroughItsTable) {
  CallbackLog log;
  const HostCallbacks table = recording_callbacks(log);
  const Listed device = runtime_devices::only_one_with_backend(probe_devices(table), "OpenCL");
  void* handle = probe().get<void*(const char*, const HostCallbacks*)>("CreateSyclQueue")(device.key().c_str(), &table);
  ASSERT_NE(handle, nullptr) << device.key();
  // The opaque handle points at a sycl::queue, which lets the test submit its own work to the
  // queue the probe will use.
  sycl::queue& queue = *static_cast<sycl::queue*>(handle);
  // Global and local size are both count, making a single group of twice the limit: a limit of
  // 4096 would ask for 8192 items in one group.
  const std::size_t count = 2 * queue.get_device().get_info<sycl::info::device::max_work_group_size>();
  float* cells = sycl::malloc_device<float>(count, queue);
  ASSERT_NE(cells, nullptr);
  queue.parallel_for(sycl::nd_range<1>(count, count), [=](sycl::nd_item<1> item) { cells[item.get_global_id(0)] = 0.0f; });
  // In SYCL, wait() does not hand asynchronous errors to the queue's handler, so the failed launch
  // stays pending. Clearing the log afterwards drops messages from the scan and queue creation,
  // leaving what the blur delivers.
  queue.wait();
  log.clear();

  std::vector<float> field(16 * 16, 0.5f), out(field.size());
  // The blur still returns true: the pending error belongs to the earlier launch and is merely
  // reported during this call.
  EXPECT_TRUE(probe().get<bool(void*, const float*, float*, int32_t, int32_t, const HostCallbacks*)>("Blur")(
      handle, field.data(), out.data(), 16, 1, &table));
  ASSERT_EQ(log.errors.size(), 1u);
  // rfind with position 0 matches at the very start or not at all, which makes this a prefix test.
  EXPECT_EQ(log.errors[0].rfind("Caught asynchronous SYCL exception: ", 0), 0u) << log.errors[0];
  EXPECT_NE(log.errors[0].find("Kernel launch failed"), std::string::npos) << log.errors[0];
  // The memory is released through the queue, so this must come before the queue is destroyed.
  sycl::free(cells, queue);
  probe().get<void(void*)>("DestroySyclQueue")(handle);
}

}  // namespace
