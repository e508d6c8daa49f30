# Embeds a program's compiled resources (a .res file) into a C++ source, as the linker
# puts a device program's resources into its image.
#
#   cmake -DIN=selvix.res -DOUT=gen.cpp -DSYMBOL=devemu_resources_Selvix -P EmbedResources.cmake
#
# The source defines two C symbols: `const unsigned char SYMBOL[]`, the file's bytes, and
# `const unsigned long SYMBOL_size`, their count.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
if(size EQUAL 0)
  message(FATAL_ERROR "${IN} is empty")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
set(text "// Made by the build from ${IN}; do not edit.\nextern \"C\" {\nextern const unsigned char ${SYMBOL}[${size}] = {\n${bytes}};\nextern const unsigned long ${SYMBOL}_size = ${size};\n}\n")
# Rewritten only when changed, so that an unchanged script builds nothing more.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${text}")
