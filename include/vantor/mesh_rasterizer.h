/* Vantor compute engine: the mesh rasterizer nodes.
 *
 * Valid C and C++. Four exports turn triangle meshes and point clouds into
 * heightfields and bake tangent-space normal maps. Each takes the queue
 * handle returned by CreateSyclQueue first and the host's callback table
 * last, runs on the queue's device and writes its results back into the
 * host's arrays before returning. Images are width x height 32-bit floats,
 * row-major: pixel (x, y) at index y * width + x. The engine never keeps a
 * pointer to a host array or record after the call, and never writes the
 * host's mesh, points or parameter record.
 *
 * Every export reports progress 0 once (after its inputs are set up), never
 * asks for cancellation and announces max(E, 64 MiB) through reserve_memory
 * (exactly 64 MiB on a discrete GPU) and the same amount through
 * release_memory, E being the export's estimate given below.
 *
 * Status codes (VANTOR_STATUS_* in device.h): 0 success, 2 not enough device
 * memory, 3 any other error (bad arguments, runtime error, asynchronous
 * device error). The mesh exports never answer 1.
 *
 * Refused arguments (a required pointer that is null, a size out of range, a
 * null array that a count promises, a negative point_count) answer 3 before
 * anything else is called back, with exactly one line on log_error naming the
 * argument and the rule it broke, e.g. "Error: heights must not be null".
 *
 * Largest size: width and height positive and width * height below 2^31
 * pixels; with supersample set, 4 * width * height below 2^31. Larger or
 * non-positive sizes are refused. */
#ifndef VANTOR_MESH_RASTERIZER_H
#define VANTOR_MESH_RASTERIZER_H

#include "device.h"

#ifdef __cplusplus
#define VANTOR_ALIGNAS(n) alignas(n)
#else
#define VANTOR_ALIGNAS(n) _Alignas(n)
#endif

/* A vertex position or normal: 16 bytes, x, y, z and one unused float.
 * Arrays of it must be 16-byte aligned (the type says so); an array that is
 * not is copied instead of being read in place. */
typedef struct MeshRasterizerFloat3 {
  VANTOR_ALIGNAS(16) float x;
  float y;
  float z;
  float unused;
} MeshRasterizerFloat3;

/* A triangle: three vertex indices and one unused word, 16 bytes. */
typedef struct MeshRasterizerTriangle {
  VANTOR_ALIGNAS(16) uint32_t a;
  uint32_t b;
  uint32_t c;
  uint32_t unused;
} MeshRasterizerTriangle;

/* A hit position of the tangent-normal export: x, y in pixels, 8 bytes. */
typedef struct MeshRasterizerFloat2 {
  VANTOR_ALIGNAS(8) float x;
  float y;
} MeshRasterizerFloat2;

/* The host's mesh: 40 bytes, read only. Every triangle index must be below
 * vertex_count (a mesh that breaks this answers 3 without being drawn). */
typedef struct MeshRasterizerMesh {
  const MeshRasterizerFloat3* positions;    /*  0: vertex_count positions */
  uint32_t vertex_count;                    /*  8 */
  uint32_t reserved12;                      /* 12: padding, never read */
  const MeshRasterizerTriangle* triangles;  /* 16: triangle_count triangles */
  uint32_t triangle_count;                  /* 24 */
  uint32_t reserved28;                      /* 28: padding, never read */
  const MeshRasterizerFloat3* normals;      /* 32: vertex_count normals; read
                                                   only by the triplanar export */
} MeshRasterizerMesh;

/* The one parameter record of all four exports: 56 bytes, passed by pointer
 * and copied at entry. A field an export does not list is not read by it. */
typedef struct MeshRasterizerParameters {
  int32_t width;                 /*  0: image width in pixels (all) */
  int32_t height;                /*  4: image height in pixels (all) */
  int32_t point_count;           /*  8: points (point cloud) */
  float height_scale;            /* 12: vertical extent of a height 1.0 as a
                                        fraction of the width (mesh, triplanar,
                                        tangent normals) */
  float rotation_x;              /* 16: degrees about x (mesh) */
  float rotation_y;              /* 20: degrees about y (mesh) */
  float rotation_z;              /* 24: degrees about z (mesh) */
  float scale;                   /* 28: factor on the fitted size (mesh) */
  float offset_x;                /* 32: centre at (offset_x + 0.5) * width (mesh) */
  float offset_y;                /* 36: centre at (0.5 - offset_y) * height (mesh) */
  float offset_z;                /* 40: centre at offset_z + 0.5 heights (mesh) */
  float displacement_strength;   /* 44: (triplanar) */
  float displacement_offset;     /* 48: added to the sampled height (triplanar) */
  bool horizontal_displacement;  /* 52: move along the horizontal part of the
                                        normal only (triplanar) */
  bool align_bottom;             /* 53: lowest vertex at offset_z (mesh) */
  bool supersample;              /* 54: render at 2x width and height, then
                                        average 2x2 blocks (mesh, triplanar) */
  uint8_t reserved55;            /* 55: padding, never read */
} MeshRasterizerParameters;

/* A point of a point cloud: 12 bytes, arrays without padding. */
typedef struct PointCloudPoint {
  float x;     /* 0: column in pixels */
  float y;     /* 4: row in pixels */
  float value; /* 8: the height the point carries */
} PointCloudPoint;

VANTOR_STATIC_ASSERT(sizeof(MeshRasterizerFloat3) == 16, "MeshRasterizerFloat3 is 16 bytes");
VANTOR_STATIC_ASSERT(sizeof(MeshRasterizerTriangle) == 16, "MeshRasterizerTriangle is 16 bytes");
VANTOR_STATIC_ASSERT(sizeof(MeshRasterizerFloat2) == 8, "MeshRasterizerFloat2 is 8 bytes");
VANTOR_STATIC_ASSERT(sizeof(MeshRasterizerMesh) == 40, "MeshRasterizerMesh is 40 bytes");
VANTOR_STATIC_ASSERT(offsetof(MeshRasterizerMesh, positions) == 0, "layout");
VANTOR_STATIC_ASSERT(offsetof(MeshRasterizerMesh, vertex_count) == 8, "layout");
VANTOR_STATIC_ASSERT(offsetof(MeshRasterizerMesh, triangles) == 16, "layout");
VANTOR_STATIC_ASSERT(offsetof(MeshRasterizerMesh, triangle_count) == 24, "layout");
VANTOR_STATIC_ASSERT(offsetof(MeshRasterizerMesh, normals) == 32, "layout");
VANTOR_STATIC_ASSERT(sizeof(MeshRasterizerParameters) == 56, "MeshRasterizerParameters is 56 bytes");
VANTOR_STATIC_ASSERT(offsetof(MeshRasterizerParameters, width) == 0, "layout");
VANTOR_STATIC_ASSERT(offsetof(MeshRasterizerParameters, height) == 4, "layout");
VANTOR_STATIC_ASSERT(offsetof(MeshRasterizerParameters, point_count) == 8, "layout");
VANTOR_STATIC_ASSERT(offsetof(MeshRasterizerParameters, height_scale) == 12, "layout");
VANTOR_STATIC_ASSERT(offsetof(MeshRasterizerParameters, rotation_x) == 16, "layout");
VANTOR_STATIC_ASSERT(offsetof(MeshRasterizerParameters, rotation_y) == 20, "layout");
VANTOR_STATIC_ASSERT(offsetof(MeshRasterizerParameters, rotation_z) == 24, "layout");
VANTOR_STATIC_ASSERT(offsetof(MeshRasterizerParameters, scale) == 28, "layout");
VANTOR_STATIC_ASSERT(offsetof(MeshRasterizerParameters, offset_x) == 32, "layout");
VANTOR_STATIC_ASSERT(offsetof(MeshRasterizerParameters, offset_y) == 36, "layout");
VANTOR_STATIC_ASSERT(offsetof(MeshRasterizerParameters, offset_z) == 40, "layout");
VANTOR_STATIC_ASSERT(offsetof(MeshRasterizerParameters, displacement_strength) == 44, "layout");
VANTOR_STATIC_ASSERT(offsetof(MeshRasterizerParameters, displacement_offset) == 48, "layout");
VANTOR_STATIC_ASSERT(offsetof(MeshRasterizerParameters, horizontal_displacement) == 52, "layout");
VANTOR_STATIC_ASSERT(offsetof(MeshRasterizerParameters, align_bottom) == 53, "layout");
VANTOR_STATIC_ASSERT(offsetof(MeshRasterizerParameters, supersample) == 54, "layout");
VANTOR_STATIC_ASSERT(sizeof(PointCloudPoint) == 12, "PointCloudPoint is 12 bytes");
VANTOR_STATIC_ASSERT(offsetof(PointCloudPoint, value) == 8, "layout");

#ifdef __cplusplus
namespace mesh_rasterizer {
using Mesh = ::MeshRasterizerMesh;
using Parameters = ::MeshRasterizerParameters;
}  // namespace mesh_rasterizer
#endif

/* MeshRasterizer_RenderMesh: fits the mesh into the image (centred on its
 * box, uniformly scaled so it fills the tightest of width, height and one
 * height unit, rotated, placed by the offsets) and raises every covered pixel
 * to the mesh height where that is higher.
 *
 *   queue      handle from CreateSyclQueue (null answers 3).
 *   mesh       required: positions, vertex_count, triangles, triangle_count.
 *   heights    in/out, required.
 *   values     in/out, optional (null: none): receives a random value in
 *              [0, 1] per triangle wherever that triangle's height won.
 *   params     required: width, height, height_scale, rotation_*, scale,
 *              offset_*, align_bottom, supersample.
 *   callbacks  the host's table (null: no callbacks).
 *
 * E = 16 vertex_count + 16 triangle_count + (52 with supersample, else 16)
 * bytes per pixel. */
VANTOR_API int MeshRasterizer_RenderMesh(void* queue, const MeshRasterizerMesh* mesh, float* heights,
                                         float* values, const MeshRasterizerParameters* params,
                                         const HostCallbacks* callbacks);

/* MeshRasterizer_RenderMeshWithTriplanarDisplacement: moves every vertex
 * (x, y as fractions of width and height, z in height units) along its
 * normal by a triplanar sample of three displacement images, then raises the
 * pixels covered by its triangles whose corners run counter-clockwise on the
 * image (rows downwards), i.e. (b - a) x (c - a) <= 0 in pixel units; the
 * others are skipped. Covered pixels rise to the mesh height.
 *
 *   mesh            required, normals included.
 *   heights         in/out, required.
 *   displacement_a  required, sampled in the x-y plane; its width x height
 *   displacement_b  required, x-z plane          also sizes b and c.
 *   displacement_c  required, y-z plane.
 *   params          required: width, height, height_scale,
 *                   displacement_strength, displacement_offset,
 *                   horizontal_displacement, supersample.
 *
 * E = 32 vertex_count + 16 triangle_count + (28 with supersample, else 16)
 * bytes per pixel. */
VANTOR_API int MeshRasterizer_RenderMeshWithTriplanarDisplacement(
    void* queue, const MeshRasterizerMesh* mesh, float* heights, const float* displacement_a,
    const float* displacement_b, const float* displacement_c, const MeshRasterizerParameters* params,
    const HostCallbacks* callbacks);

/* MeshRasterizer_RenderPointCloud: Delaunay-triangulates the points (a point
 * within one pixel of an edge is first moved 10 pixels beyond it) and fills
 * every covered pixel with the linear interpolation of the corner values.
 *
 *   points          params->point_count points; required when it is > 0.
 *   heights         in/out, required.
 *   triangle_values in/out, required: a random value in [0, 1] per triangle.
 *   colour_1..3     in/out, optional; used only when all three are given:
 *                   each triangle is filled with the most typical of 13
 *                   colours sampled inside it.
 *   params          required: width, height, point_count (>= 0).
 *
 * Fewer than three distinct points, points all on one line or a coordinate
 * that is not a number answer 3 with "Error: not triangulation" and leave
 * every image unchanged. E = 32 point_count (+16 with colours) + 8 bytes per
 * pixel. */
VANTOR_API int MeshRasterizer_RenderPointCloud(void* queue, const PointCloudPoint* points, float* heights,
                                               float* triangle_values, float* colour_1, float* colour_2,
                                               float* colour_3, const MeshRasterizerParameters* params,
                                               const HostCallbacks* callbacks);

/* MeshRasterizer_ComputeTangentSpaceNormals: for every pixel, the
 * heightfield's normal where the ray from the covering mesh triangle along
 * the mesh normal meets the heightfield, in the mesh's tangent frame,
 * encoded as 0.5 n + 0.5 (y flipped: 0.5 - 0.5 n.y).
 *
 *   mesh       required: positions (x, y as fractions of width and height,
 *              z in units of 1 / height_scale), triangles.
 *   heights    required, read only: never written, on any device (it may
 *              lie in read-only memory).
 *   normal_x, normal_y, normal_z  out, required: the encoded channels.
 *   hits       out, required: width x height hit positions in pixels.
 *   params     required: width, height, height_scale, supersample (enters
 *              only the estimate).
 *
 * A pixel that no drawn triangle (corners counter-clockwise on the image, as
 * for the triplanar export) covers gets the flat normal
 * (0.5, 0.5, 1.0) and its own centre as hit position (clamped to the image).
 * E = 16 vertex_count + 16 triangle_count + (52 with supersample, else 16)
 * bytes per pixel. */
VANTOR_API int MeshRasterizer_ComputeTangentSpaceNormals(void* queue, const MeshRasterizerMesh* mesh,
                                                         float* heights, float* normal_x, float* normal_y,
                                                         float* normal_z, MeshRasterizerFloat2* hits,
                                                         const MeshRasterizerParameters* params,
                                                         const HostCallbacks* callbacks);

#endif
