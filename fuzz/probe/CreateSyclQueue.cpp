// The probe's CreateSyclQueue, GetDeviceInfo, FreeDeviceInfo and
// DestroySyclQueue on keys and device lists from the input.
#include "probe_fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  fuzz::fuzz_device_list(in);
  const std::string key = fuzz::probe_device_key(in);
  void* queue = CreateSyclQueue(in.byte() % 16 == 0 ? nullptr : key.c_str(),
                                in.flag() ? &quiet_callbacks() : nullptr);
  DeviceInfo* info = GetDeviceInfo(queue);
  if (info != nullptr) fuzz::check_device_record(*info);
  FreeDeviceInfo(info);
  DestroySyclQueue(queue);
  return 0;
}
