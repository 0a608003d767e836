// The four exports end to end on small hand-checkable fixtures.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>

#include "mesh_fixtures.hpp"
#include "mesh_rasterizer/delaunay.hpp"
#include "support/presented_processor.hpp"
#include "support/read_only_pages.hpp"

namespace {

using namespace mesh_test;

// The constant is 64 bits wide, so products such as 256 * MiB and sums with an estimate are formed
// in 64 bits and can be compared with the announced byte counts without narrowing.
constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

TEST(MeshRecords, Layouts) {
  // A row pairs a measured number with the literal it must equal. The measured side is an offsetof
  // or a sizeof, so the one comparison loop checks field positions and record sizes alike.
  struct Field {
    std::size_t offset, expected;
  };
  // The offsets fix the binary layout that callers fill in, so inserting, reordering or resizing a
  // field fails here. The last two rows tie the plain records to the SYCL vector types; a
  // three-component sycl vector takes the room of four components, which is why both records carry
  // a fourth word.
  const Field fields[] = {
      {offsetof(MeshRasterizerMesh, positions), 0},
      {offsetof(MeshRasterizerMesh, vertex_count), 8},
      {offsetof(MeshRasterizerMesh, triangles), 16},
      {offsetof(MeshRasterizerMesh, triangle_count), 24},
      {offsetof(MeshRasterizerMesh, normals), 32},
      {sizeof(MeshRasterizerMesh), 40},
      {offsetof(MeshRasterizerParameters, point_count), 8},
      {offsetof(MeshRasterizerParameters, height_scale), 12},
      {offsetof(MeshRasterizerParameters, scale), 28},
      {offsetof(MeshRasterizerParameters, offset_z), 40},
      {offsetof(MeshRasterizerParameters, displacement_offset), 48},
      {offsetof(MeshRasterizerParameters, horizontal_displacement), 52},
      {offsetof(MeshRasterizerParameters, align_bottom), 53},
      {offsetof(MeshRasterizerParameters, supersample), 54},
      {sizeof(MeshRasterizerParameters), 56},
      {offsetof(PointCloudPoint, y), 4},
      {offsetof(PointCloudPoint, value), 8},
      {sizeof(PointCloudPoint), 12},
      {sizeof(MeshRasterizerFloat3), sizeof(sycl::float3)},
      {sizeof(MeshRasterizerTriangle), sizeof(sycl::uint3)},
  };
  for (const Field& f : fields) EXPECT_EQ(f.offset, f.expected);
}

TEST(MeshRecords, Estimates) {
  MeshRasterizerMesh mesh{};
  mesh.vertex_count = 10;
  mesh.triangle_count = 3;
  // The arguments after the mesh are bytes per vertex, width, height and bytes per pixel, and a
  // triangle counts 16 bytes. Here 10 * 16 = 160, 3 * 16 = 48 and 4 * 5 * 16 = 320. The next two
  // lines change one or two of the factors at a time.
  EXPECT_EQ(mesh_rasterizer::mesh_memory_estimate(mesh, 16, 4, 5, 16), 160u + 48 + 320);
  EXPECT_EQ(mesh_rasterizer::mesh_memory_estimate(mesh, 16, 4, 5, 52), 160u + 48 + 1040);
  EXPECT_EQ(mesh_rasterizer::mesh_memory_estimate(mesh, 32, 4, 5, 28), 320u + 48 + 560);
  // The largest 32-bit vertex count makes 32 * vertex_count far exceed 32 bits, so the estimate
  // has to widen the count before it multiplies, not after.
  mesh.vertex_count = 0xffffffffu;
  EXPECT_EQ(mesh_rasterizer::mesh_memory_estimate(mesh, 32, 1, 1, 16), 32ull * 0xffffffffu + 48 + 16);
  // A point counts 32 bytes and a pixel 8, giving 5 * 32 + 20 * 8. Setting the flag adds a flat 16
  // bytes that do not grow with the image: the 4 x 5 case and the 1 x 1 case below both add the
  // same 16.
  EXPECT_EQ(mesh_rasterizer::point_cloud_memory_estimate(5, false, 4, 5), 160u + 160);
  EXPECT_EQ(mesh_rasterizer::point_cloud_memory_estimate(5, true, 4, 5), 160u + 16 + 160);
  // 2^26 points: 32 n is 2^31, past the 32-bit range.
  EXPECT_EQ(mesh_rasterizer::point_cloud_memory_estimate(1 << 26, true, 1, 1), (1ull << 31) + 16 + 8);
}

// Adds nothing to MeshTest. It gives the export tests their suite name and is the common base of
// the fixtures further down, which reach handle(), table and use_device() through it.
class Exports : public MeshTest {};

// The estimate of each export pins the memory probe on a discrete GPU: one
// byte short of E + 256 MiB answers 2 without any callback.
TEST_F(Exports, MemoryProbeUsesEachEstimate) {
  MeshData quad = unit_quad();
  // The triplanar export refuses a mesh without normals, so the quad needs them here even though
  // the other exports are also run with this mesh. They are also why its vertices count 32 bytes
  // instead of 16: 4 * 32 = 128.
  quad.normals.assign(4, {0, 0, 1, 0});
  const MeshRasterizerMesh mesh = quad.record();
  std::vector<float> a(64, 0.0f), b(64, 0.0f), c(64, 0.0f), d(64, 0.0f), e(64, 0.0f);
  std::vector<MeshRasterizerFloat2> hits(64);
  std::vector<PointCloudPoint> points = {{0, 0, 1}, {8, 0, 1}, {0, 8, 1}, {8, 8, 1}};
  MeshRasterizerParameters p = parameters(8, 8);
  p.point_count = 4;
  // The estimates are written out as vertices or points, triangles, then pixels. For the plain
  // mesh case that is 4 * 16 + 2 * 16 + 64 * 16 = 1120 bytes. Supersampling changes just the
  // per-pixel share, to 52 bytes, or to 28 for the triplanar export.
  struct Case {
    const char* name;
    bool supersample;
    std::uint64_t estimate;
  };
  const Case cases[] = {
      {"mesh", false, 64 + 32 + 64 * 16},           {"mesh", true, 64 + 32 + 64 * 52},
      {"triplanar", false, 128 + 32 + 64 * 16},     {"triplanar", true, 128 + 32 + 64 * 28},
      {"point cloud", false, 4 * 32 + 16 + 64 * 8}, {"tangent", false, 64 + 32 + 64 * 16},
      {"tangent", true, 64 + 32 + 64 * 52},
  };
  for (const Case& k : cases) {
    // A spare of 0 leaves the device one byte short and a spare of 1 gives it exactly E + 256 MiB.
    // The pair pins both the estimate and the comparison: exactly enough memory must be accepted,
    // and an estimate wrong by a single byte fails one of the two runs.
    for (std::uint64_t spare : {std::uint64_t{0}, std::uint64_t{1}}) {
      use_device(gpu(false, k.estimate + 256 * MiB - 1 + spare));
      TableA::log.clear();
      p.supersample = k.supersample;
      const std::string name = k.name;
      // Starts at a value that neither branch below expects, so a case whose name matches none of
      // the exports fails instead of passing unrun.
      int status = -1;
      if (name == "mesh") status = MeshRasterizer_RenderMesh(handle(), &mesh, a.data(), b.data(), &p, &table);
      if (name == "triplanar")
        status = MeshRasterizer_RenderMeshWithTriplanarDisplacement(handle(), &mesh, a.data(), b.data(), c.data(),
                                                                    d.data(), &p, &table);
      // All three colour channels are given, so the estimate for this case includes the flat 16
      // bytes for colours.
      if (name == "point cloud")
        status = MeshRasterizer_RenderPointCloud(handle(), points.data(), a.data(), b.data(), c.data(), d.data(),
                                                 e.data(), &p, &table);
      if (name == "tangent")
        status = MeshRasterizer_ComputeTangentSpaceNormals(handle(), &mesh, a.data(), b.data(), c.data(), d.data(),
                                                           hits.data(), &p, &table);
      SCOPED_TRACE(name + (k.supersample ? " supersampled" : ""));
      if (spare == 0) {
        EXPECT_EQ(status, VANTOR_STATUS_OUT_OF_MEMORY);
        EXPECT_EQ(TableA::log.total_calls(), 0u);
      } else {
        EXPECT_EQ(status, VANTOR_STATUS_SUCCESS);
        // A successful run reports progress once, with 0.0. The estimates here are a few
        // kilobytes, so the reservation is the 64 MiB, and the release has to give back the same
        // amount.
        EXPECT_EQ(TableA::log.progress, std::vector<double>{0.0});
        EXPECT_EQ(TableA::log.reserved, std::vector<std::uint64_t>{64 * MiB});
        EXPECT_EQ(TableA::log.released, TableA::log.reserved);
      }
    }
  }
}

// Announcements: max(E, 64 MiB) on CPUs and integrated GPUs, 64 MiB on
// discrete GPUs. E = 16 * 4 + 16 * 2 + 16 * 2048 * 2049 passes 64 MiB.
TEST_F(Exports, AnnouncementPerDeviceKind) {
  // The image is one row taller than 2048 x 2048, whose 16 bytes per pixel would be exactly 64
  // MiB. The extra row adds 32768 bytes and the mesh 96, so the estimate is just larger than the
  // floor and the two possible announcements can be told apart.
  const MeshData quad = unit_quad();
  const MeshRasterizerMesh mesh = quad.record();
  const MeshRasterizerParameters p = parameters(2048, 2049);
  std::vector<float> heights(2048 * 2049, 0.0f);
  // The ull suffix makes the product 64-bit from the first factor on, matching the type the log
  // stores.
  const std::uint64_t estimate = 64 + 32 + 16ull * 2048 * 2049;
  struct Case {
    hostsycl::device_description device;
    std::uint64_t announced;
  };
  const Case cases[] = {
      {hostsycl::native_cpu_description(), estimate},
      {gpu(true), estimate},
      {gpu(false), 64 * MiB},
  };
  for (const Case& c : cases) {
    use_device(c.device);
    // The log gathers calls across runs, so it is emptied before each device; otherwise the
    // comparison with a single reservation would fail from the second case on.
    TableA::log.clear();
    EXPECT_EQ(MeshRasterizer_RenderMesh(handle(), &mesh, heights.data(), nullptr, &p, &table), VANTOR_STATUS_SUCCESS);
    EXPECT_EQ(TableA::log.reserved, std::vector<std::uint64_t>{c.announced});
    EXPECT_EQ(TableA::log.released, TableA::log.reserved);
  }
}

// Every refusal answers 3 before anything else is called back and says which
// argument broke which rule, in exactly one error line.
TEST_F(Exports, RefusedArgumentsSayWhyInOneErrorLine) {
  const MeshData quad = unit_quad();
  const MeshRasterizerMesh mesh = quad.record();
  // Copies of a valid record with one pointer cleared each. The counts stay positive, which is
  // what makes the null pointer an error.
  MeshRasterizerMesh no_positions = mesh, no_triangles = mesh;
  no_positions.positions = nullptr;
  no_triangles.triangles = nullptr;
  std::vector<float> h(64, 0.0f);
  std::vector<MeshRasterizerFloat2> hits(64);
  const MeshRasterizerParameters p = parameters(8, 8);
  const auto sized = [](int w, int hgt, bool supersample) {
    MeshRasterizerParameters q = parameters(w, hgt);
    q.supersample = supersample;
    return q;
  };
  // The sizes sit close to the limits. 46341 is the smallest side whose square, 2147488281, passes
  // 2^31 = 2147483648. 32768 squared is 2^30 and passes the plain rule, but four times that is
  // 2^32, so it can fail on the supersample rule alone.
  const MeshRasterizerParameters no_width = sized(0, 8, false), negative_height = sized(8, -1, false),
                                 too_many = sized(46341, 46341, false), too_many_doubled = sized(32768, 32768, true);
  MeshRasterizerParameters negative_count = p, three_points = p;
  negative_count.point_count = -1;
  three_points.point_count = 3;
  // One buffer stands in for several inputs and outputs at once. That works because refused calls
  // must not touch their images, which the comparison after the loop confirms for the whole
  // buffer.
  float* a = h.data();
  // The lambdas fix the arguments that stay valid and expose the ones a case wants to break, so
  // that a case differs from a good call in the argument it names.
  const auto render = [&](void* q, const MeshRasterizerMesh* m, float* heights, const MeshRasterizerParameters* r) {
    return MeshRasterizer_RenderMesh(q, m, heights, nullptr, r, &table);
  };
  const auto triplanar = [&](const MeshRasterizerMesh* m, const float* b) {
    return MeshRasterizer_RenderMeshWithTriplanarDisplacement(handle(), m, a, a, b, a, &p, &table);
  };
  // The points pointer is null throughout. That is the fault under test for three_points, while
  // the other two cases expect their own fault to be named instead.
  const auto cloud = [&](float* values, const MeshRasterizerParameters* r) {
    return MeshRasterizer_RenderPointCloud(handle(), nullptr, a, values, nullptr, nullptr, nullptr, r, &table);
  };
  const auto tangent = [&](float* y, MeshRasterizerFloat2* out_hits, const MeshRasterizerParameters* r) {
    return MeshRasterizer_ComputeTangentSpaceNormals(handle(), &mesh, a, a, y, a, out_hits, r, &table);
  };
  // The call is stored as a std::function because each lambda in the table has a type of its own.
  // They capture by reference, so the records and buffers above must outlive the loop.
  struct Case {
    std::string expected;
    std::function<int()> call;
  };
  // Some rows also fix the order of the checks. The mesh passed to triplanar lacks normals in both
  // of its cases, yet with a null displacement_b the single line names that argument: null
  // arguments are reported before the contents of the mesh are looked at.
  const Case cases[] = {
      {"Error: queue must not be null", [&] { return render(nullptr, &mesh, a, &p); }},
      {"Error: mesh must not be null", [&] { return render(handle(), nullptr, a, &p); }},
      {"Error: heights must not be null", [&] { return render(handle(), &mesh, nullptr, &p); }},
      {"Error: parameters must not be null", [&] { return render(handle(), &mesh, a, nullptr); }},
      {"Error: width and height must be > 0", [&] { return render(handle(), &mesh, a, &no_width); }},
      {"Error: width and height must be > 0", [&] { return render(handle(), &mesh, a, &negative_height); }},
      {"Error: width * height must be below 2^31", [&] { return render(handle(), &mesh, a, &too_many); }},
      {"Error: 4 * width * height must be below 2^31 with supersample",
       [&] { return render(handle(), &mesh, a, &too_many_doubled); }},
      {"Error: mesh positions must not be null when vertex_count > 0",
       [&] { return render(handle(), &no_positions, a, &p); }},
      {"Error: mesh triangles must not be null when triangle_count > 0",
       [&] { return render(handle(), &no_triangles, a, &p); }},
      // The triplanar export needs normals.
      {"Error: mesh normals must not be null when vertex_count > 0", [&] { return triplanar(&mesh, a); }},
      {"Error: displacement_b must not be null", [&] { return triplanar(&mesh, nullptr); }},
      {"Error: point_count must be >= 0", [&] { return cloud(a, &negative_count); }},
      {"Error: points must not be null when point_count > 0", [&] { return cloud(a, &three_points); }},
      {"Error: triangle_values must not be null", [&] { return cloud(nullptr, &p); }},
      {"Error: normal_y must not be null", [&] { return tangent(nullptr, hits.data(), &p); }},
      {"Error: hits must not be null", [&] { return tangent(a, nullptr, &p); }},
      {"Error: width * height must be below 2^31", [&] { return tangent(a, hits.data(), &too_many); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    TableA::log.clear();
    EXPECT_EQ(c.call(), VANTOR_STATUS_ERROR);
    EXPECT_EQ(TableA::log.errors, std::vector<std::string>{c.expected});
    // The one call counted is the error line itself, so there was no reservation, release or
    // progress report before the refusal.
    EXPECT_EQ(TableA::log.total_calls(), 1u);
  }
  EXPECT_EQ(h, std::vector<float>(64, 0.0f));
}

// Inputs the exports only read may lie in read-only memory: no device copies
// anything back into them (an emulated GPU copies device arrays back when
// they go).
TEST_F(Exports, ReadOnlyInputsAreNeverWritten) {
  MeshData quad = unit_quad(0.25f, 0.25f, 0.25f, 0.25f);
  quad.normals.assign(4, {0, 0, 1, 0});
  // The vectors' contents are placed in read-only pages, where a stray write faults at once
  // instead of having to be noticed by a later comparison.
  const ReadOnlyPages positions(quad.positions), normals(quad.normals);
  const ReadOnlyPages triangles(quad.triangles);
  // record() supplies the counts, then the three pointers are redirected to the protected copies.
  // Leaving one of them as it was would quietly drop that array from the test.
  MeshRasterizerMesh mesh = quad.record();
  mesh.positions = positions.data();
  mesh.normals = normals.data();
  mesh.triangles = triangles.data();
  const ReadOnlyPages displacement(std::vector<float>(64, 2.0f));
  const ReadOnlyPages terrain(std::vector<float>(64, 0.3f));
  const ReadOnlyPages points(std::vector<PointCloudPoint>{{0, 0, 1}, {8, 0, 2}, {0, 8, 3}, {8, 8, 4}});
  // The CPU pass has to come first: it relies on the device the fixture starts with, and nothing
  // switches back after use_device().
  for (bool gpu_device : {false, true}) {
    SCOPED_TRACE(gpu_device ? "emulated GPU" : "CPU");
    if (gpu_device) use_device(gpu(false));
    MeshRasterizerParameters p = parameters(8, 8);
    p.point_count = 4;
    // The normals start at 42, which no encoded normal can hold, so the check of nz below fails if
    // the results stay on the device.
    std::vector<float> heights(64, 0.0f), values(64, 0.0f), nx(64, 42.0f), ny(64, 42.0f), nz(64, 42.0f);
    std::vector<MeshRasterizerFloat2> hits(64);
    EXPECT_EQ(MeshRasterizer_RenderMesh(handle(), &mesh, heights.data(), values.data(), &p, &table),
              VANTOR_STATUS_SUCCESS);
    EXPECT_EQ(MeshRasterizer_RenderMeshWithTriplanarDisplacement(handle(), &mesh, heights.data(), displacement.data(),
                                                                 displacement.data(), displacement.data(), &p,
                                                                 &table),
              VANTOR_STATUS_SUCCESS);
    EXPECT_EQ(MeshRasterizer_RenderPointCloud(handle(), points.data(), heights.data(), values.data(), nullptr,
                                              nullptr, nullptr, &p, &table),
              VANTOR_STATUS_SUCCESS);
    // The heights go in through mutable_data(), so the parameter's type does not protect them; the
    // pages do. This export reads heights that the drawing exports would write, which makes it the
    // likeliest place for an unwanted copy back.
    EXPECT_EQ(MeshRasterizer_ComputeTangentSpaceNormals(handle(), &mesh, terrain.mutable_data(), nx.data(),
                                                        ny.data(), nz.data(), hits.data(), &p, &table),
              VANTOR_STATUS_SUCCESS);
    EXPECT_EQ(nz, std::vector<float>(64, 1.0f));  // the outputs did come back
    EXPECT_EQ(terrain.values(), std::vector<float>(64, 0.3f));
  }
  EXPECT_TRUE(TableA::log.errors.empty());
}

TEST_F(Exports, VertexIndexOutOfRangeIsAnErrorNotARead) {
  MeshData quad = unit_quad();
  // The quad has vertices 0 to 3, so 4 is the first index out of range. The other two corners are
  // valid, which means that the check has to look at each corner and not just the first.
  quad.triangle(0, 1, 4);
  // Without normals the triplanar export would stop at its earlier check and report that instead
  // of the index.
  quad.normals.assign(4, {0, 0, 1, 0});
  const MeshRasterizerMesh mesh = quad.record();
  std::vector<float> h(64, 0.0f);
  std::vector<MeshRasterizerFloat2> hits(64);
  const MeshRasterizerParameters p = parameters(8, 8);
  EXPECT_EQ(MeshRasterizer_RenderMesh(handle(), &mesh, h.data(), nullptr, &p, &table), VANTOR_STATUS_ERROR);
  EXPECT_EQ(MeshRasterizer_RenderMeshWithTriplanarDisplacement(handle(), &mesh, h.data(), h.data(), h.data(),
                                                               h.data(), &p, &table),
            VANTOR_STATUS_ERROR);
  EXPECT_EQ(MeshRasterizer_ComputeTangentSpaceNormals(handle(), &mesh, h.data(), h.data(), h.data(), h.data(),
                                                      hits.data(), &p, &table),
            VANTOR_STATUS_ERROR);
  // The log is not cleared between the three calls, so it must hold the same line three times, one
  // from each export that takes a mesh.
  EXPECT_EQ(TableA::log.errors, std::vector<std::string>(3, "Error: triangle vertex index out of range"));
  EXPECT_TRUE(TableA::log.progress.empty());  // refused before the rasterizer exists
}

// The fourth word of a triangle record is unused, whatever it holds.
TEST_F(Exports, UnusedTriangleWordIsNotAnIndex) {
  MeshData quad = unit_quad(0.5f, 0.5f, 0.5f, 0.5f);
  // With four vertices this value would be far out of range as an index, so reading the fourth
  // word as a corner would bring an error or a wild read.
  for (MeshRasterizerTriangle& t : quad.triangles) t.unused = 0xffffffffu;
  const MeshRasterizerMesh mesh = quad.record();
  std::vector<float> h(64, 0.0f);
  const MeshRasterizerParameters p = parameters(8, 8);
  EXPECT_EQ(MeshRasterizer_RenderMesh(handle(), &mesh, h.data(), nullptr, &p, &table), VANTOR_STATUS_SUCCESS);
  EXPECT_TRUE(TableA::log.errors.empty());
}

// The work-balanced rasterizer is built once per instruction-set level:
// every level built and offered gives the baseline's heights (the second
// image is left out: where heights tie, threads race for it), on a mesh of
// small triangles (rows shorter than a block), large ones (many
// runs, wide rows) and some reaching past the image's edges.
TEST_F(Exports, RenderMeshSameResultsAtEveryInstructionSetLevel) {
  using kernel_variants::InstructionSet;
  MeshData mesh;
  // The fixed seed repeats the same number sequence, but the order in which the arguments of
  // vertex() are evaluated is up to the compiler, so the mesh may differ between builds. That does
  // no harm: the levels are compared with one another on one mesh, not with stored heights.
  std::mt19937 random(11);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f), jitter(-0.04f, 0.04f);
  for (int i = 0; i < 600; ++i) {
    // A corner strays from its centre by up to 0.04 in x and y for small triangles and by up to 12
    // * 0.04 = 0.48 for the 60 large ones, which can span most of the mesh.
    const float spread = i % 10 == 0 ? 12.0f : 1.0f;  // every tenth triangle is large
    const float cx = unit(random), cy = unit(random);
    for (int corner = 0; corner < 3; ++corner)
      mesh.vertex(cx + spread * jitter(random), cy + spread * jitter(random), unit(random));
    // Triangles share no vertices: triangle i owns vertices 3i to 3i + 2, so triangle 2 uses 6, 7
    // and 8.
    const std::uint32_t first = static_cast<std::uint32_t>(3 * i);
    mesh.triangle(first, first + 1, first + 2);
  }
  const MeshRasterizerMesh record = mesh.record();
  // 97 is one more than a multiple of 8 and of 16, so full-width rows cannot be split evenly into
  // blocks of those sizes and the handling of row ends is exercised too.
  MeshRasterizerParameters p = parameters(97, 83);
  p.scale = 1.3f;  // the fitted mesh reaches past every edge
  struct Run {
    std::vector<float> heights, values;
  };
  for (const bool with_values : {false, true}) {
    SCOPED_TRACE(with_values ? "with values" : "heights only");
    std::vector<Run> runs;
    for (const InstructionSet s : {InstructionSet::x86_64, InstructionSet::x86_64_v3, InstructionSet::x86_64_v4}) {
      // A level the processor lacks would crash on its first unknown instruction, and one that was
      // not built has no kernels to choose. The comparison relies on the enumerators rising with
      // the level.
      if (s > kernel_variants::processor_instruction_set() || !kernel_variants::kernels_built_for(s)) continue;
      // This has to be a named object in the loop body, so that it is still alive during the
      // render call below and gone before the next level is presented.
      PresentedProcessor presented(s);
      Run run{std::vector<float>(97 * 83, 0.0f), std::vector<float>(97 * 83, -1.0f)};
      ASSERT_EQ(MeshRasterizer_RenderMesh(handle(), &record, run.heights.data(),
                                          with_values ? run.values.data() : nullptr, &p, &table),
                VANTOR_STATUS_SUCCESS);
      runs.push_back(run);
    }
    // Guards the use of runs[0] below, which would be undefined on an empty vector.
    ASSERT_FALSE(runs.empty());
    // More than 2000 of the 97 * 83 = 8051 pixels must be drawn. Without this, levels that all
    // drew nothing would agree perfectly.
    EXPECT_GT(std::count_if(runs[0].heights.begin(), runs[0].heights.end(), [](float h) { return h > 0.0f; }), 2000);
    // The first run is the reference, and it is the baseline where that was built, because the
    // levels are tried in rising order. memcmp demands identical bits, so even a difference in the
    // last place or in the sign of zero counts.
    for (const Run& other : runs)
      EXPECT_EQ(std::memcmp(runs[0].heights.data(), other.heights.data(), other.heights.size() * sizeof(float)), 0);
  }
}

// The unit quad, flat at z = 0, scaled by 0.625: 5 pixels wide centred on
// the 8 x 8 image, edges on pixel centres 1.5 and 6.5, height 0.5.
class QuadOnEightByEight : public Exports {
 protected:
  // Both images are reset on each call, so a test can render repeatedly. Heights start at 0, the
  // background an edge pixel is averaged with, while the values start at 7 as a mark for pixels
  // that were not written.
  int render(bool supersample, bool with_values) {
    heights.assign(64, 0.0f);
    values.assign(64, 7.0f);
    record = parameters(8, 8);
    record.scale = 0.625f;
    record.supersample = supersample;
    const MeshRasterizerMesh mesh = quad.record();
    return MeshRasterizer_RenderMesh(handle(), &mesh, heights.data(), with_values ? values.data() : nullptr, &record,
                                     &table);
  }
  MeshData quad = unit_quad();
  std::vector<float> heights, values;
  // Kept as a member instead of a local in render(), so that a test can look at it after the call
  // and see whether the export changed it.
  MeshRasterizerParameters record{};
};

TEST_F(QuadOnEightByEight, RendersWithAndWithoutSupersampling) {
  // The quad consists of triangles 0 and 1, so these are the two values the second image may hold
  // where it is drawn.
  const float r0 = mesh_rasterizer::triangle_random_value(0), r1 = mesh_rasterizer::triangle_random_value(1);
  const MeshData untouched = quad;
  for (bool gpu_device : {false, true}) {
    if (gpu_device) use_device(gpu(false));
    // Covered share of each pixel column (and row): supersampled, the edge
    // pixels 1 and 6 hold one covered sub-pixel of two.
    const float plain[8] = {0, 1, 1, 1, 1, 1, 1, 0};
    // At double resolution the quad runs from 3 to 13, covering the sub-pixel centres 3.5 to 12.5,
    // that is sub-pixels 3 to 12. Pixel 1 owns sub-pixels 2 and 3 and pixel 6 owns 12 and 13, so
    // each is half covered. Without supersampling, centres 1.5 and 6.5 lie exactly on the edges
    // and count as covered.
    const float halved[8] = {0, 0.5f, 1, 1, 1, 1, 0.5f, 0};
    for (bool supersample : {false, true}) {
      SCOPED_TRACE(std::string(gpu_device ? "gpu" : "cpu") + (supersample ? " supersampled" : ""));
      ASSERT_EQ(render(supersample, true), VANTOR_STATUS_SUCCESS);
      const float* share = supersample ? halved : plain;
      for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
          const int i = y * 8 + x;
          const float covered = share[x] * share[y];
          // The shares of column and row multiply. Supersampled, pixel (1, 1) has 0.5 * 0.5 = 0.25
          // of its area covered and ends at 0.125, while an edge pixel such as (1, 3) ends at
          // 0.25.
          EXPECT_FLOAT_EQ(heights[i], 0.5f * covered) << x << "," << y;
          if (covered == 0.0f) {
            EXPECT_EQ(values[i], 7.0f) << x << "," << y;
          }
          // Pixels on the shared diagonal may go to either triangle, so both values are accepted.
          // Supersampled runs are left out of this check.
          if (covered == 1.0f && !supersample) {
            EXPECT_TRUE(values[i] == r0 || values[i] == r1) << x << "," << y;
          }
        }
      }
      // The caller's record and mesh are as they were.
      EXPECT_EQ(record.width, 8);
      // Supersampling works at twice the size, so these would show 16 if the doubling were done in
      // the caller's record.
      EXPECT_EQ(record.height, 8);
      EXPECT_EQ(std::memcmp(quad.positions.data(), untouched.positions.data(), 4 * sizeof(MeshRasterizerFloat3)), 0);
    }
  }
}

TEST_F(QuadOnEightByEight, WithoutSecondImageAndWithoutTriangles) {
  ASSERT_EQ(render(false, false), VANTOR_STATUS_SUCCESS);
  EXPECT_EQ(values, std::vector<float>(64, 7.0f));
  EXPECT_FLOAT_EQ(heights[3 * 8 + 3], 0.5f);
  // Removes the triangles but keeps the four vertices. render() builds a new mesh record on each
  // call, so the change is picked up.
  quad.triangles.clear();
  for (bool supersample : {false, true}) {
    ASSERT_EQ(render(supersample, true), VANTOR_STATUS_SUCCESS);
    EXPECT_EQ(heights, std::vector<float>(64, 0.0f));
    EXPECT_EQ(values, std::vector<float>(64, 7.0f));
  }
  EXPECT_TRUE(TableA::log.errors.empty());
}

// Meshes of which nothing reaches the image: the drawing exports answer 0
// and leave the images exactly as they were, with or without supersampling.
void expect_nothing_drawn(void* queue, const HostCallbacks& table) {
  const float infinity = std::numeric_limits<float>::infinity();
  // The indices below rely on 5 x 5 vertices forming 4 x 4 squares, numbered row by row: the
  // corner squares are 0, 3, 12 and 15, and vertex 12 is the one in the middle.
  const MeshData grid = grid_mesh(5);
  MeshData without_triangles = grid;
  without_triangles.triangles.clear();
  // The four corner squares only: scaled by 10 about the middle of the
  // image, each lies beyond an edge.
  MeshData corners = grid;
  // The corners still span the full extent of the grid, so its overall bounds cover the image and
  // do not by themselves show that nothing is visible. In fractions of the image the first square
  // runs from 0 to 0.25; scaled by 10 about 0.5 it runs from -4.5 to -2.
  corners.triangles.clear();
  for (int square : {0, 3, 12, 15})  // two triangles per square, row by row
    for (int k : {0, 1}) corners.triangles.push_back(grid.triangles[std::size_t(2 * square + k)]);
  // One vertex out of 25 is made infinite in each copy. The expected outcome is that the whole
  // mesh is left undrawn without an error, not just the triangles touching that vertex.
  MeshData far_vertex = grid, sunk_vertex = grid;
  far_vertex.positions[12].x = infinity;
  sunk_vertex.positions[12].z = -infinity;
  // Triplanar meshes are in fractions of the image: this one lies at x 2..2.4.
  MeshData beyond_right = grid;
  for (MeshRasterizerFloat3& v : beyond_right.positions) v = {2.0f + 0.1f * v.x, 0.1f * v.y, 0.25f, 0.0f};
  MeshData facing_away = grid;
  // The grid is first shrunk to lie inside the image, so its position cannot be the reason that
  // nothing is drawn. Swapping two corners then reverses the winding of each triangle, which
  // leaves the orientation as the cause.
  for (MeshRasterizerFloat3& v : facing_away.positions) v = {0.25f * v.x, 0.25f * v.y, 0.25f, 0.0f};
  for (MeshRasterizerTriangle& t : facing_away.triangles) std::swap(t.b, t.c);

  enum class Export { mesh, triplanar };
  struct Case {
    const char* what;
    Export target;
    // A reference, so the meshes above, including the empty one, must be named locals that live as
    // long as the table.
    const MeshData& mesh;
    float offset_x, scale;
  };
  const MeshData empty;
  const Case cases[] = {
      {"no vertices and no triangles", Export::mesh, empty, 0.0f, 1.0f},
      {"vertices without triangles", Export::mesh, without_triangles, 0.0f, 1.0f},
      {"the mesh placed off the image", Export::mesh, grid, 3.0f, 1.0f},
      {"every triangle outside the image", Export::mesh, corners, 0.0f, 10.0f},
      {"a vertex at +infinity", Export::mesh, far_vertex, 0.0f, 1.0f},
      {"a vertex at z = -infinity", Export::mesh, sunk_vertex, 0.0f, 1.0f},
      {"triplanar: no vertices and no triangles", Export::triplanar, empty, 0.0f, 1.0f},
      {"triplanar: vertices without triangles", Export::triplanar, without_triangles, 0.0f, 1.0f},
      {"triplanar: every triangle outside the image", Export::triplanar, beyond_right, 0.0f, 1.0f},
      {"triplanar: every triangle facing away", Export::triplanar, facing_away, 0.0f, 1.0f},
  };
  std::vector<float> before(64 * 64), displacement(64 * 64, 0.5f);
  // The starting heights repeat every 7 pixels, which does not divide the row length of 64, so
  // neighbouring pixels and rows differ. An export that averaged, resampled or shifted the image
  // on its way through would alter this pattern, where a constant image would hide it.
  for (std::size_t i = 0; i < before.size(); ++i) before[i] = 0.25f * float(i % 7);
  for (const Case& c : cases) {
    for (bool supersample : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (supersample ? ", supersampled" : ""));
      TableA::log.clear();
      MeshRasterizerParameters p = parameters(64, 64);
      p.offset_x = c.offset_x;
      p.scale = c.scale;
      p.supersample = supersample;
      const MeshRasterizerMesh mesh = c.mesh.record();
      // Fresh copies for each run, so damage done by one case cannot carry over into the next.
      std::vector<float> heights = before, values(before.size(), 7.0f);
      const int status =
          c.target == Export::mesh
              ? MeshRasterizer_RenderMesh(queue, &mesh, heights.data(), values.data(), &p, &table)
              : MeshRasterizer_RenderMeshWithTriplanarDisplacement(queue, &mesh, heights.data(), displacement.data(),
                                                                   displacement.data(), displacement.data(), &p,
                                                                   &table);
      EXPECT_EQ(status, VANTOR_STATUS_SUCCESS);
      EXPECT_EQ(TableA::log.errors, std::vector<std::string>{});
      EXPECT_EQ(heights, before);
      EXPECT_EQ(values, std::vector<float>(before.size(), 7.0f));
    }
  }
}

TEST_F(Exports, NothingVisibleLeavesTheImagesAsTheyWere) { expect_nothing_drawn(handle(), table); }

// Here the images travel to the device and may be copied back, so leaving them as they were also
// depends on what that copy returns.
TEST_F(Exports, NothingVisibleOnADeviceWithItsOwnMemory) {
  use_device(gpu(false));
  expect_nothing_drawn(handle(), table);
}

TEST_F(Exports, TriplanarRaisesTheNormalisedMesh) {
  // Unit quad at z = 0.25 facing up, A = 2, strength 0.5, height_scale 0.5:
  // every pixel ends at (0.25 + 2 * 0.5) / 0.5 = 2.5, over any lower height.
  MeshData quad = unit_quad(0.25f, 0.25f, 0.25f, 0.25f);
  quad.normals.assign(4, {0, 0, 1, 0});
  const MeshRasterizerMesh mesh = quad.record();
  // The quad faces straight up, so A alone should count. The 9 in the other two inputs would lift
  // the result well above 2.5 if any of their weight leaked in.
  std::vector<float> a(64, 2.0f), bc(64, 9.0f);
  for (bool gpu_device : {false, true}) {
    if (gpu_device) use_device(gpu(false));
    for (bool supersample : {false, true}) {
      MeshRasterizerParameters p = parameters(8, 8);
      p.height_scale = 0.5f;
      p.displacement_strength = 0.5f;
      p.supersample = supersample;
      std::vector<float> heights(64, 1.0f);
      // One pixel starts above the raised mesh, the others at 1.0 below it, so both outcomes of
      // keeping the higher value are seen in one image. Supersampled, its four sub-pixels all keep
      // 3, and so does their average.
      heights[9] = 3.0f;
      ASSERT_EQ(MeshRasterizer_RenderMeshWithTriplanarDisplacement(handle(), &mesh, heights.data(), a.data(),
                                                                   bc.data(), bc.data(), &p, &table),
                VANTOR_STATUS_SUCCESS);
      for (int i = 0; i < 64; ++i) {
        if (i == 9)
          EXPECT_EQ(heights[i], 3.0f);  // higher than the mesh: kept
        else
          EXPECT_NEAR(heights[i], 2.5f, 1e-6f) << i << " " << gpu_device << supersample;
      }
      EXPECT_EQ(p.width, 8);
    }
  }
}

TEST(PointCloudBorder, Rule) {
  struct Case {
    float v, expected;
  };
  // For a size of 32 the kept range is 1 up to but not including 31. Lower values go to -10 and
  // the rest to 32 + 9 = 41, however far out they were. The pairs 0.999 and 1, and 30.9999 and 31,
  // pin which side each limit belongs to.
  const Case cases[] = {{0.5f, -10.0f}, {-3.0f, -10.0f}, {0.999f, -10.0f}, {1.0f, 1.0f},
                        {30.9999f, 30.9999f}, {31.0f, 41.0f}, {1e30f, 41.0f}, {15.25f, 15.25f}};
  for (const Case& c : cases) EXPECT_EQ(mesh_rasterizer::border_clamp(c.v, 32), c.expected) << c.v;
  // A NaN has to come through unchanged instead of being moved to a border, so that a bad
  // coordinate remains visible as one to the triangulation.
  EXPECT_TRUE(std::isnan(mesh_rasterizer::border_clamp(std::nanf(""), 32)));
}

TEST(PointCloudColour, MostTypicalSample) {
  // Uniform channels: all densities equal, sample 0 wins.
  const float red[2] = {1, 1}, green[2] = {0.5f, 0.5f}, blue[2] = {0, 0};
  // The triangle covers a 2 x 1 image. Both columns hold the same colour, so the expected result
  // does not depend on which samples read which column.
  sycl::float3 c = mesh_rasterizer::representative_colour({0, 0}, {2, 0}, {0, 1}, red, green, blue, 2, 1);
  EXPECT_EQ(c.x(), 1.0f);
  EXPECT_EQ(c.y(), 0.5f);
  // Column 1 is read by the three samples with wB >= 0.5 only: column 0's
  // colour is the typical one.
  const float r2[2] = {1, 0}, b2[2] = {0, 1};
  c = mesh_rasterizer::representative_colour({0, 0}, {2, 0}, {0, 1}, r2, green, b2, 2, 1);
  EXPECT_EQ(c.x(), 1.0f);
  EXPECT_EQ(c.z(), 0.0f);
}

class PointCloud : public Exports {
 protected:
  // Passing a null first channel while the other two stay set selects the plain road. The images
  // are members that run() does not reset, so a test that calls it twice must refill them if it
  // wants to tell the runs apart.
  int run(const std::vector<PointCloudPoint>& points, bool colours) {
    MeshRasterizerParameters p = parameters(32, 24);
    p.point_count = static_cast<int32_t>(points.size());
    return MeshRasterizer_RenderPointCloud(handle(), points.data(), heights.data(), values.data(),
                                           colours ? c1.data() : nullptr, c2.data(), c3.data(), &p, &table);
  }
  std::vector<float> heights = std::vector<float>(32 * 24, -5.0f), values = std::vector<float>(32 * 24, -5.0f);
  std::vector<float> c1 = std::vector<float>(32 * 24, 0.25f), c2 = std::vector<float>(32 * 24, 0.5f),
                     c3 = std::vector<float>(32 * 24, 0.75f);
};

// Interpolating between three points of a plane gives back the plane, so the expected height at a
// position does not depend on which triangle covers it.
float plane(float x, float y) { return 0.25f * x - 0.5f * y + 3.0f; }

TEST_F(PointCloud, PointsOfAPlaneReproduceThePlane) {
  // Corners already beyond the border rule's reach, the rest inside.
  std::vector<PointCloudPoint> points;
  // These positions are where the border rule would send them anyway: -10 on the low side, 32 + 9
  // = 41 and 24 + 9 = 33 on the high side. A corner at (0, 0) would be moved after its height had
  // been taken from the plane and would no longer lie on it. The random points stay within the
  // range the rule leaves alone.
  for (auto [x, y] : {std::pair{-10.0f, -10.0f}, {41.0f, -10.0f}, {-10.0f, 33.0f}, {41.0f, 33.0f}})
    points.push_back({x, y, plane(x, y)});
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> ux(1.0f, 31.0f), uy(1.0f, 23.0f);
  for (int i = 0; i < 40; ++i) {
    const float x = ux(rng), y = uy(rng);
    points.push_back({x, y, plane(x, y)});
  }
  // Each pixel's triangle, told by its random value; the value it carries is
  // the plane where the 1.005 enlargement about that triangle's centroid
  // maps the pixel centre back to.
  std::vector<double> coords;
  // The points are triangulated a second time here. They must go in in the same order as in run(),
  // so that triangle t has the same number, and with it the same random value, as in the export.
  for (const PointCloudPoint& p : points) {
    coords.push_back(p.x);
    coords.push_back(p.y);
  }
  const delaunay::Triangulation triangulation(coords);
  std::map<float, sycl::float2> centroid_of_value;
  for (std::size_t t = 0; t < triangulation.triangles.size() / 3; ++t) {
    sycl::float2 g(0.0f, 0.0f);
    for (int k = 0; k < 3; ++k) {
      const PointCloudPoint& p = points[triangulation.triangles[3 * t + k]];
      g += sycl::float2(p.x, p.y) / 3.0f;
    }
    // The map is keyed by the exact float, which works because the export writes the value
    // unblended. Two triangles sharing a value would leave just the later centroid, so the lookup
    // depends on the values being distinct.
    centroid_of_value[mesh_rasterizer::triangle_random_value(static_cast<std::uint32_t>(t))] = g;
  }
  for (bool gpu_device : {false, true}) {
    if (gpu_device) use_device(gpu(false));
    // Without the refill the second device would start from the first one's results, and a run
    // that wrote nothing would still pass.
    std::fill(heights.begin(), heights.end(), -5.0f);
    std::fill(values.begin(), values.end(), -5.0f);
    ASSERT_EQ(run(points, false), VANTOR_STATUS_SUCCESS);
    for (int y = 0; y < 24; ++y)
      for (int x = 0; x < 32; ++x) {
        const int i = y * 32 + x;
        // Shows that the pixel was drawn, since the fill value -5 is not expected among the keys.
        // It must stop the test before the lookup below, where operator[] would insert a zero
        // centroid for an unknown value and carry on.
        ASSERT_EQ(centroid_of_value.count(values[i]), 1u) << x << "," << y;
        const sycl::float2 g = centroid_of_value[values[i]];
        // Undoes the enlargement: with a centroid at x = 10, the pixel centre 12.5 maps back to 10
        // + 2.5 / 1.005, about 12.488. On this plane the shift changes the height by about 0.003,
        // well above the tolerance of 0.0002, so leaving it out would fail.
        const sycl::float2 p = g + (sycl::float2(x + 0.5f, y + 0.5f) - g) / 1.005f;
        EXPECT_NEAR(heights[i], plane(p.x(), p.y()), 2e-4f) << x << "," << y;
      }
    EXPECT_EQ(c1, std::vector<float>(32 * 24, 0.25f));  // two channels only: plain road
  }
}

TEST_F(PointCloud, ColourRoadFillsTrianglesWithTheirColour) {
  // One triangle, (-10, -10), (30, -10), (-10, 22) after the border rule,
  // over a channel that is 0.9 in columns 0 to 2 and 0.1 elsewhere: 7 of the
  // 13 samples fall in the stripe (those with wB < 0.325), so the triangle
  // takes 0.9 everywhere it covers.
  std::vector<PointCloudPoint> points = {{0, 0, 1}, {30, 0, 1}, {0, 22, 1}};
  // In the triangle x = -10 + 40 wB, so x < 3 means wB < 0.325. The other two channels are
  // constant, so whichever sample wins, they must come out as they were.
  for (int i = 0; i < 32 * 24; ++i) c1[i] = (i % 32) < 3 ? 0.9f : 0.1f;
  ASSERT_EQ(run(points, true), VANTOR_STATUS_SUCCESS);
  // Pixel 0 lies in the stripe and held 0.9 already. Pixel (10, 2) lies outside it and held 0.1,
  // so it is the one that shows the triangle's colour being painted over the channel.
  for (int i : {0, 2 * 32 + 10}) {
    EXPECT_EQ(heights[i], 1.0f);
    EXPECT_EQ(values[i], mesh_rasterizer::triangle_random_value(0));
    EXPECT_EQ(c1[i], 0.9f);
    EXPECT_EQ(c2[i], 0.5f);
    EXPECT_EQ(c3[i], 0.75f);
  }
  // Beyond the hypotenuse: the caller's values.
  EXPECT_EQ(heights[20 * 32 + 28], -5.0f);
  EXPECT_EQ(c1[20 * 32 + 28], 0.1f);
}

TEST_F(PointCloud, NoTriangulationIsStatusThreeAndTouchesNothing) {
  const float nan = std::nanf("");
  // No points, too few points, four points on one line, and a NaN coordinate. The collinear points
  // lie between 1 and 23 on purpose: the border rule would move points nearer the edge and could
  // bend the line into a real triangle.
  const std::vector<std::vector<PointCloudPoint>> cases = {
      {}, {{5, 5, 1}, {6, 6, 1}}, {{2, 2, 1}, {4, 4, 1}, {6, 6, 1}, {8, 8, 1}}, {{2, 2, 1}, {9, 2, 1}, {nan, 7, 1}}};
  for (const auto& points : cases) {
    TableA::log.clear();
    EXPECT_EQ(run(points, true), VANTOR_STATUS_ERROR);
    EXPECT_EQ(TableA::log.errors, std::vector<std::string>{"Error: not triangulation"});
    EXPECT_TRUE(TableA::log.progress.empty());
    EXPECT_EQ(TableA::log.released, TableA::log.reserved);
  }
  // The images were not refilled between the cases, so one check at the end covers the four runs.
  EXPECT_EQ(heights, std::vector<float>(32 * 24, -5.0f));
  EXPECT_EQ(values, std::vector<float>(32 * 24, -5.0f));
  EXPECT_EQ(c1, std::vector<float>(32 * 24, 0.25f));
}

class TangentNormals : public Exports {
 protected:
  int run(const MeshData& mesh_data, int w, int h, float height_scale) {
    const MeshRasterizerMesh mesh = mesh_data.record();
    MeshRasterizerParameters p = parameters(w, h);
    p.height_scale = height_scale;
    const std::size_t n = static_cast<std::size_t>(w) * h;
    // The outputs are filled with 42, outside the 0 to 1 range of an encoded normal and outside
    // the 8 x 8 images used here, so a pixel that was skipped shows up in the callers' checks.
    nx.assign(n, 42.0f);
    ny.assign(n, 42.0f);
    nz.assign(n, 42.0f);
    hits.assign(n, {42.0f, 42.0f});
    // The caller must have filled heights with w * h values before calling run(). The copy lets
    // each run confirm that the export leaves this input alone; the check is an EXPECT because a
    // fatal assertion cannot be used in a function that returns a value.
    heights_before = heights;
    const int status = MeshRasterizer_ComputeTangentSpaceNormals(handle(), &mesh, heights.data(), nx.data(),
                                                                 ny.data(), nz.data(), hits.data(), &p, &table);
    EXPECT_EQ(heights, heights_before);
    return status;
  }
  std::vector<float> heights, heights_before, nx, ny, nz;
  std::vector<MeshRasterizerFloat2> hits;
};

TEST_F(TangentNormals, FlatHeightsUnderAFlatMeshAreFlatEverywhere) {
  const MeshData quad = unit_quad();
  const MeshData before = quad;
  for (bool gpu_device : {false, true}) {
    if (gpu_device) use_device(gpu(false));
    heights.assign(64, 0.3f);
    ASSERT_EQ(run(quad, 8, 8, 0.5f), VANTOR_STATUS_SUCCESS);
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) {
        const int i = y * 8 + x;
        // The last column and row too: the vertical ray is met in its column.
        EXPECT_FLOAT_EQ(nx[i], 0.5f) << x << "," << y;
        EXPECT_FLOAT_EQ(ny[i], 0.5f) << x << "," << y;
        EXPECT_FLOAT_EQ(nz[i], 1.0f) << x << "," << y;
        // The hit is the pixel centre limited to the last sample at 7: pixel 3 gives 3.5, while
        // pixel 7 gives 7 and not 7.5.
        EXPECT_FLOAT_EQ(hits[i].x, std::min(x + 0.5f, 7.0f));
        EXPECT_FLOAT_EQ(hits[i].y, std::min(y + 0.5f, 7.0f));
      }
    EXPECT_EQ(std::memcmp(quad.positions.data(), before.positions.data(), 4 * sizeof(MeshRasterizerFloat3)), 0);
  }
}

TEST_F(TangentNormals, RampTiltsTheNormalAgainstTheSlope) {
  // H = 0.25 x, height_scale 0.5 on 8 pixels: global normal (-32 a, 0, 8)
  // inside, (-16 a, 0, 8) in the first column where the neighbour repeats.
  heights.assign(64, 0.0f);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) heights[y * 8 + x] = 0.25f * x;
  ASSERT_EQ(run(unit_quad(), 8, 8, 0.5f), VANTOR_STATUS_SUCCESS);
  // With a = 0.25 the inner normal is (-8, 0, 8), or (-0.707, 0, 0.707) at unit length. Stored as
  // 0.5 + 0.5 n it becomes about 0.146 and 0.854. In the first column (-4, 0, 8) gives -1 and 2
  // over the root of 5, stored as about 0.276 and 0.947.
  const float inner = 0.5f - 0.5f * std::sqrt(0.5f), inner_z = 0.5f + 0.5f * std::sqrt(0.5f);
  const float edge = 0.5f - 0.5f / std::sqrt(5.0f), edge_z = 0.5f + 1.0f / std::sqrt(5.0f);
  for (int y = 0; y < 8; ++y) {
    EXPECT_NEAR(nx[y * 8], edge, 1e-6f);
    EXPECT_NEAR(nz[y * 8], edge_z, 1e-6f);
    // Columns 1 to 6 have a neighbour on both sides, so they see the full slope.
    for (int x = 1; x < 7; ++x) {
      EXPECT_NEAR(nx[y * 8 + x], inner, 1e-6f) << x << "," << y;
      EXPECT_NEAR(ny[y * 8 + x], 0.5f, 1e-6f) << x << "," << y;
      EXPECT_NEAR(nz[y * 8 + x], inner_z, 1e-6f) << x << "," << y;
    }
  }
}

TEST_F(TangentNormals, UncoveredPixelsGetTheFlatNormalAndTheirCentre) {
  // The mesh covers columns 0 to 3 only; the rest has no triangle.
  MeshData left;
  left.vertex(0, 0, 0);
  left.vertex(0.5f, 0, 0);
  left.vertex(0.5f, 1, 0);
  left.vertex(0, 1, 0);
  // The corner order matters. With two corners swapped the triangle would face away and cover
  // nothing, and the tilted column checked below would come out flat.
  left.triangle(0, 3, 1);
  left.triangle(1, 3, 2);
  heights.assign(64, 0.0f);
  // The slope runs across the uncovered half as well, so a flat normal there can come from the
  // missing mesh but not from flat heights.
  for (int i = 0; i < 64; ++i) heights[i] = 0.25f * (i % 8);
  for (bool gpu_device : {false, true}) {
    if (gpu_device) use_device(gpu(false));
    ASSERT_EQ(run(left, 8, 8, 0.5f), VANTOR_STATUS_SUCCESS);
    for (int y = 0; y < 8; ++y) {
      EXPECT_LT(nx[y * 8 + 2], 0.4f);  // covered: tilted by the ramp
      for (int x = 4; x < 8; ++x) {
        const int i = y * 8 + x;
        EXPECT_EQ(nx[i], 0.5f);
        EXPECT_EQ(ny[i], 0.5f);
        EXPECT_EQ(nz[i], 1.0f);
        EXPECT_EQ(hits[i].x, std::min(x + 0.5f, 7.0f));
        EXPECT_EQ(hits[i].y, std::min(y + 0.5f, 7.0f));
      }
    }
  }
}

// A mesh that covers no pixel, down to no mesh at all: every pixel gets the
// flat normal and its own centre, as uncovered pixels do.
TEST_F(TangentNormals, MeshesCoveringNothingGiveTheFlatNormalEverywhere) {
  const MeshData quad = unit_quad();
  MeshData without_triangles = quad, beyond_right = quad, facing_away = quad;
  without_triangles.triangles.clear();
  // This export takes positions as fractions of the image without fitting the mesh to it, so
  // adding 2 puts the quad at x 2 to 3, past the right edge.
  for (MeshRasterizerFloat3& v : beyond_right.positions) v.x += 2.0f;
  for (MeshRasterizerTriangle& t : facing_away.triangles) std::swap(t.b, t.c);
  struct Case {
    const char* what;
    const MeshData& mesh;
  };
  const MeshData empty;
  const Case cases[] = {
      {"no vertices and no triangles", empty},
      {"vertices without triangles", without_triangles},
      {"every triangle outside the image", beyond_right},
      {"every triangle facing away", facing_away},
  };
  heights.assign(64, 0.0f);
  // A ramp again: over flat heights a mesh that was wrongly treated as covering the image would
  // give the same flat normal and the test could not tell.
  for (int i = 0; i < 64; ++i) heights[i] = 0.25f * (i % 8);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TableA::log.clear();
    ASSERT_EQ(run(c.mesh, 8, 8, 0.5f), VANTOR_STATUS_SUCCESS);
    EXPECT_EQ(TableA::log.errors, std::vector<std::string>{});
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) {
        const int i = y * 8 + x;
        EXPECT_EQ(nx[i], 0.5f);
        EXPECT_EQ(ny[i], 0.5f);
        EXPECT_EQ(nz[i], 1.0f);
        EXPECT_EQ(hits[i].x, std::min(x + 0.5f, 7.0f));
        EXPECT_EQ(hits[i].y, std::min(y + 0.5f, 7.0f));
      }
  }
}

TEST(IntersectHeightmap, EveryRayEnds) {
  // A 4 x 4 surface at height 0, so a meeting point has z = 0 and the expected values can be
  // checked by hand.
  const std::vector<float> flat(16, 0.0f);
  struct Case {
    const char* name;
    sycl::float3 o, d, expected;
  };
  // A ray that does not meet the surface gives back its own origin, so the caller receives a
  // finite point in each of these cases. The crawling ray needs the step limit: moving 1e-30 in x
  // per step, it would take about 2.5e30 steps to leave the four columns.
  const Case cases[] = {
      // Vertical from above in the last column: reversed, met at the surface.
      {"vertical", {3.5f, 1.5f, 2}, {0, 0, 1}, {3.5f, 1.5f, 0}},
      // Vertical below the surface and heading down: never meets it.
      {"vertical away", {1.5f, 1.5f, -1}, {0, 0, -1}, {1.5f, 1.5f, -1}},
      {"no direction", {1.5f, 1.5f, -1}, {0, 0, 0}, {1.5f, 1.5f, -1}},
      // Almost vertical, heading away: the march stops after a bounded
      // number of steps, practically where it started.
      {"crawling away", {1.5f, 1.5f, -1}, {1e-30f, 0, -1e-30f}, {1.5f, 1.5f, -1}},
      // Rising half a unit per step from z = -1: meets z = 0 at t = 2.
      {"slanted", {0.5f, 1.5f, -1}, {1, 0, 0.5f}, {2.5f, 1.5f, 0}},
  };
  for (const Case& c : cases) {
    const sycl::float3 p = mesh_rasterizer::intersect_heightmap(flat.data(), c.o, c.d, {4, 4}, 1.0f);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(p[i], c.expected[i], 1e-5f) << c.name << " " << i;
  }
}

}  // namespace
