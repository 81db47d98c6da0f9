/* XLP frames for the load drivers, built from their wire layout: STX, the
 * operation in three digits and LF, one "key:value" line per option (keys
 * in three digits), ETX. */
#ifndef ZEK_BENCH_XLP_XLPFRAME_H
#define ZEK_BENCH_XLP_XLPFRAME_H

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

/* bytes as upper-case hexadecimal text, as XLP carries MESSAGE (and
 * UCP/EMI its texts). */
inline std::string hex_text(std::string_view bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

inline std::string xlp_frame(int op, const std::vector<std::pair<int, std::string>>& options)
{
    char head[8];
    std::snprintf(head, sizeof head, "\002%03d\n", op);
    std::string out = head;
    for (const auto& [key, value] : options) {
        char k[8];
        std::snprintf(k, sizeof k, "%03d:", key);
        out += k + value + "\n";
    }
    return out + "\003";
}

#endif
