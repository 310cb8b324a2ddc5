loomsim_fuzz_target(palette ${CMAKE_CURRENT_SOURCE_DIR}/palette.cpp loomsim_palette)
