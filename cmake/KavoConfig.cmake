# The Kavo libraries installed under a prefix: imported targets Kavo::kavo_ipc, Kavo::kavo_encoder,
# Kavo::kavo_variant_utils and the libraries they build on, headers under <prefix>/include.
include(CMakeFindDependencyMacro)
find_dependency(Threads)
include(${CMAKE_CURRENT_LIST_DIR}/KavoTargets.cmake)
