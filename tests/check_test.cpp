// The answer check: the chained transform against a literal reading of its
// rules, and each guard of the verdict against the near-answer it alone
// refuses. (That exactly one word is accepted is proved in Python, by
// tools/solve.py; the e2e table types the plain near-answers.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "answer_check.hpp"
#include "check_data.hpp"
#include "forgery.hpp"
#include "solution.hpp"
#include "transform.hpp"

namespace {

using bytes = std::vector<unsigned char>;

bytes zero_terminated(const bytes& word) {
    bytes buffer = word;
    buffer.push_back(0);
    return buffer;
}

bytes solution_bytes() { return bytes(solution_flag.begin(), solution_flag.end()); }

// The transform as its rules read: measure the length before every position,
// with a signed bound, and store the low 8 bits of the sum XOR the key byte.
bytes reference_transform(bytes buffer, const char* key, unsigned modulus) {
    const long key_size = static_cast<long>(std::strlen(key));
    for (long i = 0;; ++i) {
        const long length =
            static_cast<long>(std::strlen(reinterpret_cast<const char*>(buffer.data())));
        if (i >= length - 1) {
            break;
        }
        const unsigned a = buffer[i];
        const unsigned b = buffer[i + 1];
        const unsigned long t = a % modulus + b;
        buffer[i] =
            static_cast<unsigned char>((t & 0xFF) ^ static_cast<unsigned char>(key[i % key_size]));
    }
    return buffer;
}

bytes encipher(bytes word, const char* key, unsigned modulus) {
    bytes buffer = zero_terminated(word);
    encipher_word(buffer.data(), std::span<const char>(key, std::strlen(key)), modulus);
    return buffer;
}

struct TransformCase {
    const char* name;
    bytes word;
    const char* key;
    unsigned modulus;
};

void PrintTo(const TransformCase& c, std::ostream* out) { *out << c.name; }

class TransformTest : public testing::TestWithParam<TransformCase> {};

TEST_P(TransformTest, AgreesWithTheRulesAsWritten) {
    const TransformCase& c = GetParam();
    EXPECT_EQ(encipher(c.word, c.key, c.modulus),
              reference_transform(zero_terminated(c.word), c.key, c.modulus));
}

INSTANTIATE_TEST_SUITE_P(
    Words, TransformTest,
    testing::Values(TransformCase{"empty", {}, "ABCDEF", 10},
                    TransformCase{"one_byte", {'x'}, "ABCDEF", 10},
                    TransformCase{"two_bytes", {'a', 'b'}, "ABCDEF", 10},
                    TransformCase{"key_wraps_at_6", bytes(9, 'q'), "ABCDEF", 10},
                    TransformCase{"key_wraps_at_33", bytes(40, 'q'), "Sakura", 97},
                    TransformCase{"high_bytes", bytes(7, 0xFF), "ABCDEF", 10},
                    TransformCase{"gbk_text", {0xC3, 0xC3, 0xC3, 0xC3, 0x80, 0xFE}, "Sakura", 97},
                    // '(' is 40, 40 mod 10 = 0, + 'A' = 65, XOR 'A' = 0: a zero is stored
                    // at 0 and the rest lies behind the new terminator, as typed.
                    TransformCase{"zero_stored_first", {'(', 'A', 'B', 'C'}, "ABCDEF", 10},
                    TransformCase{"zero_stored_later", {'x', 'y', '(', 'C', 'D'}, "ABCDEF", 10},
                    TransformCase{"modulus_one", {'a', 'b', 'c', 'd'}, "ABCDEF", 1},
                    TransformCase{"modulus_large", {'a', 'b', 'c', 'd'}, "ABCDEF", 1000000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Transform, ValuesWorkedByHand) {
    // 'a' = 97: 97 mod 10 = 7, + 'b' (98) = 105, XOR 'A' (65) = 40.
    EXPECT_EQ(encipher({'a', 'b'}, "ABCDEF", 10), (bytes{40, 'b', 0}));
    // 0xFF counts as 255, never as -1: 255 mod 10 = 5, + 255 = 260 > 255;
    // the low 8 bits are 4, XOR 'A' = 69.
    EXPECT_EQ(encipher({0xFF, 0xFF}, "ABCDEF", 10), (bytes{69, 0xFF, 0}));
}

TEST(Check, AcceptsTheSolution) {
    bytes buffer = zero_terminated(solution_bytes());
    EXPECT_TRUE(judge_answer(buffer.data(), expected_length, true));
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), expected_cipher))
        << "the buffer holds the encipherment afterwards";
}

// A near-answer as the reader would hand it to the verdict.
struct NearAnswer {
    const char* name;
    bytes typed;  // every byte stored, zero bytes included
    bool whole;
};

void PrintTo(const NearAnswer& c, std::ostream* out) { *out << c.name; }

bytes solution_then(const bytes& tail) {
    bytes word = solution_bytes();
    for (const unsigned char byte : tail) {
        word.push_back(byte);
    }
    return word;
}

bytes forged_word(std::optional<solution_word> word) {
    return word ? bytes(word->begin(), word->begin() + expected_length) : bytes{};
}

bytes forged_tail() {
    const auto tail = forge_zero_storing_tail();
    return tail ? solution_then({(*tail)[0], (*tail)[1]}) : bytes{};
}

class NearAnswerTest : public testing::TestWithParam<NearAnswer> {};

// Each row is refused by one guard alone, named in the row: with that guard
// gone, the row is accepted.
TEST_P(NearAnswerTest, IsRefused) {
    const NearAnswer& c = GetParam();
    if (c.typed.empty()) {
        GTEST_SKIP() << "this data allows no such word";
    }
    bytes buffer = zero_terminated(c.typed);
    EXPECT_FALSE(judge_answer(buffer.data(), c.typed.size(), c.whole));
}

INSTANTIATE_TEST_SUITE_P(
    Guards, NearAnswerTest,
    testing::Values(
        // The length rule: the enciphered word is the whole cipher, but the
        // typed word is longer.
        NearAnswer{"length_rule_solution_then_tail_that_stores_zero", forged_tail(), true},
        // The comparison's end check: the word stops enciphering early, and
        // what was enciphered is the start of the cipher.
        NearAnswer{"end_check_zero_stored_first", forged_word(forge_zero_stored_at(0)), true},
        NearAnswer{"end_check_zero_stored_midway",
                   forged_word(forge_zero_stored_at(expected_length / 2)), true},
        // The zero-byte rule: the check sees the solution, the reader stored more.
        NearAnswer{"zero_byte_rule_solution_then_zero", solution_then({0}), true},
        NearAnswer{"zero_byte_rule_solution_then_zero_and_tail", solution_then({0, 't', 'x'}),
                   true},
        // The cut-short rule: the bytes that did not fit are unknown.
        NearAnswer{"cut_short_rule_solution_cut_short", solution_bytes(), false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
