// Where the dialogue's texts go. A file or a pipe takes them byte for byte;
// a terminal or a Windows console, which would read GBK bytes in whatever
// character set it is set to, is given the characters themselves.
#pragma once

#include <string_view>

// Writes one of the program's texts (GBK, or ASCII) to standard output.
void write_text(std::string_view text);

// Called after the verdict. Where the program has a console window of its
// own (started from Explorer), that window would close with the verdict
// unread: it waits for Enter first. Everywhere else it does nothing.
void keep_verdict_on_screen();
