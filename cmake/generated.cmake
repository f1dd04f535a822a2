# Sources generated at build time (embedded files, tables). Later steps append to
# TELVA_GENERATED_SOURCES.
set(TELVA_GENERATED_SOURCES)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/generated)

# telva_embed_file(<input> <symbol>): embeds the file's bytes as telva::embedded::<symbol>
# (a NUL-terminated char array) and <symbol>_size.
function(telva_embed_file input symbol)
  set(output ${CMAKE_BINARY_DIR}/generated/embedded_${symbol}.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DSYMBOL=${symbol}
            -DNAMESPACE=telva::embedded -P ${CMAKE_SOURCE_DIR}/cmake/embed_file.cmake
    DEPENDS ${input} ${CMAKE_SOURCE_DIR}/cmake/embed_file.cmake
    COMMENT "Embedding ${input}"
    VERBATIM)
  set(TELVA_GENERATED_SOURCES ${TELVA_GENERATED_SOURCES} ${output} PARENT_SCOPE)
endfunction()

# The command table: the one description of the page's commands, shared with the page's tests.
telva_embed_file(${CMAKE_SOURCE_DIR}/src/shell/commands.json commands_json)

# The office worker program, the Python runtime lock description and the worker's
# requirement list.
telva_embed_file(${CMAKE_SOURCE_DIR}/resources/office_worker.py office_worker_py)
telva_embed_file(${CMAKE_SOURCE_DIR}/resources/runtime.lock.json runtime_lock_json)
telva_embed_file(${CMAKE_SOURCE_DIR}/resources/requirements.txt requirements_txt)
