// Words forged from the check's current data to attack its verdict: a word
// whose encipherment is a prefix of the stored cipher, and two bytes that make
// the solution encipher to the whole cipher with a zero stored behind it. A
// check that compared only up to the enciphered word's end, or judged the
// enciphered word alone, would accept them. Each forgery is made of bytes a
// player can type into one word; there may be none for some data.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>

#include "check/check_data.hpp"
#include "check/transform.hpp"
#include "console/read_word.hpp"

// Room for a forged word of up to the solution's length and its terminator.
using forged_word = std::array<unsigned char, expected_length + 1>;

// A byte that can stand inside a typed word: no zero, no white space.
constexpr bool is_typable(unsigned byte) {
    return byte != 0 && byte <= 0xFF && !is_white_space(static_cast<int>(byte));
}

// The typed byte at `position` that enciphers, before `next`, to `wanted`.
inline std::optional<unsigned char> typable_byte_for(std::size_t position, unsigned char next,
                                                     unsigned char wanted) {
    const auto key_byte = static_cast<unsigned char>(check_key[position % key_length]);
    for (unsigned typed = 1; typed <= 0xFF; ++typed) {
        const auto byte = static_cast<unsigned char>(typed);
        if (is_typable(typed) && encipher_step(byte, next, key_byte, mix_modulus) == wanted) {
            return byte;
        }
    }
    return std::nullopt;
}

// A word of `length` bytes (1 to the solution's length) whose encipherment is
// the first `length` bytes of the cipher: the last byte is the cipher's, as
// typed, and each earlier one is worked back from the byte after it.
inline std::optional<forged_word> forge_cipher_prefix(std::size_t length) {
    forged_word word{};
    if (length == 0 || length > expected_length || !is_typable(expected_cipher[length - 1])) {
        return std::nullopt;
    }
    word[length - 1] = expected_cipher[length - 1];
    for (std::size_t position = length - 1; position-- > 0;) {
        const auto byte = typable_byte_for(position, word[position + 1], expected_cipher[position]);
        if (!byte) {
            return std::nullopt;
        }
        word[position] = *byte;
    }
    return word;
}

// Two bytes x, y such that the solution followed by them enciphers to the
// cipher and then a zero: x re-enciphers the solution's last byte to the
// cipher's, and x before y stores the zero that ends the word there.
inline std::optional<std::array<unsigned char, 2>> forge_zero_storing_tail(
    std::span<const unsigned char, expected_length> solution) {
    constexpr std::size_t last = expected_length - 1;
    const auto last_key = static_cast<unsigned char>(check_key[last % key_length]);
    const auto after_key = static_cast<unsigned char>(check_key[expected_length % key_length]);
    for (unsigned x = 1; x <= 0xFF; ++x) {
        const auto tail_first = static_cast<unsigned char>(x);
        if (!is_typable(x) || encipher_step(solution[last], tail_first, last_key, mix_modulus) !=
                                  expected_cipher[last]) {
            continue;
        }
        for (unsigned y = 1; y <= 0xFF; ++y) {
            const auto tail_second = static_cast<unsigned char>(y);
            if (is_typable(y) &&
                encipher_step(tail_first, tail_second, after_key, mix_modulus) == 0) {
                return std::array<unsigned char, 2>{tail_first, tail_second};
            }
        }
    }
    return std::nullopt;
}
