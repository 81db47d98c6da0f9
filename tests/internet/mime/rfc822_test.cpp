// RFC 822 header fields: reading a header block from a connection,
// splitting and looking up fields, and the dates of "Date:" headers,
// checked against python3's email.utils.
#include "internet/mime/rfc822.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/timeutil.h"
#include "support/testsupport.h"

namespace {

// Feeds texts to the header reader, field lookup and date functions, and compares the results with
// literal tables or with the output of a python3 child. Header blocks travel through a socket
// pair, and the resulting pbuf_t lists become plain Field values, so a whole list compares in one
// EXPECT_EQ. The two tests against Python build one script per table and match its output lines by
// index. The clock offset and TZ outlive a single call, so the test that changes them puts both
// back at its end.
struct Field {
    std::string key, value;
    bool operator==(const Field&) const = default;
};

std::vector<Field> fields_of(const pbuf_t* list)
{
    std::vector<Field> out;
    for (int i = 0; i < pbuf_size(list); i++) {
        auto* f = static_cast<rfc822_headerfield_t*>(pbuf_getat(list, i));
        // A std::string may not be built from a null pointer. The "(null)" text also keeps a
        // missing value distinct from an empty one, which the "Empty:" case expects.
        out.push_back({f->key ? f->key : "(null)", f->value ? f->value : "(null)"});
    }
    return out;
}

// Reads a header block from a socket whose peer wrote text and closed.
struct ReadResult {
    bool null = false;
    std::vector<Field> fields;
    std::string rest;
};

ReadResult read_block(const std::string& text)
{
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // The same thread writes the whole text before it reads, so the text must fit in the socket's
    // buffer or this write would block. The longest case is a little over 20000 bytes.
    EXPECT_EQ(write(sv[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // With the writing end closed, a block that lacks its empty line meets end of input at once
    // instead of waiting for more data.
    close(sv[1]);
    BUFF fb = {};
    fb.fd = sv[0];
    deadline_t deadline;
    deadline_init(50, &deadline);
    ReadResult r;
    pbuf_t* list = rfc822_readheaders(&fb, &deadline);
    r.null = list == nullptr;
    // A NULL list is passed on as it is: pbuf_size must give 0 for it, so that the NULL cases
    // compare equal to an empty vector.
    r.fields = fields_of(list);
    pbuf_free(list);
    vbuf_t line;
    vbuf_init0(&line);
    // Reading on through the same BUFF shows exactly where rfc822_readheaders stopped. On failure
    // rest stays empty, so "" means either an empty line or no line at all.
    if (vbuf_readline(&line, &fb, &deadline) >= 0)
        r.rest = vbuf_tostring(&line);
    vbuf_freeptr(&line);
    close(sv[0]);
    return r;
}

TEST(Rfc822ReadHeaders, Blocks)
{
    // A line that ends the block is consumed with it: after "A: 1", "x" the next read yields "B:
    // 2", not "x". Blanks after the colon are dropped, those before it belong to the key, and a
    // continuation line keeps its leading blank or tab as the only separator.
    struct Case {
        const char* label;
        std::string text;
        bool null;
        std::vector<Field> fields;
        std::string rest;  // the line after the block
    } cases[] = {
        {"folded field joined by its leading blank", "Subject: a\r\n b\r\n\r\nbody\r\n", false, {{"Subject", "a b"}},
         "body"},
        {"tab continuation kept", "To: x,\r\n\ty\r\nFrom: z\r\n\r\n", false, {{"To", "x,\ty"}, {"From", "z"}}, ""},
        {"one-character line ends the block", "A: 1\r\nx\r\nB: 2\r\n\r\n", false, {{"A", "1"}}, "B: 2"},
        {"name without value", "Empty:\r\n\r\n", false, {{"Empty", ""}}, ""},
        {"line without colon is all key", "no colon here\r\n\r\n", false, {{"no colon here", ""}}, ""},
        {"blank before colon stays in key", "Key : v\r\n\r\n", false, {{"Key ", "v"}}, ""},
        {"leading colon gives empty key", ": v\r\n\r\n", false, {{"", ""}}, ""},
        {"bare line feeds", "A: 1\nB:  2\n\nrest\n", false, {{"A", "1"}, {"B", "2"}}, "rest"},
        {"first line empty gives NULL", "\r\nA: 1\r\n\r\n", true, {}, "A: 1"},
        {"connection closed inside the block", "A: 1\r\nB: 2", true, {}, ""},
        {"long line kept whole", "X: " + std::string(20000, 'v') + "\r\n\r\n", false,
         {{"X", std::string(20000, 'v')}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ReadResult r = read_block(c.text);
        EXPECT_EQ(r.null, c.null);
        EXPECT_EQ(r.fields, c.fields);
        EXPECT_EQ(r.rest, c.rest);
    }
}

TEST(Rfc822Find, ByNameIgnoringCase)
{
    pbuf_t* list = nullptr;
    rfc822_addfield(&list, "Content-Type", "text/plain");
    rfc822_addfield(&list, "Received", "one");
    rfc822_addfield(&list, "RECEIVED", "two");
    ASSERT_NE(rfc822_findheader(list, "content-type"), nullptr);
    EXPECT_STREQ(rfc822_findheader(list, "content-type")->value, "text/plain");
    // Both spellings of the repeated field match, and the one added first wins.
    EXPECT_STREQ(rfc822_findheader(list, "received")->value, "one");
    // The whole name has to match; a prefix such as "content" finds nothing.
    EXPECT_EQ(rfc822_findheader(list, "content"), nullptr);
    EXPECT_EQ(rfc822_findheader(list, nullptr), nullptr);
    EXPECT_EQ(rfc822_findheader(nullptr, "received"), nullptr);
    // In the ornull variant a NULL or empty name matches any field, so the first one in the list
    // is returned, whereas rfc822_findheader gives NULL for a NULL name.
    EXPECT_STREQ(rfc822_findheaderornull(list, nullptr)->key, "Content-Type");
    EXPECT_STREQ(rfc822_findheaderornull(list, "")->key, "Content-Type");
    EXPECT_STREQ(rfc822_findheaderornull(list, "RECEIVED")->value, "one");
    EXPECT_EQ(rfc822_findheaderornull(nullptr, nullptr), nullptr);
    EXPECT_TRUE(rfc822_headerfield_cmpornull(rfc822_findheader(list, "received"), nullptr));
    EXPECT_FALSE(rfc822_headerfield_cmp(rfc822_findheader(list, "received"), "Receive"));
    pbuf_free(list);
}

TEST(Rfc822Split, EmptyLineAddsNothing)
{
    pbuf_t* list = nullptr;
    vbuf_t line, key, value;
    vbuf_init0(&line);
    vbuf_init0(&key);
    vbuf_init0(&value);
    // The list pointer must still be NULL after an empty line, since the list is created only when
    // there is a field to add.
    rfc822_splitandadd(&list, &line, &key, &value);
    EXPECT_EQ(list, nullptr);
    // Only the first colon splits: the run of tabs and blanks after it is skipped, and the second
    // colon stays in the value "x: y".
    vbuf_append(&line, "A:\t\t x: y");
    rfc822_splitandadd(&list, &line, &key, &value);
    EXPECT_EQ(fields_of(list), (std::vector<Field>{{"A", "x: y"}}));
    pbuf_free(list);
    vbuf_freeptr(&line);
    vbuf_freeptr(&key);
    vbuf_freeptr(&value);
}

std::vector<std::string> python_lines(const std::string& script)
{
    auto r = zektest::run_program({"/usr/bin/python3", "-c", script});
    // This check does not stop the caller, so each caller compares the number of lines before it
    // indexes into them.
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The date of the offset clock at a wanted instant: the offset is set so
// that the clock reads `when`; a second that turns between setting and
// reading is tried again.
std::string date_at(time_t when)
{
    for (int attempt = 0; attempt < 5; attempt++) {
        // The difference must fit in an int. For the instant 0 it is minus the present time, the
        // largest shift in the table.
        set_time_offset(static_cast<int>(when - time(nullptr)));
        time_t before = xgetsecs2("test");
        vbuf_t out;
        vbuf_init0(&out);
        smtp_append_date(&out);
        time_t after = xgetsecs2("test");
        std::string text = vbuf_tostring(&out);
        vbuf_freeptr(&out);
        // Equal readings on both sides prove that the date was written within the wanted second.
        // The fallback text below matches no date, so a clock that never held fails the
        // comparison.
        if (before == when && after == when)
            return text;
    }
    return "clock did not hold";
}

TEST(Rfc822Date, WrittenAsPythonFormatsItInEveryZone)
{
    const std::vector<time_t> instants = {
        1735689605,  // 2025-01-01 00:00:05, a Wednesday
        1741079107,  // 2025-03-04 09:05:07
        1709164800,  // 2024-02-29 00:00:00, leap day
        1735689599,  // 2024-12-31 23:59:59, year end
        951868799,   // 2000-02-29 23:59:59
        0,
    };
    std::string script = "import email.utils\nfor t in [";
    for (time_t t : instants)
        script += std::to_string(t) + ",";
    script += "]: print(email.utils.formatdate(t, usegmt=True))\n";
    std::vector<std::string> expected = python_lines(script);
    ASSERT_EQ(expected.size(), instants.size());
    // One literal value guards the reference itself, so that a change in Python's output format is
    // noticed here.
    EXPECT_EQ(expected[0], "Wed, 01 Jan 2025 00:00:05 GMT");

    const char* saved = getenv("TZ");
    // The text is copied because setenv may invalidate the pointer from getenv; afterwards saved
    // serves only as a null test.
    std::string old = saved ? saved : "";
    for (const char* zone : {"UTC", "Europe/Helsinki", "America/Los_Angeles", "Asia/Kolkata"}) {
        setenv("TZ", zone, 1);
        tzset();
        // EXPECT_EQ carries on after a mismatch, so the clock and zone are restored below even
        // when a date is wrong.
        for (size_t i = 0; i < instants.size(); i++)
            EXPECT_EQ(date_at(instants[i]), expected[i]) << zone << " " << instants[i];
    }
    set_time_offset(0);
    // An unset TZ means the system's zone while an empty one means UTC, so the two cases are
    // restored differently.
    if (saved)
        setenv("TZ", old.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(Rfc822Date, ParsedAsPythonParsesIt)
{
    // The weekday is not checked against the date: 29 Feb 2024 was a Thursday, yet "Sat" is
    // accepted. That row also crosses a month, as 23:30 at -0700 is 06:30 on 1 March in universal
    // time. Month names match in lower case too.
    const std::vector<std::string> texts = {
        "Tue, 4 Mar 2025 09:05:07 GMT",  "Tue, 04 Mar 2025 09:05:07 +0200", "Sat, 29 Feb 2024 23:30:00 -0700",
        "Mon, 31 Dec 2029 22:00:00 EST", "Sun, 01 Jan 2023 00:00:00 UT",    "Wed, 15 Jul 2026 12:00:00 PDT",
        "Fri, 1 aug 2025 01:02:03 +0530",
    };
    std::string script = "import email.utils\nfor s in [";
    // Texts go between single quotes unescaped, so a new row must not contain a quote or a
    // backslash.
    for (const std::string& t : texts)
        script += "'" + t + "',";
    script += "]: print(int(email.utils.parsedate_to_datetime(s).timestamp()))\n";
    std::vector<std::string> expected = python_lines(script);
    ASSERT_EQ(expected.size(), texts.size());
    for (size_t i = 0; i < texts.size(); i++)
        EXPECT_EQ(std::to_string(mm7_parsedate(texts[i].c_str())), expected[i]) << texts[i];
}

TEST(Rfc822Date, IncompleteOrUnknownGivesZero)
{
    // Zero is the failure value. The rows lack a zone, name an unknown month, are empty, or lack
    // the weekday, which must be present although its value is ignored.
    for (const char* text : {"Tue, 4 Mar 2025 09:05:07", "Tue, 4 Foo 2025 09:05:07 GMT", "", "4 Mar 2025 09:05:07 GMT"})
        EXPECT_EQ(mm7_parsedate(text), 0) << text;
    EXPECT_EQ(mm7_parsedate(nullptr), 0);
    // A year the calendar cannot hold is no date (a cookie's Expires from
    // any server reaches this reader).
    EXPECT_EQ(mm7_parsedate("Tue, 4 Mar -2147483648 09:05:07 GMT"), 0);
    // A zone it does not know counts as universal time.
    EXPECT_EQ(mm7_parsedate("Tue, 4 Mar 2025 09:05:07 XYZ"), 1741079107);
}

}  // namespace
