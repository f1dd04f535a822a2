# Writes a C++ source that holds the bytes of one file as a char array.
# Usage: cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DSYMBOL=<name> -DNAMESPACE=<ns> -P embed_file.cmake
# The source defines `extern const char SYMBOL[]` (NUL-terminated) and
# `extern const std::size_t SYMBOL_size` (without the NUL) inside NAMESPACE.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
# Twelve bytes a line keeps the file readable and the compiler fast.
string(REGEX REPLACE "(('[^']+',){12})" "\\1\n  " bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT}; do not edit.\n"
"#include <cstddef>\n"
"namespace ${NAMESPACE} {\n"
"extern const char ${SYMBOL}[];\n"
"extern const std::size_t ${SYMBOL}_size;\n"
"const char ${SYMBOL}[] = {\n  ${bytes}'\\0'};\n"
"const std::size_t ${SYMBOL}_size = ${size};\n"
"}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
