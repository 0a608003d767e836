/* Vantor compute engine: the whole public C interface.
 * Include this one header; it pulls in the device layer and every node. */
#ifndef VANTOR_VANTOR_H
#define VANTOR_VANTOR_H

#include "debris.h"
#include "device.h"
#include "dunes.h"
#include "lighting.h"
#include "median_filter.h"
#include "flow.h"
#include "mesh_rasterizer.h"
#include "parallel_erosion.h"
#include "patterns.h"
#include "thermal.h"

#endif
