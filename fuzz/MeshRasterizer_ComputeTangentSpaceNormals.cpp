// MeshRasterizer_ComputeTangentSpaceNormals with meshes, heights, records
// and callbacks from the input; every output pixel must be written.
#include "common/mesh_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  void* queue = fuzz::node_queue(in);
  const HostCallbacks* callbacks = fuzz::node_callbacks(in);
  fuzz::FuzzMesh mesh(in, false);
  MeshRasterizerParameters p = fuzz::mesh_parameters(in, 24);
  const std::size_t cells = fuzz::cells_of(p.width, p.height);
  fuzz::HostArray heights(in, cells, true), nx(in, cells, true), ny(in, cells, true), nz(in, cells, true);
  GuardedArray<MeshRasterizerFloat2> hits(cells);
  const bool hits_passed = in.byte() % 8 != 0;
  const std::vector<float> heights_before = heights.array.values();
  const MeshRasterizerMesh record = mesh.record();
  const int status = MeshRasterizer_ComputeTangentSpaceNormals(queue, &record, heights.get(), nx.get(), ny.get(),
                                                               nz.get(), hits_passed ? hits.data() : nullptr, &p,
                                                               callbacks);
  for (const auto* array : {&heights, &nx, &ny, &nz}) array->check();
  FUZZ_CHECK(hits.guards_intact());
  mesh.check();
  fuzz::check_node_log(status);
  FUZZ_CHECK(status != VANTOR_STATUS_CANCELLED);
  // The heights are only read (bit for bit, NaN payloads included).
  FUZZ_CHECK(cells == 0 || std::memcmp(heights_before.data(), heights.array.data(), cells * sizeof(float)) == 0);
  if (queue == nullptr || !heights.passed || !nx.passed || !ny.passed || !nz.passed || !hits_passed || cells == 0) {
    FUZZ_CHECK(status == 3);
    fuzz::check_refusal_log(callbacks);
  }
  if (!mesh.indices_valid()) FUZZ_CHECK(status == 3 || status == 2);
  // An accepted call answers for every mesh, an empty one included: only a
  // lack of memory fails it.
  if (queue != nullptr && heights.passed && nx.passed && ny.passed && nz.passed && hits_passed && cells > 0 &&
      mesh.indices_valid())
    FUZZ_CHECK(status == 0 || status == 2);
  return 0;
}
