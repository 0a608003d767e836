// The gfx target name of a HIP device ("gfx1030", ...).
#pragma once

#include <string>

#include <sycl/sycl.hpp>

std::string device_architecture(const sycl::device& device);
