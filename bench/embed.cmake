# cmake -DINPUT=file -DOUTPUT=header.h -P embed.cmake: writes the file's bytes
# as a C array named narrative_bytes.
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUTPUT}" "static const unsigned char narrative_bytes[] = {${bytes}};\n")
