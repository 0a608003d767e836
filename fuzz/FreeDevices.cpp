// FreeDevices on null and on lists of every shape GetDevices returns.
#include "common/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  FreeDevices(nullptr);
  fuzz::fuzz_device_list(in);
  for (int round = static_cast<int>(in.in_range(1, 3)); round > 0; --round) {
    DeviceInfo* devices = nullptr;
    std::int32_t count = 0;
    GetDevices(&devices, &count);
    FreeDevices(devices);
  }
  return 0;
}
