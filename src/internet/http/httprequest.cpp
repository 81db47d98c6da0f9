/*
 * Reads the parameters of an HTTP request and collects the results that make up its answer. The
 * parameter text comes from the POST body or the query string and is parsed into keyword/value
 * pairs; JSON is first converted to UTF-8 when another charset is set. Results take one of two
 * ways, chosen by req->response_contenttype: plain text goes into req->statustext at once, while
 * JSON and XML results gather in req->response_parts. The document is rendered from those parts
 * into req->statustext, so http_request_build_response has to run after the last result was
 * recorded.
 */
#include "internet/http/httprequest.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "base/charset.h"
#include "connector/cclog.h"

namespace {

// Works byte by byte, not by character: 'a' is copied, '<' becomes "&lt;" and the byte 0xE9
// becomes "&#xe9;".
void append_xml(vbuf_t* out, const vbuf_t* text)
{
    const char* s = vbuf_notnull(text);
    for (int i = 0; i < vbuf_length(text); i++) {
        // The unsigned type keeps bytes above 127 positive, so the range test and %x see 233 and
        // not a negative number where char is signed.
        auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
        case '"': vbuf_append(out, "&quot;"); break;
        case '&': vbuf_append(out, "&amp;"); break;
        case '\'': vbuf_append(out, "&apos;"); break;
        case '<': vbuf_append(out, "&lt;"); break;
        case '>': vbuf_append(out, "&gt;"); break;
        default:
            if (c < 32 || c > 127) {
                // Room for the longest reference, "&#xff;", and its terminator.
                char ref[8];
                std::snprintf(ref, sizeof ref, "&#x%x;", c);
                vbuf_append(out, ref);
            } else {
                vbuf_appendbyte(out, static_cast<char>(c));
            }
        }
    }
}

void build_json(http_request_t* req, vbuf_t* out)
{
    vbuf_append(out, "{\n\t\"results\": [");
    for (int i = 0; i < pbuf_size(req->response_parts); i++) {
        auto* part = static_cast<http_response_part_t*>(pbuf_getat(req->response_parts, i));
        // The separating comma is written in front of each element after the first, so none trails
        // the last.
        vbuf_append(out, i == 0 ? "\n\t{\n\t\t\"status\": \"" : ",\n\t{\n\t\t\"status\": \"");
        // The number lands between quotes: a client reads the string "8", not the number 8.
        vbuf_appendint(out, part->status);
        vbuf_append(out, "\"");
        if (vbuf_length(&part->id) > 0) {
            vbuf_append(out, ",\n\t\t\"msgid\": \"");
            vbuf_append_json(out, vbuf_tostring(&part->id), vbuf_length(&part->id));
            vbuf_append(out, "\"");
        }
        if (vbuf_length(&part->text) > 0) {
            vbuf_append(out, ",\n\t\t\"statustext\": \"");
            vbuf_append_json(out, vbuf_tostring(&part->text), vbuf_length(&part->text));
            vbuf_append(out, "\"");
        }
        vbuf_append(out, "\n\t}");
    }
    vbuf_append(out, "\n\t]\n}\r\n");
}

// An empty id or text leaves its element out, as in the JSON form; with no parts the results
// element is still written, but empty.
void build_xml(http_request_t* req, vbuf_t* out)
{
    vbuf_append(out, "<response>\n  <results>\n");
    for (int i = 0; i < pbuf_size(req->response_parts); i++) {
        auto* part = static_cast<http_response_part_t*>(pbuf_getat(req->response_parts, i));
        vbuf_append(out, "    <result>\n      <status>");
        vbuf_appendint(out, part->status);
        vbuf_append(out, "</status>\n");
        if (vbuf_length(&part->id) > 0) {
            vbuf_append(out, "      <msgid>");
            append_xml(out, &part->id);
            vbuf_append(out, "</msgid>\n");
        }
        if (vbuf_length(&part->text) > 0) {
            vbuf_append(out, "      <statustext>");
            append_xml(out, &part->text);
            vbuf_append(out, "</statustext>\n");
        }
        vbuf_append(out, "    </result>\n");
    }
    vbuf_append(out, "  </results>\n</response>\r\n");
}

}  // namespace

// In the text form a result is an id line, a status line and the joined message. A null msgid,
// status 8 and the pieces "Receiver ", "123" and " rejected" give "-1\n8\nReceiver 123
// rejected\r\n".
void http_request_set_response(http_request_t* req, const char* msgid, int status, const char* message,
                               const vbuf_t* message2, const char* message3)
{
    CCLOG(req->cc, LOG_DEBUG2, "build response with content type %d for message id `%s', status %d and message `%s'\n",
          req->response_contenttype, msgid != nullptr ? msgid : "", status, message != nullptr ? message : "");
    if (req->response_contenttype == HTTP_CONTENTTYPE_JSON || req->response_contenttype == HTTP_CONTENTTYPE_XML) {
        http_response_part_t* part = http_response_part_create();
        part->status = status;
        if (msgid != nullptr)
            vbuf_append(&part->id, msgid);
        if (message != nullptr)
            vbuf_append(&part->text, message);
        if (message2 != nullptr)
            vbuf_appendbuf(&part->text, message2);
        if (message3 != nullptr)
            vbuf_append(&part->text, message3);
        pbuf_append(req->response_parts, part);
        return;
    }
    // Null and empty ids both become "-1", which keeps the status on the second line.
    vbuf_append(&req->statustext, msgid != nullptr && *msgid ? msgid : "-1");
    vbuf_append(&req->statustext, "\n");
    vbuf_appendint(&req->statustext, status);
    vbuf_append(&req->statustext, "\n");
    if (message != nullptr)
        vbuf_append(&req->statustext, message);
    if (message2 != nullptr)
        vbuf_appendbuf(&req->statustext, message2);
    if (message3 != nullptr)
        vbuf_append(&req->statustext, message3);
    vbuf_append(&req->statustext, "\r\n");
}

void http_request_build_response(http_request_t* req)
{
    // Text results are already here, and so is a document built by an earlier call; either is left
    // as it is.
    if (vbuf_length(&req->statustext) > 0)
        return;
    if (req->response_contenttype == HTTP_CONTENTTYPE_JSON)
        build_json(req, &req->statustext);
    else if (req->response_contenttype == HTTP_CONTENTTYPE_XML)
        build_xml(req, &req->statustext);
}

// The result points into the request's own body or URL, so it is valid only while these stay
// unchanged. A URL ending in "?a=1" gives "a=1" and length 3; one ending in '?' gives an empty
// text, not NULL.
const char* http_request_get_data(http_request_t* req, unsigned* len, int* datatype)
{
    if (req->nmethod == HTTP_METHOD_POST && vbuf_length(req->data) > 0) {
        if (len != nullptr)
            *len = static_cast<unsigned>(vbuf_length(req->data));
        if (datatype != nullptr)
            *datatype = req->request_contenttype;
        return vbuf_tostring(req->data);
    }
    const char* url = vbuf_notnull(&req->url);
    const char* q = std::strchr(url, '?');
    if (q == nullptr)
        return nullptr;
    if (len != nullptr)
        *len = static_cast<unsigned>(std::strlen(q + 1));
    return q + 1;
}

postdata_t* http_request_parse_postdata(connectorchild_t* cc, http_request_t* req)
{
    unsigned len = 0;
    // Preset because the query string path leaves the type untouched.
    int type = HTTP_CONTENTTYPE_TEXT;
    const char* data = http_request_get_data(req, &len, &type);
    CCLOG(cc, LOG_DEBUG2, "parsing content with type %d and length %d\n", type, static_cast<int>(len));
    if (data == nullptr)
        return nullptr;
    if (type != HTTP_CONTENTTYPE_JSON) {
        // postdata_parse gets no length, so the text is copied to end in a zero byte.
        std::string text(data, len);
        return postdata_parse(text.c_str());
    }
    if (req->charset > 0 && req->charset != CHARCODE_UTF8) {
        vbuf_t* utf8 = xstrcharset(data, static_cast<int>(len), req->charset, CHARCODE_UTF8);
        if (utf8 == nullptr)
            return nullptr;
        // The parsed values are UTF-8 from here on, and the submission takes the message's default
        // character code from req->charset; the old value would mislabel them.
        req->charset = CHARCODE_UTF8;
        postdata_t* pd = postdata_parse_json(vbuf_tostring(utf8), vbuf_length(utf8));
        vbuf_destroy(utf8);
        return pd;
    }
    return postdata_parse_json(data, static_cast<int>(len));
}
