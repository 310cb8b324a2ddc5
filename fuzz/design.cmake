loomsim_fuzz_target(design ${CMAKE_CURRENT_SOURCE_DIR}/design.cpp loomsim_design)
# Seed corpus generator (run by hand when the writer learns a new layout).
add_executable(design_seedgen EXCLUDE_FROM_ALL ${CMAKE_CURRENT_SOURCE_DIR}/design_seeds.cpp)
target_link_libraries(design_seedgen PRIVATE loomsim_design_writer)
