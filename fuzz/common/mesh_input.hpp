// Meshes and point clouds for the mesh rasterizer targets, read from the
// input: few vertices and triangles, coordinates mostly inside the unit
// square with awkward values mixed in, indices now and then out of range.
#pragma once

#include <cstdint>

#include "common/fuzz_support.hpp"

namespace fuzz {

inline float mesh_coordinate(FuzzInput& in) {
  switch (in.byte() % 8) {
    case 0: return in.awkward_float();
    case 1: return in.raw_float();
    case 2: return static_cast<float>(in.in_range(-40, 40)) * 0.5f;
    default: return static_cast<float>(in.byte()) / 255.0f;
  }
}

struct FuzzMesh {
  GuardedArray<MeshRasterizerFloat3> positions;
  GuardedArray<MeshRasterizerFloat3> normals;
  GuardedArray<MeshRasterizerTriangle> triangles;
  bool normals_passed;

  FuzzMesh(FuzzInput& in, bool null_normals_allowed)
      : positions(static_cast<std::size_t>(in.in_range(0, 12))),
        normals(positions.size()),
        triangles(static_cast<std::size_t>(in.in_range(0, 16))),
        normals_passed(!null_normals_allowed || in.byte() % 8 != 0) {
    for (std::size_t i = 0; i < positions.size(); ++i) {
      positions[i] = {mesh_coordinate(in), mesh_coordinate(in), mesh_coordinate(in), 0.0f};
      normals[i] = {mesh_coordinate(in) - 0.5f, mesh_coordinate(in) - 0.5f, mesh_coordinate(in), 0.0f};
    }
    const std::int64_t last = static_cast<std::int64_t>(positions.size());
    for (std::size_t t = 0; t < triangles.size(); ++t) {
      auto corner = [&] {
        // Mostly a vertex; one in sixteen may name none.
        return static_cast<std::uint32_t>(in.byte() % 16 == 0 ? in.u32() : in.in_range(0, last > 0 ? last - 1 : 0));
      };
      triangles[t] = {corner(), corner(), corner(), 0};
    }
  }

  MeshRasterizerMesh record() {
    MeshRasterizerMesh m{};
    m.positions = positions.data();
    m.vertex_count = static_cast<std::uint32_t>(positions.size());
    m.triangles = triangles.data();
    m.triangle_count = static_cast<std::uint32_t>(triangles.size());
    m.normals = normals_passed ? normals.data() : nullptr;
    return m;
  }
  bool indices_valid() const {
    for (std::size_t t = 0; t < triangles.size(); ++t)
      for (std::uint32_t i : {triangles[t].a, triangles[t].b, triangles[t].c})
        if (i >= positions.size()) return false;
    return true;
  }
  void check() const {
    FUZZ_CHECK(positions.guards_intact());
    FUZZ_CHECK(normals.guards_intact());
    FUZZ_CHECK(triangles.guards_intact());
  }
};

// The mesh record with its sizes and flags from the input (C bools: 0 or 1).
inline MeshRasterizerParameters mesh_parameters(FuzzInput& in, std::int32_t max_side) {
  MeshRasterizerParameters p = in.vary(test_records::mesh_parameters(8, 8));
  p.width = in.side(max_side);
  p.height = in.side(max_side);
  p.point_count = 0;
  p.horizontal_displacement = in.flag();
  p.align_bottom = in.flag();
  p.supersample = in.flag();
  p.reserved55 = 0;
  return p;
}

}  // namespace fuzz
