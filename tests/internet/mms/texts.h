// The texts every road of a message must carry unchanged, in UTF-8: one
// row per script or kind of character a gateway has got wrong before.
#ifndef ZEK_TESTS_INTERNET_MMS_TEXTS_H
#define ZEK_TESTS_INTERNET_MMS_TEXTS_H

#include <string>
#include <vector>

struct TextRow {
    const char* label;
    std::string text;
};

/* 1,000 characters: one- to four-byte UTF-8 sequences in turn. */
inline std::string thousand_characters()
{
    static const char* const kCycle[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
    std::string s;
    for (int i = 0; i < 1000; i++)
        s += kCycle[i % 4];
    return s;
}

inline const std::vector<TextRow>& text_rows()
{
    static const std::vector<TextRow> rows = {
        {"ascii", "Hello, world"},
        {"latin1", "Gr\xC3\xBC\xC3\x9F" "e, d\xC3\xA9j\xC3\xA0 vu, \xC3\xB1"},
        {"gsm_extension", "\xE2\x82\xAC [ ] { } ~ ^ | \\"},
        {"greek", "\xCE\x9A\xCE\xB1\xCE\xBB\xCE\xB7\xCE\xBC\xCE\xAD\xCF\x81\xCE\xB1"},
        {"cyrillic", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, \xD0\xBC\xD0\xB8\xD1\x80"},
        {"arabic", "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7"},
        {"hebrew", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D"},
        {"cjk", "\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C"},
        {"emoji", "Hi \xF0\x9F\x98\x80"},
        {"ends_u010a", "Kar\xC4\x8A"},
        {"ends_u010d", "m\xC3\xAD\xC4\x8D"},
        {"thousand", thousand_characters()},
    };
    return rows;
}

#endif
