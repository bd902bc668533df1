// How many threads the test process runs now, for tests that a component's end leaves none behind.
#pragma once

#include <cstddef>

namespace ztv::testing {

std::size_t threadCount();

}  // namespace ztv::testing
