loomsim_fuzz_target(toolkit ${CMAKE_CURRENT_SOURCE_DIR}/toolkit.cpp loomsim_imaging)
