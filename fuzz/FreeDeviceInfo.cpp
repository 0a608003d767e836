// FreeDeviceInfo on null and on records of every device the input lists.
#include "common/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  FreeDeviceInfo(nullptr);
  fuzz::fuzz_device_list(in);
  const std::string key = fuzz::fuzz_device_key(in);
  void* queue = CreateSyclQueue(key.c_str(), &quiet_callbacks());
  if (queue == nullptr) return 0;
  FreeDeviceInfo(GetDeviceInfo(queue));
  DestroySyclQueue(queue);
  return 0;
}
