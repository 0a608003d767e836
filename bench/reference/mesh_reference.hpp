// The plain per-triangle loop that MeshRasterizer_RenderMesh's rasterizer is
// measured against: the same cells and the same formulas, so it gives the
// engine's heights bit for bit, written as one would write it by hand.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mesh_reference {

// The layouts of the mesh records: x, y in pixels, z the height; three vertex
// indices. The fourth word of each is unused.
struct Vertex {
  float x, y, z, unused;
};
struct Triangle {
  std::uint32_t a, b, c, unused;
};

// Raises each pixel of heights (width x height, row-major) to the largest
// height the triangles give it. OpenMP threads take triangles; with more
// than one thread a pixel rises through a compare-exchange, so the result
// does not depend on the order.
void render_maximum(const Vertex* vertices, const Triangle* triangles, std::size_t triangle_count, float* heights,
                    int width, int height);

}  // namespace mesh_reference
