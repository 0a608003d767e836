#include "host_only_function.hpp"

// Compiled in its own file: a kernel of another file that calls it has no
// device code for it, so AdaptiveCpp fails to build that kernel at run time.
float tripled_on_the_host(float x) { return x * 3.0f; }
