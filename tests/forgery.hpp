// Words forged from the check's current data, each to reach one guard of the
// verdict: a word of the solution's length whose encipherment stores a zero
// early (only the comparison's end check refuses it), and two bytes that make
// the solution encipher to the whole cipher with a zero stored behind it
// (only the length rule refuses them). Each forgery is made of bytes a player
// can type into one word; for some data there may be none.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>

#include "check_data.hpp"
#include "read_word.hpp"
#include "solution.hpp"
#include "transform.hpp"

using solution_word = std::array<unsigned char, expected_length + 1>;

// A byte that can stand inside a typed word: no zero, no white space.
constexpr bool can_stand_in_word(unsigned byte) {
    return byte != 0 && !is_white_space(static_cast<int>(byte));
}

inline unsigned char key_byte_at(std::size_t position) {
    return static_cast<unsigned char>(check_key[position % key_length]);
}

// The typed byte at `position` that enciphers, before `next`, to `wanted`.
inline std::optional<unsigned char> typable_byte_for(std::size_t position, unsigned char next,
                                                     unsigned char wanted) {
    for (unsigned typed = 1; typed <= 0xFF; ++typed) {
        const auto byte = static_cast<unsigned char>(typed);
        if (can_stand_in_word(typed) &&
            encipher_step(byte, next, key_byte_at(position), mix_modulus) == wanted) {
            return byte;
        }
    }
    return std::nullopt;
}

// The solution with its first position + 2 bytes forged: bytes `position`
// and `position` + 1 store a zero at `position`, and the bytes before it are
// worked back so that they encipher to the cipher's first bytes.
inline std::optional<solution_word> forge_zero_stored_at(std::size_t position) {
    if (position + 1 >= expected_length) {
        return std::nullopt;
    }
    solution_word word{};
    std::copy(solution_flag.begin(), solution_flag.end(), word.begin());
    for (unsigned first = 1; first <= 0xFF; ++first) {
        for (unsigned second = 1; second <= 0xFF; ++second) {
            const auto a = static_cast<unsigned char>(first);
            const auto b = static_cast<unsigned char>(second);
            if (!can_stand_in_word(first) || !can_stand_in_word(second) ||
                encipher_step(a, b, key_byte_at(position), mix_modulus) != 0) {
                continue;
            }
            word[position] = a;
            word[position + 1] = b;
            bool forged = true;
            for (std::size_t before = position; forged && before-- > 0;) {
                const auto byte =
                    typable_byte_for(before, word[before + 1], expected_cipher[before]);
                forged = byte.has_value();
                word[before] = byte.value_or(0);
            }
            if (forged) {
                return word;
            }
        }
    }
    return std::nullopt;
}

// Two bytes x, y such that the solution followed by them enciphers to the
// cipher and then a zero: x re-enciphers the solution's last byte to the
// cipher's, and x before y stores the zero that ends the word there.
inline std::optional<std::array<unsigned char, 2>> forge_zero_storing_tail() {
    constexpr std::size_t last = expected_length - 1;
    const auto last_byte = static_cast<unsigned char>(solution_flag[last]);
    for (unsigned x = 1; x <= 0xFF; ++x) {
        const auto tail_first = static_cast<unsigned char>(x);
        if (!can_stand_in_word(x) || encipher_step(last_byte, tail_first, key_byte_at(last),
                                                   mix_modulus) != expected_cipher[last]) {
            continue;
        }
        for (unsigned y = 1; y <= 0xFF; ++y) {
            const auto tail_second = static_cast<unsigned char>(y);
            if (can_stand_in_word(y) &&
                encipher_step(tail_first, tail_second, key_byte_at(expected_length), mix_modulus) ==
                    0) {
                return std::array<unsigned char, 2>{tail_first, tail_second};
            }
        }
    }
    return std::nullopt;
}
