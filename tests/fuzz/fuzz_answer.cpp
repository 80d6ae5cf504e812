// Fuzz target: reads one answer from arbitrary bytes and judges it, exactly as
// the dialogue does, and checks the verdict against the rule written plainly:
// the first word is accepted when it fits the buffer and is the solution, or
// the solution followed by a zero byte and anything.
//
// An odd first byte splices the solution into the input at a place the input
// chooses, so that mutations explore the neighbourhood of the right answer
// without the solution ever standing in the corpus.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../../console/read_word.hpp"

namespace {

std::string read_solution() {
    std::FILE* file = std::fopen(PUZZLE_FLAG_FILE, "rb");
    char line[128] = {};
    if (file == nullptr || std::fgets(line, sizeof line, file) == nullptr) {
        std::fprintf(stderr, "cannot read the flag from %s\n", PUZZLE_FLAG_FILE);
        std::abort();
    }
    std::fclose(file);
    std::string solution = line;
    solution.erase(solution.find_last_not_of("\r\n") + 1);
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

std::string input_from(const std::uint8_t* data, std::size_t size, const std::string& solution) {
    if (size == 0) {
        return {};
    }
    std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if ((data[0] & 1) != 0) {
        const std::size_t at = std::min<std::size_t>(data[0] >> 1, rest.size());
        rest.insert(at, solution);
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
    const bool accepted = take_answer(buffer, [&]() -> int {
        return taken < input.size() ? static_cast<unsigned char>(input[taken++]) : EOF;
    });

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
