// Works the transform backwards: every word of bytes from a given range whose
// encipherment is a given cipher. The last byte of a word is stored as typed,
// so the search starts there and, position by position towards the front,
// tries each byte of the range through the transform's own step.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <span>

#include "check/transform.hpp"

using cipher_bytes = std::span<const unsigned char, expected_length>;
using key_letters = std::span<const char, key_length>;
using word_bytes = std::array<unsigned char, expected_length + 1>;

struct byte_range {
    unsigned first;
    unsigned last;
    constexpr bool holds(unsigned byte) const { return byte >= first && byte <= last; }
};

// What a player types at the prompt: printable, but no blank, which would
// end the word there.
inline constexpr byte_range printable_bytes{0x21, 0x7E};
// Every byte a word can hold: a zero would end it.
inline constexpr byte_range any_word_bytes{0x01, 0xFF};

constexpr bool is_printable(unsigned byte) { return printable_bytes.holds(byte); }

constexpr bool step_matches(cipher_bytes cipher, key_letters key, unsigned modulus,
                            std::size_t position, unsigned char typed, unsigned char next) {
    const auto key_byte = static_cast<unsigned char>(key[position % key_length]);
    return encipher_step(typed, next, key_byte, modulus) == cipher[position];
}

// Number of preimages made of bytes in `range`, saturated at the largest
// count it can hold.
inline std::uint64_t count_preimages(cipher_bytes cipher, key_letters key, unsigned modulus,
                                     byte_range range) {
    constexpr auto most = std::numeric_limits<std::uint64_t>::max();
    if (!range.holds(cipher[expected_length - 1])) {
        return 0;
    }
    // ways[b]: ways to fill positions 0..p given byte b at p + 1.
    std::array<std::uint64_t, 256> ways{};
    ways.fill(1);
    for (std::size_t position = 0; position + 1 < expected_length; ++position) {
        std::array<std::uint64_t, 256> next_ways{};
        for (unsigned next = range.first; next <= range.last; ++next) {
            std::uint64_t total = 0;
            for (unsigned typed = range.first; typed <= range.last; ++typed) {
                if (!step_matches(cipher, key, modulus, position, static_cast<unsigned char>(typed),
                                  static_cast<unsigned char>(next))) {
                    continue;
                }
                total = ways[typed] > most - total ? most : total + ways[typed];
            }
            next_ways[next] = total;
        }
        ways = next_ways;
    }
    return ways[cipher[expected_length - 1]];
}

// Calls visit(word) for each preimage made of bytes in `range`, at most
// `limit` times, and confirms each one by enciphering it forwards first.
template <class Visit>
void for_each_preimage(cipher_bytes cipher, key_letters key, unsigned modulus, byte_range range,
                       std::uint64_t limit, Visit visit) {
    word_bytes word{};
    std::uint64_t reported = 0;
    auto fill_before = [&](auto& self, std::size_t filled_from) -> void {
        if (reported >= limit) {
            return;
        }
        if (filled_from == 0) {
            word_bytes check = word;
            encipher_word(check.data(), key, modulus);
            if (measure_length(check.data()) == expected_length &&
                std::equal(cipher.begin(), cipher.end(), check.begin())) {
                ++reported;
                visit(word);
            }
            return;
        }
        const std::size_t position = filled_from - 1;
        for (unsigned typed = range.first; typed <= range.last; ++typed) {
            if (step_matches(cipher, key, modulus, position, static_cast<unsigned char>(typed),
                             word[filled_from])) {
                word[position] = static_cast<unsigned char>(typed);
                self(self, position);
            }
        }
    };
    if (range.holds(cipher[expected_length - 1])) {
        word[expected_length - 1] = cipher[expected_length - 1];
        fill_before(fill_before, expected_length - 1);
    }
}
