/*
 * Checks halving and doubling of 2D float images against values worked by hand, for SYCL buffers
 * and for device arrays. Helpers carry a host image through a resampler and read the result back;
 * where both storage forms are exercised, they are held to the same values. Images are row-major
 * with sizes given as rows then columns, while sample positions are x then y. Later tests combine
 * the pieces: a coarse image is upsampled and subtracted from the finer one to give a detail band,
 * and two bilinear samplers are compared bit for bit.
 */
#include <gtest/gtest.h>

#include <sycl/sycl.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "fixtures.hpp"
#include "resampling/bilinear.hpp"
#include "resampling/resampling.hpp"
#include "support/read_back.hpp"

namespace {

using Image = std::vector<float>;

Image random_image(size_t rows, size_t columns, unsigned seed) {
  return random_values(rows * columns, seed, -10.0f, 10.0f);
}

// The image is taken by value because the buffer uses the vector's own memory as its host storage;
// the caller's image stays out of reach.
Image downsample_through_buffer(Image in, size_t rows, size_t columns) {
  sycl::queue& q = cpu_queue();
  sycl::buffer<float, 2> input(in.data(), sycl::range<2>(rows, columns));
  sycl::buffer<float, 2> output(sycl::range<2>(1, 1));
  resampling::downsample_magic(output, input, q);
  const sycl::range<2> out_size = output.get_range();
  EXPECT_EQ(out_size, sycl::range<2>(rows / 2, columns / 2));
  return read_back(output);
}

Image downsample_through_usm(Image in, size_t rows, size_t columns) {
  sycl::queue& q = cpu_queue();
  usm_ptr<float, 2> input(sycl::range<2>(rows, columns), q, in.data(), false, false);
  // Starts without an array; the call has to supply both the allocation and its range.
  usm_ptr<float, 2> output;
  resampling::downsample_magic(output, input);
  EXPECT_EQ(output.get_range(), sycl::range<2>(rows / 2, columns / 2));
  return read_back(output);
}

// Full-size image of the upsampling tap over a coarse image, through an
// accessor and through the pointer overload; both must agree.
Image upsample_image(const Image& coarse, int coarse_rows, int coarse_columns, int rows, int columns) {
  sycl::queue& q = cpu_queue();
  Image by_accessor(static_cast<size_t>(rows) * columns);
  Image by_pointer(by_accessor.size());
  {
    sycl::buffer<float, 2> src(coarse.data(), sycl::range<2>(coarse_rows, coarse_columns));
    // Destroying this buffer at the end of the block waits for the kernel and copies the result
    // into by_accessor, so the vector must not be read before then.
    sycl::buffer<float, 2> dst(by_accessor.data(), sycl::range<2>(rows, columns));
    q.submit([&](sycl::handler& h) {
      sycl::accessor a{src, h, sycl::read_only};
      // no_init discards the old contents, which is fine because the kernel writes each cell of
      // the range.
      sycl::accessor out{dst, h, sycl::write_only, sycl::no_init};
      h.parallel_for(sycl::range<2>(rows, columns), [=](sycl::item<2> it) {
        // The item counts row first, the sampler takes x first, so the two indices are swapped
        // here.
        out[it] = resampling::upsample_value_magic(a, sycl::int2(int(it[1]), int(it[0])));
      });
    });
  }
  float* src = sycl::malloc_device<float>(coarse.size(), q);
  float* dst = sycl::malloc_device<float>(by_pointer.size(), q);
  q.memcpy(src, coarse.data(), coarse.size() * sizeof(float)).wait();
  // A raw pointer carries no range, so the sampler needs the coarse size to clamp at the borders.
  // It is given as x then y, columns before rows.
  const sycl::int2 coarse_size(coarse_columns, coarse_rows);
  q.parallel_for(sycl::range<2>(rows, columns), [=](sycl::item<2> it) {
     dst[it[0] * columns + it[1]] =
         resampling::upsample_value_magic(src, sycl::int2(int(it[1]), int(it[0])), coarse_size);
   }).wait();
  // The wait matters twice: by_pointer is compared next, and dst may not be freed while the copy
  // still reads it.
  q.memcpy(by_pointer.data(), dst, by_pointer.size() * sizeof(float)).wait();
  sycl::free(src, q);
  sycl::free(dst, q);
  for (size_t i = 0; i < by_pointer.size(); ++i) EXPECT_EQ(by_accessor[i], by_pointer[i]) << i;
  return by_accessor;
}

TEST(DownsampleMagic, TwoByTwoGivesTheMean) {
  const Image in = {1.0f, 2.0f, 3.0f, 4.0f};
  EXPECT_EQ(downsample_through_buffer(in, 2, 2), Image{2.5f});
  EXPECT_EQ(downsample_through_usm(in, 2, 2), Image{2.5f});
}

TEST(DownsampleMagic, ThreeByThreeWeightsEachCell) {
  // A single raised cell of 64 shows its weight: per axis 4/8, 3/8, 1/8.
  const float axis[3] = {4.0f, 3.0f, 1.0f};
  for (int cy = 0; cy < 3; ++cy) {
    for (int cx = 0; cx < 3; ++cx) {
      Image in(9, 0.0f);
      // 64 is 8 x 8, so it cancels both per-axis divisors and leaves the product of the weights.
      // With cy = 0 and cx = 1 the output is 64 x 4/8 x 3/8 = 12.
      in[cy * 3 + cx] = 64.0f;
      const Image expected = {axis[cy] * axis[cx]};
      EXPECT_EQ(downsample_through_buffer(in, 3, 3), expected) << cx << "," << cy;
      EXPECT_EQ(downsample_through_usm(in, 3, 3), expected) << cx << "," << cy;
    }
  }
}

TEST(DownsampleMagic, LastOfFiveColumnsReachesOnlyTheSecondOutputColumn) {
  Image in(2 * 5, 0.0f);
  // Output column 0 reads columns -1 to 2 and column 1 reads 1 to 4, so this cell reaches column 1
  // alone: 64 x 4/8 x 1/8 = 4.
  in[4] = 64.0f;  // row 0, column 4
  // Rows of a 2-row image weigh 4 each; column 4 weighs 1 in output column 1.
  EXPECT_EQ(downsample_through_buffer(in, 2, 5), (Image{0.0f, 4.0f}));
  EXPECT_EQ(downsample_through_usm(in, 2, 5), (Image{0.0f, 4.0f}));
}

TEST(DownsampleMagic, ConstantImagesStayConstant) {
  const Image ones(7 * 9, 1.0f);
  for (float v : downsample_through_buffer(ones, 7, 9)) EXPECT_EQ(v, 1.0f);
  const Image tenths(6 * 6, 0.1f);
  // 0.1 has no exact float form, so the weighted sum may round; the ones above stay exact because
  // their weights are eighths.
  for (float v : downsample_through_usm(tenths, 6, 6)) EXPECT_NEAR(v, 0.1f, 1e-7f);
}

// Per axis the weights 1,3,3,1 over cells 2x-1 .. 2x+2 (cell -1 clamped to 0)
// turn a ramp v = y into 2y + 1/2 and a parabola v = x*x into 4x*x + 2x + 1;
// the first output gets (0 + 0 + 3*1 + 2)/8 = 5/8 and (0 + 0 + 3*1 + 4)/8 = 7/8.
// Odd sizes never clamp at the far end. All sums stay exact in float.
TEST(DownsampleMagic, RampAndParabolaOfOddSizesGiveTheirClosedForms) {
  struct Case {
    size_t rows, columns;
  };
  // Each shape comes in a wide and a tall form, so swapped rows and columns would show up.
  for (const Case c : {Case{513, 257}, Case{257, 513}, Case{5, 3}, Case{3, 9}}) {
    Image in(c.rows * c.columns);
    for (size_t y = 0; y < c.rows; ++y)
      for (size_t x = 0; x < c.columns; ++x) in[y * c.columns + x] = float(x * x + y);
    // Check at x = 1: cells 1 to 4 hold 1, 4, 9, 16, and (1 + 12 + 27 + 16) / 8 = 7 = 4 + 2 + 1.
    const auto parabola = [](size_t x) { return x == 0 ? 0.875f : float(4 * x * x + 2 * x + 1); };
    const auto ramp = [](size_t y) { return y == 0 ? 0.625f : float(y) * 2.0f + 0.5f; };
    Image expected((c.rows / 2) * (c.columns / 2));
    for (size_t y = 0; y < c.rows / 2; ++y)
      for (size_t x = 0; x < c.columns / 2; ++x)
        expected[y * (c.columns / 2) + x] = parabola(x) + ramp(y);
    EXPECT_EQ(downsample_through_buffer(in, c.rows, c.columns), expected) << c.rows << "x" << c.columns;
    EXPECT_EQ(downsample_through_usm(in, c.rows, c.columns), expected) << c.rows << "x" << c.columns;
  }
}

TEST(DownsampleMagic, OneCellBufferIsPassedDownAsTheSameBuffer) {
  sycl::queue& q = cpu_queue();
  sycl::buffer<float, 2> placeholder(sycl::range<2>(1, 1));
  sycl::buffer<float, 2> coarse(sycl::range<2>(4, 4));
  resampling::downsample_magic(coarse, placeholder, q);
  EXPECT_EQ(coarse.get_range(), sycl::range<2>(1, 1));
  { sycl::host_accessor(coarse, sycl::write_only)[sycl::id<2>(0, 0)] = 42.0f; }
  // The value was written through coarse and is read through placeholder, which proves shared
  // storage and not just an equal size. The writing accessor ended with its block, as it must
  // before this one can be granted.
  EXPECT_EQ((sycl::host_accessor(placeholder, sycl::read_only)[sycl::id<2>(0, 0)]), 42.0f);
}

// A buffer of no cells is not portable, so a buffer image that would halve
// to one is refused and out keeps its buffer; a device array halves to an
// empty array of the halved size.
TEST(DownsampleMagic, SingleRowOrColumnHalvesToNoCells) {
  struct Case {
    size_t rows, columns;
  };
  for (const Case c : {Case{1, 6}, Case{6, 1}, Case{1, 2}, Case{3, 1}}) {
    sycl::queue& q = cpu_queue();
    Image in(c.rows * c.columns, 1.0f);
    sycl::buffer<float, 2> input(in.data(), sycl::range<2>(c.rows, c.columns));
    sycl::buffer<float, 2> output(sycl::range<2>(1, 1));
    // A second handle to the same buffer. Buffers compare equal when they refer to the same
    // underlying object, so this detects a replaced output even if the size matches.
    const sycl::buffer<float, 2> before = output;
    try {
      resampling::downsample_magic(output, input, q);
      ADD_FAILURE() << c.rows << "x" << c.columns << " was not refused";
    } catch (const sycl::exception& e) {
      EXPECT_EQ(e.code(), sycl::errc::invalid) << c.rows << "x" << c.columns;
    }
    EXPECT_TRUE(output == before) << c.rows << "x" << c.columns;

    usm_ptr<float, 2> array(sycl::range<2>(c.rows, c.columns), q, in.data(), false, false);
    usm_ptr<float, 2> half;
    resampling::downsample_magic(half, array);
    // The handle tests true although get() is null: 1 x 6 halves to 0 x 3, which has a range but
    // no cells.
    ASSERT_TRUE(half) << c.rows << "x" << c.columns;
    EXPECT_EQ(half.get_range(), sycl::range<2>(c.rows / 2, c.columns / 2)) << c.rows << "x" << c.columns;
    EXPECT_EQ(half.get(), nullptr) << c.rows << "x" << c.columns;
  }
}

TEST(DownsampleMagic, EmptyAndOneCellDeviceArrays) {
  sycl::queue& q = cpu_queue();
  usm_ptr<float, 2> empty(sycl::range<2>(3, 3), q, nullptr, false, false);
  usm_ptr<float, 2> out;
  resampling::downsample_magic(out, empty);
  EXPECT_EQ(out.get(), nullptr);
  // Equal counts of at least two show that out shares ownership with the empty input instead of
  // being a fresh empty handle.
  EXPECT_EQ(out.use_count(), empty.use_count());
  EXPECT_GE(out.use_count(), 2);

  usm_ptr<float, 2> one(sycl::range<2>(1, 1), q);
  resampling::downsample_magic(out, one);
  EXPECT_TRUE(out);
  // Unlike a one-cell buffer, a one-cell device array is not passed down; it halves to 0 x 0.
  EXPECT_EQ(out.get_range(), sycl::range<2>(0, 0));
}

TEST(UpsampleValueMagic, HandValues) {
  const Image coarse = {0.0f, 16.0f, 32.0f, 48.0f};  // 2 x 2
  // Along an axis, fine cells 0 to 3 take the coarse pair as 1:0, 3:1, 1:3 and 0:1, the outer two
  // through clamping.
  const Image up = upsample_image(coarse, 2, 2, 4, 4);
  EXPECT_EQ(up[0], 0.0f);                 // (0,0): the corner itself
  EXPECT_EQ(up[1 * 4 + 1], 12.0f);        // (1,1): (9*0 + 3*16 + 3*32 + 48) / 16
  EXPECT_EQ(up[0 * 4 + 1], 4.0f);         // (1,0): (9*0 + 3*16) / 16 along x, row clamps to 0
  EXPECT_EQ(up[3 * 4 + 3], 48.0f);        // (3,3): the far corner
}

TEST(UpsampleValueMagic, OneCellAndConstantCoarseImages) {
  // With one coarse cell every tap clamps onto it, so the weights have nothing to mix.
  for (float v : upsample_image({5.0f}, 1, 1, 2, 2)) EXPECT_EQ(v, 5.0f);
  for (float v : upsample_image(Image(3 * 4, 1.0f), 3, 4, 6, 8)) EXPECT_EQ(v, 1.0f);
}

TEST(UpsampleValueMagic, OddFullSizeStaysInsideTheCoarseImage) {
  // 513 x 257 over 256 x 128 (the sanitizer build catches a read past it);
  // the last row and column take the coarse border value along their axis.
  const int rows = 513, columns = 257, coarse_rows = 256, coarse_columns = 128;
  Image coarse(static_cast<size_t>(coarse_rows) * coarse_columns);
  for (int y = 0; y < coarse_rows; ++y)
    for (int x = 0; x < coarse_columns; ++x) coarse[y * coarse_columns + x] = float(x);
  const Image up = upsample_image(coarse, coarse_rows, coarse_columns, rows, columns);
  // Doubling 128 coarse columns covers fine columns 0 to 255. Column 256 lies beyond that, so both
  // of its taps clamp to coarse column 127. The step of 64 also reaches row 512, the far corner.
  for (int y = 0; y < rows; y += 64) EXPECT_EQ(up[y * columns + columns - 1], float(coarse_columns - 1));
  Image by_row(static_cast<size_t>(coarse_rows) * coarse_columns);
  for (int y = 0; y < coarse_rows; ++y)
    for (int x = 0; x < coarse_columns; ++x) by_row[y * coarse_columns + x] = float(y);
  const Image up_rows = upsample_image(by_row, coarse_rows, coarse_columns, rows, columns);
  for (int x = 0; x < columns; x += 32) EXPECT_EQ(up_rows[(rows - 1) * columns + x], float(coarse_rows - 1));
}

TEST(UpsampleValueMagic, DetailBandRebuildsTheFinerImage) {
  // The pyramid use: detail = fine - up(coarse), then up(coarse) + detail.
  const int rows = 37, columns = 21;
  const Image fine = random_image(rows, columns, 3);
  const Image coarse = downsample_through_buffer(fine, rows, columns);
  const Image up = upsample_image(coarse, rows / 2, columns / 2, rows, columns);
  for (size_t i = 0; i < fine.size(); ++i) {
    const float detail = fine[i] - up[i];
    // Subtracting and adding back can round, so the rebuilt value is compared with a small
    // tolerance.
    EXPECT_NEAR(up[i] + detail, fine[i], 1e-5f);
    // Fine values lie within -10 to 10, and the coarse and upsampled images are weighted means of
    // them, so the difference cannot leave a span of 20.
    EXPECT_LT(std::abs(detail), 20.0f);
  }
}

TEST(BoxResampling, EmptyInputComesBackAsTheSameHandle) {
  sycl::queue& q = cpu_queue();
  usm_ptr<float, 2> empty(sycl::range<2>(2, 2), q, nullptr, false, false);
  usm_ptr<float, 2> up = resampling::upsample_box(empty);
  usm_ptr<float, 2> down;
  resampling::downsample_box(down, empty);
  EXPECT_EQ(up.get(), nullptr);
  EXPECT_EQ(down.get(), nullptr);
  // empty, up and down all hold the one array, so neither call made a new one.
  EXPECT_EQ(empty.use_count(), 3);
}

TEST(BoxResampling, Cases) {
  sycl::queue& q = cpu_queue();
  struct Case {
    const char* name;
    bool up;
    size_t rows, columns;
    Image in;
    size_t out_rows, out_columns;
    Image expected;
  };
  // In the 3 x 5 row the blocks give (1 + 2 + 5 + 6) / 4 = 3.5 and (3 + 4 + 7 + 8) / 4 = 5.5; a
  // single 100 read from the odd row or column would shift them visibly.
  const Case cases[] = {
      {"1x1 doubles", true, 1, 1, {3.0f}, 2, 2, {3.0f, 3.0f, 3.0f, 3.0f}},
      {"1x2 doubles", true, 1, 2, {1.0f, 2.0f}, 2, 4, {1, 1, 2, 2, 1, 1, 2, 2}},
      {"2x2 halves to the mean", false, 2, 2, {1.0f, 2.0f, 3.0f, 4.0f}, 1, 1, {2.5f}},
      {"3x5 ignores the last row and column", false, 3, 5,
       {1, 2, 3, 4, 100, 5, 6, 7, 8, 100, 100, 100, 100, 100, 100}, 1, 2, {3.5f, 5.5f}},
      {"1 row halves to no rows", false, 1, 4, {1, 2, 3, 4}, 0, 2, {}},
  };
  for (const Case& c : cases) {
    Image in = c.in;
    usm_ptr<float, 2> input(sycl::range<2>(c.rows, c.columns), q, in.data(), false, false);
    usm_ptr<float, 2> output = c.up ? resampling::upsample_box(input) : resampling::downsample_box(input);
    EXPECT_EQ(output.get_range(), sycl::range<2>(c.out_rows, c.out_columns)) << c.name;
    EXPECT_EQ(read_back(output), c.expected) << c.name;
  }
}

TEST(BoxResampling, DownAfterUpGivesBackTheInput) {
  sycl::queue& q = cpu_queue();
  Image in = {1.0f, -2.0f, 0.5f, 7.0f, 1.0f, 3.0f};
  usm_ptr<float, 2> input(sycl::range<2>(2, 3), q, in.data(), false, false);
  usm_ptr<float, 2> up = resampling::upsample_box(input);
  usm_ptr<float, 2> back;
  resampling::downsample_box(back, up);
  EXPECT_EQ(back.get_range(), sycl::range<2>(2, 3));
  // Doubling repeats a cell over a 2 x 2 block, and the mean of four equal values is exact for
  // these inputs, so no tolerance is needed.
  EXPECT_EQ(read_back(back), in);
}

}  // namespace

namespace {

// Coarse [0, 16] under a 2 x 4 fine level of zeros: the upsampling tap gives
// 0, 0.75 x 0 + 0.25 x 16 = 4, 12 and 16 along each row, so the band is their
// negation.
const float expected_band[8] = {0, -4, -12, -16, 0, -4, -12, -16};

TEST(DetailBand, BufferAndDeviceArrayFormsGiveTheHandWorkedBand) {
  sycl::queue& q = cpu_queue();
  std::vector<float> fine_values(8, 0.0f);
  std::vector<float> coarse_values{0.0f, 16.0f};
  {
    sycl::buffer<float, 2> fine(fine_values.data(), sycl::range<2>(2, 4));
    sycl::buffer<float, 2> coarse(coarse_values.data(), sycl::range<2>(1, 2));
    sycl::buffer<float, 2> detail{sycl::range<2>(2, 4)};
    resampling::store_detail_band(q, fine, coarse, detail);
    // Opening the host accessor waits for the kernel that writes detail.
    sycl::host_accessor band{detail, sycl::read_only};
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(band[sycl::id<2>(i / 4, i % 4)], expected_band[i]) << i;
  }
  {
    // This constructor form is given columns before rows: 4, 2 is the same level as the range (2,
    // 4) used for detail.
    usm_ptr<float, 2> fine(4, 2, q, fine_values.data(), false, true);
    usm_ptr<float, 2> coarse(2, 1, q, coarse_values.data(), false, true);
    usm_ptr<float, 2> detail(sycl::range<2>(2, 4), q);
    resampling::store_detail_band(fine, coarse, detail);
    std::vector<float> band(8);
    q.memcpy(band.data(), detail.get(), sizeof(float) * 8).wait();
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(band[i], expected_band[i]) << i;
  }
}

// Inside the walks' area [0, columns - 1) x [0, rows - 1) the unclamped
// sampler must pick the cells the clamped one picks: truncation, not floor,
// below half a cell, and the last cell pair just short of the far border.
TEST(BilinearSample, InsidePositionsTakeTheClampedSamplersCells) {
  constexpr int rows = 3, columns = 4;
  std::vector<float> values(rows * columns);
  // Squares make the steps between neighbouring cells differ, so a sampler that picks the wrong
  // cell pair changes the height or the gradient.
  for (int i = 0; i < rows * columns; ++i) values[i] = static_cast<float>(i * i) * 0.37f - 2.0f;
  sycl::buffer<float, 2> map_buffer(values.data(), sycl::range<2>(rows, columns));
  sycl::host_accessor map{map_buffer, sycl::read_only};
  // The largest float below 3, so the position is still inside the half-open area while its cell
  // pair is the last one.
  const float x_last = std::nextafter(float(columns - 1), 0.0f);
  const float y_last = std::nextafter(float(rows - 1), 0.0f);
  // 0.2 and 0.45 lie below half a cell, where floor would give cell -1 and truncation gives 0; 0.5
  // sits on that edge and 0.51 just past it.
  const sycl::float2 positions[] = {
      {0.0f, 0.0f},   {0.2f, 0.45f},  {0.5f, 0.5f},     {0.51f, 1.0f},  {1.5f, 1.5f},
      {2.0f, 0.3f},   {x_last, 0.0f}, {0.0f, y_last},   {x_last, y_last}, {2.99f, 1.99f},
  };
  for (const sycl::float2& p : positions) {
    sycl::float2 g_any, g_inside;
    const float h_any = resampling::bilinear_sample(map, p, g_any);
    const float h_inside =
        resampling::bilinear_sample<resampling::SampledPositions::inside>(map, p, g_inside);
    // Comparing bit patterns also tells +0 from -0, which a float comparison treats as equal.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(h_inside), std::bit_cast<std::uint32_t>(h_any)) << p.x() << "," << p.y();
    EXPECT_EQ(std::bit_cast<std::uint32_t>(g_inside.x()), std::bit_cast<std::uint32_t>(g_any.x())) << p.x() << "," << p.y();
    EXPECT_EQ(std::bit_cast<std::uint32_t>(g_inside.y()), std::bit_cast<std::uint32_t>(g_any.y())) << p.x() << "," << p.y();
  }
}

}  // namespace
