// GetDeviceInfo on null and on queues of emulated devices.
#include "common/fuzz_support.hpp"

// Asks for a device record on null and then on a queue opened from the input, checking each record
// before freeing it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  FUZZ_CHECK(GetDeviceInfo(nullptr) == nullptr);
  fuzz::fuzz_device_list(in);
  const std::string key = fuzz::fuzz_device_key(in);
  void* queue = CreateSyclQueue(key.c_str(), &quiet_callbacks());
  if (queue == nullptr) return 0;
  // A second round queries the same queue after the first record was freed.
  for (int round = static_cast<int>(in.in_range(1, 2)); round > 0; --round) {
    DeviceInfo* info = GetDeviceInfo(queue);
    if (info != nullptr) fuzz::check_device_record(*info);
    FreeDeviceInfo(info);
  }
  DestroySyclQueue(queue);
  return 0;
}
