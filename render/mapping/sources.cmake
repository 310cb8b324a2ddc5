# Mesh mapping, shading and region compositing sources, compiled into
# loomsim_render. Paths relative to this folder.
set(LOOMSIM_MAPPING_SOURCES
  mapping_placeholder.cpp
)
