/* Vantor compute engine: the whole public C interface.
 * Include this one header; it pulls in the device layer and every node. */
#ifndef VANTOR_VANTOR_H
#define VANTOR_VANTOR_H

#include "device.h"
#if __has_include("median_filter.h")
#include "median_filter.h"
#endif
#if __has_include("thermal.h")
#include "thermal.h"
#endif
#if __has_include("parallel_erosion.h")
#include "parallel_erosion.h"
#endif

#endif
