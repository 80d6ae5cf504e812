// encipher_words KEY MODULUS HEX...: prints each word's encipherment in hex,
// one a line, up to the zero that ends it. The Python transform is checked
// against this one.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "transform.hpp"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: encipher_words KEY MODULUS HEX...\n");
        return 2;
    }
    const std::span<const char> key(argv[1], std::strlen(argv[1]));
    const auto modulus = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
    for (int i = 3; i < argc; ++i) {
        std::vector<unsigned char> word;
        for (const char* hex = argv[i]; hex[0] != '\0' && hex[1] != '\0'; hex += 2) {
            const char pair[3] = {hex[0], hex[1], '\0'};
            word.push_back(static_cast<unsigned char>(std::strtoul(pair, nullptr, 16)));
        }
        word.push_back(0);
        encipher_word(word.data(), key, modulus);
        for (std::size_t j = 0; word[j] != 0; ++j) {
            std::printf("%02x", word[j]);
        }
        std::printf("\n");
    }
    return 0;
}
