// The per-thread maps alive in the process, so that a map left behind by an ended thread shows.
// Counted by live_context_maps.cpp, which the linker puts around the maps' making and freeing.
#pragma once

#include <cstddef>

namespace quoril {
namespace test {

std::size_t liveThreadContextMaps();

}  // namespace test
}  // namespace quoril
