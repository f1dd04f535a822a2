# Sources generated at build time (embedded files, tables). Later steps append to
# TELVA_GENERATED_SOURCES.
set(TELVA_GENERATED_SOURCES)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/generated)
