// The answer check: the chained transform against a literal reading of its
// rules, the verdict's refusal of empty and partial answers, and the proof
// that exactly one printable word is accepted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "check/answer_check.hpp"
#include "check/check_data.hpp"
#include "check/transform.hpp"
#include "tests/flag_file.hpp"
#include "tests/forgery.hpp"
#include "tools/preimages.hpp"

namespace {

using bytes = std::vector<unsigned char>;

bytes zero_terminated(const bytes& word) {
    bytes buffer = word;
    buffer.push_back(0);
    return buffer;
}

// The transform as its rules read: measure the length before every position,
// with a signed bound, and store the low 8 bits of the sum XOR the key byte.
bytes reference_transform(bytes buffer, const char* key, unsigned modulus) {
    for (long i = 0;; ++i) {
        const long length =
            static_cast<long>(std::strlen(reinterpret_cast<const char*>(buffer.data())));
        if (i >= length - 1) {
            break;
        }
        const unsigned a = buffer[i];
        const unsigned b = buffer[i + 1];
        const unsigned long t = a % modulus + b;
        buffer[i] = static_cast<unsigned char>((t & 0xFF) ^ static_cast<unsigned char>(key[i % 6]));
    }
    return buffer;
}

std::string read_flag() { return read_flag_file(PUZZLE_FLAG_FILE); }

bytes flag_bytes() {
    const std::string flag = read_flag();
    return bytes(flag.begin(), flag.end());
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
    bytes buffer = zero_terminated(c.word);
    encipher_word(buffer.data(), std::span<const char, key_length>(c.key, key_length), c.modulus);
    EXPECT_EQ(buffer, reference_transform(zero_terminated(c.word), c.key, c.modulus));
}

bytes repeated(unsigned char byte, std::size_t count) { return bytes(count, byte); }

INSTANTIATE_TEST_SUITE_P(
    Words, TransformTest,
    testing::Values(TransformCase{"empty", {}, "ABCDEF", 10},
                    TransformCase{"one_byte", {'x'}, "ABCDEF", 10},
                    TransformCase{"two_bytes", {'a', 'b'}, "ABCDEF", 10},
                    TransformCase{"key_wraps_at_6", bytes(9, 'q'), "ABCDEF", 10},
                    TransformCase{"key_wraps_at_33", bytes(40, 'q'), "Sakura", 97},
                    TransformCase{"high_bytes", repeated(0xFF, 7), "ABCDEF", 10},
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
    bytes two = zero_terminated({'a', 'b'});
    encipher_word(two.data(), std::span<const char, key_length>("ABCDEF", key_length), 10);
    EXPECT_EQ(two, (bytes{40, 'b', 0}));

    // 0xFF counts as 255, never as -1: 255 mod 10 = 5, + 255 = 260 > 255;
    // the low 8 bits are 4, XOR 'A' = 69.
    bytes high = zero_terminated({0xFF, 0xFF});
    encipher_word(high.data(), std::span<const char, key_length>("ABCDEF", key_length), 10);
    EXPECT_EQ(high, (bytes{69, 0xFF, 0}));

    // Position 6 uses the key's first letter: 'q' = 113, 113 mod 10 = 3,
    // + 113 = 116, XOR 'A' = 53 (with 'G' it would be 51).
    bytes eight = zero_terminated(bytes(8, 'q'));
    encipher_word(eight.data(), std::span<const char, key_length>("ABCDEF", key_length), 10);
    EXPECT_EQ(eight[6], 53);

    // Position 33 uses the fourth letter of the puzzle's key.
    bytes long_word = zero_terminated(bytes(36, 'q'));
    transform_answer(long_word.data());
    const auto fourth_letter = static_cast<unsigned char>(check_key[3]);
    EXPECT_EQ(long_word[33],
              static_cast<unsigned char>(((113 % mix_modulus + 113) & 0xFF) ^ fourth_letter));
}

TEST(Transform, StoredZeroEndsTheWord) {
    // Position 1: '(' is 40, 40 mod 10 = 0, + 'B' (66) = 66, XOR 'B' = 0.
    bytes buffer = zero_terminated({'x', '(', 'B', 'q'});
    encipher_word(buffer.data(), std::span<const char, key_length>("ABCDEF", key_length), 10);
    EXPECT_EQ(buffer[1], 0);
    EXPECT_EQ(buffer[2], 'B') << "bytes behind a stored zero stay as typed";
    EXPECT_EQ(buffer[3], 'q');
}

TEST(Check, AcceptsTheSolution) {
    bytes buffer = zero_terminated(flag_bytes());
    ASSERT_EQ(buffer.size(), expected_length + 1) << "flag file " PUZZLE_FLAG_FILE;
    EXPECT_TRUE(check_answer(buffer.data()));
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), expected_cipher))
        << "the buffer holds the encipherment afterwards";
}

TEST(Check, RejectsEmptyAndLongerWords) {
    bytes empty = zero_terminated({});
    EXPECT_FALSE(check_answer(empty.data())) << "an empty answer compares no byte";

    bytes longer = flag_bytes();
    longer.push_back('x');
    longer = zero_terminated(longer);
    EXPECT_FALSE(check_answer(longer.data()));
}

TEST(Check, RejectsEveryWordThatEnciphersToAProperPrefix) {
    int forged = 0;
    for (std::size_t n = 1; n < expected_length; ++n) {
        const auto word = forge_cipher_prefix(n);
        if (!word) {
            continue;
        }
        forged_word buffer = *word;
        transform_answer(buffer.data());
        ASSERT_TRUE(std::equal(buffer.begin(), buffer.begin() + n, expected_cipher) &&
                    buffer[n] == 0)
            << "forged word of " << n << " bytes";
        buffer = *word;
        EXPECT_FALSE(check_answer(buffer.data())) << "prefix of " << n << " bytes";
        ++forged;
    }
    EXPECT_GT(forged, 0) << "no prefix could be forged; the test proves nothing";

    bytes cut = flag_bytes();
    cut.resize(20);
    cut = zero_terminated(cut);
    EXPECT_FALSE(check_answer(cut.data()));
}

TEST(Check, RejectsLongerWordsThatStoreAZeroWhereTheSolutionEnds) {
    // Two more bytes x, y can encipher position 33 back to the cipher's last
    // byte and store a zero at 34: the transformed word then reads as exactly
    // the cipher, though the typed word is longer.
    const bytes solution = flag_bytes();
    int found = 0;
    for (unsigned x = 1; x <= 0xFF; ++x) {
        for (unsigned y = 1; y <= 0xFF; ++y) {
            bytes word = solution;
            word.push_back(static_cast<unsigned char>(x));
            word.push_back(static_cast<unsigned char>(y));
            bytes buffer = zero_terminated(word);
            transform_answer(buffer.data());
            if (!std::equal(expected_cipher, expected_cipher + expected_length + 1,
                            buffer.begin())) {
                continue;
            }
            ++found;
            buffer = zero_terminated(word);
            EXPECT_FALSE(check_answer(buffer.data())) << "tail " << x << ", " << y;
        }
    }
    if (found == 0) {
        GTEST_SKIP() << "no two bytes store a zero behind this solution";
    }
}

TEST(Check, ZeroStoredInsideTheSolutionShape) {
    // A word whose transform stops early is shorter than the cipher: refused.
    bytes buffer = zero_terminated(flag_bytes());
    const auto key_byte = static_cast<unsigned char>(check_key[0]);
    // Choose the second byte so that position 0 stores a zero.
    for (unsigned b = 1; b <= 0xFF; ++b) {
        if (encipher_step(buffer[0], static_cast<unsigned char>(b), key_byte, mix_modulus) == 0) {
            buffer[1] = static_cast<unsigned char>(b);
            break;
        }
    }
    EXPECT_FALSE(check_answer(buffer.data()));
}

TEST(Uniqueness, ExactlyOnePrintableWordIsAccepted) {
    const cipher_bytes cipher(expected_cipher, expected_length);
    const key_letters key(check_key, key_length);
    EXPECT_EQ(count_preimages(cipher, key, mix_modulus, printable_bytes), 1u);

    std::vector<std::string> answers;
    for_each_preimage(cipher, key, mix_modulus, printable_bytes, 10, [&](const word_bytes& word) {
        answers.emplace_back(word.begin(), word.begin() + expected_length);
    });
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], read_flag());
}

TEST(Uniqueness, NoWordOfOtherBytesIsAcceptedEither) {
    // A byte that reduces like the solution's would make a twin answer.
    EXPECT_EQ(count_preimages(cipher_bytes(expected_cipher, expected_length),
                              key_letters(check_key, key_length), mix_modulus, any_word_bytes),
              1u);

    const bytes solution = flag_bytes();
    for (std::size_t i = 0; i < expected_length; ++i) {
        for (unsigned other = 1; other <= 0xFF; ++other) {
            if (other == solution[i]) {
                continue;
            }
            bytes buffer = zero_terminated(solution);
            buffer[i] = static_cast<unsigned char>(other);
            ASSERT_FALSE(check_answer(buffer.data())) << "byte " << i << " as " << other;
        }
    }
}

TEST(Uniqueness, TheSearchFindsEveryAnswerWhenThereAreMany) {
    // With modulus 64, bytes 0x20..0x3E and 0x60..0x7E reduce alike, so a word
    // of such bytes has twins; the search must see them, or the proof above
    // would prove nothing.
    word_bytes word{};
    std::fill(word.begin(), word.begin() + expected_length, 'a');
    encipher_word(word.data(), key_letters(check_key, key_length), 64);
    const cipher_bytes cipher(word.data(), expected_length);
    const key_letters key(check_key, key_length);
    const auto count = count_preimages(cipher, key, 64, printable_bytes);
    EXPECT_GT(count, 1u);
    EXPECT_GT(count_preimages(cipher, key, 64, any_word_bytes), count);

    std::uint64_t listed = 0;
    for_each_preimage(cipher, key, 64, printable_bytes, 1000, [&](const word_bytes&) { ++listed; });
    EXPECT_EQ(listed, std::min<std::uint64_t>(count, 1000));
}

}  // namespace
