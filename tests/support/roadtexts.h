/* The texts every road of a message must carry unchanged: one table for
 * the mail, web, MMS and SMS roads' tests, each text in UTF-8 with a
 * label, and the table as an SMPP client writes it. */
#ifndef ZEK_TESTS_SUPPORT_ROADTEXTS_H
#define ZEK_TESTS_SUPPORT_ROADTEXTS_H

#include <string>
#include <vector>

namespace zektest {

struct RoadText {
    const char* label;
    std::string utf8;
    bool gsm; /* every character has a GSM 03.38 form */
    bool latin1; /* every character has an ISO-8859-1 form */
};

/* 1,000 characters of Czech, Greek and ASCII, long enough to be split;
 * it ends in a full stop, since some readers drop white space at the end
 * of an element's text. */
inline std::string long_road_text()
{
    const std::string words[] = {"žluťoučký ", "kůň ", "ΑΒΓΔ ", "ok "};
    std::string text;
    int chars = 0;
    for (int i = 0; chars < 999; i++) {
        const std::string& w = words[i % 4];
        int n = 0;
        for (unsigned char c : w)
            n += (c & 0xC0) != 0x80;
        if (chars + n > 999) {
            text += std::string(static_cast<size_t>(999 - chars), 'x');
            break;
        }
        text += w;
        chars += n;
    }
    return text + ".";
}

inline const std::vector<RoadText>& road_texts()
{
    static const std::vector<RoadText> texts = {
        {"ASCII", "Hello, world! 0123456789", true, true},
        {"Latin-1 accents", "Crème brûlée à la façon Zoë", false, true},
        {"GSM extension characters", "€ [ ] { } ~ ^ | \\", true, false},
        {"Greek", "Καλημέρα κόσμε", false, false},
        {"Cyrillic", "Привет, мир", false, false},
        {"Arabic", "مرحبا بالعالم", false, false},
        {"Hebrew", "שלום עולם", false, false},
        {"CJK", "你好世界、日本語", false, false},
        {"emoji (a surrogate pair)", "ok 😀 fine", false, false},
        {"ends in U+010A", "Ċ at the end: Ċ", false, false},
        {"ends in U+010D", "míč", false, false},
        {"1,000 characters", long_road_text(), false, false},
    };
    return texts;
}

/* A text an SMPP client writes in a data coding (0 GSM 03.38, 3
 * ISO-8859-1, 8 UCS-2) to a number of its own. */
struct SmppText {
    std::string dest;
    int dc;
    std::string utf8;
};

/* Each row of the table in every data coding that carries it, to numbers
 * that start with prefix (six digits) and count up. */
inline std::vector<SmppText> smpp_texts(const std::string& prefix)
{
    std::vector<SmppText> rows;
    for (int dc : {0, 3, 8})
        for (const RoadText& t : road_texts())
            if ((dc != 0 || t.gsm) && (dc != 3 || t.latin1))
                rows.push_back({prefix + std::to_string(10000 + rows.size()), dc, t.utf8});
    return rows;
}

/* The message list of tests/interop/smpptext_client.js, each text with
 * lead in front. */
inline std::string smpptext_list(const std::vector<SmppText>& rows, const std::string& lead = "")
{
    static const char kDigits[] = "0123456789abcdef";
    std::string list;
    for (const SmppText& r : rows) {
        std::string hex;
        for (unsigned char c : lead + r.utf8) {
            hex += kDigits[c >> 4];
            hex += kDigits[c & 15];
        }
        list += std::string(list.empty() ? "[" : ",") + "{\"dest\":\"" + r.dest + "\",\"dc\":" +
                std::to_string(r.dc) + ",\"utf8\":\"" + hex + "\"}";
    }
    return list + "]";
}

} // namespace zektest

#endif
