// Per-cell surface passes of the lighting node: normals with the photon-map
// clear, the diffuse sun term and the light composition.
#include "lighting/lighting.hpp"

namespace lighting {

// Turns heights into normals, normals into a diffuse sun term, and that term with shadow,
// occlusion and albedo into three light channels. The normals pass is a free function, so
// sun_light_integral can run it on a half-size field too; the other two passes work on the images
// held by LightingSYCL. Normals have to be filled before compute_diffuse_light, and the diffuse
// image before compose_light when the sun is on. Submitted in that order, the launches are kept in
// sequence by their buffer accessors.
void compute_normals_and_init_photonmap(const Parameters& p, Buffer& heights,
                                        sycl::buffer<int32_t, 2>& photon_map,
                                        sycl::buffer<sycl::float3, 2>& normals, sycl::queue& q) {
  const sycl::float3 scale = normal_scale(p);
  q.submit([&](sycl::handler& cgh) {
    sycl::accessor height{heights, cgh, sycl::read_only};
    sycl::accessor normal{normals, cgh, sycl::write_only, sycl::no_init};
    sycl::accessor photons{photon_map, cgh, sycl::write_only, sycl::no_init};
    // The clear rides along so no separate fill pass is needed.
    cgh.parallel_for(heights.get_range(), [=](sycl::item<2> it) {
      // The launch covers the range of heights, not p.resolution, so both output images need at
      // least that size.
      normal[it] = scharr_normal(kernel_math::neighbourhood_at(it.get_id(), height), scale);
      photons[it] = 0;
    });
  });
}

void LightingSYCL::compute_diffuse_light() {
  // Copied to a local so that the kernel captures the vector and not the host object behind this.
  const sycl::float3 sun(params.sun_direction[0], params.sun_direction[1],
                         params.sun_direction[2]);
  queue->submit([&](sycl::handler& cgh) {
    sycl::accessor out{diffuse, cgh, sycl::write_only, sycl::no_init};
    sycl::accessor normal{normals, cgh, sycl::read_only};
    cgh.parallel_for(range, [=](sycl::item<2> it) {
      const sycl::float3 n = normal[it];
      // Slopes facing away from the sun give a negative product and are cut to 0: sun (1, 0, 0) on
      // normal (-0.6, 0, 0.8) gives -0.6, so 0.
      out[it] = sycl::fmax(sun.x() * n.x() + sun.y() * n.y() + sun.z() * n.z(), 0.0f);
    });
  });
}

LightColours light_colours(const Parameters& p) {
  const float sun = p.sun_intensity * p.exposure;
  const float ambient = p.exposure * p.ambient_intensity;
  LightColours c;
  c.sun = sycl::float3(sun * p.sun_color[0], sun * p.sun_color[1], sun * p.sun_color[2]);
  c.ambient = sycl::float3(ambient * p.ambient_color[0], ambient * p.ambient_color[1],
                           ambient * p.ambient_color[2]);
  return c;
}

namespace {

// Which terms a composition reads, fixed for the launch. An image is read
// only when its term is on: a missing caller array is a one-cell stand-in.
struct Terms {
  bool sun, shadows, ambient, occlusion;
};

// kAlbedo: per-cell albedo images (all three given) instead of the record's.
template <bool kAlbedo>
void submit_composition(sycl::queue& q, sycl::range<2> range, const Parameters& p, Buffer& diffuse,
                        Buffer& shadow, Buffer& occlusion, Buffer& light_r, Buffer& light_g,
                        Buffer& light_b, Buffer& albedo_r, Buffer& albedo_g, Buffer& albedo_b) {
  const LightColours colours = light_colours(p);
  const Terms terms{on(p.sun_light), on(p.sun_shadows), on(p.ambient_light),
                    on(p.ambient_occlusion)};
  const float uniform_albedo = p.albedo;
  q.submit([&](sycl::handler& cgh) {
    sycl::accessor diffuse_in{diffuse, cgh, sycl::read_only};
    sycl::accessor shadow_in{shadow, cgh, sycl::read_only};
    sycl::accessor occlusion_in{occlusion, cgh, sycl::read_only};
    // The old contents are discarded, so the body has to write all three channels whatever terms
    // are off.
    sycl::accessor r_out{light_r, cgh, sycl::write_only, sycl::no_init};
    sycl::accessor g_out{light_g, cgh, sycl::write_only, sycl::no_init};
    sycl::accessor b_out{light_b, cgh, sycl::write_only, sycl::no_init};
    auto body = [=](sycl::item<2> it, float kr, float kg, float kb) {
      const float s = !terms.sun ? 0.0f : !terms.shadows ? 1.0f : shadow_in[it];
      const float a = !terms.ambient ? 0.0f : !terms.occlusion ? 1.0f : occlusion_in[it];
      // With the sun off, 1 stands in so that the diffuse image is not read; s is 0 then, so t is
      // still 0. With sun and shadows on, diffuse 0.8 and shadow 0.5 give t = 0.4.
      const float d = !terms.sun ? 1.0f : diffuse_in[it];
      const float t = d * s;
      r_out[it] = compose_channel(kr, t, colours.sun.x(), colours.ambient.x(), a);
      g_out[it] = compose_channel(kg, t, colours.sun.y(), colours.ambient.y(), a);
      b_out[it] = compose_channel(kb, t, colours.sun.z(), colours.ambient.z(), a);
    };
    // Albedo accessors exist only in this variant, so the uniform one does not depend on those
    // buffers.
    if constexpr (kAlbedo) {
      sycl::accessor albedo_r_in{albedo_r, cgh, sycl::read_only};
      sycl::accessor albedo_g_in{albedo_g, cgh, sycl::read_only};
      sycl::accessor albedo_b_in{albedo_b, cgh, sycl::read_only};
      cgh.parallel_for(range, [=](sycl::item<2> it) {
        body(it, albedo_r_in[it], albedo_g_in[it], albedo_b_in[it]);
      });
    } else {
      (void)albedo_r, (void)albedo_g, (void)albedo_b;
      cgh.parallel_for(range, [=](sycl::item<2> it) {
        body(it, uniform_albedo, uniform_albedo, uniform_albedo);
      });
    }
  });
}

}  // namespace

void LightingSYCL::compose_light() {
  // The flag is tested once here on the host, which spares the kernel a test in each cell.
  if (has_albedo) {
    submit_composition<true>(*queue, range, params, diffuse, shadow, occlusion, light_r, light_g,
                             light_b, albedo_r, albedo_g, albedo_b);
  } else {
    submit_composition<false>(*queue, range, params, diffuse, shadow, occlusion, light_r,
                              light_g, light_b, albedo_r, albedo_g, albedo_b);
  }
}

}  // namespace lighting
