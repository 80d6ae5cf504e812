// Writes the opening narrative and the prompt to standard output, through the
// same C runtime as the program, so line ends get the same treatment. The
// narrative test and the speed baseline take the program's texts from here.
#include <cstdio>

#include "texts.hpp"

int main() {
    for (const auto text : opening_texts) {
        std::fwrite(text.data(), 1, text.size(), stdout);
    }
    std::fwrite(prompt_text.data(), 1, prompt_text.size(), stdout);
    return 0;
}
