#pragma once

// Defined in another file, so no kernel that calls it can be built.
float tripled_on_the_host(float x);
