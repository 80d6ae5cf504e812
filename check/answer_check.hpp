// The answer check: decides whether the word in the answer buffer is the
// solution, by comparing its encipherment with the stored one.
#pragma once

#include <cstddef>

// The verdict on a word as the dialogue read it: `stored_length` bytes were
// stored before the terminator, and `read_whole` is false when the word did
// not fit the buffer and was cut short there. Exactly one word is accepted:
// the solution, whole, with no zero byte anywhere in what was typed (the check
// itself sees only the bytes before the first zero) and nothing cut off.
bool judge_answer(unsigned char* answer, std::size_t stored_length, bool read_whole);
