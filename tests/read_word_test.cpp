// Reading one word: white space, the buffer's bound, and a word of any length.
#include "read_word.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

#include "check_data.hpp"

namespace {

// Hands out the bytes one by one, then EOF on every further call. The cast keeps 0xFF at 255; as a
// negative char it could equal EOF and end the "high_bytes" input early.
struct Source {
    std::string bytes;
    std::size_t taken = 0;
    int operator()() {
        return taken < bytes.size() ? static_cast<unsigned char>(bytes[taken++]) : EOF;
    }
};

struct ReadCase {
    const char* name;
    std::string input;
    std::string stored;  // every byte stored before the terminator
    bool whole;
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name in a failure
// instead of dumping the struct.
void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

class ReadWordTest : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadWordTest, StoresTheFirstWord) {
    const ReadCase& c = GetParam();
    std::array<unsigned char, answer_capacity> buffer{};
    // Filled with a nonzero byte so that the terminator check below passes only if the read wrote
    // the zero itself.
    buffer.fill(0xAA);
    Source source{c.input};
    const word_read word = read_word(buffer, source);
    EXPECT_EQ(word.whole, c.whole);
    // Fatal on a mismatch, because the next two checks index the buffer with this count.
    ASSERT_EQ(word.stored, c.stored.size());
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + word.stored), c.stored);
    EXPECT_EQ(buffer[word.stored], 0) << "the word is terminated";
}

const std::string longest(answer_capacity - 1, 'w');

// The last two cases sit on either side of the bound: both offer answer_capacity bytes, and only
// whether the final one is a line feed or another "w" decides `whole`. Names become test names, so
// they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Inputs, ReadWordTest,
    testing::Values(
        ReadCase{"empty", "", "", true}, ReadCase{"blanks_only", " \t\n\v\f\r", "", true},
        ReadCase{"first_of_two", "  \n\tabc def\n", "abc", true},
        ReadCase{"ends_mid_word", "abc", "abc", true}, ReadCase{"crlf", "abc\r\n", "abc", true},
        ReadCase{"high_bytes", "\xC3\xC3\xFF\x80 x", "\xC3\xC3\xFF\x80", true},
        ReadCase{"zero_inside", std::string("ab\0cd e", 7), std::string("ab\0cd", 5), true},
        ReadCase{"longest_that_fits", longest + "\n", longest, true},
        ReadCase{"one_byte_too_long", longest + "w", longest, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadWord, StopsAtTheBufferWhateverTheWordsLength) {
    // An endless word: reading must end after the buffer is full.
    std::size_t calls = 0;
    std::array<unsigned char, answer_capacity> buffer{};
    const word_read word = read_word(buffer, [&] {
        ++calls;
        return 'A';
    });
    EXPECT_FALSE(word.whole);
    // One call for each of the answer_capacity - 1 bytes that fit, and one more that shows the
    // word goes on.
    EXPECT_EQ(calls, answer_capacity);
}

TEST(ReadWord, AnEmptyBufferIsNeverWritten) {
    // The span is empty but points at a real byte, so a terminator wrongly written at index 0
    // would show here.
    std::array<unsigned char, 1> guard{0xAA};
    Source source{"abc"};
    const word_read word = read_word(std::span<unsigned char>(guard.data(), 0), source);
    EXPECT_FALSE(word.whole);
    EXPECT_EQ(word.stored, 0u);
    EXPECT_EQ(guard[0], 0xAA);
    EXPECT_EQ(source.taken, 0u);
}

}  // namespace
