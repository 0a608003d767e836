/* 16-bit grayscale and 8/16-bit RGB PNG files through libpng. Written in C
 * because libpng reports errors with longjmp, which must not cross C++ frames. */
#ifndef VANTOR_TOOLS_PNG_IO_H
#define VANTOR_TOOLS_PNG_IO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Reads a 16-bit, single-channel PNG (interlaced or not) whose sides are at
 * most max_side. On success returns 1 and hands over a malloc'ed array of
 * width * height samples in native byte order (the caller frees it). On
 * failure returns 0, leaves *out_pixels null and writes a message. */
int png_read_gray16(const char* path, uint32_t max_side, uint16_t** out_pixels,
                    uint32_t* out_width, uint32_t* out_height,
                    char* message, size_t message_capacity);

/* Writes width * height samples (native byte order, row by row) as a 16-bit
 * grayscale PNG. Returns 1 on success; on failure returns 0 and writes a
 * message (the partly written file stays: the caller owns the path). */
int png_write_gray16(const char* path, const uint16_t* pixels,
                     uint32_t width, uint32_t height,
                     char* message, size_t message_capacity);

/* Writes width * height interleaved RGB triples as an RGB PNG of
 * bit_depth 8 (samples: bytes) or 16 (samples: native-order uint16_t).
 * Returns 1 on success; on failure returns 0 and writes a message. */
int png_write_rgb(const char* path, const void* samples, int bit_depth,
                  uint32_t width, uint32_t height,
                  char* message, size_t message_capacity);

#ifdef __cplusplus
}
#endif

#endif
