loomsim_fuzz_target(design ${CMAKE_CURRENT_SOURCE_DIR}/design.cpp loomsim_design)
