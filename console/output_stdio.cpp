// Text output through the C library: the bytes as they are, whatever reads
// them (a terminal, a file, a pipe).
#include <cstdio>

#include "output.hpp"

void write_text(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

void keep_verdict_on_screen() {}
