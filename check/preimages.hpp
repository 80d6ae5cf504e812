// The proof that the check accepts one word: works the transform backwards
// and finds every word of bytes from a given range whose encipherment is a
// given cipher. The last byte of a word is stored as typed, so the search
// starts there and, position by position towards the front, tries each byte
// of the range through the transform's own step.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <span>

#include "transform.hpp"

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

constexpr bool step_matches(std::span<const unsigned char> cipher, std::span<const char> key,
                            unsigned modulus, std::size_t position, unsigned char typed,
                            unsigned char next) {
    const auto key_byte = static_cast<unsigned char>(key[position % key.size()]);
    return encipher_step(typed, next, key_byte, modulus) == cipher[position];
}

// Number of preimages made of bytes in `range`, saturated at the largest
// count it can hold.
inline std::uint64_t count_preimages(std::span<const unsigned char> cipher,
                                     std::span<const char> key, unsigned modulus,
                                     byte_range range) {
    constexpr auto most = std::numeric_limits<std::uint64_t>::max();
    if (cipher.empty() || !range.holds(cipher.back())) {
        return 0;
    }
    // ways[b]: ways to fill positions 0..p given byte b at p + 1.
    std::array<std::uint64_t, 256> ways{};
    ways.fill(1);
    for (std::size_t position = 0; position + 1 < cipher.size(); ++position) {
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
    return ways[cipher.back()];
}

// Calls visit(word) for each preimage made of bytes in `range`, at most
// `limit` times, and confirms each one by enciphering it forwards first.
// `Length` is the cipher's length; a word is that many bytes and a zero.
template <std::size_t Length, class Visit>
void for_each_preimage(std::span<const unsigned char, Length> cipher, std::span<const char> key,
                       unsigned modulus, byte_range range, std::uint64_t limit, Visit visit) {
    using word_bytes = std::array<unsigned char, Length + 1>;
    word_bytes word{};
    std::uint64_t reported = 0;
    auto fill_before = [&](auto& self, std::size_t filled_from) -> void {
        if (reported >= limit) {
            return;
        }
        if (filled_from == 0) {
            word_bytes check = word;
            encipher_word(check.data(), key, modulus);
            if (measure_length(check.data()) == Length &&
                std::equal(cipher.begin(), cipher.end(), check.begin())) {
                ++reported;
                visit(std::span<const unsigned char, Length>(word.data(), Length));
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
    if (range.holds(cipher[Length - 1])) {
        word[Length - 1] = cipher[Length - 1];
        fill_before(fill_before, Length - 1);
    }
}
