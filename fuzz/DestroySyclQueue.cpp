// DestroySyclQueue on null and on queues of emulated devices, after work of
// their own or none.
#include "common/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  DestroySyclQueue(nullptr);
  fuzz::fuzz_device_list(in);
  const std::string key = fuzz::fuzz_device_key(in);
  void* queue = CreateSyclQueue(key.c_str(), &quiet_callbacks());
  if (queue != nullptr && in.flag()) {
    // Leaves pinned pools behind for the destruction to drop.
    MedianFilterParameters parameters{4, 1, 1, 0};
    std::vector<float> field(16, 1.0f);
    MedianFilter(queue, field.data(), parameters);
  }
  DestroySyclQueue(queue);
  return 0;
}
