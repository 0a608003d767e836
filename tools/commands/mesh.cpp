// vantor_host mesh / triplanar / pointcloud / tangent-normals: the mesh
// rasterizer exports (MeshRasterizer_*).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "command.h"

namespace vantor_host {
namespace {

// Drives four mesh commands: mesh and triplanar draw a mesh into a heightfield, pointcloud
// triangulates random terrain samples, and tangent-normals bakes terrain detail into a normal map.
// Meshes come from grid_mesh or read_obj as a HostMesh, whose record is lent to the engine for one
// call; base_parameters supplies the common starting values. Side results pass from a run step to
// its output step through file-scope buffers. This pointer is borrowed from the caller and must be
// set before a node that reads it runs.
const CommonSettings* common_settings = nullptr;

// A triangle mesh the host owns, in the engine's 16-byte layouts.
struct HostMesh {
  std::vector<MeshRasterizerFloat3> positions;
  std::vector<MeshRasterizerTriangle> triangles;
  std::vector<MeshRasterizerFloat3> normals;

  // Lends out pointers into the vectors without copying. The mesh has to outlive the record, and
  // adding a vertex or triangle afterwards may move the storage and leave the record dangling. A
  // mesh read from OBJ has no normals and passes null for them.
  MeshRasterizerMesh record() const {
    MeshRasterizerMesh m{};
    m.positions = positions.data();
    m.vertex_count = static_cast<uint32_t>(positions.size());
    m.triangles = triangles.data();
    m.triangle_count = static_cast<uint32_t>(triangles.size());
    m.normals = normals.empty() ? nullptr : normals.data();
    return m;
  }
};

// An n x n grid over [0, 1]^2 with z = surface(x, y) and normals from
// central differences; triangle corners run counter-clockwise on the image
// (rows down), the way the per-triangle rasterizer draws them.
HostMesh grid_mesh(int n, const std::function<float(float, float)>& surface) {
  HostMesh mesh;
  // Needs n of at least 2, or this divides by zero; the resolution options start at 2 for that
  // reason. The mesh has n * n vertices and 2(n - 1)^2 triangles, so n = 128 gives 16384 and
  // 32258.
  const float step = 1.0f / static_cast<float>(n - 1);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      // The samples lie half a step to either side, so each difference spans exactly one grid
      // step. On the border they fall outside [0, 1], by about 0.004 for n = 128, and surface must
      // accept that.
      const float x = i * step, y = j * step, e = 0.5f * step;
      mesh.positions.push_back({x, y, surface(x, y), 0.0f});
      const float dx = (surface(x + e, y) - surface(x - e, y)) / (2 * e);
      const float dy = (surface(x, y + e) - surface(x, y - e)) / (2 * e);
      // The upward normal of z = surface(x, y) is (-dx, -dy, 1) scaled to unit length. A slope of
      // 1 along x gives about (-0.71, 0, 0.71).
      const float length = std::sqrt(dx * dx + dy * dy + 1.0f);
      mesh.normals.push_back({-dx / length, -dy / length, 1.0f / length, 0.0f});
    }
  for (int j = 0; j + 1 < n; ++j)
    for (int i = 0; i + 1 < n; ++i) {
      // Vertices are stored row by row, so the one below is n further on. With n = 3 the first
      // cell has corners 0, 1, 3 and 4 and yields the triangles 0-3-1 and 1-3-4, which share the
      // diagonal 1-3. Swapping two corners would reverse the winding.
      const uint32_t v00 = static_cast<uint32_t>(j * n + i), v10 = v00 + 1;
      const uint32_t v01 = v00 + static_cast<uint32_t>(n), v11 = v01 + 1;
      mesh.triangles.push_back({v00, v01, v10, 0});
      mesh.triangles.push_back({v10, v01, v11, 0});
    }
  return mesh;
}

// A dome: the generated mesh of `vantor_host mesh` without --obj.
float dome(float x, float y) {
  // The peak is 0.35 in the centre. It falls to about 0.017 at the middle of an edge and 0.0009 in
  // a corner, so the rim lies slightly above zero. The function is defined for any x and y, which
  // suits the half-step samples of grid_mesh.
  const float dx = x - 0.5f, dy = y - 0.5f;
  return 0.35f * std::exp(-12.0f * (dx * dx + dy * dy));
}

// Vertices ("v x y z") and faces ("f a b c ...", fanned; "a/t/n" and
// negative indices accepted) of a Wavefront OBJ file.
bool read_obj(const std::string& path, HostMesh& mesh) {
  // On failure the error has been reported and the mesh may be partly filled, so the caller has to
  // discard it. Lines other than v and f, such as normals, texture coordinates and comments, are
  // skipped.
  std::ifstream in(path);
  if (!in) {
    report_error(path + ": cannot open");
    return false;
  }
  std::string line;
  int line_number = 0;
  while (std::getline(in, line)) {
    ++line_number;
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "v") {
      float x = 0, y = 0, z = 0;
      // Three readable numbers are required; anything after them on the line is ignored.
      if (!(words >> x >> y >> z)) {
        report_error(path + ":" + std::to_string(line_number) + ": bad vertex");
        return false;
      }
      mesh.positions.push_back({x, y, z, 0.0f});
    } else if (kind == "f") {
      std::vector<uint32_t> corners;
      std::string corner;
      while (words >> corner) {
        // Parsing stops at the first slash, so "7/2/5" yields 7. Text that does not start with a
        // number yields 0, which OBJ does not use as an index and which is rejected below.
        const long index = std::strtol(corner.c_str(), nullptr, 10);
        const long count = static_cast<long>(mesh.positions.size());
        // Positive indices count from 1, negative ones back from the latest vertex: with 8
        // vertices read, 1 becomes 0 and -1 becomes 7. The count covers the vertices read so far,
        // so a face may not refer to one that comes later in the file.
        const long resolved = index < 0 ? count + index : index - 1;
        if (index == 0 || resolved < 0 || resolved >= count) {
          report_error(path + ":" + std::to_string(line_number) + ": bad face index " + corner);
          return false;
        }
        corners.push_back(static_cast<uint32_t>(resolved));
      }
      // Each triangle joins the first corner to the next pair, so a face 0 1 2 3 becomes 0-1-2 and
      // 0-2-3. That covers convex faces properly. A face with fewer than three corners adds
      // nothing and is not reported.
      for (size_t k = 2; k < corners.size(); ++k) mesh.triangles.push_back({corners[0], corners[k - 1], corners[k], 0});
    }
  }
  if (mesh.triangles.empty()) {
    report_error(path + ": no faces");
    return false;
  }
  return true;
}

bool write_extra_png(const std::string& path, uint32_t width, uint32_t height, const std::vector<float>& image) {
  // No path means the image was not asked for, which counts as success so that callers can chain
  // the result.
  if (path.empty()) return true;
  std::string error;
  if (write_png16(path, Heightfield{width, height, image}, error)) {
    std::printf("wrote %s\n", path.c_str());
    return true;
  }
  report_error(error);
  return false;
}

// Starting values for each command here. Whatever is not set is zero, so supersampling and the
// offsets are off until a run step sets them.
MeshRasterizerParameters base_parameters(const Heightfield& field) {
  MeshRasterizerParameters p{};
  p.width = static_cast<int32_t>(field.width);
  p.height = static_cast<int32_t>(field.height);
  p.height_scale = 0.25f;
  p.scale = 1.0f;
  return p;
}

// ---------------------------------------------------------------------------
// mesh

struct MeshSettings {
  std::string obj;
  float height_scale = 0.25f;
  float rotation_x = 0.0f, rotation_y = 0.0f, rotation_z = 0.0f;
  float scale = 0.6f;
  float offset_x = 0.0f, offset_y = 0.0f, offset_z = 0.5f;
  int32_t supersample = 1;
  int32_t align_bottom = 1;
  std::string values_png;
} mesh_settings;

decltype(&MeshRasterizer_RenderMesh) render_mesh = nullptr;
// Filled by the run step and read by the output step of mesh_node, one value per cell.
std::vector<float> mesh_values;

const HeightfieldNode mesh_node{
    .task = "mesh rasterization",
    .resolve = [](const EngineLibrary& library) {
      return resolve(library, "MeshRasterizer_RenderMesh", render_mesh);
    },
    .accept_input = nullptr,
    .run = [](void* queue, Heightfield& field) {
      HostMesh mesh;
      if (!mesh_settings.obj.empty()) {
        // The cast matters: the lambda has no declared return type, so each return must have the
        // same type as the engine's int status. Returning here keeps the engine from being called
        // with a broken mesh.
        if (!read_obj(mesh_settings.obj, mesh)) return int(VANTOR_STATUS_ERROR);
      } else {
        mesh = grid_mesh(128, dome);
      }
      MeshRasterizerParameters p = base_parameters(field);
      p.height_scale = mesh_settings.height_scale;
      p.rotation_x = mesh_settings.rotation_x;
      p.rotation_y = mesh_settings.rotation_y;
      p.rotation_z = mesh_settings.rotation_z;
      p.scale = mesh_settings.scale;
      p.offset_x = mesh_settings.offset_x;
      p.offset_y = mesh_settings.offset_y;
      p.offset_z = mesh_settings.offset_z;
      p.supersample = mesh_settings.supersample != 0;
      p.align_bottom = mesh_settings.align_bottom != 0;
      // Cleared on each run whether or not --values was given; without a path the engine is passed
      // null instead and the buffer goes unused. The heights are not cleared, as the mesh is laid
      // over the existing terrain.
      mesh_values.assign(field.heights.size(), 0.0f);
      const MeshRasterizerMesh record = mesh.record();
      std::printf("mesh: %u vertices, %u triangles\n", record.vertex_count, record.triangle_count);
      return render_mesh(queue, &record, field.heights.data(),
                         mesh_settings.values_png.empty() ? nullptr : mesh_values.data(), &p, host_callbacks());
    },
    .write_outputs = [](const Heightfield& field) {
      // The terrain is written first, and if that fails the values image is not attempted.
      return write_heightfield_outputs(*common_settings, field) &&
             write_extra_png(mesh_settings.values_png, field.width, field.height, mesh_values);
    },
};

const CommandRegistrar mesh_registrar({
    .name = "mesh",
    .summary = "lays an OBJ mesh (or a generated dome) over the terrain (MeshRasterizer_RenderMesh)",
    .groups = kHeightfieldNode,
    .options =
        {
            text_option("--obj", "PATH", "Wavefront OBJ mesh (default: a generated dome)", mesh_settings.obj),
            float_option("--height-scale", "S", "height of 1.0 as a fraction of the width (default 0.25)",
                         mesh_settings.height_scale, 0.0f, 100.0f),
            float_option("--rotate-x", "DEG", "rotation about x (default 0)", mesh_settings.rotation_x, -360.0f,
                         360.0f),
            float_option("--rotate-y", "DEG", "rotation about y (default 0)", mesh_settings.rotation_y, -360.0f,
                         360.0f),
            float_option("--rotate-z", "DEG", "rotation about z (default 0)", mesh_settings.rotation_z, -360.0f,
                         360.0f),
            float_option("--scale", "F", "factor on the fitted size (default 0.6)", mesh_settings.scale, 0.0f, 100.0f),
            float_option("--offset-x", "F", "shift right, in widths (default 0)", mesh_settings.offset_x, -10.0f,
                         10.0f),
            float_option("--offset-y", "F", "shift up, in heights (default 0)", mesh_settings.offset_y, -10.0f,
                         10.0f),
            float_option("--offset-z", "F", "lowest point with --align-bottom 1, in height units (default 0.5)",
                         mesh_settings.offset_z, -10.0f, 10.0f),
            int_option("--supersample", "0|1", "render at 2x and average (default 1)", mesh_settings.supersample, 0,
                       1),
            int_option("--align-bottom", "0|1", "lowest vertex at --offset-z (default 1)",
                       mesh_settings.align_bottom, 0, 1),
            text_option("--values", "PATH", "per-triangle random values as a 16-bit PNG", mesh_settings.values_png),
        },
    .run = [](const CommonSettings& common) {
      // Set before the node runs because its output step dereferences the pointer.
      common_settings = &common;
      return run_heightfield_node(common, mesh_node);
    },
});

// ---------------------------------------------------------------------------
// triplanar

struct TriplanarSettings {
  float strength = 0.05f;
  float offset = -0.5f;
  int32_t horizontal = 0;
  int32_t supersample = 1;
  int32_t resolution = 256;
} triplanar_settings;

decltype(&MeshRasterizer_RenderMeshWithTriplanarDisplacement) render_triplanar = nullptr;

const HeightfieldNode triplanar_node{
    .task = "triplanar displacement",
    .resolve = [](const EngineLibrary& library) {
      return resolve(library, "MeshRasterizer_RenderMeshWithTriplanarDisplacement", render_triplanar);
    },
    .accept_input = nullptr,
    .run = [](void* queue, Heightfield& field) {
      // The dome, displaced by the input terrain seen from all three planes;
      // the output starts flat so only the displaced mesh shows.
      const HostMesh mesh = grid_mesh(triplanar_settings.resolution, dome);
      // The copy has to be taken before the fill below, which wipes the terrain from the field.
      // The engine then reads the copy while it draws into the cleared heights.
      const std::vector<float> displacement = field.heights;
      std::fill(field.heights.begin(), field.heights.end(), 0.0f);
      MeshRasterizerParameters p = base_parameters(field);
      p.height_scale = 1.0f;
      p.displacement_strength = triplanar_settings.strength;
      // The offset centres the displacement. With the defaults a sampled height of 0.7 gives (0.7
      // - 0.5) * 0.05 = 0.01, and heights below 0.5 displace the opposite way.
      p.displacement_offset = triplanar_settings.offset;
      p.horizontal_displacement = triplanar_settings.horizontal != 0;
      p.supersample = triplanar_settings.supersample != 0;
      const MeshRasterizerMesh record = mesh.record();
      // The same terrain serves all three projection planes.
      return render_triplanar(queue, &record, field.heights.data(), displacement.data(), displacement.data(),
                              displacement.data(), &p, host_callbacks());
    },
    .write_outputs = nullptr,
};

const CommandRegistrar triplanar_registrar({
    .name = "triplanar",
    .summary = "a dome displaced by the terrain in three planes "
               "(MeshRasterizer_RenderMeshWithTriplanarDisplacement)",
    .groups = kHeightfieldNode,
    .options =
        {
            float_option("--strength", "S", "displacement strength (default 0.05)", triplanar_settings.strength,
                         -10.0f, 10.0f),
            float_option("--offset", "O", "added to the sampled height (default -0.5)", triplanar_settings.offset,
                         -10.0f, 10.0f),
            int_option("--horizontal", "0|1", "move only sideways (default 0)", triplanar_settings.horizontal, 0, 1),
            int_option("--supersample", "0|1", "render at 2x and average (default 1)",
                       triplanar_settings.supersample, 0, 1),
            int_option("--resolution", "N", "dome grid vertices per side (default 256)",
                       triplanar_settings.resolution, 2, 4096),
        },
    .run = [](const CommonSettings& common) {
      common_settings = &common;
      return run_heightfield_node(common, triplanar_node);
    },
});

// ---------------------------------------------------------------------------
// pointcloud

struct PointCloudSettings {
  int32_t count = 4000;
  std::string values_png;
  std::string colour_png;
} cloud_settings;

decltype(&MeshRasterizer_RenderPointCloud) render_cloud = nullptr;
// The colour planes are filled with height bands by the run step, passed to the engine and then
// interleaved by the output step.
std::vector<float> cloud_values, cloud_colour[3];

const HeightfieldNode cloud_node{
    .task = "point cloud",
    .resolve = [](const EngineLibrary& library) {
      return resolve(library, "MeshRasterizer_RenderPointCloud", render_cloud);
    },
    .accept_input = nullptr,
    .run = [](void* queue, Heightfield& field) {
      // Points sampled from the terrain at random places; the output is the
      // triangulated terrain, drawn over a flat field.
      std::vector<PointCloudPoint> points(static_cast<size_t>(cloud_settings.count));
      // State of a 32-bit xorshift generator. Adding 1 keeps seed 0 from producing state 0, which
      // xorshift cannot leave. The same seed and field size give the same points.
      uint32_t x = common_settings->seed * 2654435761u + 1u;
      auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // The top 24 bits fit a float exactly, so the result lies in [0, 1) and does not round up
        // to 1.
        return static_cast<float>(x >> 8) * 0x1p-24f;
      };
      for (PointCloudPoint& p : points) {
        p.x = next() * static_cast<float>(field.width);
        p.y = next() * static_cast<float>(field.height);
        // Positions are in cells, and the value comes from the cell that contains the point,
        // without interpolation. In a field 512 wide, the point (10.7, 3.2) reads index 3 * 512 +
        // 10 = 1546. The cap below holds the index within the buffer.
        const size_t cell = static_cast<size_t>(p.y) * field.width + static_cast<size_t>(p.x);
        p.value = field.heights[std::min(cell, field.heights.size() - 1)];
      }
      // Colours for the colour road: height bands, so each triangle picks
      // its most typical band.
      for (int c = 0; c < 3; ++c) cloud_colour[c].resize(field.heights.size());
      for (size_t i = 0; i < field.heights.size(); ++i) {
        const float h = field.heights[i];
        // Low ground is blue, middle ground green and high ground red: height 0 gives (0, 0.2, 1),
        // 0.5 gives (0.4, 1, 0) and 1 gives (1, 0.2, 0). Heights outside 0..1 are caught by the
        // clamps.
        cloud_colour[0][i] = std::clamp(2.0f * h - 0.6f, 0.0f, 1.0f);
        cloud_colour[1][i] = std::clamp(1.2f - std::fabs(2.0f * h - 1.0f), 0.0f, 1.0f);
        cloud_colour[2][i] = std::clamp(1.0f - 2.0f * h, 0.0f, 1.0f);
      }
      // Points and colours are both taken from the heights, so the terrain may be cleared only
      // after the two loops above.
      std::fill(field.heights.begin(), field.heights.end(), 0.0f);
      cloud_values.assign(field.heights.size(), 0.0f);
      MeshRasterizerParameters p = base_parameters(field);
      // Must equal the length of the points vector, since the engine receives just a pointer.
      p.point_count = cloud_settings.count;
      const bool colours = !cloud_settings.colour_png.empty();
      // Without --colour only the first colour pointer is null; the other two are passed either
      // way. The values are rendered on each run, but reach a file only if --values names one.
      return render_cloud(queue, points.data(), field.heights.data(), cloud_values.data(),
                          colours ? cloud_colour[0].data() : nullptr, cloud_colour[1].data(), cloud_colour[2].data(),
                          &p, host_callbacks());
    },
    .write_outputs = [](const Heightfield& field) {
      if (!write_heightfield_outputs(*common_settings, field) ||
          !write_extra_png(cloud_settings.values_png, field.width, field.height, cloud_values))
        return false;
      if (cloud_settings.colour_png.empty()) return true;
      // The writer expects interleaved pixels, so the three planes are merged cell by cell.
      std::vector<float> rgb(field.heights.size() * 3);
      for (size_t i = 0; i < field.heights.size(); ++i)
        for (int c = 0; c < 3; ++c) rgb[3 * i + c] = cloud_colour[c][i];
      return write_rgb_output(cloud_settings.colour_png, field.width, field.height, rgb, 8);
    },
};

const CommandRegistrar cloud_registrar({
    .name = "pointcloud",
    .summary = "triangulates points sampled from the terrain (MeshRasterizer_RenderPointCloud)",
    .groups = kHeightfieldNode,
    .options =
        {
            int_option("--points", "N", "points sampled (default 4000)", cloud_settings.count, 0, 100000000),
            text_option("--values", "PATH", "per-triangle random values as a 16-bit PNG", cloud_settings.values_png),
            text_option("--colour", "PATH", "per-triangle colours of height bands as an RGB PNG",
                        cloud_settings.colour_png),
        },
    .run = [](const CommonSettings& common) {
      // The run step needs this too, as it takes the seed from the common settings.
      common_settings = &common;
      return run_heightfield_node(common, cloud_node);
    },
});

// ---------------------------------------------------------------------------
// tangent-normals

struct TangentSettings {
  std::string obj;
  float height_scale = 0.25f;
  int32_t resolution = 64;
} tangent_settings;

decltype(&MeshRasterizer_ComputeTangentSpaceNormals) tangent_normals = nullptr;

const HeightfieldNode tangent_node{
    .task = "tangent-space normals",
    .resolve = [](const EngineLibrary& library) {
      return resolve(library, "MeshRasterizer_ComputeTangentSpaceNormals", tangent_normals);
    },
    .accept_input = nullptr,
    .run = [](void* queue, Heightfield& field) {
      // A coarse copy of the terrain as the mesh (or the OBJ, in 0..1 units),
      // so the map holds the detail the mesh lacks.
      HostMesh mesh;
      if (!tangent_settings.obj.empty()) {
        if (!read_obj(tangent_settings.obj, mesh)) return int(VANTOR_STATUS_ERROR);
      } else {
        const Heightfield& f = field;
        mesh = grid_mesh(tangent_settings.resolution, [&f](float x, float y) {
          // Clamping catches the half-step samples that grid_mesh takes beyond the border. The
          // fraction is then dropped, so a field 1025 wide reads column 512 at x = 0.5.
          // Multiplying by the height scale puts the mesh in the same units as the terrain, whose
          // scale is passed to the engine below. An OBJ mesh gets no such scaling.
          const float cx = std::clamp(x, 0.0f, 1.0f) * static_cast<float>(f.width - 1);
          const float cy = std::clamp(y, 0.0f, 1.0f) * static_cast<float>(f.height - 1);
          return f.heights[static_cast<size_t>(cy) * f.width + static_cast<size_t>(cx)] *
                 tangent_settings.height_scale;
        });
      }
      MeshRasterizerParameters p = base_parameters(field);
      p.height_scale = tangent_settings.height_scale;
      const size_t n = field.heights.size();
      std::vector<float> nx(n), ny(n), nz(n);
      // The engine writes a hit record for each cell; it is not used after the call.
      std::vector<MeshRasterizerFloat2> hits(n);
      const MeshRasterizerMesh record = mesh.record();
      const int status = tangent_normals(queue, &record, field.heights.data(), nx.data(), ny.data(), nz.data(),
                                         hits.data(), &p, host_callbacks());
      // The normal map replaces the heights for the output step.
      field.heights.resize(3 * n);
      // The count n was taken before the resize and still means cells. From here on the field
      // holds three floats per cell, so its heights no longer match width times height and suit
      // just the RGB output step below. The loop also runs after a failed call, whose status is
      // returned.
      for (size_t i = 0; i < n; ++i) {
        field.heights[3 * i] = nx[i];
        field.heights[3 * i + 1] = ny[i];
        field.heights[3 * i + 2] = nz[i];
      }
      return status;
    },
    .write_outputs = [](const Heightfield& field) {
      // The 16 bits have to agree with kRgb16 in the registrar below.
      return write_rgb_output(common_settings->out_png, field.width, field.height, field.heights, 16);
    },
};

const CommandRegistrar tangent_registrar({
    .name = "tangent-normals",
    .summary = "bakes the terrain into a tangent-space normal map of a coarse mesh, as an RGB PNG "
               "(MeshRasterizer_ComputeTangentSpaceNormals)",
    .groups = kHeightfieldNode,
    .options =
        {
            text_option("--obj", "PATH", "mesh in 0..1 units (default: the terrain on a coarse grid)",
                        tangent_settings.obj),
            float_option("--height-scale", "S", "height of 1.0 as a fraction of the width (default 0.25)",
                         tangent_settings.height_scale, 0.0001f, 100.0f),
            int_option("--resolution", "N", "coarse grid vertices per side (default 64)",
                       tangent_settings.resolution, 2, 4096),
        },
    .run = [](const CommonSettings& common) {
      common_settings = &common;
      return run_heightfield_node(common, tangent_node);
    },
    .output = "the tangent-space normal map (0.5 n + 0.5)",
    .output_image = OutputImage::kRgb16,
});

}  // namespace
}  // namespace vantor_host
