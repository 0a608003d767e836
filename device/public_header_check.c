/* Compiled as C so the public header stays valid C; the layout asserts in
 * the header do the checking. */
#include "vantor/device.h"

int vantor_public_header_is_c(void) { return (int)sizeof(DeviceInfo) + (int)sizeof(HostCallbacks); }
