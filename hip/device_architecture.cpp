// The architecture query is not part of standard SYCL: each runtime names it
// its own way.
#include "hip/device_architecture.hpp"

#if defined(__ACPP__) || defined(__ADAPTIVECPP__)
#include <hip/hip_runtime_api.h>
#endif

std::string device_architecture(const sycl::device& device) {
#if defined(__ACPP__) || defined(__ADAPTIVECPP__)
  // AdaptiveCpp: the HIP runtime's properties of the native device (not
  // exercised here: no HIP device exists on the build machines).
  hipDeviceProp_t properties{};
  const int native = sycl::get_native<sycl::backend::hip>(device);
  if (hipGetDeviceProperties(&properties, native) != hipSuccess)
    throw sycl::exception(sycl::make_error_code(sycl::errc::runtime), "hipGetDeviceProperties failed");
  return properties.gcnArchName;
#else
  return device.get_info<sycl::ext::hostsycl::info::device::architecture>();
#endif
}
