#pragma once
// Host SYCL 2020 runtime: the subset the engine uses, running on the CPU.

#include "atomic_ref.hpp"
#include "math.hpp"
#include "vec.hpp"

#include "access.hpp"
#include "bit_cast.hpp"
#include "accessor.hpp"
#include "buffer.hpp"
#include "device.hpp"
#include "event.hpp"
#include "exception.hpp"
#include "functional.hpp"
#include "handler.hpp"
#include "index.hpp"
#include "info.hpp"
#include "properties.hpp"
#include "queue.hpp"
#include "reduction.hpp"
#include "usm.hpp"
