// The JSON report's byte encodings against their published answers: SHA-256 (FIPS 180-4's
// examples, and lengths around where the padding takes a block more), base64 (RFC 4648's
// examples) and which bytes are well-formed UTF-8 (RFC 3629).
#include "text/text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Digest {
    std::string bytes;
    const char *sha256;
};

TEST(Text, Sha256GivesThePublishedDigests)
{
    const Digest digests[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmno"
         "pqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Digest &d : digests)
        EXPECT_EQ(sha256_hex(d.bytes), d.sha256) << d.bytes.size() << " bytes";
}

TEST(Text, Base64GivesThePublishedEncodings)
{
    const std::pair<const char *, const char *> encodings[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto &[bytes, text] : encodings)
        EXPECT_EQ(base64(bytes), text) << bytes;
    EXPECT_EQ(base64(std::string("\0\xff\xfe", 3)), "AP/+");
}

TEST(Text, Utf8IsTheWellFormedSequencesAlone)
{
    const std::pair<std::string, bool> sequences[] = {
        {std::string("a\0b", 3), true}, // U+0000 is a character like any other
        {"\xc2\x80", true},             // the first two-byte character
        {"\xc1\xbf", false},            // overlong
        {"\xe0\x9f\xbf", false},        // overlong
        {"\xe0\xa0\x80", true},         // the first three-byte character
        {"\xed\x9f\xbf", true},         // below the surrogates
        {"\xed\xa0\x80", false},        // a surrogate
        {"\xef\xbf\xbf", true},         // U+FFFF: no character, but well-formed
        {"\xf0\x8f\xbf\xbf", false},    // overlong
        {"\xf4\x8f\xbf\xbf", true},     // U+10FFFF
        {"\xf4\x90\x80\x80", false},    // beyond U+10FFFF
        {"\xe2\x82", false},            // cut short
        {"\x80", false},                // a continuation byte alone
        {"\xff", false},
    };
    for (const auto &[bytes, valid] : sequences)
        EXPECT_EQ(valid_utf8(bytes), valid) << escaped(bytes);
}

} // namespace
