// The answer check: decides whether the word in the answer buffer is the
// solution, by comparing its encipherment with the stored one.
#pragma once

// Enciphers the zero-terminated answer in place under the puzzle's key.
void transform_answer(unsigned char* answer);

// True only when the enciphered answer is exactly the stored cipher, all of
// its bytes: an empty or shortened answer never matches.
bool answer_matches(const unsigned char* answer);

// Transforms the answer in place, then compares it; the typed word is gone.
// Accepts only a word of exactly the solution's length that enciphers to the
// stored cipher.
bool check_answer(unsigned char* answer);

// The verdict on a word as the dialogue read it. `read_whole` is false when the
// word did not fit the answer buffer and was cut short there: it is judged
// like any answer, and then refused whatever its first bytes, because the
// bytes cut off are unknown (they could follow a zero byte after the solution,
// or not).
bool judge_answer(unsigned char* answer, bool read_whole);
