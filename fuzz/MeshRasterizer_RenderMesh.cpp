// MeshRasterizer_RenderMesh with meshes, records, images and callbacks from
// the input.
#include "common/mesh_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  void* queue = fuzz::node_queue(in);
  const HostCallbacks* callbacks = fuzz::node_callbacks(in);
  fuzz::FuzzMesh mesh(in, true);
  MeshRasterizerParameters p = fuzz::mesh_parameters(in, 24);
  const std::size_t cells = fuzz::cells_of(p.width, p.height);
  fuzz::HostArray heights(in, cells, true), values(in, cells, true);
  const MeshRasterizerParameters before = p;
  const MeshRasterizerMesh record = mesh.record();
  const bool record_passed = in.byte() % 16 != 0;
  const int status = MeshRasterizer_RenderMesh(queue, record_passed ? &record : nullptr, heights.get(),
                                               values.get(), &p, callbacks);
  heights.check();
  values.check();
  mesh.check();
  fuzz::check_node_log(status);
  FUZZ_CHECK(std::memcmp(&before, &p, sizeof p) == 0);
  FUZZ_CHECK(status != VANTOR_STATUS_CANCELLED);
  // Refused before the memory probe; a bad index only after it.
  if (!record_passed || queue == nullptr || !heights.passed || cells == 0) {
    FUZZ_CHECK(status == 3);
    fuzz::check_refusal_log(callbacks);
  }
  if (!mesh.indices_valid()) FUZZ_CHECK(status == 3 || status == 2);
  // An accepted call draws what reaches the image, which may be nothing:
  // only a lack of memory fails it.
  if (record_passed && queue != nullptr && heights.passed && cells > 0 && mesh.indices_valid())
    FUZZ_CHECK(status == 0 || status == 2);
  return 0;
}
