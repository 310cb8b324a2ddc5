# Mesh mapping, shading and region compositing sources, compiled into
# loomsim_render. Paths relative to this folder.
set(LOOMSIM_MAPPING_SOURCES
  interpolate.cpp
  shading.cpp
  cell_raster.cpp
  warp.cpp
  compose.cpp
)
# The warp's float arithmetic must not be contracted into fused multiply-adds:
# output bytes have to be the same on every build.
foreach(_f ${LOOMSIM_MAPPING_SOURCES})
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/${_f} PROPERTIES COMPILE_OPTIONS "-ffp-contract=off")
endforeach()
