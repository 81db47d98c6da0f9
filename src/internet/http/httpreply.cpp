/*
 * Reads the answer to a request the connector sent and judges it by the rule of the connector's
 * subprotocol, since some peers report their result in the body instead of the HTTP status.
 * http_read_response_on skips interim answers, hands the response to the caller and then applies
 * the rule, which may rewrite its status or fill its HLR fields. http_handle_hlr_syniverse works
 * on a response that has been through this and turns those fields into a delivery report, so it
 * must come after the reading.
 */
#include "internet/http/httpreply.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <strings.h>
#include <vector>

#include "base/log.h"
#include "connector/cclog.h"
#include "routing/dlr.h"
#include "routing/dlrmatch.h"

namespace {

/* The lines of body that end in a line feed, without the line feed and
 * a carriage return before it. */
std::vector<std::string_view> complete_lines(const vbuf_t* body)
{
    // The views point into body's buffer and hold only while it is unchanged. A last line without
    // a line feed is left out: "a\r\nb" gives just "a".
    std::vector<std::string_view> lines;
    std::string_view text(vbuf_notnull(body), static_cast<size_t>(vbuf_length(body)));
    size_t at = 0;
    for (size_t nl; (nl = text.find('\n', at)) != std::string_view::npos; at = nl + 1) {
        std::string_view line = text.substr(at, nl - at);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
    }
    return lines;
}

/* A decimal number at the start of text (after blanks), 0 becoming 200;
 * false without digits. */
bool status_number(std::string_view text, int* status)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        i++;
    bool negative = i < text.size() && text[i] == '-';
    if (negative)
        i++;
    long value = 0;
    size_t digits = 0;
    // Nine digits at most keep the value within an int; further ones are ignored, so "1234567890"
    // gives 123456789.
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && digits < 9; i++, digits++)
        value = value * 10 + (text[i] - '0');
    // *status is untouched here, so the HTTP status stays in force when the peer's text has no
    // number.
    if (digits == 0)
        return false;
    int v = static_cast<int>(negative ? -value : value);
    *status = v == 0 ? HTTP_STATUS_200_OK : v;
    return true;
}

bool starts_with_nocase(std::string_view text, const char* prefix)
{
    size_t n = std::strlen(prefix);
    return text.size() >= n && strncasecmp(text.data(), prefix, n) == 0;
}

int swapcom_rule(http_response_t* res)
{
    // Every matching line is applied, so the last one with a number wins: "Status=0" then
    // "Status=12" leaves 12. The prefix is case-sensitive.
    for (std::string_view line : complete_lines(res->data))
        if (line.substr(0, 7) == "Status=")
            status_number(line.substr(7), &res->status);
    return 0;
}

int mobileway_rule(http_response_t* res)
{
    std::vector<std::string_view> lines = complete_lines(res->data);
    for (size_t i = 0; i < lines.size(); i++) {
        // The tag must begin its line, and the number is taken from the line after it; text behind
        // the tag on the same line is not looked at.
        if (!starts_with_nocase(lines[i], "<body>"))
            continue;
        if (i + 1 < lines.size())
            status_number(lines[i + 1], &res->status);
        // Only the first such line counts, even when no number followed it.
        break;
    }
    return 0;
}

int default_rule(connectorchild_t* cc, http_response_t* res)
{
    std::string_view body(vbuf_notnull(res->data), static_cast<size_t>(vbuf_length(res->data)));
    // With one message per request, only a body that begins with "-1" is a refusal, and it also
    // makes the result -1. With several, any text not beginning with "ok" is refused, but through
    // the status alone: the result stays 0.
    if (cc->connector->messages_per_request < 2) {
        if (body.substr(0, 2) == "-1") {
            res->status = HTTP_STATUS_400_BADREQUEST;
            return -1;
        }
        return 0;
    }
    if (body.empty() || starts_with_nocase(body, "ok"))
        return 0;
    CCLOG(cc, LOG_WARNING, "got reply %.*s\n", static_cast<int>(body.size() > 200 ? 200 : body.size()),
          body.data());
    res->status = HTTP_STATUS_400_BADREQUEST;
    return 0;
}

void strip_line_end(vbuf_t* b)
{
    // Loops because a line end may be two characters, CR and LF.
    while (vbuf_length(b) > 0) {
        char last = vbuf_tostring(b)[vbuf_length(b) - 1];
        if (last != '\n' && last != '\r')
            break;
        vbuf_chop(b, last);
    }
}

}  // namespace

int http_parse_hlr_syniverse(connectorchild_t* cc, http_response_t* res)
{
    std::string_view body(vbuf_notnull(res->data), static_cast<size_t>(vbuf_length(res->data)));
    /* status|text|id|msisdn|prefix||msc|mcc|mnc: every field but the
     * sixth holds at least one byte; reading ends at the first that does
     * not match. */
    std::string_view fields[8];
    // count is both the number of fields read and the next free slot, so fields[0] to fields[count
    // - 1] are valid and the rest are empty.
    int count = 0;
    size_t at = 0;
    for (int i = 0; i < 8; i++) {
        // The sixth field must be empty and gets no slot: its bar is stepped over, and from here
        // index i is the field at position i + 2. "0|OK|77|4912|49||m1|262|01" gives m1 at 5, 262
        // at 6 and 01 at 7, count 8. If the sixth field holds text, reading stops with count 5.
        if (i == 5) {
            if (at >= body.size() || body[at] != '|')
                break;
            at++;
        }
        size_t end = body.find('|', at);
        std::string_view field = body.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        if (field.empty())
            break;
        fields[count++] = field;
        // No bar follows, so this field ran to the end of the body and nothing is left for the
        // next.
        if (end == std::string_view::npos) {
            at = body.size();
            if (i < 7)
                break;
        } else {
            at = end + 1;
        }
    }
    auto store = [](vbuf_t* to, std::string_view v) {
        vbuf_init(to);
        vbuf_append2(to, v.data(), static_cast<int>(v.size()));
    };
    // Each field is stored only if it was reached; the others keep what res already held.
    if (count > 0)
        store(&res->hlrstatus, fields[0]);
    if (count > 2)
        store(&res->id, fields[2]);
    if (count > 5)
        store(&res->msc, fields[5]);
    if (count > 6)
        store(&res->mcc, fields[6]);
    if (count > 7)
        store(&res->mnc, fields[7]);
    // The reply's line end sticks to whichever field came last: "5|x|77\r\n" leaves the id as
    // "77". A body of just a line end yields count 1 but an empty hlrstatus, so callers should
    // test the field, not the count.
    for (vbuf_t* b : {&res->hlrstatus, &res->id, &res->msc, &res->mcc, &res->mnc})
        strip_line_end(b);
    // Gives an empty text for fields not reached. The copy also adds the NUL that %s needs, which
    // a view into the body lacks.
    auto show = [&](int i) { return count > i ? std::string(fields[i]) : std::string(); };
    CCLOG(cc, LOG_DEBUG,
          "HLR reply %.*s: %d fields, status %s text %s id %s msisdn %s prefix %s msc %s mcc %s mnc %s\n",
          static_cast<int>(body.size() > 512 ? 512 : body.size()), body.data(), count, show(0).c_str(),
          show(1).c_str(), show(2).c_str(), show(3).c_str(), show(4).c_str(), vbuf_notnull(&res->msc),
          vbuf_notnull(&res->mcc), vbuf_notnull(&res->mnc));
    return count;
}

// Only logs the reply, cut to 512 bytes; the HTTP status stands as received.
int http_parse_response_tyntec(connectorchild_t* cc, http_response_t* res)
{
    CCLOG(cc, LOG_DEBUG2, "status %d body %.*s\n", res->status, vbuf_length(res->data) > 512 ? 512 : vbuf_length(res->data),
          vbuf_notnull(res->data));
    return 0;
}

int http_apply_reply_rule(connectorchild_t* cc, http_response_t* res)
{
    switch (cc->connector->subprotocol) {
    case SUBPROTOCOL_SWAPCOM:
        return swapcom_rule(res);
    case SUBPROTOCOL_MOBILEWAY:
        return mobileway_rule(res);
    case SUBPROTOCOL_SYNIVERSE_HLR:
        // An error answer is not parsed, so its text cannot end up in the HLR fields.
        if (res->status != HTTP_STATUS_200_OK)
            return -1;
        http_parse_hlr_syniverse(cc, res);
        return 0;
    case SUBPROTOCOL_TYNTEC_HLR:
        return http_parse_response_tyntec(cc, res);
    default:
        return default_rule(cc, res);
    }
}

int http_read_response(connectorchild_t* cc, const deadline_t* deadline, int* forceclose, http_response_t** resp,
                       cookiejar_t* jar)
{
    return http_read_response_on(cc, cc->FD, deadline, forceclose, resp, jar);
}

int http_read_response_on(connectorchild_t* cc, IoData* FD, const deadline_t* deadline, int* forceclose,
                          http_response_t** resp, cookiejar_t* jar)
{
    http_response_t* res = http_read_reqresponse(cc, FD, deadline, jar);
    // A 100 answer only announces the real one; it is destroyed and the next read under the same
    // deadline, so repeated ones do not extend the wait.
    while (res->status == HTTP_STATUS_100_CONTINUE) {
        http_response_destroy(res);
        res = http_read_reqresponse(cc, FD, deadline, jar);
    }
    // *forceclose is only ever set to 1 here, so the caller must clear it beforehand.
    if (res->forceclose && forceclose != nullptr)
        *forceclose = 1;
    *resp = res;
    // *resp is already set, so the caller has a response to release on -1 too. A negative status
    // means nothing was received that could be logged or judged.
    if (res->status < 0)
        return -1;
    http_logpdu_response(cc, res);
    return http_apply_reply_rule(cc, res);
}

int http_hlr_report_status(const char* hlrstatus, const char** errcode)
{
    *errcode = nullptr;
    int code = 0;
    const char* p = hlrstatus != nullptr ? hlrstatus : "";
    // Anything before the first digit is skipped: "ERR31" is read as 31. An empty or NULL text
    // leaves code 0, which means delivered, so http_handle_hlr_syniverse checks the length before
    // calling.
    while (*p != '\0' && !std::isdigit(static_cast<unsigned char>(*p)))
        p++;
    if (*p != '\0')
        code = std::atoi(p);
    switch (code) {
    case 0:
        return XLP_STATUS_DELIVERED;
    case 3:
    case 31:
    // The error code points to a string constant and must not be freed; it stays NULL for results
    // that carry none.
    case 241:
        *errcode = "9";
        return XLP_STATUS_FAILED;
    case 5:
        return XLP_STATUS_REJECTED;
    case 9:
        *errcode = "1";
        return XLP_STATUS_FAILED;
    default:
        return XLP_STATUS_UNKNOWN;
    }
}

void http_handle_hlr_syniverse(connectorchild_t* cc, http_response_t* res)
{
    connector_t* c = cc->connector;
    // Other connectors and a missing response are passed over, so this may be called without
    // checking the subprotocol first.
    if (res == nullptr || c->protocol != PROTOCOL_HTTP || c->subprotocol != SUBPROTOCOL_SYNIVERSE_HLR)
        return;
    /* A reply that failed or whose fields did not read says nothing about
     * the subscriber: no report, rather than a false "delivered". */
    if (res->status != HTTP_STATUS_200_OK || vbuf_length(&res->hlrstatus) == 0 || vbuf_length(&res->id) == 0) {
        CCLOG(cc, LOG_DEBUG, "no HLR result in reply with status %d\n", res->status);
        return;
    }
    dlrinfo_t* info = dlrinfo_create();
    const char* err = nullptr;
    // For a reply status of "9", info->status becomes XLP_STATUS_FAILED and err "1"; for "0" the
    // report says delivered and err stays empty.
    info->status = http_hlr_report_status(vbuf_tostring(&res->hlrstatus), &err);
    if (err != nullptr)
        vbuf_append(&info->err, err);
    // The id from the reply travels as the report's keyword. imsi is not among the fields
    // http_parse_hlr_syniverse fills, so it is passed on as res holds it.
    vbuf_appendbuf(&info->keyword, &res->id);
    vbuf_appendbuf(&info->imsi, &res->imsi);
    vbuf_appendbuf(&info->msc, &res->msc);
    vbuf_appendbuf(&info->mcc, &res->mcc);
    vbuf_appendbuf(&info->mnc, &res->mnc);
    dlr_extract_and_send(cc, nullptr, nullptr, info, nullptr);
}
