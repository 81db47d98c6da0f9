#include "road/roadkeys.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/mem.h"
#include "base/pbuf.h"
#include "connector/connector.h"
#include "connector/connectorkeys.h"
#include "connector/connectorparse.h"
#include "model/dynconf3.h"
#include "model/mapping.h"
#include "road/roadretryscheme.h"

namespace {

const char* value_text(const pbuf_t* values, int i)
{
    return vbuf_tostring(static_cast<const vbuf_t*>(pbuf_getat(values, i)));
}

/* Scans one REPLACEPREFIX value into list. */
class ReplacementScanner {
public:
    ReplacementScanner(connector_t* c, list_t* list) : c_(c), list_(list) {}

    void scan(std::string_view text)
    {
        for (size_t i = 0; i < text.size(); i++) {
            char ch = text[i];
            if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n')
                continue;
            if (ch == '\\') {
                /* A backslash ending the value has nothing to quote: it is
                 * dropped rather than read past. */
                if (++i < text.size())
                    current().push_back(text[i]);
                continue;
            }
            if (ch == '/' && !in_new_) {
                in_new_ = true;
            } else if (ch == '/' || (ch == ',' && in_new_)) {
                complete();
            } else if (ch == ',') {
                connector_conflog(c_, LOG_DEBUG, "%s: Ignore `%s'\n", "connector_parse_replacements", old_.c_str());
                reset();
            } else {
                current().push_back(ch);
            }
        }
        if (in_new_)
            complete();
        reset();
    }

private:
    std::string& current() { return in_new_ ? new_ : old_; }
    void reset()
    {
        old_.clear();
        new_.clear();
        in_new_ = false;
    }
    void complete()
    {
        connector_conflog(c_, LOG_DEBUG, "%s: Add `%s' -> `%s'\n", "connector_parse_replacements", old_.c_str(),
                          new_.c_str());
        replace_t* r = static_cast<replace_t*>(zek_calloc(1, sizeof(replace_t)));
        vbuf_init0(&r->oldstr);
        vbuf_init0(&r->newstr);
        vbuf_append2(&r->oldstr, old_.data(), static_cast<int>(old_.size()));
        vbuf_append2(&r->newstr, new_.data(), static_cast<int>(new_.size()));
        list_insertx(list_, r);
        reset();
    }

    connector_t* c_;
    list_t* list_;
    std::string old_;
    std::string new_;
    bool in_new_ = false;
};


/* RETRYSCHEME: the rows of every file named, along the INHERIT chain. */
int read_retryscheme(connector_keyreader_t& r, conf_name_t key, int, int)
{
    connector_keyvalues_t values(r, key);
    if (values.size() == 0)
        return CONNECTOR_KEY_OK;
    /* The scheme reader takes plain file names; they point into values. */
    std::unique_ptr<pbuf_t, void (*)(pbuf_t*)> names(pbuf_create(4, 4, PBUF_NOTOWNED), pbuf_free);
    for (int i = 0; i < values.size(); i++)
        pbuf_append(names.get(), const_cast<char*>(values.at(i)));
    r.c->retryscheme = connector_retryscheme_loadlist(names.get());
    return CONNECTOR_KEY_OK;
}

list_t* connector_t::*replacement_member(conf_name_t key)
{
    switch (key) {
    case CONF_CONNECTOR_REPLACEPREFIX_IN:
        return &connector_t::replacements_in;
    case CONF_CONNECTOR_REPLACEPREFIX_SOURCEADDR:
        return &connector_t::replacements_source;
    case CONF_CONNECTOR_REPLACEPREFIX_SOURCEADDR_IN:
        return &connector_t::replacements_source_in;
    default:
        return &connector_t::replacements;
    }
}

/* REPLACEPREFIX and its variants: the rules of every value along the
 * INHERIT chain replace the previous ones, also with none. */
int read_replacements(connector_keyreader_t& r, conf_name_t key, int, int)
{
    connector_keyvalues_t values(r, key);
    list_t*& list = r.c->*replacement_member(key);
    connector_clear_replacements(list);
    if (list != nullptr)
        list_destroy(list);
    list = connector_parse_replacements(r.c, values.get());
    return CONNECTOR_KEY_OK;
}

int read_masquerade(connector_keyreader_t& r, conf_name_t key, int, int)
{
    std::optional<std::string> value = r.text(key);
    if (!value)
        return CONNECTOR_KEY_OK;
    return connector_parse_masquerade(r.c, value->c_str()) == 0 ? CONNECTOR_KEY_OK : CONNECTOR_KEY_FAIL;
}

int read_valid_destaddr(connector_keyreader_t& r, conf_name_t key, int, int)
{
    connector_keyvalues_t values(r, key);
    int failed = 0;
    r.c->valid_destaddr_in = connector_compile_regexplist(r.c, values.get(), &failed);
    return failed ? CONNECTOR_KEY_FAIL : CONNECTOR_KEY_OK;
}

sublist_t* connector_t::*sublist_member(conf_name_t key)
{
    switch (key) {
    case CONF_CONNECTOR_REGEXP_MESSAGE:
        return &connector_t::regexp_message;
    case CONF_CONNECTOR_REGEXP_KEYWORD:
        return &connector_t::regexp_keyword;
    case CONF_CONNECTOR_REGEXP_SOURCEADDR:
        return &connector_t::regexp_sourceaddr;
    case CONF_CONNECTOR_REGEXP_SOURCEADDR_IN:
        return &connector_t::regexp_sourceaddr_in;
    case CONF_CONNECTOR_REGEXP_DESTADDR:
        return &connector_t::regexp_destaddr;
    default:
        return &connector_t::regexp_destaddr_in;
    }
}

/* REGEXP_MESSAGE, REGEXP_KEYWORD and the address substitution lists:
 * each value a rule, added to the connector's list. */
int read_sublist(connector_keyreader_t& r, conf_name_t key, int, int)
{
    connector_keyvalues_t values(r, key);
    sublist_t*& list = r.c->*sublist_member(key);
    for (int i = 0; i < values.size(); i++)
        sublist_append(&list, values.at(i), -1);
    bool addresses_in = key == CONF_CONNECTOR_REGEXP_SOURCEADDR_IN || key == CONF_CONNECTOR_REGEXP_DESTADDR_IN;
    /* DEFAULT_MSGTYPE may come later in the table: its text decides. */
    std::optional<std::string> msgtype = r.text(CONF_CONNECTOR_DEFAULT_MSGTYPE);
    bool sms = !msgtype || *msgtype == "NORMAL" || *msgtype == "SMS";
    bool incoming = r.c->type == CONNECTOR_TYPE_INCOMING;
    if (values.size() == 0 && addresses_in && r.c->protocol == PROTOCOL_SMTP && incoming && sms) {
        /* Mail addresses arrive with their domain; numbers are wanted. */
        sublist_append(&list, "s/@.*//", -1);
        const char* name = dynconf3_get_keyname(key);
        connector_conflog(r.c, LOG_DEBUG, "%s: %s using default %s `s/@.*//'\n", "connector_readkeys", r.c->name,
                          name != nullptr ? name : "?");
    }
    return CONNECTOR_KEY_OK;
}

/* MAPPING: the character mapping file of the connector's texts. */
int read_mapping(connector_keyreader_t& r, conf_name_t key, int, int)
{
    std::optional<std::string> file = r.text(key);
    if (!file || file->empty())
        return CONNECTOR_KEY_OK;
    r.c->mapping = mapping_load(file->c_str());
    return r.c->mapping != nullptr ? CONNECTOR_KEY_OK : r.soft_fail();
}

}  // namespace

list_t* connector_parse_replacements(connector_t* connector, const pbuf_t* values)
{
    list_t* list = list_create_fast(LISTTYPE_LL, nullptr);
    ReplacementScanner scanner(connector, list);
    for (int i = 0; i < pbuf_size(values); i++)
        scanner.scan(value_text(values, i));
    if (list_size(list) == 0) {
        list_destroy(list);
        return nullptr;
    }
    return list;
}

regexp_matcher_t* connector_compile_regexplist(connector_t* connector, const pbuf_t* values, int* failed)
{
    *failed = 0;
    if (pbuf_size(values) == 0)
        return nullptr;
    std::string expression;
    for (int i = 0; i < pbuf_size(values); i++) {
        connector_conflog(connector, LOG_DEBUG, "%s: %s valid destaddr `%s'\n", __func__, connector->name,
                          value_text(values, i));
        expression += (i > 0 ? "|(" : "(") + std::string(value_text(values, i)) + ")";
    }
    /* Anchored: a destination must start with one of them. */
    std::string anchored = "^(?:" + expression + ")";
    regexp_matcher_t* matcher = static_cast<regexp_matcher_t*>(zek_calloc(1, sizeof(regexp_matcher_t)));
    vbuf_t error;
    vbuf_init0(&error);
    long offset = 0;
    if (matcher_compile(matcher, anchored.c_str(), &error, &offset) != 0) {
        connector_conflog(connector, LOG_DEBUG, "%s: %s compiled regexp `%s' failed: error `%s' at pos %ld\n",
                          __func__, connector->name, expression.c_str(), vbuf_tostring(&error), offset);
        vbuf_freeptr(&error);
        zek_free(matcher);
        *failed = 1;
        return nullptr;
    }
    vbuf_freeptr(&error);
    return matcher;
}

int connector_parse_masquerade(connector_t* connector, const char* text)
{
    if (text == nullptr || *text == '\0')
        return 0;
    std::string_view value(text);
    size_t colon = value.find(':');
    std::string_view key = value.substr(0, colon);
    if (key.size() != 5) {
        connector_conflog(connector, LOG_ERROR, "%s: Connector %s, MASQUERADE key must be 5 characters long.\n",
                          __func__, connector->name);
        return -1;
    }
    int length = 0;
    if (colon != std::string_view::npos && (length = connector_parse_decimal(value.substr(colon + 1))) < 0) {
        connector_conflog(connector, LOG_ERROR, "%s: Connector %s, MASQUERADE key has invalid length part.\n",
                          __func__, connector->name);
        return -1;
    }
    zek_free(connector->masqkey);
    connector->masqkey = xstrdup(std::string(key).c_str());
    connector->prefixlength = length;
    connector_conflog(connector, LOG_DEBUG, "%s: Connector %s uses masquerade key %s, with prefix length %d\n",
                      __func__, connector->name, connector->masqkey, length);
    return 0;
}

void road_keys_register(void)
{
    connector_key_reader_register(CONF_CONNECTOR_RETRYSCHEME, read_retryscheme);
    for (conf_name_t key : {CONF_CONNECTOR_REPLACEPREFIX, CONF_CONNECTOR_REPLACEPREFIX_IN,
                            CONF_CONNECTOR_REPLACEPREFIX_SOURCEADDR, CONF_CONNECTOR_REPLACEPREFIX_SOURCEADDR_IN})
        connector_key_reader_register(key, read_replacements);
    connector_key_reader_register(CONF_CONNECTOR_MASQUERADE, read_masquerade);
    connector_key_reader_register(CONF_CONNECTOR_VALID_DESTADDR_IN, read_valid_destaddr);
    for (conf_name_t key : {CONF_CONNECTOR_REGEXP_MESSAGE, CONF_CONNECTOR_REGEXP_KEYWORD, CONF_CONNECTOR_REGEXP_SOURCEADDR,
                            CONF_CONNECTOR_REGEXP_SOURCEADDR_IN, CONF_CONNECTOR_REGEXP_DESTADDR,
                            CONF_CONNECTOR_REGEXP_DESTADDR_IN})
        connector_key_reader_register(key, read_sublist);
    connector_key_reader_register(CONF_CONNECTOR_MAPPING, read_mapping);
}

