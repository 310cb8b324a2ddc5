loomsim_fuzz_target(template ${CMAKE_CURRENT_SOURCE_DIR}/template.cpp loomsim_document)
