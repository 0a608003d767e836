// Moved to tests/support; kept so suites written against the old place build.
#pragma once
#include "support/recording_callbacks.hpp"
