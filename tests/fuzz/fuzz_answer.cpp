// Fuzz target: reads one answer from arbitrary bytes and judges it, exactly as
// the dialogue does, and checks the verdict against the rule written plainly:
// the first word is accepted when it is the solution, byte for byte, and
// nothing else. On Windows the C runtime reads standard input in text mode,
// where Ctrl+Z (0x1A) ends the input and CR LF reads as LF: the target reads
// through the same translation, and the rule judges what comes before the
// first Ctrl+Z.
//
// The first byte chooses how the rest is used, so that mutations explore the
// neighbourhood of the right answer and of the forged near-answers without
// any of them standing in the corpus (they come from the current data):
//   low two bits 0: the rest as it is;
//                1: the solution inserted at offset (first byte >> 2);
//                2: the solution with a zero stored at position
//                   (first byte >> 2) mod (its length - 1), inserted in front;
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

#include "answer_check.hpp"
#include "forgery.hpp"
#include "read_word.hpp"

namespace {

constexpr std::string_view white_space = " \t\n\v\f\r";

#ifdef _WIN32
constexpr bool text_mode = true;
#else
constexpr bool text_mode = false;
#endif

bool reference_accepts(std::string_view input) {
    if (text_mode) {
        input = input.substr(0, input.find('\x1A'));
    }
    const std::size_t start = std::min(input.find_first_not_of(white_space), input.size());
    const std::size_t end = std::min(input.find_first_of(white_space, start), input.size());
    return input.substr(start, end - start) == solution_flag;
}

// What the C runtime hands the program for these bytes.
std::string as_read(std::string_view input) {
    if (!text_mode) {
        return std::string(input);
    }
    std::string read;
    for (std::size_t i = 0; i < input.size() && input[i] != '\x1A'; ++i) {
        if (!(input[i] == '\r' && i + 1 < input.size() && input[i + 1] == '\n')) {
            read += input[i];
        }
    }
    return read;
}

std::string as_text(std::span<const unsigned char> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The near-answers of the current data, forged once: forging takes far
// longer than judging an input.
struct near_answers {
    std::array<std::string, expected_length - 1> zero_stored_at;  // empty where none
    std::string solution_then_tail;                               // empty where none
};

const near_answers& forged() {
    static const near_answers answers = [] {
        near_answers made;
        for (std::size_t position = 0; position < made.zero_stored_at.size(); ++position) {
            if (const auto word = forge_zero_stored_at(position)) {
                made.zero_stored_at[position] = as_text({word->data(), expected_length});
            }
        }
        if (const auto tail = forge_zero_storing_tail()) {
            made.solution_then_tail = std::string(solution_flag) + as_text(*tail);
        }
        return made;
    }();
    return answers;
}

std::string input_from(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return {};
    }
    std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t argument = data[0] >> 2;
    const std::size_t at = std::min(argument, rest.size());
    switch (data[0] & 3) {
        case 1:
            rest.insert(at, solution_flag);
            break;
        case 2:
            rest.insert(0, forged().zero_stored_at[argument % (expected_length - 1)]);
            break;
        case 3:
            rest.insert(at, forged().solution_then_tail);
            break;
        default:
            break;
    }
    return rest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input = input_from(data, size);
    const std::string read = as_read(input);

    // Garbage, not zeros: the read must terminate the word itself.
    static std::array<unsigned char, answer_capacity> buffer;
    buffer.fill(0xA5);
    std::size_t taken = 0;
    const word_read word = read_word(buffer, [&]() -> int {
        return taken < read.size() ? static_cast<unsigned char>(read[taken++]) : EOF;
    });
    const bool accepted = judge_answer(buffer.data(), word.stored, word.whole);

    if (accepted != reference_accepts(input)) {
        std::fprintf(stderr, "verdict %d disagrees with the reference rule\n", accepted);
        std::abort();
    }
    // However long the word, reading stops once the buffer is full.
    const std::size_t word_start = std::min(read.find_first_not_of(white_space), read.size());
    if (taken > word_start + answer_capacity) {
        std::fprintf(stderr, "read %zu bytes of a word\n", taken);
        std::abort();
    }
    return 0;
}
