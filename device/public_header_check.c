/* Compiled as C so the public headers stay valid C; the layout asserts in
 * the headers do the checking. */
#include "vantor/device.h"
#include "vantor/median_filter.h"

int vantor_public_header_is_c(void) {
  return (int)sizeof(DeviceInfo) + (int)sizeof(HostCallbacks) + (int)sizeof(MedianFilterParameters);
}
