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
