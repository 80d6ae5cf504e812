// Reading one answer word, independent of where the bytes come from: the
// dialogue reads standard input, the fuzz target a byte array.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <span>

#include "check_data.hpp"

// The white space that ends a word, from the answer's rules (the one-answer
// proof counts every other byte as typable): isspace would follow the
// locale, and on a terminal the program sets one, where other bytes could
// count as blanks.
constexpr bool is_white_space(int byte) {
    return std::ranges::find(word_white_space, byte) != word_white_space.end();
}
static_assert(is_white_space(' ') && is_white_space('\n') && !is_white_space('a') &&
              !is_white_space(0));

struct word_read {
    std::size_t stored;  // bytes stored before the terminator, zero bytes included
    bool whole;          // false when the word did not fit and was cut short
};

// Skips leading white space, then stores the word's bytes and a zero byte.
// next_byte() gives 0..255 or EOF. A word that does not fit is cut short and
// reading stops there, so a word of any length costs the same. A buffer with
// no room even for the terminator stores nothing and reads nothing.
template <class NextByte>
word_read read_word(std::span<unsigned char> buffer, NextByte next_byte) {
    if (buffer.empty()) {
        return {0, false};
    }
    int byte = next_byte();
    while (byte != EOF && is_white_space(byte)) {
        byte = next_byte();
    }
    std::size_t length = 0;
    bool whole = true;
    while (byte != EOF && !is_white_space(byte)) {
        if (length + 1 == buffer.size()) {
            whole = false;
            break;
        }
        buffer[length++] = static_cast<unsigned char>(byte);
        byte = next_byte();
    }
    buffer[length] = 0;
    return {length, whole};
}
