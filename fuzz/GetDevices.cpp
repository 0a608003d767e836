// GetDevices over emulated device lists read from the input, with null
// output pointers among the cases.
#include "common/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  fuzz::fuzz_device_list(in);
  DeviceInfo* devices = nullptr;
  std::int32_t count = -7;
  const std::uint8_t nulls = in.byte() % 4;
  GetDevices(nulls & 1 ? nullptr : &devices, nulls & 2 ? nullptr : &count);
  if (nulls != 0) {
    // Nothing is written when either pointer is null.
    FUZZ_CHECK(devices == nullptr && count == -7);
    return 0;
  }
  if (devices == nullptr) return 0;  // the scan itself failed
  FUZZ_CHECK(count >= 0);
  for (std::int32_t i = 0; i < count; ++i) fuzz::check_device_record(devices[i]);
  FreeDevices(devices);
  return 0;
}
