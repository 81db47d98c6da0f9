// Helpers of the tests that read MM7, PAP, SI and SL documents: a read
// document with the entry it fills, the clock seam, text edits.
#ifndef ZEK_TESTS_INTERNET_MMS_XMLDOC_H
#define ZEK_TESTS_INTERNET_MMS_XMLDOC_H

#include <ctime>
#include <string>

#include "base/mem.h"
#include "base/pbuf.h"
#include "base/timeutil.h"
#include "internet/mms/mm7.h"
#include "model/queuetype.h"
#include "support/testsupport.h"
#include <gtest/gtest.h>

namespace zektest {

inline std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The texts of an address list, separated by commas.
inline std::string list(const pbuf_t* p)
{
    std::string out;
    for (int i = 0; p != nullptr && i < pbuf_size(p); ++i)
        out += std::string(i != 0 ? "," : "") + static_cast<const char*>(pbuf_getat(p, i));
    return out;
}

inline time_t utc(int y, int mo, int d, int h, int mi, int s)
{
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return timegm(&tm);
}

// The clock seam: the offset moves the gateway's now to a chosen instant.
struct ClockAt {
    int saved = time_offset;
    explicit ClockAt(time_t when) { set_time_offset(static_cast<int>(when - time(nullptr))); }
    ~ClockAt() { set_time_offset(saved); }
};

// One document read into a fresh parse record bound to a fresh entry,
// with the PAP status preset as the incoming connector presets it.
struct Parsed {
    parseinfo_t info{};
    QE* qe = qe_create();
    int rc = 0;
    explicit Parsed(const std::string& doc, int papstatus = 0)
    {
        info.qe = qe;
        info.papstatus = papstatus;
        rc = mms_parse_xml(doc.data(), static_cast<int>(doc.size()), &info);
    }
    ~Parsed()
    {
        for (char* text : {info.dlrurl, info.href, info.transactionid, info.messageid, info.contentid,
                           info.contentname, info.statustext, info.pushid, info.supportedversions, info.mm7version})
            zek_free(text);
        mms_destroy(info.mms);
        qe_free0(qe);
    }
    Parsed(const Parsed&) = delete;
    Parsed& operator=(const Parsed&) = delete;
    std::string opt(int key) const
    {
        const char* v = qe_option_get(qe, key);
        return v != nullptr ? v : "";
    }
    int optint(int key) const { return qe_option_getint(qe, key, -1); }
};

// python3's xml.etree reads the document and prints, for each element in
// document order, the python expression line (of the element e) as one
// line.
inline std::string etree_lines(const TempDir& dir, const std::string& doc, const std::string& line)
{
    dir.write("doc.xml", doc);
    auto r = run_program({"/usr/bin/env", "python3", "-c",
                          "import sys, xml.etree.ElementTree as T\n"
                          "for e in T.parse(sys.argv[1]).iter(): print(" +
                              line + ")",
                          dir.file("doc.xml")});
    EXPECT_EQ(r.status, 0) << r.err << doc;
    return r.out;
}

} // namespace zektest

#endif
