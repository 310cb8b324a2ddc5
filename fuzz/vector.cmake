loomsim_fuzz_target(vector ${CMAKE_CURRENT_SOURCE_DIR}/vector.cpp loomsim_render_overlay loomsim_vector)
