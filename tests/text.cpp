// The JSON report's byte encodings against their published answers: SHA-256 (FIPS 180-4's
// examples, and lengths around where the padding takes a block more), base64 (RFC 4648's
// examples) and which bytes are well-formed UTF-8 (RFC 3629); the one UTF-8 reader's
// edges, and the two documents' JSON strings and layouts, which must not move.
#include "text/text.h"
#include "text/json.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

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

struct Unit {
    std::string bytes;
    std::size_t length;
    char32_t character;
    bool valid;
};

TEST(Text, Utf8AtReadsACharacterOrTheIllFormedPartToReplace)
{
    // Ill-formed, the length is what one U+FFFD stands for, as Python's "replace" reads it.
    const Unit units[] = {
        {std::string("\0", 1), 1, 0, true},
        {"\x7f", 1, 0x7f, true},
        {"\xc2\x80", 2, 0x80, true},
        {"\xdf\xbf", 2, 0x7ff, true},
        {"\xc0\x80", 1, 0, false}, // overlong U+0000
        {"\xc1\xbf", 1, 0, false}, // overlong
        {"\xe0\xa0\x80", 3, 0x800, true},
        {"\xe0\x9f\xbf", 1, 0, false}, // overlong: the byte after the lead is out of range
        {"\xed\x9f\xbf", 3, 0xd7ff, true},
        {"\xed\xa0\x80", 1, 0, false}, // U+D800, a surrogate
        {"\xed\xbf\xbf", 1, 0, false}, // U+DFFF
        {"\xee\x80\x80", 3, 0xe000, true},
        {"\xef\xbf\xbf", 3, 0xffff, true},
        {"\xf0\x90\x80\x80", 4, 0x10000, true},
        {"\xf0\x8f\xbf\xbf", 1, 0, false}, // overlong
        {"\xf4\x8f\xbf\xbf", 4, 0x10ffff, true},
        {"\xf4\x90\x80\x80", 1, 0, false}, // U+110000
        {"\xf5\x80\x80\x80", 1, 0, false}, // no lead byte at all
        {"\xe2\x82", 2, 0, false},         // cut short by the end
        {"\xf0\x9f\x98", 3, 0, false},     // cut short by the end
        {"\xe2\x82\x41", 2, 0, false},     // cut short by a character
        {"\xe2\xe2\x82\xac", 1, 0, false}, // a lead where a continuation should be
        {"\x80", 1, 0, false},             // a continuation byte alone
        {"\xff", 1, 0, false},
    };
    for (const Unit &u : units) {
        const Utf8Unit unit = utf8_at(u.bytes, 0);
        EXPECT_EQ(std::tuple(unit.valid, unit.length, unit.character),
                  std::tuple(u.valid, u.length, u.character))
            << escaped(u.bytes);
    }
    EXPECT_EQ(utf8_at("a\xe2\x82\xac", 1).character, U'\u20ac'); // at is where it reads
}

TEST(Text, EscapedKeepsPrintableUtf8AndShowsEveryOtherByte)
{
    const std::pair<std::string, const char *> texts[] = {
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"a\\b\n\t\r", R"(a\\b\n\t\r)"},
        {std::string("\0\x1f\x7f", 3), R"(\x00\x1f\x7f)"},
        {"\xc2\x85\xc2\xa0", "\\xc2\\x85\xc2\xa0"},                  // U+0085 a control, U+00A0 not
        {"\xef\xbf\xbe\xef\xbf\xbd", "\\xef\\xbf\\xbe\xef\xbf\xbd"}, // U+FFFE out, U+FFFD kept
        {"\xe2\x82", R"(\xe2\x82)"},
        {"\xed\xa0\x80", R"(\xed\xa0\x80)"},
        {"\xf4\x90\x80\x80", R"(\xf4\x90\x80\x80)"},
        {"\xe2\x82\x41", R"(\xe2\x82A)"},
        {"\"", "\""},
        // Bidirectional, separating and zero-width characters, the first and last of each run
        {"\xd8\x9c\xe2\x80\x8e\xe2\x80\x8f", R"(\xd8\x9c\xe2\x80\x8e\xe2\x80\x8f)"},
        // embeddings and overrides, each closed again by U+202C
        {"\xe2\x80\xaa\xe2\x80\xae\xe2\x80\xac\xe2\x80\xac",
         R"(\xe2\x80\xaa\xe2\x80\xae\xe2\x80\xac\xe2\x80\xac)"},
        {"\xe2\x81\xa6\xe2\x81\xa9", R"(\xe2\x81\xa6\xe2\x81\xa9)"},
        {"\xe2\x80\xa8\xe2\x80\xa9", R"(\xe2\x80\xa8\xe2\x80\xa9)"},
        {"\xe2\x80\x8b\xe2\x80\x8d\xe2\x81\xa0\xef\xbb\xbf",
         R"(\xe2\x80\x8b\xe2\x80\x8d\xe2\x81\xa0\xef\xbb\xbf)"},
        // Their neighbours print
        {"\xe2\x80\x8a\xe2\x80\x90\xe2\x80\xa7\xe2\x80\xaf",
         "\xe2\x80\x8a\xe2\x80\x90\xe2\x80\xa7\xe2\x80\xaf"},
    };
    for (const auto &[bytes, text] : texts)
        EXPECT_EQ(escaped(bytes), text) << text;
    EXPECT_EQ(escaped("\"", true), R"(\")");
}

struct Quoted {
    std::string text;
    const char *controls; // the report's
    const char *required; // the shape facts'
};

TEST(Text, JsonStringIsEachDocumentsOwn)
{
    const Quoted quoted[] = {
        {"", R"("")", R"("")"},
        {"plain caf\xc3\xa9", "\"plain caf\xc3\xa9\"", "\"plain caf\xc3\xa9\""},
        {"\"\\/", R"("\"\\/")", R"("\"\\/")"},
        {"\n\t\r", R"("\n\t\r")", R"("\u000a\u0009\u000d")"},
        {std::string("\0\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")",
         R"("\u0000\u0001\u0008\u000c\u001f")"},
        {"\x7f", R"("\u007f")", "\"\x7f\""},
        {"\xc2\x80\xc2\x9b\xc2\x9f", R"("\u0080\u009b\u009f")", "\"\xc2\x80\xc2\x9b\xc2\x9f\""},
        {"\xc2\xa0", "\"\xc2\xa0\"", "\"\xc2\xa0\""},
        {"\xe2\x80\xa8\xef\xbf\xbe", "\"\xe2\x80\xa8\xef\xbf\xbe\"", "\"\xe2\x80\xa8\xef\xbf\xbe\""},
        {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\"", "\"\xf4\x8f\xbf\xbf\""},
        // Not UTF-8: the report's \ufffd a byte, the facts' U+FFFD a part, as Python's
        // "replace" reads the bytes their NAME_base64 gives back.
        {"a\xff"
         "b",
         R"("a\ufffdb")",
         "\"a\xef\xbf\xbd"
         "b\""},
        {"\xc0\x80", R"("\ufffd\ufffd")", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
        {"\xe2\x82", R"("\ufffd\ufffd")", "\"\xef\xbf\xbd\""},
        {"\xe2\x82\n", R"("\ufffd\ufffd\n")", "\"\xef\xbf\xbd\\u000a\""},
        {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")", "\"\xef\xbf\xbd\""},
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
        {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")",
         "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
    };
    for (const Quoted &q : quoted) {
        EXPECT_EQ(json_string(q.text), q.controls) << escaped(q.text);
        EXPECT_EQ(json_string(q.text, JsonEscapes::Required), q.required) << escaped(q.text);
    }
}

struct Layout {
    std::vector<std::string> items;
    const char *document;
};

TEST(Text, JsonLayoutsAreTheDocumentsOwn)
{
    const std::pair<std::string, const char *> made[] = {
        {JsonObject().text(), "{}"},
        {JsonObject().field("a", "1").field("b", R"("x")").text(), R"({"a": 1, "b": "x"})"},
        {json_array({}), "[]"},
        {json_array({"1", R"({"a": 2})"}), R"([1, {"a": 2}])"},
        {JsonLines().end().take(), "{}\n"},
    };
    for (const auto &[text, expected] : made)
        EXPECT_EQ(text, expected);
    const Layout layouts[] = {
        {{}, "{\n  \"a\": 1,\n  \"list\": [],\n  \"z\": true\n}\n"},
        {{"1"}, "{\n  \"a\": 1,\n  \"list\": [\n    1\n  ],\n  \"z\": true\n}\n"},
        {{"1", "{}"}, "{\n  \"a\": 1,\n  \"list\": [\n    1,\n    {}\n  ],\n  \"z\": true\n}\n"},
    };
    for (const Layout &l : layouts) {
        // Taken piece by piece, as the report is written.
        JsonLines lines;
        std::string document = lines.member("a", "1").array_start("list").take();
        for (const std::string &item : l.items)
            document += lines.item(item).take();
        document += lines.array_end().member("z", json_boolean(true)).end().take();
        EXPECT_EQ(document, l.document) << l.items.size() << " items";
    }
}

} // namespace
