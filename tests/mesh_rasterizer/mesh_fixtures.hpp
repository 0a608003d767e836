// Shared pieces of the mesh rasterizer tests: a queue on a chosen device, the
// recording callbacks, and small meshes.
#pragma once

#include <gtest/gtest.h>

#include <hostsycl/emulation.hpp>
#include <sycl/sycl.hpp>

#include <cstdint>
#include <vector>

#include "device/async_errors.hpp"
#include "support/default_records.hpp"
#include "support/recording_callbacks.hpp"
#include "mesh_rasterizer/mesh_rasterizer.hpp"
#include "support/suite_device.hpp"

namespace mesh_test {

// A queue as CreateSyclQueue makes it, on the device the test installed.
class MeshTest : public ::testing::Test {
 protected:
  // The suites' device (the CPU of whatever SYCL runtime runs the tests);
  // use_device installs an emulated device instead.
  void SetUp() override {
    TableA::log.clear();
    queue_ = new sycl::queue(suite_device(), queue_async_handler,
                             sycl::property_list{sycl::property::queue::in_order()});
  }
  void TearDown() override {
    delete queue_;
    queue_ = nullptr;
    hostsycl::restore_default_devices();
  }
  void use_device(const hostsycl::device_description& description) {
    delete queue_;
    hostsycl::set_devices({description});
    queue_ = new sycl::queue(sycl::device::get_devices().at(0), queue_async_handler,
                             sycl::property_list{sycl::property::queue::in_order()});
  }
  static hostsycl::device_description gpu(bool unified, std::uint64_t memory = std::uint64_t{1} << 30) {
    auto d = hostsycl::emulated_gpu_description("Emulated GPU", sycl::backend::level_zero, memory);
    d.host_unified_memory = unified;
    return d;
  }
  sycl::queue& queue() { return *queue_; }
  void* handle() { return queue_; }

  sycl::queue* queue_ = nullptr;
  HostCallbacks table = TableA::table();
};

// A mesh record over vectors the test owns.
struct MeshData {
  std::vector<MeshRasterizerFloat3> positions;
  std::vector<MeshRasterizerTriangle> triangles;
  std::vector<MeshRasterizerFloat3> normals;

  void vertex(float x, float y, float z) { positions.push_back({x, y, z, 0.0f}); }
  void triangle(std::uint32_t a, std::uint32_t b, std::uint32_t c) { triangles.push_back({a, b, c, 0}); }
  MeshRasterizerMesh record() const {
    MeshRasterizerMesh m{};
    m.positions = positions.data();
    m.vertex_count = static_cast<std::uint32_t>(positions.size());
    m.triangles = triangles.data();
    m.triangle_count = static_cast<std::uint32_t>(triangles.size());
    m.normals = normals.empty() ? nullptr : normals.data();
    return m;
  }
};

// The unit square in x and y as two triangles whose corners run
// counter-clockwise on the image (cross <= 0 with rows running down), as the
// per-triangle rasterizer draws them; z per corner (0,0), (1,0), (1,1), (0,1).
inline MeshData unit_quad(float z00 = 0.0f, float z10 = 0.0f, float z11 = 0.0f, float z01 = 0.0f) {
  MeshData m;
  m.vertex(0.0f, 0.0f, z00);
  m.vertex(1.0f, 0.0f, z10);
  m.vertex(1.0f, 1.0f, z11);
  m.vertex(0.0f, 1.0f, z01);
  m.triangle(0, 3, 1);
  m.triangle(1, 3, 2);
  return m;
}

// An n x n lattice of vertices one unit apart, flat at z = 0, each square
// split into two triangles wound as unit_quad's; normals face up.
inline MeshData grid_mesh(int n) {
  MeshData m;
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) m.vertex(float(x), float(y), 0.0f);
  for (int y = 0; y + 1 < n; ++y)
    for (int x = 0; x + 1 < n; ++x) {
      const std::uint32_t i = static_cast<std::uint32_t>(y * n + x), right = i + 1, down = i + n;
      m.triangle(i, down, right);
      m.triangle(right, down, down + 1);
    }
  m.normals.assign(m.positions.size(), {0.0f, 0.0f, 1.0f, 0.0f});
  return m;
}

inline MeshRasterizerParameters parameters(int width, int height) {
  return test_records::mesh_parameters(width, height);
}

// Device arrays of a test's vertices (pixel units) and triangles.
struct DeviceMesh {
  MeshRasterizer::Vertices vertices;
  MeshRasterizer::Triangles triangles;

  DeviceMesh(sycl::queue& q, std::vector<sycl::float3> v, std::vector<sycl::uint3> t)
      : vertices(sycl::range<1>(v.size()), q, v.data(), false, false),
        triangles(sycl::range<1>(t.size()), q, t.data(), false, false) {}
};

}  // namespace mesh_test
