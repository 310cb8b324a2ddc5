loomsim_fuzz_target(inflate ${CMAKE_CURRENT_SOURCE_DIR}/inflate.cpp loomsim_core)
