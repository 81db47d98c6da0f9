/*
 * Turns XML push documents into WSP push PDUs with a WBXML body, and such PDUs back into XML.
 * Writing goes from wsp_parsexml, which turns the XML into a tree of nodes, through wsp_compile to
 * node_compile. Reading goes from wsp_parse through wbxml_parse to read_element, and wsp_dump
 * prints the resulting tree. Both directions look names and tokens up in the same symbol tables,
 * which wsp_init has to build first and wsp_shutdown frees. Tag and attribute code pages are
 * tracked apart from each other and carry over from one element to the next.
 */
#include "internet/wap/wbxml.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include "base/charset.h"
#include "base/log.h"
#include "base/mem.h"
#include "internet/wap/wap.h"
#include "model/dynconf3.h"

namespace {

/* The tables, in the order SI, SL, provisioning, browser settings. Built
 * by wsp_init before any connector runs, read without a lock after. */
pbuf_t* tables = nullptr;

constexpr const char* kPublicIdSi = "-//WAPFORUM//DTD SI 1.0//EN";
constexpr const char* kPublicIdSl = "-//WAPFORUM//DTD SL 1.0//EN";
constexpr const char* kPublicIdProv = "-//WAPFORUM//DTD PROV 1.0//EN";
constexpr const char* kBrowserSettings = "application/x-wap-prov.browser-settings";

/* The longest text an entity reference may expand to, and how deep
 * references may nest, when a body or value is read. */
constexpr size_t kMaxExpandedText = 1 << 20;
// Counted from 0 at the text itself: a reference met at depth 15 is still expanded, its content
// being read at depth 16, and a reference inside that content is refused.
constexpr int kMaxEntityDepth = 16;

/* The MAC parameters of a provisioning push: SEC = USERPIN, MAC. */
constexpr int kParamSec = 0x91;
constexpr int kSecUserPin = 0x81;
constexpr int kParamMac = 0x92;

constexpr int kCharsetUtf8 = 0x6A;

// Packs a code page and a token byte into one int, page 1 and byte 0x07 into 0x10007, because one
// byte can mean different things on different pages. WBXML_TOKEN_PAGE and WBXML_TOKEN_BYTE take it
// apart again.
int page_token(int page, int byte) { return page << 16 | byte; }

/* One row of a token list as written below: page, byte, text. */
struct Tok {
    int page;
    int byte;
    const char* text;
};
/* An attribute start: page, byte, name, prefix (NULL: none), flags. */
struct Att {
    int page;
    int byte;
    const char* name;
    // The start of the value that the token stands for by itself: the writer sends only what
    // follows it, and the reader puts it in front of the value parts it finds.
    const char* prefix;
    int flags;
};

void free_token(void* element)
{
    auto* t = static_cast<wbxml_token_t*>(element);
    vbuf_freeptr(&t->name);
    zek_free(t);
}

void free_attribute_token(void* element)
{
    auto* t = static_cast<wbxml_attribute_token_t*>(element);
    vbuf_freeptr(&t->name);
    vbuf_freeptr(&t->prefix);
    zek_free(t);
}

// Frees the three lists, whose own free functions release the tokens. The name is left alone,
// since add_table stores only a pointer to a constant.
void free_table(void* element)
{
    auto* t = static_cast<wbxml_symboltable_t*>(element);
    pbuf_free(t->tagnames);
    pbuf_free(t->attributes);
    pbuf_free(t->values);
    zek_free(t);
}

void add_tokens(pbuf_t* list, const Tok* rows, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        auto* t = static_cast<wbxml_token_t*>(zek_calloc(1, sizeof(wbxml_token_t)));
        t->token = page_token(rows[i].page, rows[i].byte);
        vbuf_init0(&t->name);
        vbuf_append(&t->name, rows[i].text);
        pbuf_append(list, t);
    }
}

// A NULL prefix becomes an empty one, which matches the start of any value, so such a row is the
// fallback for its attribute name.
void add_attributes(pbuf_t* list, const Att* rows, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        auto* t = static_cast<wbxml_attribute_token_t*>(zek_calloc(1, sizeof(wbxml_attribute_token_t)));
        t->token = page_token(rows[i].page, rows[i].byte);
        t->flags = rows[i].flags;
        vbuf_init0(&t->name);
        vbuf_init0(&t->prefix);
        vbuf_append(&t->name, rows[i].name);
        if (rows[i].prefix != nullptr)
            vbuf_append(&t->prefix, rows[i].prefix);
        pbuf_append(list, t);
    }
}

// Turns the constant rows into heap lists and appends the finished table to tables, creating that
// list with the first table. name has to outlive the table, because only the pointer is stored.
void add_table(int publicid, const char* name, const Tok* tags, size_t ntags, const Att* attrs, size_t nattrs,
               const Tok* values, size_t nvalues)
{
    auto* t = static_cast<wbxml_symboltable_t*>(zek_calloc(1, sizeof(wbxml_symboltable_t)));
    t->publicid = publicid;
    t->name = name;
    t->tagnames = pbuf_create(static_cast<int>(ntags), 16, free_token);
    t->attributes = pbuf_create(static_cast<int>(nattrs), 16, free_attribute_token);
    // The browser settings table comes without value rows, so 1 is passed in place of a size of
    // zero.
    t->values = pbuf_create(nvalues > 0 ? static_cast<int>(nvalues) : 1, 16, free_token);
    add_tokens(t->tagnames, tags, ntags);
    add_attributes(t->attributes, attrs, nattrs);
    add_tokens(t->values, values, nvalues);
    if (tables == nullptr)
        tables = pbuf_create(4, 4, free_table);
    pbuf_append(tables, t);
}

// Value tokens shared by the SI and SL tables. In the tables here value tokens are 0x80 or more
// and attribute starts are below 0x80, and read_attributes tells the two apart by that.
constexpr Tok kUrlValues[] = {{0, 0x85, ".com/"}, {0, 0x86, ".edu/"}, {0, 0x87, ".net/"}, {0, 0x88, ".org/"}};

constexpr Tok kSiTags[] = {{0, 0x05, "si"}, {0, 0x06, "indication"}, {0, 0x07, "info"}, {0, 0x08, "item"}};
constexpr Att kSiAttrs[] = {
    {0, 0x05, "action", "signal-none", 0},
    {0, 0x06, "action", "signal-low", 0},
    {0, 0x07, "action", "signal-medium", 0},
    {0, 0x08, "action", "signal-high", 0},
    {0, 0x09, "action", "delete", 0},
    {0, 0x0A, "created", nullptr, WBXML_ATTR_DATE},
    {0, 0x0B, "href", nullptr, 0},
    {0, 0x0C, "href", "http://", 0},
    {0, 0x0D, "href", "http://www.", 0},
    {0, 0x0E, "href", "https://", 0},
    {0, 0x0F, "href", "https://www.", 0},
    {0, 0x10, "si-expires", nullptr, WBXML_ATTR_DATE},
    {0, 0x11, "si-id", nullptr, 0},
    {0, 0x12, "class", nullptr, 0},
};

constexpr Tok kSlTags[] = {{0, 0x05, "sl"}};
constexpr Att kSlAttrs[] = {
    {0, 0x05, "action", "execute-low", 0},
    {0, 0x06, "action", "execute-high", 0},
    {0, 0x07, "action", "cache", 0},
    {0, 0x08, "href", nullptr, 0},
    {0, 0x09, "href", "http://", 0},
    {0, 0x0A, "href", "http://www.", 0},
    {0, 0x0B, "href", "https://", 0},
    {0, 0x0C, "href", "https://www.", 0},
};

// "characteristic" and "parm" have the same bytes on pages 0 and 1. Writing starts on page 0,
// where all three names are found, so the writer never leaves it for a tag; the page 1 rows serve
// documents that switch pages when they are read.
constexpr Tok kProvTags[] = {{0, 0x05, "wap-provisioningdoc"},
                             {0, 0x06, "characteristic"},
                             {0, 0x07, "parm"},
                             {1, 0x06, "characteristic"},
                             {1, 0x07, "parm"}};
// The page is part of a token's meaning: 0x55 is type="NAPDEF" on page 0 and type="APPLICATION" on
// page 1. Attributes listed on both pages, such as the bare value at 0x06, let the writer stay on
// the page it is on.
constexpr Att kProvAttrs[] = {
    {0, 0x45, "version", nullptr, 0},
    {0, 0x46, "version", "1.0", 0},
    {0, 0x50, "type", nullptr, 0},
    {1, 0x50, "type", nullptr, 0},
    {0, 0x51, "type", "PXLOGICAL", 0},
    {0, 0x52, "type", "PXPHYSICAL", 0},
    {0, 0x53, "type", "PORT", 0},
    {1, 0x53, "type", "PORT", 0},
    {0, 0x54, "type", "VALIDITY", 0},
    {0, 0x55, "type", "NAPDEF", 0},
    {1, 0x55, "type", "APPLICATION", 0},
    {0, 0x56, "type", "BOOTSTRAP", 0},
    {1, 0x56, "type", "APPADDR", 0},
    {0, 0x57, "type", "VENDORCONFIG", 0},
    {1, 0x57, "type", "APPAUTH", 0},
    {0, 0x58, "type", "CLIENTIDENTITY", 0},
    {1, 0x58, "type", "CLIENTIDENTITY", 0},
    {0, 0x59, "type", "PXAUTHINFO", 0},
    {1, 0x59, "type", "RESOURCE", 0},
    {0, 0x5A, "type", "NAPAUTHINFO", 0},
    {0, 0x5B, "type", "ACCESS", 0},
    {0, 0x05, "name", nullptr, 0},
    {1, 0x05, "name", nullptr, 0},
    {0, 0x06, "value", nullptr, 0},
    {1, 0x06, "value", nullptr, 0},
    {0, 0x07, "name", "NAME", 0},
    {1, 0x07, "name", "NAME", 0},
    {0, 0x08, "name", "NAP-ADDRESS", 0},
    {0, 0x09, "name", "NAP-ADDRTYPE", 0},
    {0, 0x0A, "name", "CALLTYPE", 0},
    {0, 0x0B, "name", "VALIDUNTIL", 0},
    {0, 0x0C, "name", "AUTHTYPE", 0},
    {0, 0x0D, "name", "AUTHNAME", 0},
    {0, 0x0E, "name", "AUTHSECRET", 0},
    {0, 0x0F, "name", "LINGER", 0},
    {0, 0x10, "name", "BEARER", 0},
    {0, 0x11, "name", "NAPID", 0},
    {0, 0x12, "name", "COUNTRY", 0},
    {0, 0x13, "name", "NETWORK", 0},
    {0, 0x14, "name", "INTERNET", 0},
    {1, 0x14, "name", "INTERNET", 0},
    {0, 0x15, "name", "PROXY-ID", 0},
    {0, 0x16, "name", "PROXY-PROVIDER-ID", 0},
    {0, 0x17, "name", "DOMAIN", 0},
    {0, 0x18, "name", "PROVURL", 0},
    {0, 0x19, "name", "PXAUTH-TYPE", 0},
    {0, 0x1A, "name", "PXAUTH-ID", 0},
    {0, 0x1B, "name", "PXAUTH-PW", 0},
    {0, 0x1C, "name", "STARTPAGE", 0},
    {1, 0x1C, "name", "STARTPAGE", 0},
    {0, 0x1D, "name", "BASAUTH-ID", 0},
    {0, 0x1E, "name", "BASAUTH-PW", 0},
    {0, 0x1F, "name", "PUSHENABLED", 0},
    {0, 0x20, "name", "PXADDR", 0},
    {0, 0x21, "name", "PXADDRTYPE", 0},
    {0, 0x22, "name", "TO-NAPID", 0},
    {1, 0x22, "name", "TO-NAPID", 0},
    {0, 0x23, "name", "PORTNBR", 0},
    {1, 0x23, "name", "PORTNBR", 0},
    {0, 0x24, "name", "SERVICE", 0},
    {1, 0x24, "name", "SERVICE", 0},
    {0, 0x25, "name", "LINKSPEED", 0},
    {0, 0x26, "name", "DNLINKSPEED", 0},
    {0, 0x27, "name", "LOCAL-ADDR", 0},
    {0, 0x28, "name", "LOCAL-ADDRTYPE", 0},
    {0, 0x29, "name", "CONTEXT-ALLOW", 0},
    {0, 0x2A, "name", "TRUST", 0},
    {0, 0x2B, "name", "MASTER", 0},
    {0, 0x2C, "name", "SID", 0},
    {0, 0x2D, "name", "SOC", 0},
    {0, 0x2E, "name", "WSP-VERSION", 0},
    {1, 0x2E, "name", "AACCEPT", 0},
    {0, 0x2F, "name", "PHYSICAL-PROXY-ID", 0},
    {1, 0x2F, "name", "AAUTHDATA", 0},
    {0, 0x30, "name", "CLIENT-ID", 0},
    {1, 0x30, "name", "AAUTHLEVEL", 0},
    {0, 0x31, "name", "DELIVERY-ERR-SDU", 0},
    {1, 0x31, "name", "AAUTHNAME", 0},
    {0, 0x32, "name", "DELIVERY-ORDER", 0},
    {1, 0x32, "name", "AAUTHSECRET", 0},
    {0, 0x33, "name", "TRAFFIC-CLASS", 0},
    {1, 0x33, "name", "AAUTHTYPE", 0},
    {0, 0x34, "name", "MAX-SDU-SIZE", 0},
    {1, 0x34, "name", "ADDR", 0},
    {0, 0x35, "name", "MAX-BITRATE-UPLINK", 0},
    {1, 0x35, "name", "ADDRTYPE", 0},
    {0, 0x36, "name", "MAX-BITRATE-DNLINK", 0},
    {1, 0x36, "name", "APPID", 0},
    {0, 0x37, "name", "RESIDUAL-BER", 0},
    {1, 0x37, "name", "APROTOCOL", 0},
    {0, 0x38, "name", "SDU-ERROR-RATIO", 0},
    {1, 0x38, "name", "PROVIDER-ID", 0},
    {0, 0x39, "name", "TRAFFIC-HANDL-PRIO", 0},
    {1, 0x39, "name", "TO-PROXY", 0},
    {0, 0x3A, "name", "TRANSFER-DELAY", 0},
    {1, 0x3A, "name", "URI", 0},
    {0, 0x3B, "name", "GUARANTEED-BITRATE-UPLINK", 0},
    {1, 0x3B, "name", "RULE", 0},
    {0, 0x3C, "name", "GUARANTEED-BITRATE-DNLINK", 0},
    {0, 0x3D, "name", "PXADDR-FQDN", 0},
    {0, 0x3E, "name", "PROXY-PW", 0},
    {0, 0x3F, "name", "PPGAUTH-TYPE", 0},
    {0, 0x47, "name", "PULLENABLED", 0},
    {0, 0x48, "name", "DNS-ADDR", 0},
    {0, 0x49, "name", "MAX-NUM-RETRY", 0},
    {0, 0x4A, "name", "FIRST-RETRY-TIMEOUT", 0},
    {0, 0x4B, "name", "REREG-THRESHOLD", 0},
    {0, 0x4C, "name", "T-BIT", 0},
    {0, 0x4E, "name", "AUTH-ENTITY", 0},
    {0, 0x4F, "name", "SPI", 0},
};
// A value token has to be on the page of the attribute it follows. "HTTP-BASIC" is the single
// token 0x9C on page 0, while on page 1 it is put together from "HTTP-" 0x81 and "BASIC" 0x82.
constexpr Tok kProvValues[] = {
    {0, 0x85, "IPV4"},
    {0, 0x86, "IPV6"},
    {1, 0x86, "IPV6"},
    {0, 0x87, "E164"},
    {1, 0x87, "E164"},
    {0, 0x88, "ALPHA"},
    {1, 0x88, "ALPHA"},
    {0, 0x89, "APN"},
    {0, 0x8A, "SCODE"},
    {0, 0x8B, "TETRA-ITSI"},
    {0, 0x8C, "MAN"},
    {1, 0x8D, "APPSRV"},
    {1, 0x8E, "OBEX"},
    {0, 0x90, "ANALOG-MODEM"},
    {0, 0x91, "V.120"},
    {0, 0x92, "V.110"},
    {0, 0x93, "X.31"},
    {0, 0x94, "BIT-TRANSPARENT"},
    {0, 0x95, "DIRECT-ASYNCHRONOUS-DATA-SERVICE"},
    {0, 0x9A, "PAP"},
    {0, 0x9B, "CHAP"},
    {0, 0x9C, "HTTP-BASIC"},
    {0, 0x9D, "HTTP-DIGEST"},
    {0, 0x9E, "WTLS-SS"},
    {0, 0x9F, "MD5"},
    {0, 0xA2, "GSM-USSD"},
    {0, 0xA3, "GSM-SMS"},
    {0, 0xA4, "ANSI-136-GUTS"},
    {0, 0xA5, "IS-95-CDMA-SMS"},
    {0, 0xA6, "IS-95-CDMA-CSD"},
    {0, 0xA7, "IS-95-CDMA-PACKET"},
    {0, 0xA8, "ANSI-136-CSD"},
    {0, 0xA9, "ANSI-136-GPRS"},
    {0, 0xAA, "GSM-CSD"},
    {0, 0xAB, "GSM-GPRS"},
    {0, 0xAC, "AMPS-CDPD"},
    {0, 0xAD, "PDC-CSD"},
    {0, 0xAE, "PDC-PACKET"},
    {0, 0xAF, "IDEN-SMS"},
    {0, 0xB0, "IDEN-CSD"},
    {0, 0xB1, "IDEN-PACKET"},
    {0, 0xB2, "FLEX/REFLEX"},
    {0, 0xB3, "PHS-SMS"},
    {0, 0xB4, "PHS-CSD"},
    {0, 0xB5, "TETRA-SDS"},
    {0, 0xB6, "TETRA-PACKET"},
    {0, 0xB7, "ANSI-136-GHOST"},
    {0, 0xB8, "MOBITEX-MPAK"},
    {0, 0xB9, "CDMA2000-1X-SIMPLE-IP"},
    {0, 0xBA, "CDMA2000-1X-MOBILE-IP"},
    {0, 0xC5, "AUTOBAUDING"},
    {0, 0xCA, "CL-WSP"},
    {0, 0xCB, "CO-WSP"},
    {0, 0xCC, "CL-SEC-WSP"},
    {0, 0xCD, "CO-SEC-WSP"},
    {0, 0xCE, "CL-SEC-WTA"},
    {0, 0xCF, "CO-SEC-WTA"},
    {0, 0xD0, "OTA-HTTP-TO"},
    {0, 0xD1, "OTA-HTTP-TLS-TO"},
    {0, 0xD2, "OTA-HTTP-PO"},
    {0, 0xD3, "OTA-HTTP-TLS-PO"},
    {1, 0x80, ","},
    {1, 0x81, "HTTP-"},
    {1, 0x82, "BASIC"},
    {1, 0x83, "DIGEST"},
    {0, 0xE0, "AAA"},
    {0, 0xE1, "HA"},
};

constexpr Tok kBrowserTags[] = {{0, 0x05, "characteristics-list"}, {0, 0x06, "characteristic"}, {0, 0x07, "parm"}};
// Common values are attribute starts of their own here, with the whole value as prefix, and there
// is no separate value list. name="PORT" value="9201" is thus written as 0x14 0x61. A value that
// only begins with a listed one, such as "96000", becomes 0x6B and the inline string "0".
constexpr Att kBrowserAttrs[] = {
    {0, 0x06, "type", "ADDRESS", 0},
    {0, 0x07, "type", "URL", 0},
    {0, 0x08, "type", "NAME", 0},
    {0, 0x10, "name", nullptr, 0},
    {0, 0x11, "value", nullptr, 0},
    {0, 0x12, "name", "BEARER", 0},
    {0, 0x13, "name", "PROXY", 0},
    {0, 0x14, "name", "PORT", 0},
    {0, 0x15, "name", "NAME", 0},
    {0, 0x16, "name", "PROXY_TYPE", 0},
    {0, 0x17, "name", "URL", 0},
    {0, 0x18, "name", "PROXY_AUTHNAME", 0},
    {0, 0x19, "name", "PROXY_AUTHSECRET", 0},
    {0, 0x1A, "name", "SMS_SMSC_ADDRESS", 0},
    {0, 0x1B, "name", "USSD_SERVICE_CODE", 0},
    {0, 0x1C, "name", "GPRS_ACCESSPOINTNAME", 0},
    {0, 0x1D, "name", "PPP_LOGINTYPE", 0},
    {0, 0x1E, "name", "PROXY_LOGINTYPE", 0},
    {0, 0x21, "name", "CSD_DIALSTRING", 0},
    {0, 0x22, "name", "PPP_AUTHTYPE", 0},
    {0, 0x23, "name", "PPP_AUTHNAME", 0},
    {0, 0x24, "name", "PPP_AUTHSECRET", 0},
    {0, 0x28, "name", "CSD_CALLTYPE", 0},
    {0, 0x29, "name", "CSD_CALLSPEED", 0},
    {0, 0x45, "value", "GSM/CSD", 0},
    {0, 0x46, "value", "GSM/SMS", 0},
    {0, 0x47, "value", "GSM/USSD", 0},
    {0, 0x48, "value", "IS-136/CSD", 0},
    {0, 0x49, "value", "GPRS", 0},
    {0, 0x60, "value", "9200", 0},
    {0, 0x61, "value", "9201", 0},
    {0, 0x62, "value", "9202", 0},
    {0, 0x63, "value", "9203", 0},
    {0, 0x64, "value", "AUTOMATIC", 0},
    {0, 0x65, "value", "MANUAL", 0},
    {0, 0x6A, "value", "AUTO", 0},
    {0, 0x6B, "value", "9600", 0},
    {0, 0x6C, "value", "14400", 0},
    {0, 0x6D, "value", "19200", 0},
    {0, 0x6E, "value", "28800", 0},
    {0, 0x6F, "value", "38400", 0},
    {0, 0x70, "value", "PAP", 0},
    {0, 0x71, "value", "CHAP", 0},
    {0, 0x72, "value", "ANALOGUE", 0},
    {0, 0x73, "value", "ISDN", 0},
    {0, 0x74, "value", "43200", 0},
    {0, 0x75, "value", "57600", 0},
    {0, 0x76, "value", "MSISDN_NO", 0},
    {0, 0x77, "value", "IPV4", 0},
    {0, 0x78, "value", "MS_CHAP", 0},
    {0, 0x7C, "type", "MMSURL", 0},
    {0, 0x7D, "type", "ID", 0},
    {0, 0x7E, "name", "ISP_NAME", 0},
    {0, 0x7F, "type", "BOOKMARK", 0},
};

/* XML to tree. */

node_t* node_new(void)
{
    // attributes and children stay NULL until the first one is added, so code that walks a node
    // has to test the pointer before it asks for the size.
    auto* n = static_cast<node_t*>(zek_calloc(1, sizeof(node_t)));
    vbuf_init0(&n->name);
    vbuf_init0(&n->body);
    return n;
}

void free_attribute(void* element) { attribute_free(static_cast<attribute_t*>(element)); }

void free_node(void* element) { node_free(static_cast<node_t*>(element)); }

/* The text of a run of text, CDATA and entity-reference nodes, entities
 * replaced; false when an entity nests or grows past the limits. An
 * external entity is never loaded and adds nothing. */
bool text_of_nodes(const xmlNode* node, bool run_only, int depth, std::string& text)
{
    // With run_only the walk ends at the first node that is not text, which gives tree_of one run
    // between two elements. Without it such nodes are passed over.
    for (; node != nullptr; node = node->next) {
        if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
            if (node->content != nullptr)
                text.append(reinterpret_cast<const char*>(node->content));
        } else if (node->type == XML_ENTITY_REF_NODE) {
            if (depth >= kMaxEntityDepth)
                return false;
            // In libxml2 the child of a reference node is the declaration of its entity. A
            // reference without a declaration, or to an external entity, adds no text and is not
            // an error.
            auto* ent = reinterpret_cast<const xmlEntity*>(node->children);
            if (ent == nullptr || ent->type != XML_ENTITY_DECL)
                continue;
            if (ent->etype == XML_INTERNAL_GENERAL_ENTITY || ent->etype == XML_INTERNAL_PREDEFINED_ENTITY) {
                // An entity with parsed content is walked node by node, so references inside it
                // are expanded too and count as one level deeper. Otherwise its plain content
                // string is the text.
                if (ent->children != nullptr) {
                    if (!text_of_nodes(ent->children, false, depth + 1, text))
                        return false;
                } else if (ent->content != nullptr) {
                    text.append(reinterpret_cast<const char*>(ent->content));
                }
            }
        } else if (run_only) {
            break;
        }
        // text is shared by all levels of the recursion, so the limit of 1048576 bytes holds for
        // the total of one run or one attribute value, however its pieces are spread over
        // entities.
        if (text.size() > kMaxExpandedText)
            return false;
    }
    return true;
}

bool is_blank(std::string_view s)
{
    for (char c : s)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
            return false;
    return true;
}

bool is_text_kind(const xmlNode* n)
{
    return n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE || n->type == XML_ENTITY_REF_NODE;
}

/* The element el as a node with its subtree; NULL past the depth limit or
 * on an entity that expands without bound. */
node_t* tree_of(const xmlNode* el, int depth)
{
    // The root is depth 1. One element that lies too deep makes the whole document fail, not just
    // its branch. This bounds the recursion here and also in the functions that walk the finished
    // tree, such as node_compile and node_free.
    if (depth > WSP_TREE_MAXDEPTH)
        return nullptr;
    node_t* node = node_new();
    vbuf_append(&node->name, reinterpret_cast<const char*>(el->name));
    for (const xmlAttr* a = el->properties; a != nullptr; a = a->next) {
        std::string value;
        // An empty attribute has no child nodes and gives an empty value. On failure node_free
        // also releases the attributes and children already attached to the node.
        if (!text_of_nodes(a->children, false, 0, value)) {
            node_free(node);
            return nullptr;
        }
        auto* attr = static_cast<attribute_t*>(zek_calloc(1, sizeof(attribute_t)));
        vbuf_init0(&attr->name);
        vbuf_init0(&attr->value);
        vbuf_append(&attr->name, reinterpret_cast<const char*>(a->name));
        vbuf_append2(&attr->value, value.data(), static_cast<int>(value.size()));
        if (node->attributes == nullptr)
            node->attributes = pbuf_create(4, 8, free_attribute);
        pbuf_append(node->attributes, attr);
    }
    for (const xmlNode* c = el->children; c != nullptr; c = c->next) {
        node_t* child = nullptr;
        if (c->type == XML_ELEMENT_NODE) {
            child = tree_of(c, depth + 1);
            if (child == nullptr) {
                node_free(node);
                return nullptr;
            }
        } else if (is_text_kind(c)) {
            /* Adjacent text nodes (text, CDATA, entity references) make
             * one text node. */
            std::string text;
            if (!text_of_nodes(c, true, 0, text)) {
                node_free(node);
                return nullptr;
            }
            // text_of_nodes has read the run from c onwards. c moves to the last node of that run,
            // so the loop goes on behind it and no piece is added twice.
            while (c->next != nullptr && is_text_kind(c->next))
                c = c->next;
            // White space between elements, such as indentation, makes no node. In a run with
            // other characters the blanks around them are kept.
            if (is_blank(text))
                continue;
            xlog(LOG_DEBUG2, "%s: Got body `%s'\n", "wsp_parsexml", text.c_str());
            // Text becomes a child without a name, and the empty name is how node_compile and
            // dump_node recognise it.
            child = node_new();
            vbuf_append2(&child->body, text.data(), static_cast<int>(text.size()));
        } else {
            // Other kinds of node, such as comments, are kept under the name libxml2 gives them;
            // node_compile writes nothing for a name that its table lacks.
            child = node_new();
            if (c->name != nullptr)
                vbuf_append(&child->name, reinterpret_cast<const char*>(c->name));
        }
        if (node->children == nullptr)
            node->children = pbuf_create(4, 8, free_node);
        pbuf_append(node->children, child);
    }
    return node;
}

/* Tree to WBXML. */

struct Pages {
    // The code pages last switched to, both starting at 0 as wbxml_parse assumes on reading. They
    // are kept for the whole document, because a switch stays in force after the element that
    // caused it.
    int tag = 0;
    int attr = 0;
};

// The public identifier decides when a table has that name, otherwise the content type. Browser
// settings are found the second way: they are recognised without a DTD, and their table is named
// after the content type.
const wbxml_symboltable_t* table_for(const wsp_t* wsp)
{
    const wbxml_symboltable_t* t = nullptr;
    if (vbuf_length(&wsp->publicid) > 0)
        t = wbxml_findtable(vbuf_notnull(&wsp->publicid));
    if (t == nullptr && vbuf_length(&wsp->contenttype) > 0)
        t = wbxml_findtable(vbuf_notnull(&wsp->contenttype));
    return t;
}

// Picks the version byte by ranges of the content type code: 0x2E (46), the SI type in
// wsp_getcontenttype, gives 0x02, 0x36 (54) gives 0x03 and 0x3E (62) gives 0x04. Codes 0 and 1,
// whose type is sent as text, give 0x01.
int wbxml_version(int ct)
{
    if (ct <= 45)
        return 0x01;
    if (ct <= 52)
        return 0x02;
    if (ct <= 54)
        return 0x03;
    if (ct <= 63)
        return 0x04;
    return 0x05;
}

// current changes together with the two bytes written, which keeps the writer's page equal to the
// one a reader has after them.
void switch_page(vbuf_t* out, int& current, int page)
{
    vbuf_appendbyte(out, WBXML_SWITCH_PAGE);
    vbuf_appendbyte(out, page & 0xFF);
    current = page;
}

/* The rest of a value: value tokens of the attribute code page where they
 * match, inline strings between them. A reader takes a value token on the
 * page of the attribute it follows, so a token of another page would read
 * as another value or none. */
void value_compile(const wbxml_symboltable_t* table, int page, std::string_view rest, vbuf_t* out)
{
    // True while an inline string has been started and its closing NUL is still due.
    bool open = false;
    size_t at = 0;
    while (at < rest.size()) {
        // Looks for the longest value token that matches at this position. Tokens longer than the
        // remaining text are passed over first; at is below rest.size() inside the loop, so the
        // subtraction cannot wrap. On page 1 "HTTP-X" gives 0x81 and then the inline string 0x03
        // 'X' 0x00.
        const wbxml_token_t* best = nullptr;
        size_t best_len = 0;
        for (int i = 0; i < pbuf_size(table->values); i++) {
            auto* v = static_cast<const wbxml_token_t*>(pbuf_getat(table->values, i));
            std::string_view text = vbuf_view(&v->name);
            if (WBXML_TOKEN_PAGE(v->token) != page || text.empty() || text.size() > rest.size() - at ||
                text.size() < best_len)
                continue;
            if (rest.compare(at, text.size(), text) == 0) {
                best = v;
                best_len = text.size();
            }
        }
        if (best != nullptr) {
            // A running inline string has to be closed first, or a reader would take the token
            // byte for one of its characters.
            if (open)
                vbuf_appendbyte(out, 0);
            open = false;
            vbuf_appendbyte(out, WBXML_TOKEN_BYTE(best->token));
            at += best_len;
            continue;
        }
        if (!open)
            vbuf_appendbyte(out, WBXML_STR_I);
        open = true;
        vbuf_appendbyte(out, static_cast<unsigned char>(rest[at]));
        at++;
    }
    if (open)
        vbuf_appendbyte(out, 0);
}

void attribute_compile(const wbxml_symboltable_t* table, const attribute_t* attr, Pages& pages, vbuf_t* out)
{
    std::string_view name = vbuf_view(&attr->name);
    std::string_view value = vbuf_view(&attr->value);
    const wbxml_attribute_token_t* here = nullptr;
    const wbxml_attribute_token_t* other = nullptr;
    for (int i = 0; i < pbuf_size(table->attributes); i++) {
        auto* a = static_cast<const wbxml_attribute_token_t*>(pbuf_getat(table->attributes, i));
        std::string_view prefix = vbuf_view(&a->prefix);
        if (vbuf_view(&a->name) != name || value.substr(0, prefix.size()) != prefix)
            continue;
        // Two candidates are kept, the best on the current page and the best elsewhere, and the
        // reference selects the one this row competes with. Of two rows with equally long prefixes
        // the earlier stays.
        const wbxml_attribute_token_t*& best = WBXML_TOKEN_PAGE(a->token) == pages.attr ? here : other;
        if (best == nullptr || prefix.size() > static_cast<size_t>(vbuf_length(&best->prefix)))
            best = a;
    }
    const wbxml_attribute_token_t* chosen = here;
    // Another page is taken only when the current one has no match or a shorter one. From page 0,
    // type="PORT" stays there with 0x53, while type="APPLICATION" matches just the bare 0x50 on it
    // and is written as 0x00 0x01 0x55.
    if (chosen == nullptr || (other != nullptr && vbuf_length(&other->prefix) > vbuf_length(&here->prefix)))
        chosen = other;
    // An attribute that the table does not know is left out, and the rest of the element is still
    // written.
    if (chosen == nullptr)
        return;
    int page = WBXML_TOKEN_PAGE(chosen->token);
    if (page != pages.attr) {
        xlog(LOG_DEBUG2, "%s: Switching to attrib space %d for attrib %s=%s\n", "attribute_compile", page,
             vbuf_notnull(&attr->name), vbuf_notnull(&attr->value));
        switch_page(out, pages.attr, page);
    }
    vbuf_appendbyte(out, WBXML_TOKEN_BYTE(chosen->token));
    size_t prefix_len = static_cast<size_t>(vbuf_length(&chosen->prefix));
    // The token already says the whole value, as 0x46 does for version="1.0".
    if (prefix_len == value.size() && prefix_len > 0)
        return;
    // A date goes out as OPAQUE with its digits packed in pairs: "1999-06-25T15:23:15Z" becomes
    // length 7 and the bytes 19 99 06 25 15 23 15.
    if (prefix_len == 0 && (chosen->flags & WBXML_ATTR_DATE) != 0) {
        wap_addopaque2(out, value.data(), static_cast<int>(value.size()));
        return;
    }
    value_compile(table, page, value.substr(prefix_len), out);
}

// Prefers the row on the current page, which saves a page switch. Otherwise the last row of that
// name is returned and the caller switches to its page. The result is NULL when the table has no
// such tag.
const wbxml_token_t* tag_token(const wbxml_symboltable_t* table, std::string_view name, int page)
{
    const wbxml_token_t* last = nullptr;
    for (int i = 0; i < pbuf_size(table->tagnames); i++) {
        auto* t = static_cast<const wbxml_token_t*>(pbuf_getat(table->tagnames, i));
        if (vbuf_view(&t->name) != name)
            continue;
        if (WBXML_TOKEN_PAGE(t->token) == page)
            return t;
        last = t;
    }
    return last;
}

void node_compile(const wbxml_symboltable_t* table, const node_t* node, Pages& pages, vbuf_t* out)
{
    if (vbuf_length(&node->name) == 0) {
        vbuf_appendbyte(out, WBXML_STR_I);
        vbuf_append2(out, vbuf_notnull(&node->body), vbuf_length(&node->body));
        vbuf_appendbyte(out, 0);
        return;
    }
    const wbxml_token_t* tag = tag_token(table, vbuf_view(&node->name), pages.tag);
    // A tag that the table does not know drops the element together with its whole subtree.
    if (tag == nullptr)
        return;
    int page = WBXML_TOKEN_PAGE(tag->token);
    if (page != pages.tag) {
        xlog(LOG_DEBUG2, "%s: Switching to tag space %d for tag %s\n", "node_compile", page,
             vbuf_notnull(&node->name));
        switch_page(out, pages.tag, page);
    }
    bool has_attrs = node->attributes != nullptr && pbuf_size(node->attributes) > 0;
    bool has_children = node->children != nullptr && pbuf_size(node->children) > 0;
    // A reader expects an attribute list or content exactly when these bits are set, and each ends
    // with its own END. "parm" with attributes alone is 0x07 | 0x80 = 0x87, and "characteristic"
    // with both is 0xC6. The bits follow what the node has, not what gets written: if none of its
    // attributes is known, the list is just END.
    vbuf_appendbyte(out, WBXML_TOKEN_BYTE(tag->token) | (has_attrs ? 0x80 : 0) | (has_children ? 0x40 : 0));
    if (has_attrs) {
        for (int i = 0; i < pbuf_size(node->attributes); i++)
            attribute_compile(table, static_cast<const attribute_t*>(pbuf_getat(node->attributes, i)), pages, out);
        vbuf_appendbyte(out, WBXML_END);
    }
    if (has_children) {
        for (int i = 0; i < pbuf_size(node->children); i++)
            node_compile(table, static_cast<const node_t*>(pbuf_getat(node->children, i)), pages, out);
        vbuf_appendbyte(out, WBXML_END);
    }
}

/* The MAC of a provisioning document as 40 upper-case hex digits. */
std::string provisioning_mac(const vbuf_t* wbxml, const char* pin)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    // HMAC-SHA1 with the characters of the PIN as key, taken over the exact WBXML bytes that are
    // sent, so changing the document afterwards makes the MAC wrong. SHA-1 gives 20 bytes, hence
    // the 40 digits.
    HMAC(EVP_sha1(), pin, static_cast<int>(strlen(pin)), reinterpret_cast<const unsigned char*>(vbuf_notnull(wbxml)),
         static_cast<size_t>(vbuf_length(wbxml)), md, &md_len);
    static const char kHex[] = "0123456789ABCDEF";
    std::string hex;
    for (unsigned int i = 0; i < md_len; i++) {
        hex.push_back(kHex[md[i] >> 4]);
        hex.push_back(kHex[md[i] & 0x0F]);
    }
    return hex;
}

}  // namespace

// Call it once before any lookup; a second call without wsp_shutdown in between would append the
// same four tables again. The first argument of add_table is the public identifier number that
// wbxml_compile writes: 5, 6 and 11 are the ones wap_publicid_find turns back into names, and 1 is
// WBXML's number for an unknown identifier.
void wsp_init(void)
{
    xlog(LOG_DEBUG2, "%s: enter\n", "wsp_init");
    add_table(5, kPublicIdSi, kSiTags, std::size(kSiTags), kSiAttrs, std::size(kSiAttrs), kUrlValues,
              std::size(kUrlValues));
    add_table(6, kPublicIdSl, kSlTags, std::size(kSlTags), kSlAttrs, std::size(kSlAttrs), kUrlValues,
              std::size(kUrlValues));
    add_table(11, kPublicIdProv, kProvTags, std::size(kProvTags), kProvAttrs, std::size(kProvAttrs), kProvValues,
              std::size(kProvValues));
    add_table(1, kBrowserSettings, kBrowserTags, std::size(kBrowserTags), kBrowserAttrs, std::size(kBrowserAttrs),
              nullptr, 0);
}

// Frees the tables with their tokens, so pointers obtained from wbxml_findtable, wbxml_findattrib
// or wbxml_findtagname must no longer be in use. Lookups then find nothing until wsp_init runs
// again.
void wsp_shutdown(void)
{
    pbuf_free(tables);
    tables = nullptr;
}

// Compares the exact text, upper and lower case included, with the public identifier or content
// type that a table is named after. The result still belongs to tables and must not be freed by
// the caller. Before wsp_init it is NULL.
wbxml_symboltable_t* wbxml_findtable(const char* name)
{
    if (name == nullptr)
        return nullptr;
    xlog(LOG_DEBUG2, "%s: look for table for public id %s\n", "wbxml_findtable", name);
    for (int i = 0; tables != nullptr && i < pbuf_size(tables); i++) {
        auto* t = static_cast<wbxml_symboltable_t*>(pbuf_getat(tables, i));
        if (strcmp(t->name, name) == 0)
            return t;
    }
    return nullptr;
}

const char* wsp_getcontenttype(int code)
{
    switch (code) {
    case 0x2E:
        return "application/vnd.wap.sic";
    case 0x30:
        return "application/vnd.wap.slc";
    case 0x36:
        return "application/vnd.wap.connectivity-wbxml";
    case 0x3E:
        return "application/vnd.wap.mms-message";
    default:
        return "*/*";
    }
}

// The text "unknown" for other numbers matches no table name, so wbxml_parse goes on to try the
// content type.
const char* wap_publicid_find(int publicid)
{
    switch (publicid) {
    case 5:
        return kPublicIdSi;
    case 6:
        return kPublicIdSl;
    case 11:
        return kPublicIdProv;
    default:
        return "unknown";
    }
}

wsp_t* wsp_create(void)
{
    auto* w = static_cast<wsp_t*>(zek_calloc(1, sizeof(wsp_t)));
    vbuf_init0(&w->contenttype);
    vbuf_init0(&w->contenttype_params);
    vbuf_init0(&w->headers);
    vbuf_init0(&w->publicid);
    return w;
}

// Takes the whole subtree along: lists of children are created with free_node, which calls back
// into this function. A child that is still in its parent's list must therefore not be freed by
// itself.
void node_free(node_t* node)
{
    if (node == nullptr)
        return;
    vbuf_freeptr(&node->name);
    vbuf_freeptr(&node->body);
    pbuf_free(node->attributes);
    pbuf_free(node->children);
    zek_free(node);
}

void attribute_free(attribute_t* attribute)
{
    if (attribute == nullptr)
        return;
    vbuf_freeptr(&attribute->name);
    vbuf_freeptr(&attribute->value);
    zek_free(attribute);
}

void wsp_free(wsp_t* wsp)
{
    if (wsp == nullptr)
        return;
    vbuf_freeptr(&wsp->contenttype);
    vbuf_freeptr(&wsp->contenttype_params);
    vbuf_freeptr(&wsp->headers);
    vbuf_freeptr(&wsp->publicid);
    node_free(wsp->tree);
    zek_free(wsp);
}

wsp_t* wsp_parsexml(const vbuf_t* xml)
{
    if (xml == nullptr)
        return nullptr;
    /* Outside documents: nothing from the network, no DTD or external
     * entity loaded, no entity substituted by the parser, the parser's own
     * limits on size and depth kept. */
    xmlDoc* doc = xmlReadMemory(vbuf_notnull(xml), vbuf_length(xml), nullptr, nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc == nullptr)
        return nullptr;
    wsp_t* wsp = wsp_create();
    xmlDtd* dtd = xmlGetIntSubset(doc);
    // ExternalID is the PUBLIC identifier. A DOCTYPE that has only a system identifier leaves
    // publicid and contenttype empty.
    if (dtd != nullptr && dtd->ExternalID != nullptr && dtd->ExternalID[0] != 0) {
        const char* id = reinterpret_cast<const char*>(dtd->ExternalID);
        xlog(LOG_DEBUG2, "%s: Got DTD `%s'\n", "wsp_parsexml", id);
        vbuf_append(&wsp->publicid, id);
        if (strcmp(id, kPublicIdProv) == 0)
            wsp->wellknown_contenttype = WSP_CT_APPL_WAP_WBXML;
        else if (strcmp(id, kPublicIdSi) == 0)
            wsp->wellknown_contenttype = WSP_CT_APPL_SIC;
        else if (strcmp(id, kPublicIdSl) == 0)
            wsp->wellknown_contenttype = WSP_CT_APPL_SLC;
        vbuf_append(&wsp->contenttype, wsp_getcontenttype(wsp->wellknown_contenttype));
        xlog(LOG_DEBUG2, "%s: DTD indicated content-type %s\n", "wsp_parsexml", vbuf_notnull(&wsp->contenttype));
    }
    xmlNode* root = xmlDocGetRootElement(doc);
    if (root == nullptr) {
        wsp_free(wsp);
        xmlFreeDoc(doc);
        return nullptr;
    }
    xlog(LOG_DEBUG2, "%s: contenttype=`%s', cur->name=`%s'\n", "wsp_parsexml", vbuf_notnull(&wsp->contenttype),
         reinterpret_cast<const char*>(root->name));
    // Browser settings are recognised by their root element, and only when no public identifier
    // has set a type. Code 1 makes wsp_compile2 send the content type as text behind a value
    // length.
    if (vbuf_length(&wsp->contenttype) == 0 && xmlStrcmp(root->name, BAD_CAST "characteristics-list") == 0) {
        vbuf_append(&wsp->contenttype, kBrowserSettings);
        wsp->wellknown_contenttype = static_cast<wsp_ct_t>(1);
    }
    wsp->tree = tree_of(root, 1);
    // tree_of has read what it needs from the document by now, so it is released here for success
    // and failure alike.
    xmlFreeDoc(doc);
    if (wsp->tree == nullptr) {
        xlog(LOG_WARNING, "%s: document nests too deep or expands entities without bound\n", "wsp_parsexml");
        wsp_free(wsp);
        return nullptr;
    }
    xlog(LOG_DEBUG2, "%s: Got top tag `%s', %d attributes, %d children\n", "wsp_parsexml",
         vbuf_notnull(&wsp->tree->name), wsp->tree->attributes ? pbuf_size(wsp->tree->attributes) : 0,
         wsp->tree->children ? pbuf_size(wsp->tree->children) : 0);
    return wsp;
}

void wbxml_compile(const wsp_t* wsp, vbuf_t* out)
{
    if (wsp == nullptr || out == nullptr || wsp->tree == nullptr)
        return;
    const wbxml_symboltable_t* table = table_for(wsp);
    if (table == nullptr)
        return;
    // Writes the header that wbxml_parse reads back: version, public identifier, charset and an
    // empty string table, which is 02 05 6A 00 for an SI document. A publicid_token other than 0
    // takes the place of the table's own number.
    vbuf_appendbyte(out, wbxml_version(wsp->wellknown_contenttype));
    wap_encode_uintvar_integer(out, static_cast<unsigned int>(wsp->publicid_token != 0 ? wsp->publicid_token
                                                                                       : table->publicid));
    // libxml2 holds text as UTF-8 whatever the encoding of the XML was, so the charset is fixed.
    // 0x6A is below 0x80 and therefore a complete uintvar in one byte.
    vbuf_appendbyte(out, kCharsetUtf8);
    vbuf_appendbyte(out, 0);
    Pages pages;
    node_compile(table, wsp->tree, pages, out);
}

// Builds the PDU from the inside out: first the WBXML document, then the parameters, since the MAC
// covers the document, then the media type and the header block, whose length has to stand in
// front of it. out is touched only when all parts are ready, so a result of -1 leaves it as it
// was.
int wsp_compile2(const wsp_t* wsp, vbuf_t* out, const char* pin)
{
    if (wsp == nullptr || out == nullptr || wsp->tree == nullptr)
        return -1;
    int ct = wsp->wellknown_contenttype;
    bool provisioning = ct == WSP_CT_APPL_WAP_WBXML;
    if (provisioning && (pin == nullptr || pin[0] == 0)) {
        xlog(LOG_ERROR, "%s: no WAP_PROV_PIN set, a provisioning push cannot be signed and is not written\n",
             "wsp_compile");
        return -1;
    }
    xlog(LOG_DEBUG2, "%s: tree-top is `%s', contenttype %d = `%s' using publicid %s\n", "wsp_compile",
         vbuf_notnull(&wsp->tree->name), ct, vbuf_notnull(&wsp->contenttype), vbuf_notnull(&wsp->publicid));
    vbuf_t doc;
    vbuf_init0(&doc);
    wbxml_compile(wsp, &doc);
    vbuf_t params;
    vbuf_init0(&params);
    vbuf_append2(&params, vbuf_notnull(&wsp->contenttype_params), vbuf_length(&wsp->contenttype_params));
    if (provisioning) {
        std::string mac = provisioning_mac(&doc, pin);
        xlog(LOG_DEBUG, "%s: Got %d bytes mac %s\n", "wsp_compile", static_cast<int>(mac.size() / 2), mac.c_str());
        // With no other parameters these are 44 bytes: 0x91 0x81, then 0x92, the 40 digits and a
        // NUL. Together with a media byte such as 0xB6, for code 0x36, the value length is 45 and
        // is written as 1F 2D.
        vbuf_appendbyte(&params, kParamSec);
        vbuf_appendbyte(&params, kSecUserPin);
        vbuf_appendbyte(&params, kParamMac);
        vbuf_append2(&params, mac.data(), static_cast<int>(mac.size()));
        vbuf_appendbyte(&params, 0);
    }
    vbuf_t media;
    vbuf_init0(&media);
    // Codes 0 and 1 belong to a type known by its text, which is sent with its NUL. Other codes up
    // to 127 fit a short integer, 0x2E becoming 0xAE, and larger ones need the long form.
    if (ct == 0 || ct == 1) {
        vbuf_append2(&media, vbuf_notnull(&wsp->contenttype), vbuf_length(&wsp->contenttype));
        vbuf_appendbyte(&media, 0);
    } else if (ct > 127) {
        wap_encode_long_integer(&media, static_cast<uint64_t>(ct));
    } else {
        vbuf_appendbyte(&media, ct | 0x80);
    }
    vbuf_t head;
    vbuf_init0(&head);
    // A long integer begins with its byte count, 02 01 2C for 300, which a reader would take for a
    // value length, so it gets a value length of its own in front. Code 1 is wrapped as well.
    // Without parameters, other types stand alone.
    if (vbuf_length(&params) > 0 || ct == 1 || ct > 127) {
        wap_encode_value_length(&head, vbuf_length(&media) + vbuf_length(&params));
        vbuf_append2(&head, vbuf_notnull(&media), vbuf_length(&media));
        vbuf_append2(&head, vbuf_notnull(&params), vbuf_length(&params));
    } else {
        vbuf_append2(&head, vbuf_notnull(&media), vbuf_length(&media));
    }
    xlog(LOG_DEBUG2, "%s: Adding %d bytes of headers\n", "wsp_compile", vbuf_length(&wsp->headers));
    // These are raw header bytes in the form in which wsp_parse_wappush stores them, and they
    // count towards the header length.
    vbuf_append2(&head, vbuf_notnull(&wsp->headers), vbuf_length(&wsp->headers));
    vbuf_appendbyte(out, wsp->transactionid);
    vbuf_appendbyte(out, WSP_PDU_PUSH);
    wap_encode_uintvar_integer(out, static_cast<unsigned int>(vbuf_length(&head)));
    vbuf_append2(out, vbuf_notnull(&head), vbuf_length(&head));
    vbuf_append2(out, vbuf_notnull(&doc), vbuf_length(&doc));
    vbuf_freeptr(&head);
    vbuf_freeptr(&media);
    vbuf_freeptr(&params);
    vbuf_freeptr(&doc);
    return 0;
}

// Looks the PIN up only for a provisioning push. If the setting yields nothing, NULL is passed on
// and wsp_compile2 refuses the push. The text passed on belongs to pin, so pin is destroyed only
// after the call.
int wsp_compile(const wsp_t* wsp, vbuf_t* out)
{
    if (wsp == nullptr || out == nullptr || wsp->tree == nullptr)
        return -1;
    vbuf_t* pin = nullptr;
    if (wsp->wellknown_contenttype == WSP_CT_APPL_WAP_WBXML)
        dynconf3_get_string_value(nullptr, CONF_WAP_PROV_PIN, &pin);
    int r = wsp_compile2(wsp, out, pin != nullptr ? vbuf_notnull(pin) : nullptr);
    if (pin != nullptr)
        vbuf_destroy(pin);
    return r;
}

/* Reading pushes back: every read is bounded by the bytes left. */

namespace {

/* Where the published WAP DTDs are, for the system identifier of a dump. */
constexpr const char* kDtdBase = "http://www.wapforum.org/DTD/";

constexpr int kEntity = 0x02;
constexpr int kPi = 0x04;
constexpr int kPduPush = 0x06;

/* A uintvar of at most five bytes inside len; the bytes consumed, -1 when
 * it passes the end or is longer. */
int read_uintvar(const unsigned char* pos, int len, unsigned int* value)
{
    // 81 48 gives 1 << 7 | 0x48 = 200 and the result 2. *value is set only once a byte with bit 7
    // clear has ended the number.
    unsigned int v = 0;
    for (int i = 0; i < len && i < 5; i++) {
        v = v << 7 | (pos[i] & 0x7F);
        if ((pos[i] & 0x80) == 0) {
            *value = v;
            return i + 1;
        }
    }
    return -1;
}

// The number tells in the log which step gave up: 1 the header length, 2 the content type field, 3
// the media type inside it, 4 the WBXML document.
int fail(int place)
{
    xlog(LOG_DEBUG2, "%s: fail at %d\n", "wsp_parse_wappush", place);
    return -1;
}

/* OPAQUE bytes as two characters each: 0x30 plus each half byte. */
void append_nibbles(vbuf_t* to, const vbuf_t* bytes)
{
    // The byte 0x19 becomes the characters "19". A half byte above 9 gives a character from ':' to
    // '?', and si_date then does not take the value for a date.
    const auto* p = reinterpret_cast<const unsigned char*>(vbuf_notnull(bytes));
    for (int i = 0; i < vbuf_length(bytes); i++) {
        vbuf_appendbyte(to, 0x30 + (p[i] >> 4));
        vbuf_appendbyte(to, 0x30 + (p[i] & 0x0F));
    }
}

/* The text of a value token on an attribute code page; NULL (and a
 * WARNING) when the page has none of that byte. */
const char* find_value(const wbxml_symboltable_t* table, int page, int code)
{
    for (int i = 0; table != nullptr && i < pbuf_size(table->values); i++) {
        auto* t = static_cast<const wbxml_token_t*>(pbuf_getat(table->values, i));
        if (WBXML_TOKEN_BYTE(t->token) == code && WBXML_TOKEN_PAGE(t->token) == page)
            return vbuf_notnull(&t->name);
    }
    xlog(LOG_WARNING, "%s: couldn't find value %02x on page %d in table %s\n", "wbxml_findvalue", code, page,
         table != nullptr ? table->name : "(none)");
    return nullptr;
}

node_t* new_node(const char* name)
{
    node_t* n = node_new();
    vbuf_append(&n->name, name);
    return n;
}

/* The attributes of an element until END; the bytes consumed, -1 on
 * failure. */
int read_attributes(wsp_parseinfo_t* info, const unsigned char* pos, int len, node_t* node)
{
    // The attribute that value parts are added to until the next attribute start. On page 1 of the
    // provisioning table 0x06 0x81 0x82 thus reads as value="HTTP-BASIC".
    attribute_t* current = nullptr;
    int at = 0;
    while (true) {
        if (at >= len)
            return -1;
        int b = pos[at++];
        if (b == WBXML_END)
            return at;
        if (b == WBXML_SWITCH_PAGE) {
            if (at >= len)
                return -1;
            // The page stays set in info after this element, just as the writer keeps it in Pages.
            info->attribspace = pos[at++];
            continue;
        }
        if (b == kEntity || b == kPi) {
            xlog(LOG_WARNING, "%s: unsupported token %d\n", "wbxml_parse_tags", b);
            return -1;
        }
        if (b == WBXML_STR_I || b == WBXML_OPAQUE || b >= 0x80) {
            /* A value part before any attribute start has nowhere to go. */
            if (current == nullptr)
                return -1;
            if (b == WBXML_STR_I) {
                int n = wbxml_parse_inlinestr(&current->value, pos + at, len - at);
                if (n < 0)
                    return -1;
                at += n;
            } else if (b == WBXML_OPAQUE) {
                // Opaque data in an attribute is taken as packed digits and has to be spelled out,
                // so it is read into a buffer of its own first. That buffer is freed before a
                // failure is returned.
                vbuf_t bytes;
                vbuf_init0(&bytes);
                int n = wbxml_parse_opaque(&bytes, pos + at, len - at);
                if (n >= 0)
                    append_nibbles(&current->value, &bytes);
                vbuf_freeptr(&bytes);
                if (n < 0)
                    return -1;
                at += n;
            } else {
                const char* text = find_value(info->table, info->attribspace, b);
                if (text == nullptr)
                    return -1;
                vbuf_append(&current->value, text);
            }
            continue;
        }
        const wbxml_attribute_token_t* start = wbxml_findattrib(info->table, info->attribspace, b);
        if (start == nullptr)
            return -1;
        // The new attribute goes into the node's list at once, so the node owns it and a later
        // failure frees it with the node; current only points at it. Its value begins with the
        // prefix that the token stands for.
        current = static_cast<attribute_t*>(zek_calloc(1, sizeof(attribute_t)));
        vbuf_init0(&current->name);
        vbuf_init0(&current->value);
        vbuf_append2(&current->name, vbuf_notnull(&start->name), vbuf_length(&start->name));
        vbuf_append2(&current->value, vbuf_notnull(&start->prefix), vbuf_length(&start->prefix));
        if (node->attributes == nullptr)
            node->attributes = pbuf_create(4, 8, free_attribute);
        pbuf_append(node->attributes, current);
    }
}

int read_element(wsp_parseinfo_t* info, const unsigned char* pos, int len, node_t** out, int depth);

/* The content of an element until END; the bytes consumed, -1 on
 * failure. */
int read_content(wsp_parseinfo_t* info, const unsigned char* pos, int len, node_t* node, int depth)
{
    // Each turn of the loop uses up at least one byte or fails, so it comes to an end. Data that
    // stops before the END of the element is a failure.
    int at = 0;
    while (true) {
        if (at >= len)
            return -1;
        int b = pos[at];
        if (b == WBXML_END)
            return at + 1;
        if (b == WBXML_SWITCH_PAGE) {
            if (at + 1 >= len)
                return -1;
            info->tagspace = pos[at + 1];
            at += 2;
            continue;
        }
        // Text is collected in the element's own body, not in a nameless child as tree_of does it,
        // and dump_node writes both forms. Opaque bytes are appended here as they are, unlike in
        // attributes, where they are spelled out as digits.
        if (b == WBXML_STR_I || b == WBXML_OPAQUE) {
            int n = b == WBXML_STR_I ? wbxml_parse_inlinestr(&node->body, pos + at + 1, len - at - 1)
                                     : wbxml_parse_opaque(&node->body, pos + at + 1, len - at - 1);
            if (n < 0)
                return -1;
            at += 1 + n;
            continue;
        }
        node_t* child = nullptr;
        // The tag byte has not been consumed yet, because read_element starts with it. When it
        // fails it has freed its own nodes and child is NULL.
        int n = read_element(info, pos + at, len - at, &child, depth + 1);
        if (n <= 0)
            return -1;
        if (node->children == nullptr)
            node->children = pbuf_create(4, 8, free_node);
        pbuf_append(node->children, child);
        at += n;
    }
}

// Takes a tag byte apart: the low six bits are the tag on the current page, 0x80 says that an
// attribute list follows and 0x40 that content follows, in this order. 0xC6 in an SI document is
// "indication" with both. The result is the number of bytes used, at least 1. On failure it is -1,
// *out is NULL and the partly built node has been freed with what hangs on it.
int read_element(wsp_parseinfo_t* info, const unsigned char* pos, int len, node_t** out, int depth)
{
    *out = nullptr;
    if (len <= 0 || depth > WSP_TREE_MAXDEPTH)
        return -1;
    int b = pos[0];
    const char* name = wbxml_findtagname(info->table, info->tagspace, b & 0x3F);
    if (name == nullptr)
        return -1;
    node_t* node = new_node(name);
    int at = 1;
    if ((b & 0x80) != 0) {
        int n = read_attributes(info, pos + at, len - at, node);
        if (n < 0) {
            node_free(node);
            return -1;
        }
        at += n;
    }
    if ((b & 0x40) != 0) {
        int n = read_content(info, pos + at, len - at, node, depth);
        if (n < 0) {
            node_free(node);
            return -1;
        }
        at += n;
    }
    *out = node;
    return at;
}

/* Text of the document as XML character data: UTF-8 text as its own
 * characters with only what XML needs escaped; text that is not UTF-8 as
 * references to the ISO-8859-1 characters of its bytes. */
void append_text(vbuf_t* out, const vbuf_t* text)
{
    conv_t cursor;
    conv_init(&cursor, vbuf_notnull(text), vbuf_length(text));
    // The whole text is tested before anything is written. One invalid sequence late in it sends
    // the entire text down the other path, so the two forms are not mixed in one value.
    while (cursor.pos < cursor.len) {
        if (get_utf8(&cursor) < 0) {
            vbuf_appendcdatabuf(out, text);
            return;
        }
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(vbuf_notnull(text));
    for (int i = 0; i < vbuf_length(text); i++) {
        if (bytes[i] < 0x80)
            vbuf_append_cdata_char(out, bytes[i]);
        else
            vbuf_appendbyte(out, bytes[i]);
    }
}

/* The SI dates (created, si-expires) travel as BCD digits with trailing
 * zero octets left out; XML readers expect 1999-06-25T15:23:15Z. */
bool si_date(const attribute_t* a)
{
    const char* name = vbuf_notnull(&a->name);
    // The eight digits of year, month and day have to be there, and with the time there are 14 at
    // most. Each octet gives two digits, so an odd length is no such date either.
    int len = vbuf_length(&a->value);
    if ((std::strcmp(name, "created") != 0 && std::strcmp(name, "si-expires") != 0) || len < 8 || len > 14 ||
        len % 2 != 0)
        return false;
    const char* v = vbuf_notnull(&a->value);
    return std::all_of(v, v + len, [](char c) { return c >= '0' && c <= '9'; });
}

void append_si_date(vbuf_t* out, const vbuf_t* digits)
{
    std::string d(vbuf_notnull(digits), static_cast<size_t>(vbuf_length(digits)));
    // Puts back the zero octets left out in transit: "1999062515" is filled up to "19990625150000"
    // and becomes 1999-06-25T15:00:00Z. The caller has checked with si_date that there are 8 to 14
    // digits.
    d.resize(14, '0');
    std::string iso = d.substr(0, 4) + "-" + d.substr(4, 2) + "-" + d.substr(6, 2) + "T" + d.substr(8, 2) + ":" +
                      d.substr(10, 2) + ":" + d.substr(12, 2) + "Z";
    vbuf_append(out, iso.c_str());
}

// Writes a node with its subtree as XML. A node without a name is bare text. For an element the
// attributes come first, then its own body, then the children, and one with neither body nor
// children is closed in its start tag.
void dump_node(const node_t* node, vbuf_t* out)
{
    if (vbuf_length(&node->name) == 0) {
        append_text(out, &node->body);
        return;
    }
    bool children = node->children != nullptr && pbuf_size(node->children) > 0;
    vbuf_appendbyte(out, '<');
    vbuf_appendcdatabuf(out, &node->name);
    for (int i = 0; node->attributes != nullptr && i < pbuf_size(node->attributes); i++) {
        auto* a = static_cast<const attribute_t*>(pbuf_getat(node->attributes, i));
        vbuf_appendbyte(out, ' ');
        vbuf_appendcdatabuf(out, &a->name);
        vbuf_append(out, "=\"");
        if (si_date(a))
            append_si_date(out, &a->value);
        else
            append_text(out, &a->value);
        vbuf_appendbyte(out, '"');
    }
    if (!children && vbuf_length(&node->body) == 0) {
        vbuf_append(out, "/>\n");
        return;
    }
    vbuf_appendbyte(out, '>');
    // The line break is added only when the body is empty; otherwise it would become part of that
    // text.
    if (vbuf_length(&node->body) == 0)
        vbuf_appendbyte(out, '\n');
    else
        append_text(out, &node->body);
    for (int i = 0; children && i < pbuf_size(node->children); i++)
        dump_node(static_cast<const node_t*>(pbuf_getat(node->children, i)), out);
    vbuf_append(out, "</");
    vbuf_appendcdatabuf(out, &node->name);
    vbuf_append(out, ">\n");
}

/* A content-type code read from a push; one that no int holds (a long
 * integer of up to eight bytes) is no well-known type. */
wsp_ct_t content_code(long code)
{
    if (code < 0 || code > WSP_CT_CODE_MAX)
        return WSP_CT_ANY;
    return static_cast<wsp_ct_t>(code);
}

}  // namespace

// The search for the NUL stays inside len, and without a NUL the result is -1. The NUL is counted
// in the result but not appended: "ab" gives 3 and an empty string gives 1.
int wbxml_parse_inlinestr(vbuf_t* text, const unsigned char* pos, int len)
{
    const void* nul = len > 0 ? memchr(pos, 0, static_cast<size_t>(len)) : nullptr;
    if (nul == nullptr)
        return -1;
    int n = static_cast<int>(static_cast<const unsigned char*>(nul) - pos);
    vbuf_append2(text, pos, n);
    return n + 1;
}

// Reads a uintvar length and then that many raw bytes. The length is compared unsigned with the
// bytes left before it is cast to int, so a huge one is refused and cannot turn negative. Length 0
// is valid and appends nothing.
int wbxml_parse_opaque(vbuf_t* text, const unsigned char* pos, int len)
{
    unsigned int n = 0;
    int used = read_uintvar(pos, len, &n);
    if (used < 0 || n > static_cast<unsigned int>(len - used))
        return -1;
    vbuf_append2(text, pos + used, static_cast<int>(n));
    return used + static_cast<int>(n);
}

// Both byte and page have to match. code is the tag byte without its two flag bits, which
// read_element has masked off. The text returned belongs to the table.
const char* wbxml_findtagname(const wbxml_symboltable_t* table, int page, int code)
{
    for (int i = 0; table != nullptr && i < pbuf_size(table->tagnames); i++) {
        auto* t = static_cast<const wbxml_token_t*>(pbuf_getat(table->tagnames, i));
        if (WBXML_TOKEN_BYTE(t->token) == code && WBXML_TOKEN_PAGE(t->token) == page)
            return vbuf_notnull(&t->name);
    }
    xlog(LOG_WARNING, "%s: couldn't find tag %02x in table %s\n", "wbxml_findtagname", code,
         table != nullptr ? table->name : "(none)");
    return nullptr;
}

// The result points into the table and stays owned by it; read_attributes takes the name and the
// prefix from it for the attribute it creates.
const wbxml_attribute_token_t* wbxml_findattrib(const wbxml_symboltable_t* table, int page, int code)
{
    for (int i = 0; table != nullptr && i < pbuf_size(table->attributes); i++) {
        auto* t = static_cast<const wbxml_attribute_token_t*>(pbuf_getat(table->attributes, i));
        if (WBXML_TOKEN_BYTE(t->token) == code && WBXML_TOKEN_PAGE(t->token) == page)
            return t;
    }
    xlog(LOG_WARNING, "%s: couldn't find attribute %02x in table %s\n", "wbxml_findattrib", code,
         table != nullptr ? table->name : "(none)");
    return nullptr;
}

// Searches page 0 only. read_attributes calls find_value with its current page instead.
const char* wbxml_findvalue(const wbxml_symboltable_t* table, int code) { return find_value(table, 0, code); }

// The first byte tells the form: 1 to 30 is a count with that many bytes after it, 31 a uintvar
// count with its bytes, 32 to 127 the first character of a text that ends with NUL, and 128 or
// more a short integer in the low seven bits. The result is the number of bytes used, or -1 when
// the field runs past len. *integer stays -1 unless a number was read, and text may be NULL when
// its bytes are not wanted.
int wsp_parse_fieldvalue(const unsigned char* pos, int len, long* integer, vbuf_t* text, int as_integer)
{
    *integer = -1;
    if (len <= 0)
        return -1;
    int b = pos[0];
    if (b >= 1 && b <= 30) {
        if (b > len - 1)
            return -1;
        if (as_integer) {
            // Seven bytes fill 56 bits, so in a 64-bit long the number cannot turn negative. 02 01
            // 2C gives 1 << 8 | 0x2C = 300, with 3 bytes used.
            if (b > 7)
                return -1;
            long v = 0;
            for (int i = 1; i <= b; i++)
                v = v << 8 | pos[i];
            *integer = v;
        } else if (text != nullptr) {
            vbuf_append2(text, pos + 1, b);
        }
        return 1 + b;
    }
    if (b == 31) {
        unsigned int n = 0;
        int used = read_uintvar(pos + 1, len - 1, &n);
        if (used < 0 || n > static_cast<unsigned int>(len - 1 - used))
            return -1;
        if (text != nullptr)
            vbuf_append2(text, pos + 1 + used, static_cast<int>(n));
        return 1 + used + static_cast<int>(n);
    }
    if (b >= 32 && b <= 127) {
        const void* nul = memchr(pos, 0, static_cast<size_t>(len));
        if (nul == nullptr)
            return -1;
        // The first byte is itself a character of the text, so copying starts at pos. The NUL is
        // counted in the result but not copied.
        int n = static_cast<int>(static_cast<const unsigned char*>(nul) - pos);
        xlog(LOG_DEBUG2, "%s: read string, len %d value %.*s\n", "wsp_parse_fieldvalue", n, n,
             reinterpret_cast<const char*>(pos));
        if (text != nullptr)
            vbuf_append2(text, pos, n);
        return n + 1;
    }
    *integer = b & 0x7F;
    xlog(LOG_DEBUG2, "%s: read short value %02x\n", "wsp_parse_fieldvalue", b & 0x7F);
    return 1;
}

// Reads the root element, which counts as depth 1. Success is reported in *result as 0 or -1,
// while the return value is the number of bytes used, 0 on failure.
int wbxml_parse_tags(wsp_parseinfo_t* info, const unsigned char* pos, int len, node_t** node, int* result)
{
    int n = read_element(info, pos, len, node, 1);
    *result = n > 0 ? 0 : -1;
    return n > 0 ? n : 0;
}

// Reads header, string table and tree into info->wsp and picks the symbol table on the way. The
// public identifier is appended, and an index into the string table counts from the start of
// info->stringtable, so both buffers have to be empty on entry. *result is -1 until the tree has
// been read. Bytes after the root element are not looked at.
int wbxml_parse(wsp_parseinfo_t* info, const unsigned char* data, int len, int* result)
{
    *result = -1;
    // Version, public identifier, charset and string table length take at least one byte each, and
    // the body needs one more.
    if (len <= 4)
        return -1;
    int at = 1;
    xlog(LOG_DEBUG2, "%s: WBXML version %02x\n", "wbxml_parse", data[0]);
    unsigned int publicid = 0, index = 0, charset = 0, strtbl = 0;
    int n = read_uintvar(data + at, len - at, &publicid);
    if (n < 0)
        return -1;
    at += n;
    // 0 says that the identifier is a text in the string table and that its offset comes next. The
    // text can be fetched only further down, once the table has been read.
    if (publicid == 0) {
        if ((n = read_uintvar(data + at, len - at, &index)) < 0)
            return -1;
        at += n;
    }
    if ((n = read_uintvar(data + at, len - at, &charset)) < 0)
        return -1;
    at += n;
    info->charset = static_cast<int>(charset);
    if ((n = read_uintvar(data + at, len - at, &strtbl)) < 0 || strtbl > static_cast<unsigned int>(len - at - n))
        return -1;
    at += n;
    vbuf_append2(&info->stringtable, data + at, static_cast<int>(strtbl));
    at += static_cast<int>(strtbl);
    // Stays empty for identifier number 1. No table has an empty name, so the lookup then falls
    // back to the content type, which is how browser settings are found.
    std::string_view name;
    if (publicid == 0) {
        if (index >= strtbl)
            return -1;
        const char* table = vbuf_notnull(&info->stringtable) + index;
        // strnlen keeps the name inside the string table even when no NUL follows it there.
        name = std::string_view(table, strnlen(table, strtbl - index));
    } else if (publicid >= 2) {
        name = wap_publicid_find(static_cast<int>(publicid));
    }
    vbuf_append2(&info->wsp->publicid, name.data(), static_cast<int>(name.size()));
    info->table = wbxml_findtable(vbuf_notnull(&info->wsp->publicid));
    if (info->table == nullptr)
        info->table = wbxml_findtable(vbuf_notnull(&info->wsp->contenttype));
    if (info->table == nullptr)
        return -1;
    // Pages start at 0 in each document, matching the initial values of Pages on the writing side.
    info->tagspace = 0;
    info->attribspace = 0;
    xlog(LOG_DEBUG2, "%s: reading tree from pos %d, %d bytes remains\n", "wbxml_parse", at, len - at);
    int r = -1;
    wbxml_parse_tags(info, data + at, len - at, &info->wsp->tree, &r);
    *result = r;
    return r;
}

// Reads what follows the transaction id and the PDU type: the header length, the content type
// field, the other headers, then the WBXML document. Results go into info->wsp step by step and
// stay there when a later step fails, so the caller has to discard it after a failure, as
// wsp_parse does.
int wsp_parse_wappush(wsp_parseinfo_t* info, const unsigned char* data, int len, int* result)
{
    *result = -1;
    wsp_t* wsp = info->wsp;
    unsigned int hl = 0;
    int used = read_uintvar(data, len, &hl);
    if (used < 0 || hl > static_cast<unsigned int>(len - used))
        return fail(1);
    xlog(LOG_DEBUG2, "%s: total header length is %d bytes, moving up %d bytes\n", "wsp_parse_wappush",
         static_cast<int>(hl), used);
    const unsigned char* head = data + used;
    int headlen = static_cast<int>(hl);
    long code = -1;
    vbuf_t general;
    vbuf_init0(&general);
    // An empty header block already fails here, which is why head[0] can be read below. The field
    // is taken as raw text at first; the bytes of a general form are split up in a second pass.
    int ctlen = wsp_parse_fieldvalue(head, headlen, &code, &general, 0);
    if (ctlen < 0) {
        vbuf_freeptr(&general);
        return fail(2);
    }
    if (head[0] >= 32 && head[0] <= 127)
        vbuf_appendbuf(&wsp->contenttype, &general);
    if (head[0] <= 31 && head[0] >= 1) {
        /* The general form: media, then parameters. */
        const auto* g = reinterpret_cast<const unsigned char*>(vbuf_notnull(&general));
        // The field 03 AE 81 EA, as wsp_buildheader_push writes it, leaves AE 81 EA in general:
        // 0xAE is the short form of code 0x2E, and 81 EA end up in contenttype_params.
        int glen = vbuf_length(&general);
        xlog(LOG_DEBUG2, "%s: got content-general-form, first byte %02x\n", "wsp_parse_wappush", glen > 0 ? g[0] : 0);
        int media = -1;
        if (glen == 0) {
            media = -1;
        } else if (g[0] < 32) {
            long v = -1;
            // A long integer with its own count in front, read from inside general. media becomes
            // the number of bytes it takes there.
            media = wsp_parse_fieldvalue(g, glen, &v, nullptr, 1);
            if (media > 0)
                wsp->wellknown_contenttype = content_code(v);
        } else if (g[0] >= 128) {
            wsp->wellknown_contenttype = static_cast<wsp_ct_t>(g[0] & 0x7F);
            media = 1;
        } else {
            const void* nul = memchr(g, 0, static_cast<size_t>(glen));
            if (nul != nullptr) {
                // The NUL that ends a textual type is not copied, but media steps over it so that
                // the parameters start right behind it.
                media = static_cast<int>(static_cast<const unsigned char*>(nul) - g);
                vbuf_append2(&wsp->contenttype, g, media);
                media++;
            }
        }
        if (media < 0) {
            vbuf_freeptr(&general);
            return fail(3);
        }
        // g points into general, so the parameters have to be copied before general is freed.
        vbuf_append2(&wsp->contenttype_params, g + media, glen - media);
        vbuf_freeptr(&general);
    } else {
        vbuf_freeptr(&general);
        if (code >= 0)
            wsp->wellknown_contenttype = content_code(code);
    }
    // A numeric type gets its text here, before wbxml_parse runs, because that looks for a symbol
    // table by this text when the public identifier leads to none.
    if (vbuf_length(&wsp->contenttype) == 0) {
        vbuf_append(&wsp->contenttype, wsp_getcontenttype(wsp->wellknown_contenttype));
        xlog(LOG_DEBUG2, "%s: got numeric content type %02x (`%s')\n", "wsp_parse_wappush",
             wsp->wellknown_contenttype, vbuf_notnull(&wsp->contenttype));
    } else {
        xlog(LOG_DEBUG2, "%s: got textual content type `%s'\n", "wsp_parse_wappush", vbuf_notnull(&wsp->contenttype));
    }
    xlog(LOG_DEBUG2, "%s: copying %d bytes for the header\n", "wsp_parse_wappush", headlen - ctlen);
    vbuf_append2(&wsp->headers, head + ctlen, headlen - ctlen);
    int r = -1;
    // The document is what remains after the header block. The check of hl at the top keeps this
    // length from being negative.
    wbxml_parse(info, head + headlen, len - used - headlen, &r);
    if (r != 0)
        return fail(4);
    *result = 0;
    return 0;
}

// Takes a complete push PDU and returns a wsp_t that the caller releases with wsp_free, or NULL
// when the data is too short, is not of type Push or cannot be read. info and its string table
// serve this one call and are gone on both ways out.
wsp_t* wsp_parse(const vbuf_t* pdu)
{
    if (pdu == nullptr || vbuf_length(pdu) <= 1)
        return nullptr;
    const auto* p = reinterpret_cast<const unsigned char*>(vbuf_notnull(pdu));
    if (p[1] != kPduPush)
        return nullptr;
    wsp_t* wsp = wsp_create();
    wsp->transactionid = p[0];
    wsp->pdutype = p[1];
    wsp_parseinfo_t info = {};
    info.wsp = wsp;
    vbuf_init0(&info.stringtable);
    int r = -1;
    wsp_parse_wappush(&info, p + 2, vbuf_length(pdu) - 2, &r);
    vbuf_freeptr(&info.stringtable);
    if (r != 0) {
        wsp_free(wsp);
        return nullptr;
    }
    return wsp;
}

// Writes a subtree alone, without the XML declaration and the DOCTYPE that wsp_dump puts in front.
void node_dump(const node_t* node, vbuf_t* out)
{
    if (node != nullptr && out != nullptr)
        dump_node(node, out);
}

// Writes the declaration, the DOCTYPE and the tree as XML. The name of the root element serves as
// the DOCTYPE name and, with ".dtd" added, as the last part of the system identifier, "si.dtd" for
// an SI document. Without a tree nothing is written.
void wsp_dump(const wsp_t* wsp, vbuf_t* out)
{
    if (wsp == nullptr || out == nullptr || wsp->tree == nullptr)
        return;
    xlog(LOG_DEBUG2, "%s: tree-top is `%s', contenttype `%s'\n", "wsp_dump", vbuf_notnull(&wsp->tree->name),
         vbuf_notnull(&wsp->contenttype));
    vbuf_append(out, "<?xml version=\"1.0\"?>\n<!DOCTYPE ");
    vbuf_appendcdatabuf(out, &wsp->tree->name);
    vbuf_append(out, " PUBLIC \"");
    vbuf_appendcdatabuf(out, &wsp->publicid);
    vbuf_append(out, "\"\n \"");
    vbuf_append(out, kDtdBase);
    vbuf_appendcdatabuf(out, &wsp->tree->name);
    vbuf_append(out, ".dtd\">\n");
    dump_node(wsp->tree, out);
}
