/*
 * Reads and writes PNG files with libpng behind plain C functions that return 1 or 0 and put the
 * reason for a failure in the caller's buffer. Each call opens the file, creates the libpng
 * structs with its own png_failure, and arms setjmp before the first libpng call that does real
 * work. An error in libpng reaches on_png_error(), which stores the text and jumps back, and
 * control then falls to a `done` label that releases everything on success and failure alike. The
 * two public writers differ only in the layout they pass to write_png().
 */
#include "png_io.h"

#include <errno.h>
#include <png.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Lives on the stack of the reading or writing function and reaches on_png_error() as libpng's
   error pointer. jump is valid only once setjmp has filled it and while that function is still
   running. */
struct png_failure {
  jmp_buf jump;
  char* message;
  size_t capacity;
};

/* libpng requires that an error handler does not return, hence the longjmp. The text is copied
   first, cut to the capacity of the caller's buffer. */
static void on_png_error(png_structp png, png_const_charp text) {
  struct png_failure* failure = (struct png_failure*)png_get_error_ptr(png);
  snprintf(failure->message, failure->capacity, "%s", text);
  longjmp(failure->jump, 1);
}

/* Ancillary-chunk complaints do not make a heightfield unusable. */
static void on_png_warning(png_structp png, png_const_charp text) {
  (void)png;
  (void)text;
}

/* PNG stores 16-bit samples big-endian. */
static int host_is_little_endian(void) {
  /* The value 1 has its set bit in the first byte only when the low byte is stored first. */
  const uint16_t probe = 1;
  return *(const unsigned char*)&probe == 1;
}

static const char* colour_type_name(int colour_type) {
  switch (colour_type) {
    case PNG_COLOR_TYPE_GRAY: return "grayscale";
    case PNG_COLOR_TYPE_GRAY_ALPHA: return "grayscale+alpha";
    case PNG_COLOR_TYPE_RGB: return "RGB";
    case PNG_COLOR_TYPE_RGB_ALPHA: return "RGBA";
    case PNG_COLOR_TYPE_PALETTE: return "palette";
    default: return "unknown colour type";
  }
}

int png_read_gray16(const char* path, uint32_t max_side, uint16_t** out_pixels,
                    uint32_t* out_width, uint32_t* out_height,
                    char* message, size_t message_capacity) {
  *out_pixels = NULL;
  *out_width = 0;
  *out_height = 0;
  message[0] = '\0';

  FILE* file = fopen(path, "rb");
  if (!file) {
    snprintf(message, message_capacity, "cannot open: %s", strerror(errno));
    return 0;
  }
  unsigned char signature[8];
  /* A file shorter than the eight signature bytes is reported the same way as one with other
     content. */
  if (fread(signature, 1, sizeof signature, file) != sizeof signature ||
      png_sig_cmp(signature, 0, sizeof signature) != 0) {
    snprintf(message, message_capacity, "not a PNG file");
    fclose(file);
    return 0;
  }

  struct png_failure failure;
  failure.message = message;
  failure.capacity = message_capacity;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &failure,
                                           on_png_error, on_png_warning);
  png_infop info = png ? png_create_info_struct(png) : NULL;
  if (!info) {
    snprintf(message, message_capacity, "out of memory");
    /* png may be null here, if the first of the two creations was the one that failed. */
    png_destroy_read_struct(&png, NULL, NULL);
    fclose(file);
    return 0;
  }

  /* Written after setjmp and read after a longjmp, hence volatile. */
  uint16_t* volatile pixels = NULL;
  png_bytep* volatile rows = NULL;
  png_uint_32 width = 0, height = 0;
  int bit_depth = 0, colour_type = 0;
  int ok = 0;
  /* setjmp returns 0 when called directly and 1 when on_png_error() jumps back. Everything that
     `done` releases is declared above this point, so an early error finds null pointers, which
     free ignores. */
  if (setjmp(failure.jump)) {
    goto done;
  }

  png_init_io(png, file);
  /* The signature check has already consumed eight bytes; without this call libpng would look for
     the signature again at the current position. */
  png_set_sig_bytes(png, sizeof signature);
  /* libpng rejects larger sides while reading the header, which also bounds the allocations below. */
  png_set_user_limits(png, max_side, max_side);
  png_read_info(png, info);

  png_get_IHDR(png, info, &width, &height, &bit_depth, &colour_type, NULL, NULL, NULL);
  if (bit_depth != 16 || colour_type != PNG_COLOR_TYPE_GRAY) {
    snprintf(message, message_capacity,
             "expected a 16-bit grayscale PNG, found %d-bit %s", bit_depth,
             colour_type_name(colour_type));
    goto done;
  }
  /* Transformations must be requested before png_read_update_info, which applies them to the row
     layout. */
  if (host_is_little_endian()) png_set_swap(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);

  pixels = (uint16_t*)malloc((size_t)width * height * sizeof(uint16_t));
  rows = (png_bytep*)malloc((size_t)height * sizeof(png_bytep));
  if (!pixels || !rows) {
    snprintf(message, message_capacity, "out of memory for %ux%u pixels",
             (unsigned)width, (unsigned)height);
    goto done;
  }
  /* png_read_image may go over the image several times when it is interlaced, so it needs a
     pointer to every row at once. All rows lie in one block: with width 100, row 2 starts at
     sample 200. */
  for (png_uint_32 y = 0; y < height; ++y) rows[y] = (png_bytep)(pixels + (size_t)y * width);
  png_read_image(png, rows);
  /* Reads the chunks after the pixels. An error here still fails the call, as the outputs have not
     been set yet. */
  png_read_end(png, NULL);

  *out_pixels = pixels;
  *out_width = width;
  *out_height = height;
  /* Ownership has passed to the caller; the null keeps the free below from releasing the array. */
  pixels = NULL;
  ok = 1;

done:
  png_destroy_read_struct(&png, &info, NULL);
  free(rows);
  free(pixels);
  fclose(file);
  return ok;
}

/* One writer for every layout: samples are row by row, `channels` per pixel,
 * bytes at depth 8 and native-order uint16_t at depth 16. */
static int write_png(const char* path, const void* samples, int bit_depth, int colour_type,
                     int channels, uint32_t width, uint32_t height,
                     char* message, size_t message_capacity) {
  message[0] = '\0';
  if (width == 0 || height == 0) {
    snprintf(message, message_capacity, "cannot write an empty image");
    return 0;
  }
  FILE* file = fopen(path, "wb");
  if (!file) {
    snprintf(message, message_capacity, "cannot create: %s", strerror(errno));
    return 0;
  }

  struct png_failure failure;
  failure.message = message;
  failure.capacity = message_capacity;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &failure,
                                            on_png_error, on_png_warning);
  png_infop info = png ? png_create_info_struct(png) : NULL;
  if (!info) {
    snprintf(message, message_capacity, "out of memory");
    png_destroy_write_struct(&png, NULL);
    fclose(file);
    return 0;
  }

  /* Bytes from one row to the next, without padding: 100 RGB pixels at depth 16 take 100 * 3 * 2 =
     600. */
  const size_t row_bytes = (size_t)width * (size_t)channels * (size_t)(bit_depth / 8);
  int ok = 0;
  if (setjmp(failure.jump)) {
    goto done;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, width, height, bit_depth, colour_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  /* The swap applies to pixel data only and is requested after the header has been written. */
  if (bit_depth == 16 && host_is_little_endian()) png_set_swap(png);
  for (uint32_t y = 0; y < height; ++y) {
    /* libpng's row pointer is not const, but writing does not modify it. */
    png_write_row(png, (png_const_bytep)samples + (size_t)y * row_bytes);
  }
  png_write_end(png, NULL);
  ok = 1;

done:
  png_destroy_write_struct(&png, &info);
  /* Closing flushes the last buffered bytes, so it can turn success into failure. If an error was
     already recorded, its message is kept. */
  if (fclose(file) != 0 && ok) {
    snprintf(message, message_capacity, "write failed: %s", strerror(errno));
    ok = 0;
  }
  return ok;
}

int png_write_gray16(const char* path, const uint16_t* pixels,
                     uint32_t width, uint32_t height,
                     char* message, size_t message_capacity) {
  return write_png(path, pixels, 16, PNG_COLOR_TYPE_GRAY, 1, width, height, message,
                   message_capacity);
}

int png_write_rgb(const char* path, const void* samples, int bit_depth,
                  uint32_t width, uint32_t height,
                  char* message, size_t message_capacity) {
  if (bit_depth != 8 && bit_depth != 16) {
    snprintf(message, message_capacity, "RGB images are written with 8 or 16 bits, not %d",
             bit_depth);
    return 0;
  }
  return write_png(path, samples, bit_depth, PNG_COLOR_TYPE_RGB, 3, width, height, message,
                   message_capacity);
}
