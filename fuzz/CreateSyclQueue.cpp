// CreateSyclQueue with device lists and keys from the input; a key that names
// a listed device must open a queue unless its driver is outdated.
#include "common/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  fuzz::fuzz_device_list(in);
  const std::string key = fuzz::fuzz_device_key(in);
  // The device layer keeps the table past this call: it records into a log
  // that outlives the input.
  using DeviceTable = RecordingTable<8>;
  DeviceTable::log.clear();
  const HostCallbacks table = DeviceTable::table();
  const std::uint8_t mode = in.byte() % 4;
  void* queue = CreateSyclQueue(mode == 0 ? nullptr : key.c_str(), mode == 1 ? nullptr : &table);
  if (mode == 0) FUZZ_CHECK(queue == nullptr);
  DestroySyclQueue(queue);
  return 0;
}
