// Every node export run on an OpenCL device, whose kernels a real device
// compiler builds from SPIR-V, against the same export on AdaptiveCpp's host
// (OpenMP) device: the outputs must agree bit for bit, so no kernel may lean
// on what only a CPU compiler accepts, nor round differently.
#include <gtest/gtest.h>

#include <sycl/sycl.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "device/async_errors.hpp"
#include "device/callbacks.hpp"
#include "support/default_records.hpp"
#include "support/recording_callbacks.hpp"
#include "vantor/vantor.h"

namespace {

using Field = std::vector<float>;

// What one run of an export left: its status, every array it wrote and the
// error lines it sent.
struct Outcome {
  // Nonzero until outcome_of stores the export's answer, so an Outcome that was never filled
  // cannot pass the test's check for status 0.
  int status = -1;
  // Kept in the order in which the case lists its starting arrays; the test pairs host and OpenCL
  // results by this index, and a failure names it as "output i".
  std::vector<Field> outputs;
  // Printed only when the status is not 0, and then just the first line. The median cases hand no
  // callback table to their export, so for them this stays empty.
  std::vector<std::string> errors;
};

// The run function is called twice per test, once for each device, so it must build its inputs
// afresh and keep nothing from one call to the next; a difference in the inputs would look like a
// difference between the devices.
struct NodeCase {
  // Becomes the last part of the test's name, so it must be unique in the list and hold only
  // characters gtest accepts there: letters, digits and underscores.
  const char* name;
  std::function<Outcome(void* queue)> run;
  // 0: the same bits. Otherwise the largest difference allowed, relative to
  // the magnitude (at least 1): for nodes whose kernels sum floats with
  // atomic adds, which each device orders its own way.
  float tolerance = 0.0f;
};

// gtest finds this by argument-dependent lookup, so it has to stay in NodeCase's namespace;
// without it a failing parameter would be shown as raw bytes.
void PrintTo(const NodeCase& c, std::ostream* os) { *os << c.name; }

// A bumpy slope with a few pits, so water runs, sand slides and rays are
// shadowed somewhere: smooth parts plus a hashed roughness.
Field terrain(int width, int height, float scale = 1.0f) {
  // The cast comes before the product, so the cell count is worked out in size_t and not in int.
  Field f(static_cast<std::size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint32_t h = static_cast<std::uint32_t>(x * 73856093) ^ static_cast<std::uint32_t>(y * 19349663);
      // The shifts carry high bits down and the unsigned multiply wraps modulo 2^32, so the low 16
      // bits taken for the roughness depend on the whole hash.
      h ^= h >> 13;
      h *= 0x5bd1e995u;
      h ^= h >> 15;
      // Dividing 16 bits by 65536 is exact in float and gives a value in [0, 1): 0xffff becomes
      // 65535/65536.
      const float rough = static_cast<float>(h & 0xffffu) / 65536.0f;
      const float u = static_cast<float>(x) / static_cast<float>(width);
      const float v = static_cast<float>(y) / static_cast<float>(height);
      const float hill = std::sin(6.0f * u) * std::cos(5.0f * v);
      // Row-major, falling along x. Cell (0, 0) hashes to 0 and has no hill, so it is exactly 0.5
      // * scale, 10 for a scale of 20. Values can go below zero: at u = 0.75, v = 0 the slope
      // gives 0.125 and the hill about -0.195, so about -0.07 * scale before the roughness.
      f[static_cast<std::size_t>(y) * width + x] = scale * (0.5f * (1.0f - u) + 0.2f * hill + 0.02f * rough);
    }
  }
  return f;
}

Field constant(int width, int height, float value) {
  return Field(static_cast<std::size_t>(width) * height, value);
}

// Records the error lines of the run in progress.
std::vector<std::string>* current_errors = nullptr;
// A copy of the default table with only log_error replaced. The lambda captures nothing, so it
// finds the list of the current run through current_errors.
const HostCallbacks kTable = [] {
  HostCallbacks t = default_host_callbacks;
  t.log_error = [](const char* text) {
    // Lines that arrive while no run is in progress are dropped. The text is copied into a string,
    // so it need not outlive the callback.
    if (current_errors != nullptr) current_errors->emplace_back(text);
  };
  return t;
}();

// Runs one export on its own copy of the starting arrays. They are passed by value, so what the
// export writes in place stays in this Outcome, and arrays that serve as both input and output
// simply start with their input values.
template <typename Call>
Outcome outcome_of(Call call, std::vector<Field> outputs) {
  Outcome o;
  // Points into the local Outcome, so it is set just before the call and cleared right after it,
  // before that object leaves this function.
  current_errors = &o.errors;
  o.status = call(outputs);
  current_errors = nullptr;
  // Moved only after the call: the case lambdas hold raw data() pointers into these arrays, and
  // some also resize an element once their export has returned.
  o.outputs = std::move(outputs);
  return o;
}

// Built on the first call and kept from then on. An entry that ends after its lambda keeps
// tolerance 0; ColorTransport and Dunes are the two that give a number. The lambdas inside capture
// their locals by reference, which holds because outcome_of makes the call before the enclosing
// function returns.
const std::vector<NodeCase>& node_cases() {
  static const std::vector<NodeCase> cases = {
      {"MedianRadius2", [](void* q) {
         // The parameters carry a single side length, so the field is square. The filter works in
         // place: o[0] brings the terrain in and takes the result out.
         const int n = 24;
         return outcome_of(
             [&](std::vector<Field>& o) {
               return MedianFilter(q, o[0].data(), MedianFilterParameters{n, 2, 2, 0});
             },
             {terrain(n, n, 10.0f)});
       }},
      {"MedianRadius8NaNAndSignedZeros", [](void* q) {
         const int n = 24;
         Field data = terrain(n, n, 10.0f);
         // The comparison is by bits, so a NaN that both devices copy through unchanged counts as
         // agreement, which == would deny.
         data[3 * n + 4] = std::numeric_limits<float>::quiet_NaN();
         // The two zeros are neighbours in row 5 and compare equal as numbers, so only their sign
         // bit shows which one a device picked as the median.
         data[5 * n + 5] = -0.0f;
         data[5 * n + 6] = 0.0f;
         return outcome_of(
             [&](std::vector<Field>& o) {
               return MedianFilter(q, o[0].data(), MedianFilterParameters{n, 8, 1, 0});
             },
             {data});
       }},
      {"MedianOfSubnormals", [](void* q) {
         // A device flushing subnormals would average them to zero.
         const int n = 16;
         // The largest value is below 0.72e-39 while the smallest normal float is about 1.18e-38,
         // so the whole field is subnormal. The case needs tolerance 0: a tolerance is measured
         // against a magnitude of at least 1 and would let zeros pass for these values.
         Field data = terrain(n, n, 1e-39f);
         return outcome_of(
             [&](std::vector<Field>& o) {
               return MedianFilter(q, o[0].data(), MedianFilterParameters{n, 1, 1, 0});
             },
             {data});
       }},
      {"ThermalSimulation", [](void* q) {
         const int w = 24, h = 20;
         const ThermalParameters p = test_records::single_level_thermal(w, h, 12);
         const Field weathering = terrain(w, h, 1.0f);
         return outcome_of(
             [&](std::vector<Field>& o) {
               // o[0] starts as the terrain, the other two as zeros. weathering is input only and
               // is not compared, and the optional array before the parameters is left out.
               return ThermalSimulation(q, o[0].data(), o[1].data(), o[2].data(), weathering.data(), nullptr,
                                        &p, &kTable);
             },
             {terrain(w, h, 20.0f), constant(w, h, 0.0f), constant(w, h, 0.0f)});
       }},
      {"ThermalShaper", [](void* q) {
         const int w = 24, h = 20;
         const ThermalShaperParameters p = test_records::single_level_shaper(w, h, 0.5f, 0.5f);
         return outcome_of(
             [&](std::vector<Field>& o) { return ThermalShaper_Process(q, o[0].data(), nullptr, &p, &kTable); },
             {terrain(w, h, 20.0f)});
       }},
      {"ParallelErosion", [](void* q) {
         const int w = 32, h = 24;
         ParallelErosionParameters p = test_records::erosion_defaults(w, h);
         // Changes just this field; the others stay as erosion_defaults sets them.
         p.duration = 0.5f;
         const Field seeds = constant(w, h, 0.5f);
         return outcome_of(
             [&](std::vector<Field>& o) {
               // The output numbers do not follow the argument positions: the seeds stand between
               // o[0] and o[1], and a null array between o[2] and o[3].
               return ParallelErosionSimulation(q, o[0].data(), seeds.data(), o[1].data(), o[2].data(), nullptr,
                                                o[3].data(), &p, &kTable);
             },
             {terrain(w, h, 8.0f), constant(w, h, 0.0f), constant(w, h, 0.0f), constant(w, h, 0.0f)});
       }},
      {"Flow", [](void* q) {
         const int w = 32, h = 24;
         const FlowParameters p = test_records::flow_defaults(w, h);
         const Field heights = terrain(w, h, 4.0f);
         return outcome_of(
             [&](std::vector<Field>& o) {
               // The heights go in through a const array and are not compared; the zero-filled
               // o[0] is the one result.
               return FlowSimulation(q, heights.data(), o[0].data(), nullptr, &p, &kTable);
             },
             {constant(w, h, 0.0f)});
       }},
      {"ColorTransport", [](void* q) {
         const int w = 32, h = 24;
         const ColorTransportParameters p = test_records::color_transport_defaults(w, h);
         const Field heights = terrain(w, h, 4.0f);
         const Field mask = constant(w, h, 1.0f);
         return outcome_of(
             [&](std::vector<Field>& o) {
               // The three arrays start with values rather than zeros and are changed in place.
               // With the tolerance of 1e-5 given below, an expected 0.25 may be off by 1e-5, not
               // by 2.5e-6, because the magnitude counts as at least 1.
               return ColorTransportSimulation(q, heights.data(), o[0].data(), o[1].data(), o[2].data(), nullptr,
                                               mask.data(), &p, &kTable);
             },
             {terrain(w, h, 1.0f), constant(w, h, 0.25f), terrain(w, h, 0.5f)});
       },
       1e-5f},
      {"Shade", [](void* q) {
         const int w = 32, h = 24;
         LightingParameters p = test_records::lighting_defaults(w, h);
         // Turns all four switches on together, so one case runs the light and the shadow paths in
         // the same call.
         p.sun_light = p.ambient_light = p.sun_shadows = p.ambient_occlusion = 1;
         p.sun_samples = 4;
         p.sun_angular_size = 4.0f;
         p.ao_quality = 2;
         const Field heights = terrain(w, h, 12.0f);
         const Field albedo = constant(w, h, 0.75f);
         return outcome_of(
             [&](std::vector<Field>& o) {
               // One albedo field stands in for all three albedo arguments, which works because
               // they are read through const pointers. The six results have separate arrays, so a
               // failure tells them apart by number.
               return Shade(q, heights.data(), o[0].data(), o[1].data(), o[2].data(), o[3].data(), o[4].data(),
                            o[5].data(), albedo.data(), albedo.data(), albedo.data(), &p, &kTable);
             },
             std::vector<Field>(6, constant(w, h, 0.0f)));
       }},
      {"ShadeSunAlmostOverhead", [](void* q) {
         // Jittered rays around a sun 1e-30 off the vertical: the ray table
         // rests on a unit vector of a tiny horizontal part.
         const int w = 9, h = 7;
         LightingParameters p = test_records::lighting_defaults(w, h);
         // Squared, 1e-30 is 1e-60, far below the smallest float subnormal of about 1.4e-45, so
         // the squared horizontal length is 0 in float although x itself is not. A kernel that
         // divides by that length gets infinities or NaNs, and devices may differ there.
         p.sun_direction[0] = 1e-30f;
         p.sun_direction[1] = 0.0f;
         p.sun_direction[2] = 1.0f;
         p.sun_light = p.sun_shadows = 1;
         p.sun_samples = 18;
         p.sun_angular_size = 4.0f;
         // Level ground has no relief to cast a shadow, so the rays themselves decide the result.
         const Field flat = constant(w, h, 2.0f);
         const Field albedo = constant(w, h, 1.0f);
         return outcome_of(
             [&](std::vector<Field>& o) {
               return Shade(q, flat.data(), o[0].data(), o[1].data(), o[2].data(), o[3].data(), o[4].data(),
                            o[5].data(), albedo.data(), albedo.data(), albedo.data(), &p, &kTable);
             },
             std::vector<Field>(6, constant(w, h, 0.0f)));
       }},
      {"SunLightIntegral", [](void* q) {
         const int w = 32, h = 24;
         LightingParameters p = test_records::lighting_defaults(w, h);
         p.first_day = 100;
         p.last_day = 110;
         const Field heights = terrain(w, h, 12.0f);
         // Only the days and the heights feed this export; its single array starts at zero and is
         // compared bit for bit.
         return outcome_of(
             [&](std::vector<Field>& o) { return SunLightIntegral(q, heights.data(), o[0].data(), &p, &kTable); },
             {constant(w, h, 0.0f)});
       }},
      {"Dunes", [](void* q) {
         const int w = 32, h = 24;
         const DuneParameters p = test_records::dune_defaults(w, h, test_records::dune_duration_for_steps(6));
         return outcome_of(
             [&](std::vector<Field>& o) {
               // Summing sand with atomic adds makes the last bits depend on the order, hence the
               // tolerance: an expected height of 1.5 may differ by 1.5e-5.
               return DuneSimulation(q, o[0].data(), o[1].data(), o[2].data(), &p, &kTable);
             },
             {terrain(w, h, 3.0f), constant(w, h, 1.0f), constant(w, h, 0.0f)});
       },
       1e-5f},
      {"Debris", [](void* q) {
         const int n = 48;
         const DebrisParameters p = test_records::debris_defaults(n, 48.0f, 12);
         return outcome_of(
             [&](std::vector<Field>& o) {
               // o[0] starts as the terrain and the other three as zeros; all four must match
               // exactly.
               return DebrisSimulation(q, o[0].data(), o[1].data(), o[2].data(), o[3].data(), &p, &kTable);
             },
             {terrain(n, n, 20.0f), constant(n, n, 0.0f), constant(n, n, 0.0f), constant(n, n, 0.0f)});
       }},
      {"MeshRender", [](void* q) {
         const int w = 24, h = 20;
         std::vector<MeshRasterizerFloat3> v;
         std::vector<MeshRasterizerTriangle> t;
         // x runs in the inner loop, so vertex (x, y) has index y * 4 + x, which the triangles
         // below rely on. The heights are 0, 0.3 or 0.6: (2, 1) gives 2 % 3 = 2 and so 0.6, (2, 2)
         // gives 4 % 3 = 1 and so 0.3.
         for (int y = 0; y < 4; ++y)
           for (int x = 0; x < 4; ++x) v.push_back({float(x), float(y), 0.3f * float((x * y) % 3), 0.0f});
         for (std::uint32_t y = 0; y < 3; ++y)
           for (std::uint32_t x = 0; x < 3; ++x) {
             // i is the cell's corner of lowest x and y. Cell (0, 0) yields 0, 4, 1 and 1, 4, 5,
             // two triangles of the same winding that share the edge 1-4. The last cell has i = 10
             // and reaches vertex 15, the last of the 16.
             const std::uint32_t i = y * 4 + x;
             t.push_back({i, i + 4, i + 1, 0});
             t.push_back({i + 1, i + 4, i + 5, 0});
           }
         // Zeroed first, so normals stays null in this case. The pointers are taken once both
         // vectors are complete, since a later push_back could move their storage.
         MeshRasterizerMesh mesh{};
         mesh.positions = v.data();
         mesh.vertex_count = static_cast<std::uint32_t>(v.size());
         mesh.triangles = t.data();
         mesh.triangle_count = static_cast<std::uint32_t>(t.size());
         MeshRasterizerParameters p = test_records::mesh_parameters(w, h);
         p.rotation_z = 20.0f;
         p.rotation_x = 10.0f;
         return outcome_of(
             [&](std::vector<Field>& o) {
               return MeshRasterizer_RenderMesh(q, &mesh, o[0].data(), o[1].data(), &p, &kTable);
             },
             {constant(w, h, 0.0f), constant(w, h, 0.0f)});
       }},
      {"MeshTriplanarAndTangentNormals", [](void* q) {
         const int w = 24, h = 20;
         // A lattice over the image (x, y as fractions), normals up.
         std::vector<MeshRasterizerFloat3> v, normals;
         std::vector<MeshRasterizerTriangle> t;
         const int n = 5;
         for (int y = 0; y < n; ++y)
           for (int x = 0; x < n; ++x) {
             // With n = 5 the fractions step by 0.25 from 0 to 1. The heights are 0.2, 0.3 or 0.4:
             // (1, 0) gives 0.3, (0, 1) gives 0.4 and (2, 2) gives 6 % 3 = 0 and so 0.2.
             v.push_back({float(x) / (n - 1), float(y) / (n - 1), 0.2f + 0.1f * float((x + 2 * y) % 3), 0.0f});
             // Pushed together with the position, so normal i belongs to vertex i.
             normals.push_back({0.0f, 0.0f, 1.0f, 0.0f});
           }
         for (std::uint32_t y = 0; y + 1 < n; ++y)
           for (std::uint32_t x = 0; x + 1 < n; ++x) {
             // Same split as in MeshRender with a row of 5: the first cell yields 0, 5, 1 and 1,
             // 5, 6, and the 16 cells give 32 triangles.
             const std::uint32_t i = y * n + x;
             t.push_back({i, i + n, i + 1, 0});
             t.push_back({i + 1, i + n, i + n + 1, 0});
           }
         MeshRasterizerMesh mesh{};
         mesh.positions = v.data();
         mesh.vertex_count = static_cast<std::uint32_t>(v.size());
         mesh.triangles = t.data();
         mesh.triangle_count = static_cast<std::uint32_t>(t.size());
         mesh.normals = normals.data();
         MeshRasterizerParameters p = test_records::mesh_parameters(w, h);
         p.displacement_strength = 0.1f;
         // b is laid out 20 wide and 24 high. It has the same 480 values' worth of storage as a
         // and c, so its size fits, but its pattern differs from a's.
         const Field a = terrain(w, h, 1.0f), b = terrain(h, w, 1.0f), c = constant(w, h, 0.5f);
         const Field ground = terrain(w, h, 0.5f);
         // Starts as zeros, so a record the export does not write is the same on both devices.
         std::vector<MeshRasterizerFloat2> hits(static_cast<std::size_t>(w) * h);
         return outcome_of(
             [&](std::vector<Field>& o) {
               // Two exports share this case, its mesh and its parameters: the first writes o[0],
               // the second o[1] to o[3] and hits.
               const int first = MeshRasterizer_RenderMeshWithTriplanarDisplacement(q, &mesh, o[0].data(), a.data(),
                                                                                   b.data(), c.data(), &p, &kTable);
               const int second = MeshRasterizer_ComputeTangentSpaceNormals(
                   q, &mesh, const_cast<float*>(ground.data()), o[1].data(), o[2].data(), o[3].data(), hits.data(),
                   &p, &kTable);
               // o[4] starts empty and takes the hits as plain floats, 480 records of two making
               // 960, so that agree can compare them like the other arrays. This relies on
               // MeshRasterizerFloat2 being exactly two floats.
               o[4].resize(hits.size() * 2);
               std::memcpy(o[4].data(), hits.data(), hits.size() * sizeof(MeshRasterizerFloat2));
               // Both exports have run by now; the first status that is not 0 is reported.
               return first != 0 ? first : second;
             },
             {constant(w, h, 0.0f), constant(w, h, 0.0f), constant(w, h, 0.0f), constant(w, h, 0.0f), {}});
       }},
      {"PointCloud", [](void* q) {
         const int w = 24, h = 20;
         // One triangle: the enlarged triangles of a larger cloud overlap
         // along their shared edges, and there the last to write a pixel
         // wins, in whatever order the device runs them.
         std::vector<PointCloudPoint> points = {{1.37f, 2.11f, 0.2f}, {22.13f, 1.29f, 0.8f}, {12.21f, 18.43f, 0.4f}};
         MeshRasterizerParameters p = test_records::mesh_parameters(w, h);
         // Taken from the vector, so the count cannot drift from the points listed above.
         p.point_count = static_cast<std::int32_t>(points.size());
         return outcome_of(
             [&](std::vector<Field>& o) {
               // The last three arrays start filled, with the same fields as a, b and c in the
               // case above. They are listed as outputs, so they are compared after the run as
               // well.
               return MeshRasterizer_RenderPointCloud(q, points.data(), o[0].data(), o[1].data(), o[2].data(),
                                                      o[3].data(), o[4].data(), &p, &kTable);
             },
             {constant(w, h, 0.0f), constant(w, h, 0.0f), terrain(w, h, 1.0f),
              terrain(h, w, 1.0f), constant(w, h, 0.5f)});
       }},
      {"Cellular3DCongruential", [](void* q) {
         // Zeroed first, so a field not named below is 0.
         Cellular3DParameters p{};
         p.width = 24;
         p.height = 20;
         p.cell_scale = 1.0f;
         p.inset = 0.1f;
         p.extent_x = p.extent_y = 4.0f;
         p.extent_z = 1.0f;
         p.z_scale_numerator = 4.0f;
         p.z_scale_denominator = 1.0f;
         p.jitter_x = p.jitter_y = p.jitter_z = 0.8f;
         p.seed = 7;
         // This and the mask set the two Cellular3D cases apart: here generator 0 with a mask of
         // ones, in the next one generator 1 with no mask at all.
         p.generator = 0;
         const Field mask = constant(p.width, p.height, 1.0f);
         return outcome_of(
             [&](std::vector<Field>& o) { return Cellular3D_Render(q, o[0].data(), mask.data(), o[1].data(), &p, &kTable); },
             {terrain(p.width, p.height, 1.0f), constant(p.width, p.height, 0.0f)});
       }},
      {"Cellular3DXorshift", [](void* q) {
         Cellular3DParameters p{};
         p.width = 24;
         p.height = 20;
         p.cell_scale = 1.5f;
         p.extent_x = p.extent_y = 3.0f;
         p.extent_z = 1.0f;
         // A ratio of 2/3 has no exact float, unlike the 4/1 of the case above.
         p.z_scale_numerator = 2.0f;
         p.z_scale_denominator = 3.0f;
         p.jitter_x = p.jitter_y = p.jitter_z = 1.0f;
         p.seed = 11;
         p.generator = 1;
         return outcome_of(
             [&](std::vector<Field>& o) { return Cellular3D_Render(q, o[0].data(), nullptr, o[1].data(), &p, &kTable); },
             {terrain(p.width, p.height, 1.0f), constant(p.width, p.height, 0.0f)});
       }},
      {"StampInstancer", [](void* q) {
         StampInstancerParameters p{};
         p.width = 24;
         p.height = 20;
         p.stamp_width = 4;
         p.stamp_height = 8;
         p.footprint_width = 4;
         p.footprint_height = 4;
         // Built anew for each run and not const, since the export's results are read back from
         // it. The second and fourth instances lie only 0.75 and 0.5 apart, well within the 4 by 4
         // footprint, so their stamps overlap.
         std::vector<StampInstancerInstance> instances = {
             {{3.5f, 4.0f}, 0, 0.0f}, {{12.25f, 9.5f}, 1, 0.0f}, {{20.0f, 15.75f}, 0, 0.0f}, {{13.0f, 10.0f}, 1, 0.0f}};
         p.instance_count = static_cast<std::int32_t>(instances.size());
         const Field stamps = terrain(4, 8, 1.0f);
         return outcome_of(
             [&](std::vector<Field>& o) {
               const int status = StampInstancer_Populate(q, o[0].data(), o[1].data(), stamps.data(),
                                                          instances.data(), &p, &kTable);
               // Has to follow the call: the base values are collected from the instances into
               // o[2], which starts empty and ends with four values.
               for (const StampInstancerInstance& i : instances) o[2].push_back(i.base);
               return status;
             },
             {terrain(p.width, p.height, 0.5f), constant(p.width, p.height, -1.0f), {}});
       }},
  };
  return cases;
}

// The first device of a backend; none is a failure, not a skip: the test is
// registered where the OpenCL driver is installed.
sycl::device device_of(sycl::backend backend) {
  // Takes the devices in the order the runtime lists them, so with several of one backend the
  // first listed is used for every case.
  for (const sycl::device& d : sycl::device::get_devices()) {
    if (d.get_backend() == backend) return d;
  }
  // gtest turns an exception from a test body into a failure of that test and goes on with the
  // others.
  throw std::runtime_error("no device of the wanted backend");
}

class OnOpenClDevice : public ::testing::TestWithParam<NodeCase> {
 protected:
  static Outcome run_on(sycl::backend backend, const NodeCase& c) {
    // A new queue for each run, so nothing queued by one case reaches another. In order, so the
    // kernels of an export follow one another as submitted on both devices and their order cannot
    // cause a difference.
    sycl::queue queue(device_of(backend), queue_async_handler,
                      sycl::property_list{sycl::property::queue::in_order()});
    // The exports take the queue as an untyped pointer; it stays alive until the run has returned
    // its results in host arrays.
    return c.run(&queue);
  }
};

::testing::AssertionResult agree(const Field& expected, const Field& actual, float tolerance) {
  // Must come first: the loop below indexes both arrays up to the size of the expected one.
  if (expected.size() != actual.size()) {
    return ::testing::AssertionFailure() << "sizes " << expected.size() << " and " << actual.size();
  }
  std::size_t differing = 0, first = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Compares bits, not numbers: equal NaNs pass, and -0 against +0 does not.
    if (std::memcmp(&expected[i], &actual[i], sizeof(float)) == 0) continue;
    // With a tolerance of 1e-5 an expected 0.25 allows 1e-5 and an expected 40 allows 4e-4.
    const float bound = tolerance * std::fmax(1.0f, std::fabs(expected[i]));
    // Without the test for a tolerance above 0, -0 against +0 would pass an exact case, since
    // their difference 0 is within a bound of 0. A NaN on one side only makes the comparison false
    // and so counts as a difference.
    if (tolerance > 0.0f && std::fabs(expected[i] - actual[i]) <= bound) continue;
    // The count is still 0 only at the first mismatch, so first keeps that index however many
    // follow.
    if (differing++ == 0) first = i;
  }
  if (differing == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << differing << " of " << expected.size() << " values differ, first at "
                                       << first << ": " << expected[first] << " on the host, " << actual[first]
                                       << " on OpenCL";
}

TEST_P(OnOpenClDevice, GivesTheHostDevicesBits) {
  const NodeCase& c = GetParam();
  const Outcome host = run_on(sycl::backend::omp, c);
  // Stops here when the host run itself fails, which points to the case or its parameters and not
  // to the OpenCL device.
  ASSERT_EQ(host.status, 0) << (host.errors.empty() ? "" : host.errors.front());
  const Outcome ocl = run_on(sycl::backend::ocl, c);
  ASSERT_EQ(ocl.status, 0) << (ocl.errors.empty() ? "" : ocl.errors.front());
  // Asserted because the loop indexes the OpenCL outputs by the host's count.
  ASSERT_EQ(host.outputs.size(), ocl.outputs.size());
  for (std::size_t i = 0; i < host.outputs.size(); ++i) {
    // An expectation and not an assertion, so one differing output does not hide the others.
    EXPECT_TRUE(agree(host.outputs[i], ocl.outputs[i], c.tolerance)) << "output " << i;
  }
}

// The generator makes one test per entry of node_cases and names it after the case instead of its
// index, so a single node can be picked with a gtest filter.
INSTANTIATE_TEST_SUITE_P(Nodes, OnOpenClDevice, ::testing::ValuesIn(node_cases()),
                         [](const ::testing::TestParamInfo<NodeCase>& info) { return std::string(info.param.name); });

}  // namespace
