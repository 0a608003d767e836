// Terminal output that survives the engine silencing the standard error
// stream: messages and the progress bar go to a duplicate of the original
// stderr descriptor taken at start-up.
#pragma once

#include <string_view>

namespace vantor_host::console {

// Call once, before the engine is loaded.
void init();

// "<label>: <text>" on its own line; clears a progress bar first.
void message(std::string_view label, std::string_view text);

// A redrawn bar on a terminal; nothing when stderr is not a terminal.
void progress(std::string_view task, double percent);
void end_progress();

}  // namespace vantor_host::console
