// MeshRasterizer_RenderMeshWithTriplanarDisplacement with meshes, normals,
// displacement images, records and callbacks from the input.
#include "common/mesh_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  void* queue = fuzz::node_queue(in);
  const HostCallbacks* callbacks = fuzz::node_callbacks(in);
  fuzz::FuzzMesh mesh(in, true);
  MeshRasterizerParameters p = fuzz::mesh_parameters(in, 24);
  const std::size_t cells = fuzz::cells_of(p.width, p.height);
  fuzz::HostArray heights(in, cells, true), a(in, cells, true), b(in, cells, true), c(in, cells, true);
  const MeshRasterizerMesh record = mesh.record();
  const int status = MeshRasterizer_RenderMeshWithTriplanarDisplacement(queue, &record, heights.get(), a.get(),
                                                                        b.get(), c.get(), &p, callbacks);
  for (const auto* array : {&heights, &a, &b, &c}) array->check();
  mesh.check();
  fuzz::check_node_log(status);
  FUZZ_CHECK(status != VANTOR_STATUS_CANCELLED);
  if (queue == nullptr || !heights.passed || !a.passed || !b.passed || !c.passed || cells == 0 ||
      (!mesh.normals_passed && record.vertex_count > 0)) {
    FUZZ_CHECK(status == 3);
    fuzz::check_refusal_log(callbacks);
  }
  if (!mesh.indices_valid()) FUZZ_CHECK(status == 3 || status == 2);
  // An accepted call draws what reaches the image, which may be nothing:
  // only a lack of memory fails it.
  if (queue != nullptr && heights.passed && a.passed && b.passed && c.passed && cells > 0 &&
      (mesh.normals_passed || record.vertex_count == 0) && mesh.indices_valid())
    FUZZ_CHECK(status == 0 || status == 2);
  return 0;
}
