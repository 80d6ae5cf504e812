// Fuzz target: reads one answer from arbitrary bytes and judges it, exactly as
// the dialogue does, and checks the verdict against the rule written plainly:
// the first word is accepted when it fits the buffer and is the solution, or
// the solution followed by a zero byte and anything.
//
// The first byte chooses how the rest is used, so that mutations explore the
// neighbourhood of the right answer and of the forged near-answers without
// any of them standing in the corpus (they come from the current data):
//   low two bits 0: the rest as it is;
//                1: the solution inserted at offset (first byte >> 2);
//                2: a word enciphering to the first 1 + (first byte >> 2) % 34
//                   bytes of the cipher, inserted in front;
//                3: the solution and two bytes that store a zero behind it,
//                   inserted at offset (first byte >> 2).
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "check/answer_check.hpp"
#include "console/read_word.hpp"
#include "tests/flag_file.hpp"
#include "tests/forgery.hpp"

namespace {

std::string read_solution() {
    const std::string solution = read_flag_file(PUZZLE_FLAG_FILE);
    if (solution.size() != expected_length) {
        std::fprintf(stderr, "%s: no %zu-byte flag on its first line\n", PUZZLE_FLAG_FILE,
                     expected_length);
        std::abort();
    }
    return solution;
}

bool reference_accepts(std::string_view input, const std::string& solution) {
    constexpr std::string_view white_space = " \t\n\v\f\r";
    const std::size_t start = std::min(input.find_first_not_of(white_space), input.size());
    const std::size_t end = std::min(input.find_first_of(white_space, start), input.size());
    const std::string_view word = input.substr(start, end - start);
    if (word.size() >= answer_capacity) {
        return false;
    }
    return word == solution || word.substr(0, solution.size() + 1) == solution + '\0';
}

std::string as_text(std::span<const unsigned char> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string input_from(const std::uint8_t* data, std::size_t size, const std::string& solution) {
    if (size == 0) {
        return {};
    }
    std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t argument = data[0] >> 2;
    const std::size_t at = std::min(argument, rest.size());
    switch (data[0] & 3) {
        case 1:
            rest.insert(at, solution);
            break;
        case 2: {
            const std::size_t length = 1 + argument % expected_length;
            if (const auto word = forge_cipher_prefix(length)) {
                rest.insert(0, as_text({word->data(), length}));
            }
            break;
        }
        case 3: {
            const auto* solution_bytes = reinterpret_cast<const unsigned char*>(solution.data());
            if (const auto tail =
                    forge_zero_storing_tail(std::span<const unsigned char, expected_length>(
                        solution_bytes, expected_length))) {
                rest.insert(at, solution + as_text(*tail));
            }
            break;
        }
        default:
            break;
    }
    return rest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string solution = read_solution();
    const std::string input = input_from(data, size, solution);

    // Garbage, not zeros: the read must terminate the word itself.
    static std::array<unsigned char, answer_capacity> buffer;
    buffer.fill(0xA5);
    std::size_t taken = 0;
    const bool read_whole = read_word(buffer, [&]() -> int {
        return taken < input.size() ? static_cast<unsigned char>(input[taken++]) : EOF;
    });
    const bool accepted = judge_answer(buffer.data(), read_whole);

    if (accepted != reference_accepts(input, solution)) {
        std::fprintf(stderr, "verdict %d disagrees with the reference rule\n", accepted);
        std::abort();
    }
    // However long the word, reading stops once the buffer is full.
    const std::size_t word_start = std::min(input.find_first_not_of(" \t\n\v\f\r"), input.size());
    if (taken > word_start + answer_capacity) {
        std::fprintf(stderr, "read %zu bytes of a word\n", taken);
        std::abort();
    }
    return 0;
}
