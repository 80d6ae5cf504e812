#include "answer_check.hpp"

#include <algorithm>

#include "check_data.hpp"
#include "transform.hpp"

namespace {

static_assert(std::all_of(check_key, check_key + key_length, is_key_letter));
static_assert(check_key[key_length] == '\0');
static_assert(mix_modulus > 0);
// The comparison relies on the cipher holding no zero and on the zero behind it.
static_assert(measure_length(expected_cipher) == expected_length);

// Enciphers the zero-terminated answer in place under the puzzle's key.
void transform_answer(unsigned char* answer) {
    encipher_word(answer, std::span<const char>(check_key, key_length), mix_modulus);
}

// True only when the enciphered answer is exactly the stored cipher, all of
// its bytes: an empty or shortened answer never matches.
bool answer_matches(const unsigned char* answer) {
    // Byte by byte to the answer's end: a longer answer differs at the latest
    // at the zero behind the cipher, so no byte after that is read. The loop
    // also keeps the cipher one table in the program's read-only data, where
    // tools/solve_handout.py finds it through the comparison that reads it,
    // and the pool of variants rewrites it for each team.
    std::size_t position = 0;
    for (; answer[position] != 0; ++position) {
        if (answer[position] != expected_cipher[position]) {
            return false;
        }
    }
    // An empty or shortened answer is a prefix of the cipher, never a match.
    return position == expected_length;
}

// Transforms the answer in place, then compares it; the typed word is gone.
// Accepts only a word of exactly the solution's length (up to its first zero
// byte) that enciphers to the stored cipher.
bool check_answer(unsigned char* answer) {
    // The typed word itself must have the solution's length: a longer word can
    // store a zero where the solution ends and so encipher to the same bytes.
    const bool typed_length_matches = measure_length(answer) == expected_length;
    transform_answer(answer);
    return typed_length_matches && answer_matches(answer);
}

}  // namespace

bool judge_answer(unsigned char* answer, std::size_t stored_length, bool read_whole) {
    // A zero byte typed inside the word hides what follows it from the check.
    const bool no_zero_typed = measure_length(answer) == stored_length;
    const bool accepted = check_answer(answer);
    // The bytes cut off are unknown, so a cut word is never the solution.
    return read_whole && no_zero_typed && accepted;
}
