# vusk_embed_folder(TARGET name FUNCTION ns::Func FOLDER dir PREFIX prefix
#                   [DEPENDS files-or-targets...])
# A static library named TARGET whose one function `const embedfs::FS& ns::Func()`
# returns every file under FOLDER (as it is at build time) as "PREFIX/<path>".
function(vusk_embed_folder)
  cmake_parse_arguments(ARG "" "TARGET;FUNCTION;FOLDER;PREFIX" "DEPENDS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${ARG_TARGET}_embedded.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND embedgen ${out} ${ARG_FUNCTION} ${ARG_FOLDER} "${ARG_PREFIX}"
    DEPENDS embedgen ${ARG_DEPENDS}
    COMMENT "Embedding ${ARG_FOLDER} as ${ARG_FUNCTION}"
    VERBATIM)
  add_library(${ARG_TARGET} STATIC ${out})
  target_include_directories(${ARG_TARGET} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${ARG_TARGET} PUBLIC embedfs)
endfunction()
