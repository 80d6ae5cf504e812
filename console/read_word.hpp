// Reading one answer word, independent of where the bytes come from: the
// dialogue reads standard input, the fuzz target a byte array.
#pragma once

#include <cstddef>
#include <cstdio>
#include <span>

// Room for the 34-byte solution, its terminator and some slack. A longer word
// is cut short here and refused by the check, so the figure only has to exceed
// the solution's length.
inline constexpr std::size_t answer_capacity = 64;

constexpr bool is_white_space(int byte) {
    return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\v' || byte == '\f' ||
           byte == '\r';
}

// Skips leading white space, then stores the word's bytes and a zero byte.
// next_byte() gives 0..255 or EOF. Gives false for a word that does not fit,
// and stops reading there, so a word of any length costs the same.
template <class NextByte>
bool read_word(std::span<unsigned char> buffer, NextByte next_byte) {
    int byte = next_byte();
    while (byte != EOF && is_white_space(byte)) {
        byte = next_byte();
    }
    std::size_t length = 0;
    bool fits = true;
    while (byte != EOF && !is_white_space(byte)) {
        if (length + 1 == buffer.size()) {
            fits = false;
            break;
        }
        buffer[length++] = static_cast<unsigned char>(byte);
        byte = next_byte();
    }
    buffer[length] = 0;
    return fits;
}
