/*
 * Writes the stores to one XML file and reads such a file back. Export creates the file
 * exclusively and removes it again if a write fails. Import parses the file with libxml2, copies
 * the elements into Record and Field objects, checks each record, frees the tree, and only then
 * stores the records in file order through flat C views. A fault found while checking therefore
 * leaves the stores untouched, whereas a failure while storing keeps the records already stored.
 * The queue, dlr and keyword-session layers are reached through the hook table, which has to be
 * filled before an import that holds such records.
 */
#include "daemon/xmlspool.h"

#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/encode.h"
#include "base/hooks.h"
#include "base/log.h"
#include "base/mem.h"
#include "daemon/zekdrecord.h"
#include "model/xlp.h"
#include "store/qedb.h"
#include "store/satdb.h"
#include "store/storerecords.h"

namespace {

xmlspool_hooks_t hooks = {};

/* Export. */

/* Writes the elements of every store; false when a write failed. */
bool write_stores(FILE* fp)
{
    if (std::fputs("<zek>\n", fp) == EOF || qe_export(fp) != 0)
        return false;
    // The hook's result is not looked at; a write error inside it shows up later, in the ferror
    // test of export_spool.
    hook_call_void(hooks.dlr_export, fp);
    if (sat_export(fp) != 0)
        return false;
    hook_call_void(hooks.kwsession_export, fp);
    return std::fputs("</zek>\n", fp) != EOF;
}

/* Import: the file read into records, checked, then stored. */

struct Field {
    // Names and values are copies, so they outlive the libxml2 tree, which is freed before
    // anything is stored.
    std::string name;
    std::string value;
    // Tells an element without text from one with a value: <tries/> leaves this false, and the
    // integer check then skips the field.
    bool hastext = false;
    int line = 0;
    std::vector<Field> children;
    std::vector<xmlfield_t> views; /* of children, made once all are read */
};

struct Record {
    std::string kind;
    int line = 0;
    std::vector<Field> fields;
    std::vector<xmlfield_t> views;
};

/* The first fault found: what, in which element, on which line. */
struct Fault {
    bool found = false;
    std::string element;
    int line = 0;
    std::string what;

    // Returns false in every case, so that a check can record the fault and fail in one return
    // statement.
    bool set(std::string_view el, int at, std::string text)
    {
        found = true;
        element = el;
        line = at;
        what = std::move(text);
        return false;
    }
};

constexpr const char* kRecordKinds[] = {"qe", "dlr", "sat", "keywordsession"};

/* The integer fields of each record kind and their width. */
struct IntegerField {
    const char* kind;
    const char* name;
    bool wide; /* 64-bit: times */
};

// A field not listed for its kind passes the integer check unseen. "set" is no record kind:
// check_keywordsession uses it for the children of a <set> element.
constexpr IntegerField kIntegerFields[] = {
    {"qe", "holduntil", true},
    {"qe", "tries", false},
    {"qe", "qpriority", false},
    {"dlr", "status", false},
    {"dlr", "flags", false},
    {"dlr", "sourceaddrton", false},
    {"dlr", "sourceaddrnpi", false},
    {"dlr", "destaddrton", false},
    {"dlr", "destaddrnpi", false},
    {"dlr", "created", true},
    {"dlr", "expires", true},
    {"dlr", "expired", true},
    {"dlr", "submitted", true},
    {"dlr", "donets", true},
    {"sat", "expire", true},
    {"sat", "origmessage_charset", false},
    {"keywordsession", "expires", true},
    {"keywordsession", "lifetime", false},
    {"keywordsession", "lb", false},
    {"set", "key", false},
};

int line_of(const xmlNode* node)
{
    long line = xmlGetLineNo(node);
    // A line that is unknown or does not fit an int is reported as 0.
    return line > 0 && line < INT32_MAX ? static_cast<int>(line) : 0;
}

// The view points into the tree and dies with xmlFreeDoc; whatever has to last longer is copied
// into a std::string.
std::string_view name_of(const xmlNode* node) { return reinterpret_cast<const char*>(node->name); }

/* A decimal integer with an optional sign and nothing else; false when
 * the text is no number or beyond the width. */
bool parse_decimal(std::string_view text, bool wide, int64_t* value)
{
    // Only a minus sign is taken; "+5" fails at the digit test below.
    bool negative = !text.empty() && text[0] == '-';
    std::string_view digits = negative ? text.substr(1) : text;
    // Nineteen digits give at most 9999999999999999999, which still fits in uint64_t, so the loop
    // cannot overflow. Leading zeros count towards the nineteen.
    if (digits.empty() || digits.size() > 19)
        return false;
    uint64_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    uint64_t limit = wide ? static_cast<uint64_t>(INT64_MAX) : static_cast<uint64_t>(INT32_MAX);
    // The negative range reaches one further than the positive one: with wide false, "-2147483648"
    // passes and "2147483648" does not. The sign is applied by unsigned subtraction from 0,
    // because negating INT64_MIN as a signed value would overflow.
    if (n > limit + (negative ? 1 : 0))
        return false;
    *value = negative ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
    return true;
}

bool decode_hex(std::string* text)
{
    if (valid_hexmessage(text->c_str()) == 0)
        return false;
    std::string bytes(text->size() / 2 + 1, '\0');
    int n = hex_decode2(text->data(), bytes.data(), static_cast<int>(text->size()));
    // Two digits make one byte, so the buffer was large enough; it is cut to the count decoded.
    // The bytes may include zeros, which is why the views carry a length beside the pointer.
    bytes.resize(static_cast<size_t>(n));
    *text = std::move(bytes);
    return true;
}

bool has_hex_encoding(xmlNode* node)
{
    // xmlGetProp returns a copy that has to be released with xmlFree. The comparison is exact:
    // encoding="HEX" does not count as hexadecimal.
    xmlChar* encoding = xmlGetProp(node, reinterpret_cast<const xmlChar*>("encoding"));
    bool hex = encoding != nullptr && std::strcmp(reinterpret_cast<const char*>(encoding), "hex") == 0;
    xmlFree(encoding);
    return hex;
}

/* Reads one field element; a "set" (nested) holds fields of its own,
 * whose "value" is always hexadecimal. */
bool read_field(xmlNode* node, bool nested, bool always_hex, Field* field, Fault* fault)
{
    field->name = std::string(name_of(node));
    field->line = line_of(node);
    for (xmlNode* c = node->children; c != nullptr; c = c->next) {
        switch (c->type) {
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
            // Text directly inside a "set" is dropped, which covers the white space between its
            // children. Elsewhere the pieces are joined, since text and CDATA sections arrive as
            // separate nodes.
            if (!nested && c->content != nullptr) {
                field->value += reinterpret_cast<const char*>(c->content);
                field->hastext = true;
            }
            break;
        // Predefined entities such as &amp; have already become text in the parser. What remains
        // as a reference node is an entity of the document's own, and skipping it would silently
        // shorten the value.
        case XML_ENTITY_REF_NODE:
            return fault->set(field->name, field->line,
                              "entity reference `&" + std::string(name_of(c)) + ";' not accepted");
        case XML_ELEMENT_NODE: {
            if (!nested)
                return fault->set(field->name, field->line,
                                  "unexpected element <" + std::string(name_of(c)) + "> in a field");
            Field child;
            // The child is read with nested off, so an element inside it is a fault and the
            // recursion ends after one level.
            if (!read_field(c, false, name_of(c) == "value", &child, fault))
                return false;
            field->children.push_back(std::move(child));
            break;
        }
        // Comments and processing instructions inside a field are passed over.
        default:
            break;
        }
    }
    // Decoding waits until the pieces are joined, because a pair of digits could be split between
    // two nodes. An empty element is not decoded.
    if (field->hastext && (always_hex || has_hex_encoding(node)) && !decode_hex(&field->value))
        return fault->set(field->name, field->line, "bad hexadecimal text");
    return true;
}

const IntegerField* integer_field(std::string_view kind, std::string_view name)
{
    for (const IntegerField& f : kIntegerFields)
        if (kind == f.kind && name == f.name)
            return &f;
    return nullptr;
}

bool check_integers(std::string_view kind, const std::vector<Field>& fields, Fault* fault)
{
    for (const Field& f : fields) {
        const IntegerField* field = integer_field(kind, f.name);
        // The number is parsed only to validate it; the importers convert the text again. That
        // second conversion yields 0 on failure, so bad text has to be caught here.
        int64_t ignored = 0;
        if (field != nullptr && f.hastext && !parse_decimal(f.value, field->wide, &ignored))
            return fault->set(f.name, f.line, "`" + f.value + "' is no number");
    }
    return true;
}

// Taking the last match agrees with set_sat_field, where a repeated element overwrites the earlier
// one, so the pool checked is the pool used.
const Field* find_field(const std::vector<Field>& fields, std::string_view name)
{
    const Field* found = nullptr;
    for (const Field& f : fields)
        if (f.name == name)
            found = &f; /* the last one read wins */
    return found;
}

bool check_qe(const Record& r, Fault* fault)
{
    for (const Field& f : r.fields) {
        int64_t key = 0;
        // Matches the prefix at position 0 only. "num_12" gives key 12 and a bare "num_" is a
        // fault, while "num_-3" passes here and is later ignored by import_qe as an unknown key.
        if (f.name.rfind("num_", 0) == 0 && !parse_decimal(std::string_view(f.name).substr(4), false, &key))
            return fault->set(f.name, f.line, "not a key number");
    }
    return true;
}

bool check_sat(const Record& r, Fault* fault)
{
    const Field* pool = find_field(r.fields, "pool");
    if (pool == nullptr || !pool->hastext)
        return fault->set(r.kind, r.line, "no pool");
    // Looking the pool up before anything is stored keeps a misspelt name from stopping the import
    // halfway. The pools must therefore be known before the import starts.
    if (sat_find_pool(pool->value.c_str()) == nullptr)
        return fault->set(pool->name, pool->line, "can't find pool `" + pool->value + "'");
    return true;
}

bool check_keywordsession(const Record& r, Fault* fault)
{
    for (const Field& f : r.fields) {
        if (f.name != "set")
            continue;
        // The caller's integer check saw only the record's direct fields, so the children of each
        // set are checked here.
        if (!check_integers("set", f.children, fault))
            return false;
        const Field* key = find_field(f.children, "key");
        const Field* value = find_field(f.children, "value");
        int64_t k = 0;
        // Key 0 is refused as well, as if the key were missing.
        if (key == nullptr || !key->hastext || !parse_decimal(key->value, false, &k) || k == 0)
            return fault->set(f.name, f.line, "set without key");
        if (value == nullptr || !value->hastext)
            return fault->set(f.name, f.line, "set without value");
    }
    return true;
}

bool check_record(const Record& r, Fault* fault)
{
    // Runs for each kind and comes first; a "dlr" record has no further check.
    if (!check_integers(r.kind, r.fields, fault))
        return false;
    if (r.kind == "qe")
        return check_qe(r, fault);
    if (r.kind == "sat")
        return check_sat(r, fault);
    if (r.kind == "keywordsession")
        return check_keywordsession(r, fault);
    return true;
}

bool is_record_kind(std::string_view name)
{
    for (const char* kind : kRecordKinds)
        if (name == kind)
            return true;
    return false;
}

bool read_record(xmlNode* node, Record* r, Fault* fault)
{
    r->kind = std::string(name_of(node));
    r->line = line_of(node);
    for (xmlNode* c = node->children; c != nullptr; c = c->next) {
        if (c->type == XML_ENTITY_REF_NODE)
            return fault->set(r->kind, r->line, "entity reference `&" + std::string(name_of(c)) + ";' not accepted");
        // Skips the white space and comments between the fields.
        if (c->type != XML_ELEMENT_NODE)
            continue;
        Field f;
        // Only a keyword session has nested sets; in another kind an element named "set" is a
        // plain field and may not hold elements.
        bool nested = r->kind == "keywordsession" && name_of(c) == "set";
        if (!read_field(c, nested, false, &f, fault))
            return false;
        r->fields.push_back(std::move(f));
    }
    return check_record(*r, fault);
}

/* The C views of the records, made once nothing moves any more. */
xmlfield_t view_of(Field& f)
{
    // The child views are complete before data() is taken below, since a growing vector would move
    // them. The result points into f itself, so f must not be moved afterwards. A second call on
    // the same field would append its children's views again.
    for (Field& c : f.children)
        f.views.push_back(view_of(c));
    return xmlfield_t{f.name.c_str(), f.value.c_str(), static_cast<int>(f.value.size()), f.hastext ? 1 : 0, f.line,
                      f.views.empty() ? nullptr : f.views.data(), static_cast<int>(f.views.size())};
}

xmlrecord_t view_of(Record& r)
{
    // Same rule as for a field: the vector is filled first, and the record has to stay in place
    // while the view is in use.
    for (Field& f : r.fields)
        r.views.push_back(view_of(f));
    return xmlrecord_t{r.kind.c_str(), r.line, r.views.empty() ? nullptr : r.views.data(),
                       static_cast<int>(r.views.size())};
}

/* Reads every record of the document, checking each; false at the first
 * fault. Elements under the root that are no record are ignored. */
bool read_document(xmlDoc* doc, std::vector<Record>* records, Fault* fault)
{
    xmlNode* root = xmlDocGetRootElement(doc);
    if (root == nullptr)
        return fault->set("zek", 0, "no root element");
    xlog(LOG_DEBUG, "%s: Got child `%s'\n", "persist_importxml", reinterpret_cast<const char*>(root->name));
    if (name_of(root) != "zek")
        return fault->set(name_of(root), line_of(root), "the root element is not <zek>");
    for (xmlNode* c = root->children; c != nullptr; c = c->next) {
        if (c->type == XML_ENTITY_REF_NODE)
            return fault->set("zek", line_of(root), "entity reference `&" + std::string(name_of(c)) + ";' not accepted");
        if (c->type != XML_ELEMENT_NODE)
            continue;
        if (!is_record_kind(name_of(c))) {
            xlog(LOG_DEBUG2, "%s: ignoring element `%s' on line %d\n", "persist_importxml",
                 reinterpret_cast<const char*>(c->name), line_of(c));
            continue;
        }
        // A record is added to the list only once it has passed its checks.
        Record r;
        if (!read_record(c, &r, fault))
            return false;
        records->push_back(std::move(r));
    }
    return true;
}

/* No entity or DTD of the file is ever fetched. */
xmlParserInputPtr refuse_external(const char* url, const char*, xmlParserCtxtPtr)
{
    // Returning no input makes the parser treat the external resource as not loadable.
    xlog(LOG_WARNING, "%s: not loading external `%s'\n", "persist_importxml", url != nullptr ? url : "");
    return nullptr;
}

/* Parses the file; NULL after logging why it could not. */
xmlDoc* parse_file(const char* path)
{
    xmlInitParser();
    // The loader is a process-wide setting of libxml2, so the previous one is kept and put back
    // before returning.
    xmlExternalEntityLoader previous = xmlGetExternalEntityLoader();
    xmlSetExternalEntityLoader(refuse_external);
    // The file is opened here and read by descriptor, so it does not go through the loader that
    // refuses everything. Without a descriptor no context is made and the result is NULL.
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    xmlParserCtxtPtr ctxt = fd >= 0 ? xmlNewParserCtxt() : nullptr;
    xmlDoc* doc = nullptr;
    if (ctxt != nullptr) {
        // Entity substitution is not requested, so references stay visible as nodes for the
        // readers to refuse. The library's own messages are off because the error is logged below.
        // XML_PARSE_BIG_LINES keeps line numbers above 65535 usable in fault messages.
        doc = xmlCtxtReadFd(ctxt, fd, path, nullptr,
                            XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_BIG_LINES);
        if (doc == nullptr) {
            // The error belongs to the context and must be read before the context is freed.
            const xmlError* e = xmlCtxtGetLastError(ctxt);
            std::string message = e != nullptr && e->message != nullptr ? e->message : "unknown error";
            // libxml2 ends its messages with a newline, which would break the log line.
            while (!message.empty() && message.back() == '\n')
                message.pop_back();
            xlog(LOG_ERROR, "%s: %s:%d: not imported, parse error: %s\n", "persist_importxml", path,
                 e != nullptr ? e->line : 0, message.c_str());
        }
        xmlFreeParserCtxt(ctxt);
    }
    if (fd >= 0)
        close(fd);
    xmlSetExternalEntityLoader(previous);
    return doc;
}

/* Storing. */

int import_qe(const xmlrecord_t* r, const persist_xmlinfo_t*)
{
    QE* qe = qe_create();
    for (int i = 0; i < r->nfields; i++) {
        const xmlfield_t* f = &r->fields[i];
        if (std::strcmp(f->name, "holduntil") == 0) {
            qe_set_holduntil(qe, static_cast<time_t>(xmlfield_int64(f)), 0);
            continue;
        }
        if (std::strcmp(f->name, "tries") == 0) {
            qe->tries = xmlfield_int(f);
            continue;
        }
        int key = 0;
        if (std::strncmp(f->name, "num_", 4) == 0) {
            // check_qe has already verified that a number follows the prefix, so atoi needs no
            // error handling.
            key = std::atoi(f->name + 4);
        } else {
            // Other elements are looked up by their upper-case name: <qpriority> becomes
            // "QPRIORITY". The conversion covers ASCII only and does not depend on the locale.
            std::string upper = f->name;
            for (char& c : upper)
                c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
            key = xlp_getkey(upper.c_str());
        }
        if (key < 0) {
            xlog(LOG_DEBUG, "%s: ignoring unknown key %s\n", "persist_parsexml_qe", f->name);
            continue;
        }
        // An element without text sets no option.
        if (f->hastext == 0)
            continue;
        xlog(LOG_DEBUG2, "%s: Got value `%s' for key %d\n", "persist_parsexml_qe", f->value, key);
        if (key == QE_KEY_MSGTYPE || key == QE_KEY_STATUS)
            qe_option_replace2(qe, key, f->value, f->length);
        else if (key == QE_KEY_QPRIORITY)
            qe_option_replaceint(qe, key, xmlfield_int(f));
        else
            qe_option_add2(qe, key, f->value, f->length);
    }
    // Nobody can take the entry, so it is freed here and the import stops at this record.
    if (hooks.queues_insert == nullptr) {
        qe_free2(qe, 0);
        return -1;
    }
    return hooks.queues_insert(qe) < 0 ? -1 : 0;
}

// Elements may come in any order, so pool and dest are only collected here; import_sat uses them
// after the last field. An unknown name changes nothing. The entry's own destaddr is filled from
// "origdestaddr", while the element "destaddr" is the address passed to sat_accept_entry.
void set_sat_field(satentry_t* e, const xmlfield_t* f, std::string* pool, std::string* dest)
{
    std::string_view name = f->name;
    if (name == "pool")
        pool->assign(f->value, static_cast<size_t>(f->length));
    else if (name == "destaddr")
        dest->assign(f->value, static_cast<size_t>(f->length));
    else if (name == "expire")
        e->expire = static_cast<time_t>(xmlfield_int64(f));
    else if (name == "origmessage_charset")
        e->origmessage_charset = xmlfield_int(f);
    else if (name == "sourceaddr")
        xmlfield_tovbuf(f, &e->sourceaddr);
    else if (name == "sat_sourceaddr")
        xmlfield_tovbuf(f, &e->sat_sourceaddr);
    else if (name == "reference")
        xmlfield_tovbuf(f, &e->reference);
    else if (name == "username")
        xmlfield_tovbuf(f, &e->username);
    else if (name == "messageid")
        xmlfield_tovbuf(f, &e->messageid);
    else if (name == "origdestaddr")
        xmlfield_tovbuf(f, &e->destaddr);
    else if (name == "route")
        xmlfield_tovbufp(f, &e->route);
    else if (name == "references")
        xmlfield_tovbufp(f, &e->references);
    else if (name == "origmessage")
        xmlfield_tovbufp(f, &e->origmessage);
    else if (name == "sourcefullname")
        xmlfield_tovbufp(f, &e->sourcefullname);
    else if (name == "destfullname")
        xmlfield_tovbufp(f, &e->destfullname);
    else if (name == "subject")
        xmlfield_tovbufp(f, &e->subject);
}

/* A session the pool refuses (expired, an address outside the pool, one
 * lent already) is dropped, as at a start; only a missing pool fails. */
int import_sat(const xmlrecord_t* r, const persist_xmlinfo_t* info)
{
    satentry_t* e = satentry_create();
    std::string pool;
    std::string dest;
    for (int i = 0; i < r->nfields; i++)
        set_sat_field(e, &r->fields[i], &pool, &dest);
    // The view carries only the pool's name, so the lookup made during checking is repeated. The
    // entry has not been handed over yet and is freed if the pool is gone.
    satpool_t* p = sat_find_pool(pool.c_str());
    if (p == nullptr) {
        xlog(LOG_INFO, "%s: can't find pool `%s'\n", "persist_parsexml_sat", pool.c_str());
        satentry_free(e);
        return -1;
    }
    if (sat_accept_entry(p, dest.c_str(), e, info->now) != 0)
        xlog(LOG_INFO, "%s: session of line %d not taken by pool `%s'\n", "persist_parsexml_sat", r->line,
             pool.c_str());
    return 0;
}

int import_record(const xmlrecord_t* r, const persist_xmlinfo_t* info)
{
    xlog(LOG_DEBUG2, "%s: Got child `%s'\n", "persist_parsexml_zek", r->kind);
    std::string_view kind = r->kind;
    if (kind == "qe")
        return import_qe(r, info);
    if (kind == "sat")
        return import_sat(r, info);
    // read_document lets only four kinds through, so what is neither "dlr" nor handled above is a
    // keyword session. A missing importer counts as a failure to store.
    auto importer = kind == "dlr" ? hooks.dlr_import : hooks.kwsession_import;
    return importer != nullptr ? importer(r, info) : -1;
}

/* Stores the checked records in file order; false at the first that
 * could not be stored. */
bool store_records(std::vector<Record>& records)
{
    // Set before the first record is stored and not put back afterwards.
    zekd.persistfiles = 1;
    // One time is taken for the whole import, so each session is judged against the same moment.
    persist_xmlinfo_t info = {time(nullptr)};
    for (Record& r : records) {
        // The view points into r, which stays in place in the caller's vector for the whole loop;
        // the view itself lasts for one iteration.
        xmlrecord_t view = view_of(r);
        if (import_record(&view, &info) != 0) {
            xlog(LOG_ERROR, "%s: %s:%d: <%s> could not be stored; the records before it are\n",
                 "persist_importxml", XMLSPOOL_FILE, r.line, r.kind.c_str());
            // The records before the failing one stay, so the pools are persisted on this path
            // too.
            satpools_persistall();
            return false;
        }
    }
    satpools_persistall();
    return true;
}

} // namespace

void xmlspool_hooks_install(const xmlspool_hooks_t* table) { hooks_install(hooks, table); }

const xmlspool_hooks_t* xmlspool_get_hooks(void) { return &hooks; }

int export_spool(void)
{
    xlog(LOG_INFO, "%s: enter\n", "export_spool");
    // O_EXCL makes creation fail if the name exists, so an earlier export is never overwritten.
    // Mode 0600 limits the file to its owner.
    int fd = open(XMLSPOOL_FILE, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        if (errno == EEXIST)
            xlog(LOG_ERROR, "%s: file `%s' already exists\n", "export_spool", XMLSPOOL_FILE);
        else
            xlog(LOG_ERROR, "%s: can't create `%s': %s\n", "export_spool", XMLSPOOL_FILE, std::strerror(errno));
        return 1;
    }
    FILE* fp = fdopen(fd, "w");
    if (fp == nullptr) {
        // No stream owns the descriptor yet, so it is closed by hand. The empty file is removed
        // because it would make the next export fail with EEXIST.
        close(fd);
        unlink(XMLSPOOL_FILE);
        return 1;
    }
    // The order matters: fflush passes the stream's buffer to the kernel before fsync sends it to
    // disk. ferror also catches failed writes of the export hooks, whose results are not seen.
    bool written = write_stores(fp) && std::fflush(fp) == 0 && std::ferror(fp) == 0 && fsync(fd) == 0;
    // fclose stands first so that it runs even after a failed write; with the operands swapped,
    // the short circuit would leave the stream open.
    written = std::fclose(fp) == 0 && written;
    if (!written) {
        xlog(LOG_ERROR, "%s: writing `%s' failed: %s; file removed\n", "export_spool", XMLSPOOL_FILE,
             std::strerror(errno));
        // A partial file must not remain: an import could pick it up, and it would block the next
        // export.
        unlink(XMLSPOOL_FILE);
        return 1;
    }
    xlog(LOG_INFO, "%s: done\n", "export_spool");
    return 0;
}

int persist_importxml(void)
{
    if (access(XMLSPOOL_FILE, R_OK) != 0) {
        xlog(LOG_INFO, "Can't open XML file '%s'\n", XMLSPOOL_FILE);
        return 1;
    }
    xmlDoc* doc = parse_file(XMLSPOOL_FILE);
    if (doc == nullptr)
        return 1;
    std::vector<Record> records;
    Fault fault;
    bool checked = read_document(doc, &records, &fault);
    // The tree can go before the fault is reported, since records and fault hold copies of their
    // text.
    xmlFreeDoc(doc);
    if (!checked) {
        xlog(LOG_ERROR, "%s: %s:%d: <%s>: %s; nothing imported\n", "persist_importxml", XMLSPOOL_FILE, fault.line,
             fault.element.c_str(), fault.what.c_str());
        return 1;
    }
    // store_records has already logged which record failed.
    if (!store_records(records))
        return 1;
    // A file with a <zek> root and no records also ends here, with a count of 0 and success.
    xlog(LOG_INFO, "%s: %zu records imported\n", "persist_importxml", records.size());
    return 0;
}

// A null field, one without text and one that is no number all give 0, so a caller cannot tell
// them from a real 0. Here the importers run after check_integers, which has refused bad text in
// the listed fields.
int64_t xmlfield_int64(const xmlfield_t* field)
{
    int64_t value = 0;
    if (field == nullptr || field->hastext == 0 ||
        !parse_decimal(std::string_view(field->value, static_cast<size_t>(field->length)), true, &value))
        return 0;
    return value;
}

int xmlfield_int(const xmlfield_t* field)
{
    int64_t value = xmlfield_int64(field);
    // A value outside the int range becomes 0 and is not clamped: 3000000000 gives 0, not
    // 2147483647.
    return value > INT32_MAX || value < INT32_MIN ? 0 : static_cast<int>(value);
}

char* xmlfield_strdup(const xmlfield_t* field)
{
    // An element without text gives NULL, not an empty string. The copy belongs to the caller.
    return field != nullptr && field->hastext != 0 ? xstrdup(field->value) : nullptr;
}

void xmlfield_tovbuf(const xmlfield_t* field, vbuf_t* buf)
{
    // The buffer is initialised even when the field is null, so the caller gets a valid empty one.
    vbuf_init(buf);
    if (field != nullptr)
        vbuf_append2(buf, field->value, field->length);
}

void xmlfield_tovbufp(const xmlfield_t* field, vbuf_t** buf)
{
    // Without text *buf keeps what it held, so an empty element does not create a buffer.
    if (field != nullptr && field->hastext != 0)
        vbuf_setvbuf(buf, field->value, field->length);
}
