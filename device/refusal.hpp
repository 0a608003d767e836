// Argument refusals: an export that will not run with what it was given
// answers 3 before the frame and says why, once, on log_error.
#pragma once

#include <string_view>

#include "vantor/device_types.h"

// Sends message (a whole line, "Error: haze must be >= 0") to log_error of the
// host's table, or of the defaults when the host passed none, and answers
// VANTOR_STATUS_ERROR. Never throws: a failure to report still refuses.
int refuse(const HostCallbacks* callbacks, std::string_view message) noexcept;
// For exports without a table of their own: the unit table they report through.
int refuse(const HostCallbacks& table, std::string_view message) noexcept;
