// The probe's GetDevices and FreeDevices over emulated device lists, with null
// outputs and a null table among the cases.
#include "probe_fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  fuzz::fuzz_device_list(in);
  DeviceInfo* devices = nullptr;
  std::int32_t count = -7;
  const bool table = in.byte() % 8 != 0;
  const std::uint8_t nulls = in.byte() % 4;
  GetDevices(nulls & 1 ? nullptr : &devices, nulls & 2 ? nullptr : &count, table ? &quiet_callbacks() : nullptr);
  // Nothing is written when any argument is null.
  if (!table || nulls != 0) {
    FUZZ_CHECK(devices == nullptr && count == -7);
    return 0;
  }
  if (devices == nullptr) return 0;
  FUZZ_CHECK(count >= 0);
  for (std::int32_t i = 0; i < count; ++i) fuzz::check_device_record(devices[i]);
  FreeDevices(devices);
  FreeDevices(nullptr);
  return 0;
}
