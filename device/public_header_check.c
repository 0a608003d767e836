/* Compiled as C so every public header stays valid C; the layout asserts in
 * the headers do the checking. */
#include "vantor/vantor.h"

int vantor_public_header_is_c(void) {
  return (int)sizeof(DeviceInfo) + (int)sizeof(HostCallbacks) + (int)sizeof(MedianFilterParameters) +
         (int)sizeof(ThermalParameters) + (int)sizeof(ThermalShaperParameters) +
         (int)sizeof(ParallelErosionParameters) + (int)sizeof(FlowParameters) +
         (int)sizeof(ColorTransportParameters) + (int)sizeof(MeshRasterizerMesh) +
         (int)sizeof(MeshRasterizerParameters) + (int)sizeof(PointCloudPoint) + (int)sizeof(Cellular3DParameters) +
         (int)sizeof(StampInstancerParameters) + (int)sizeof(StampInstancerInstance) +
         (int)sizeof(DebrisParameters) + (int)sizeof(LightingParameters) +
         (int)sizeof(DuneParameters);
}
