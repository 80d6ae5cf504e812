// The chained transform, written once in C++: the puzzle, its tests and the
// fuzz target encipher through these functions (check/answer_data.py is the
// Python form, tested against this one).
//
// Its shape is read: tools/solve_handout.py solves a hand-out as a player
// would, by finding the loop that reads the key table a letter at a time and
// the modulus as an immediate of that loop. A change of shape can leave it
// unable to; the hand-out's test (tests/handout_test.py) then fails.
#pragma once

#include <cstddef>
#include <span>

// The key is ASCII letters.
constexpr bool is_key_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// One position of the transform: a is the typed byte there, b the typed byte
// after it. Bytes count as 0..255, and only the low 8 bits of the sum survive.
constexpr unsigned char encipher_step(unsigned char a, unsigned char b, unsigned char key_byte,
                                      unsigned modulus) {
    const unsigned sum = a % modulus + b;
    return static_cast<unsigned char>((sum & 0xFFu) ^ key_byte);
}

// Enciphers the zero-terminated word in place, front to back; position i
// uses key byte i mod the key's length. The last byte stays as typed. A
// stored zero byte ends the word there, so the loop stops exactly where
// re-measuring the length after every position would stop it.
constexpr void encipher_word(unsigned char* word, std::span<const char> key, unsigned modulus) {
    for (std::size_t i = 0; word[i] != 0 && word[i + 1] != 0; ++i) {
        const auto key_byte = static_cast<unsigned char>(key[i % key.size()]);
        word[i] = encipher_step(word[i], word[i + 1], key_byte, modulus);
        if (word[i] == 0) {
            break;
        }
    }
}

constexpr std::size_t measure_length(const unsigned char* text) {
    std::size_t length = 0;
    while (text[length] != 0) {
        ++length;
    }
    return length;
}
