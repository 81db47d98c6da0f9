#include "routing/dlrload.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/mem.h"
#include "base/mutex.h"
#include "base/periodic.h"
#include "base/str.h"
#include "base/vbuf.h"
#include "daemon/spool.h"
#include "daemon/xmlspool.h"
#include "model/queuetype.h"
#include "routing/dlr.h"
#include "routing/dlrstate.h"
#include "store/xmlfields.h"

namespace {

constexpr int DLR = LOGFACILITY_DLR;
constexpr const char* kQueuedTitle = "stored DLR file name for loading";
constexpr const char* kLoadedTitle = "loaded DLR into the database";
/* The old record file is read in pieces of this many characters. */
constexpr int kLegacyPiece = 255;
constexpr std::string_view kSpoolPrefix = "dlr-";

enum class Outcome {
    Unreadable, /* nothing read; the file stays */
    Kept,       /* indexed (and stored when records are) */
    Dropped,    /* a record of that id is held already */
    NotSaved,   /* indexed, but the store refused it: the file stays */
};

void set_text(char** field, std::string_view value)
{
    zek_free(*field);
    *field = xstrndup(value.data(), value.size());
}

/* The decimal value of text; false without a digit. */
bool parse_integer(std::string_view text, long long* value)
{
    std::string copy(text);
    const char* start = copy.c_str();
    while (*start == ' ' || *start == '\t')
        start++;
    const char* digits = start + (*start == '-' || *start == '+' ? 1 : 0);
    if (*digits < '0' || *digits > '9')
        return false;
    errno = 0;
    long long v = std::strtoll(start, nullptr, 10);
    if (errno == ERANGE)
        return false;
    *value = v;
    return true;
}

int to_int(long long v)
{
    return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int>(v);
}

/* Keeps a loaded record unless one of its id is held: a record without
 * id, or a second one under an id, is dropped. */
Outcome keep(dlr_t* d)
{
    if (d->id == nullptr || d->id[0] == '\0') {
        xlog(LOG_WARNING | DLR, "%s: dropping a loaded dlr without id\n", "dlr_load");
        dlr_free(d);
        return Outcome::Dropped;
    }
    {
        mutex_guard guard(dlr_state->id_lock);
        if (dlr_t* held = dlr_state->idmap.find(d->id); held != nullptr) {
            xlog(LOG_DEBUG2 | DLR, "%s: already have dlr `%s' at %p\n", "dlr_load", d->id,
                 static_cast<void*>(held));
            guard.unlock();
            dlr_free(d);
            return Outcome::Dropped;
        }
    }
    return dlr_save(d) == 0 ? Outcome::Kept : Outcome::NotSaved;
}

/* The fields of an old record, one "!" line each, in this order. */
void set_legacy_field(dlr_t* d, int field, std::string_view value)
{
    long long n = 0;
    switch (field) {
    case 0: set_text(&d->id, value); break;
    case 1: d->created = parse_integer(value, &n) ? static_cast<time_t>(n) : 0; break;
    case 2: d->expires = parse_integer(value, &n) ? static_cast<time_t>(n) : 0; break;
    case 3: set_text(&d->destaddr, value); break;
    case 4: set_text(&d->keyword, value); break;
    case 5: set_text(&d->keywordin, value); break;
    case 6: set_text(&d->connectorname, value); break;
    case 7: set_text(&d->route, value); break;
    case 8: set_text(&d->xusername, value); break;
    case 9: d->flags = parse_integer(value, &n) ? to_int(n) : 0; break;
    default: break;
    }
}
constexpr int kLegacyFields = 10;

std::string_view without_line_end(const char* piece)
{
    std::string_view line(piece);
    if (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    return line;
}

/* Keeps one finished old record; false when the store refused it. */
bool keep_legacy(dlr_t* d)
{
    xlog(LOG_DEBUG | DLR, "%s: reading dlr with id %s\n", "dlrs_load", d->id != nullptr ? d->id : "");
    return keep(d) != Outcome::NotSaved;
}

/* Reads the old record file; false when a record could not be stored. */
bool read_legacy(FILE* fp, const char* path)
{
    char piece[kLegacyPiece + 1];
    dlr_t* d = nullptr;
    int field = 0;
    bool stored = true;
    while (std::fgets(piece, sizeof piece, fp) != nullptr) {
        std::string_view line = without_line_end(piece);
        if (!line.empty() && line[0] == '!') {
            if (d == nullptr) {
                d = dlr_create();
                field = 0;
            }
            set_legacy_field(d, field++, line.substr(1));
            continue;
        }
        if (d == nullptr) {
            xlog(LOG_ERROR | DLR, "%s: ignoring %s with old format: %.*s\n", "dlrs_load", path,
                 static_cast<int>(line.size()), line.data());
            return stored;
        }
        stored = keep_legacy(d) && stored;
        d = nullptr;
    }
    if (d != nullptr && field >= kLegacyFields)
        stored = keep_legacy(d) && stored;
    else if (d != nullptr)
        dlr_free(d);
    return stored;
}

/* One "key: value" line of a spool file. */
struct SpoolKey {
    std::string_view key;
    void (*set)(dlr_t* d, std::string_view value);
};

template <time_t dlr_t::*Member>
time_t member_time(const dlr_t* d)
{
    return d->*Member;
}

template <time_t dlr_t::*Member>
void set_member_time(dlr_t* d, time_t when)
{
    d->*Member = when;
}

template <void (*Set)(dlr_t*, time_t)>
void set_time(dlr_t* d, std::string_view value)
{
    long long n = 0;
    if (parse_integer(value, &n))
        Set(d, static_cast<time_t>(n));
}

template <char* dlr_t::*Member>
void set_member_text(dlr_t* d, std::string_view value)
{
    set_text(&(d->*Member), value);
}

template <void (*Set)(dlr_t*, const char*)>
void set_extra_text(dlr_t* d, std::string_view value)
{
    Set(d, std::string(value).c_str());
}

template <char* dlr_t::*Member>
const char* member_text(const dlr_t* d)
{
    return d->*Member;
}

template <int dlr_t::*Member>
void set_member_int(dlr_t* d, std::string_view value)
{
    long long n = 0;
    if (parse_integer(value, &n))
        d->*Member = to_int(n);
}

constexpr SpoolKey kSpoolKeys[] = {
    {"status", set_member_int<&dlr_t::status>},
    {"flags", set_member_int<&dlr_t::flags>},
    {"created", set_time<set_member_time<&dlr_t::created>>},
    {"expires", set_time<set_member_time<&dlr_t::expires>>},
    {"expired", set_time<dlr_set_expired>},
    {"submitted", set_time<set_member_time<&dlr_t::submitted>>},
    {"done", set_time<dlr_set_donets>},
    {"state", [](dlr_t*, std::string_view) {}},
    {"sourceaddr", set_member_text<&dlr_t::sourceaddr>},
    {"destaddr", set_member_text<&dlr_t::destaddr>},
    {"destaddrin",
     [](dlr_t* d, std::string_view value) {
         dlr_set_destaddrin(d, std::string(value).c_str(), 0, 0);
     }},
    {"keyword", set_member_text<&dlr_t::keyword>},
    {"keywordin", set_member_text<&dlr_t::keywordin>},
    {"route", set_member_text<&dlr_t::route>},
    {"dlraddress", set_extra_text<dlr_set_dlraddress>},
    {"dlrpid", set_extra_text<dlr_set_dlrpid>},
    {"connector", set_member_text<&dlr_t::connectorname>},
    {"username", set_member_text<&dlr_t::xusername>},
};

void read_spool_line(dlr_t* d, std::string_view line)
{
    for (const SpoolKey& k : kSpoolKeys) {
        if (line.size() < k.key.size() + 2 || line.substr(0, k.key.size()) != k.key ||
            line.substr(k.key.size(), 2) != ": ")
            continue;
        k.set(d, line.substr(k.key.size() + 2));
        return;
    }
}

/* The id a spool file gives its record: its name without directory,
 * without "dlr-" and without anything from the first ".". */
std::string spool_id(const char* path)
{
    std::string_view name(path);
    size_t slash = name.rfind('/');
    if (slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    if (name.substr(0, kSpoolPrefix.size()) == kSpoolPrefix)
        name.remove_prefix(kSpoolPrefix.size());
    return std::string(name.substr(0, name.find('.')));
}

/* Reads one spool file into a new record; NULL when it cannot be read. */
dlr_t* read_spool_file(const dlr_fileinfo_t* file)
{
    xlog(LOG_DEBUG | DLR, "%s: loading from file %s\n", "dlr_do_load", file->path);
    std::string id = spool_id(file->path);
    FILE* fp = id.empty() ? nullptr : std::fopen(file->path, "r");
    if (fp == nullptr) {
        xlog(LOG_DEBUG | DLR, "%s: could not open file %s\n", "dlr_do_load", file->path);
        return nullptr;
    }
    dlr_t* d = dlr_create();
    set_text(&d->id, id);
    dlr_extra_t* extra = dlr_extra_make(d);
    extra->filename = xstrdup(file->path);
    extra->dirinfo = file->dir;
    char* line = nullptr;
    size_t room = 0;
    for (ssize_t n; (n = getline(&line, &room, fp)) >= 0;) {
        std::string_view text(line, static_cast<size_t>(n));
        if (!text.empty() && text.back() == '\n')
            text.remove_suffix(1);
        read_spool_line(d, text);
    }
    std::free(line);
    std::fclose(fp);
    return d;
}

Outcome load_spool_file(const dlr_fileinfo_t* file)
{
    dlr_t* d = read_spool_file(file);
    return d != nullptr ? keep(d) : Outcome::Unreadable;
}

void free_fileinfo(dlr_fileinfo_t* file)
{
    zek_free(file->path);
    zek_free(file);
}

/* Loads a queued spool file and deletes it once its record is held (and
 * stored when records are); a read-only load leaves it. */
void load_queued(dlr_fileinfo_t* file, bool remove_file)
{
    xlog(LOG_DEBUG2 | DLR, "%s: loading %s\n", "dlr_import", file->path);
    Outcome outcome = load_spool_file(file);
    if (remove_file && (outcome == Outcome::Kept || outcome == Outcome::Dropped))
        dirinfo_unlink(static_cast<dirinfo_t*>(file->dir), file->path);
    periodic_log(kLoadedTitle, "");
    free_fileinfo(file);
}

/* The flags that say where this installation stores a record: they mean
 * nothing to another one, so they are neither exported nor imported. */
constexpr int kStoreFlags = DLR_FLAG_STORED | DLR_FLAG_CHANGED | DLR_FLAG_IN_TC | DLR_FLAG_IN_LEVELDB;

/* The text and time fields of the XML form, in the order written: id,
 * sourceaddr and destaddr (each before its received form) first. */
struct XmlText {
    const char* name;
    const char* (*get)(const dlr_t*);
    void (*set)(dlr_t*, std::string_view);
};
#define ZEK_XML_MEMBER(name, member) {name, member_text<&dlr_t::member>, set_member_text<&dlr_t::member>}
constexpr XmlText kXmlTexts[] = {
    ZEK_XML_MEMBER("id", id),
    ZEK_XML_MEMBER("sourceaddr", sourceaddr),
    ZEK_XML_MEMBER("destaddr", destaddr),
    ZEK_XML_MEMBER("keyword", keyword),
    ZEK_XML_MEMBER("keywordin", keywordin),
    ZEK_XML_MEMBER("connectorname", connectorname),
    ZEK_XML_MEMBER("route", route),
    ZEK_XML_MEMBER("xusername", xusername),
    {"dlraddress", dlr_dlraddress, set_extra_text<dlr_set_dlraddress>},
    {"dlrpid", dlr_dlrpid, set_extra_text<dlr_set_dlrpid>},
    {"pluginarg", dlr_pluginarg, set_extra_text<dlr_set_pluginarg>},
};
#undef ZEK_XML_MEMBER
struct XmlTime {
    const char* name;
    time_t (*get)(const dlr_t*);
    void (*set)(dlr_t*, time_t);
};
constexpr XmlTime kXmlTimes[] = {
    {"created", member_time<&dlr_t::created>, set_member_time<&dlr_t::created>},
    {"expires", member_time<&dlr_t::expires>, set_member_time<&dlr_t::expires>},
    {"expired", dlr_expired, dlr_set_expired},
    {"submitted", member_time<&dlr_t::submitted>, set_member_time<&dlr_t::submitted>},
    {"donets", dlr_donets, dlr_set_donets},
};

/* The XML form of one record. */
void put_typed(vbuf_t* out, const char* tag, const char* ton, const char* npi, dlr_address_t ta)
{
    persist_appendxml_string(out, tag, ta.address);
    persist_appendxml_int(out, ton, ta.ton);
    persist_appendxml_int(out, npi, ta.npi);
}


}  // namespace

void dlr_export_one(vbuf_t* out, const dlr_t* d)
{
    vbuf_append(out, "<dlr>\n");
    persist_appendxml_string(out, "id", d->id);
    persist_appendxml_int(out, "status", d->status);
    persist_appendxml_int(out, "flags", d->flags & ~kStoreFlags);
    for (const XmlTime& t : kXmlTimes)
        persist_appendxml_time(out, t.name, t.get(d));
    persist_appendxml_string(out, "sourceaddr", d->sourceaddr);
    put_typed(out, "sourceaddrin", "sourceaddrton", "sourceaddrnpi", dlr_sourceaddrin(d));
    persist_appendxml_string(out, "destaddr", d->destaddr);
    put_typed(out, "destaddrin", "destaddrton", "destaddrnpi", dlr_destaddrin(d));
    for (size_t i = 3; i < std::size(kXmlTexts); i++)
        persist_appendxml_string(out, kXmlTexts[i].name, kXmlTexts[i].get(d));
    vbuf_append(out, "</dlr>\n");
}

void dlrs_load(const char* path)
{
    FILE* fp = std::fopen(path, "r");
    if (fp == nullptr)
        return;
    bool stored = dlr_state != nullptr && read_legacy(fp, path);
    std::fclose(fp);
    /* A record the store refused would be lost with the file. */
    if (stored)
        unlink(path);
    else
        xlog(LOG_ERROR | DLR, "%s: %s kept: a record could not be stored\n", "dlrs_load", path);
}

dlr_t* dlr_do_load(dlr_fileinfo_t* fileinfo)
{
    dlr_t* d = read_spool_file(fileinfo);
    return d != nullptr && keep(d) != Outcome::Dropped ? d : nullptr;
}

void dlr_load(const char* path, void* dirinfo)
{
    if (dlr_state == nullptr || path == nullptr)
        return;
    auto* file = static_cast<dlr_fileinfo_t*>(zek_calloc(1, sizeof(dlr_fileinfo_t)));
    file->dir = dirinfo;
    file->path = xstrdup(path);
    bool queued = false;
    {
        mutex_guard guard(dlr_state->id_lock);
        if (!dlr_state->imported) {
            dlr_state->dlr_load_list.push_back(file);
            queued = true;
        }
    }
    periodic_log(kQueuedTitle, "");
    /* The spool walk can come after the import: such a file is loaded at
     * once rather than waiting for an import that already ran. */
    if (!queued)
        load_queued(file, true);
}

int dlr_import(int convert)
{
    xlog(LOG_DEBUG | DLR, "%s: enter\n", "dlr_import");
    if (dlr_state == nullptr)
        return 0;
    if (dlr_db_loadall(convert ? 0 : 1) != 0)
        return -1;
    std::vector<dlr_fileinfo_t*> files;
    {
        mutex_guard guard(dlr_state->id_lock);
        files.swap(dlr_state->dlr_load_list);
        dlr_state->imported = true;
    }
    int persist = dlr_settings.persistdlrs.exchange(convert ? 1 : 0);
    for (dlr_fileinfo_t* file : files)
        load_queued(file, convert != 0);
    dlr_settings.persistdlrs = persist;
    xlog(LOG_INFO | DLR, "%s: done\n", "dlr_import");
    return 0;
}

/* Records rendered per hold of the id index during an export: the index
 * is held while a slice is rendered, never while it is written out, so a
 * slow export file does not hold up new messages and their reports. */
constexpr size_t kExportSlice = 1000;

void dlr_export(FILE* file)
{
    xlog(LOG_INFO | DLR, "%s: enter\n", "dlr_export");
    if (dlr_state != nullptr && file != nullptr) {
        /* The ids first; a record removed before its slice is rendered
         * is left out, as it would be had the export started later. */
        std::vector<std::string> ids;
        {
            mutex_guard guard(dlr_state->id_lock);
            ids.reserve(dlr_state->idmap.size());
            dlr_state->idmap.for_each([&ids](const dlr_t* d) { ids.emplace_back(d->id); });
        }
        vbuf_t text;
        vbuf_init0(&text);
        for (size_t at = 0; at < ids.size(); at += kExportSlice) {
            vbuf_init(&text);
            {
                mutex_guard guard(dlr_state->id_lock);
                for (size_t i = at; i < ids.size() && i < at + kExportSlice; i++) {
                    dlr_t* found = dlr_state->idmap.find(ids[i]);
                    if (found == nullptr)
                        continue;
                    /* Its flags are read under the claim lock. */
                    mutex_guard claim(dlr_claim_lock(found));
                    dlr_export_one(&text, found);
                }
            }
            std::fwrite(vbuf_tostring(&text), 1, static_cast<size_t>(vbuf_length(&text)), file);
        }
        vbuf_freeptr(&text);
    }
    xlog(LOG_INFO | DLR, "%s: done\n", "dlr_export");
}

namespace {

/* One field of an imported "dlr" element; other names are ignored. */
void set_xml_field(dlr_t* d, const xmlfield_t* f)
{
    std::string_view name = f->name;
    std::string_view text(f->value, static_cast<size_t>(f->length));
    for (const XmlText& t : kXmlTexts)
        if (name == t.name) {
            t.set(d, text);
            return;
        }
    for (const XmlTime& t : kXmlTimes)
        if (name == t.name) {
            t.set(d, static_cast<time_t>(xmlfield_int64(f)));
            return;
        }
    if (name == "status")
        d->status = xmlfield_int(f);
    else if (name == "flags")
        d->flags = xmlfield_int(f);
    else if (name == "sourceaddrin")
        dlr_set_sourceaddrin(d, std::string(text).c_str(), d->sourceaddrton, d->sourceaddrnpi);
    else if (name == "destaddrin")
        dlr_set_destaddrin(d, std::string(text).c_str(), d->destaddrton, d->destaddrnpi);
    else if (name == "sourceaddrton")
        d->sourceaddrton = dlr_address_number(xmlfield_int(f));
    else if (name == "sourceaddrnpi")
        d->sourceaddrnpi = dlr_address_number(xmlfield_int(f));
    else if (name == "destaddrton")
        d->destaddrton = dlr_address_number(xmlfield_int(f));
    else if (name == "destaddrnpi")
        d->destaddrnpi = dlr_address_number(xmlfield_int(f));
}

}  // namespace

int dlr_import_xml(const xmlrecord_t* record, const persist_xmlinfo_t*)
{
    if (dlr_state == nullptr)
        return -1;
    dlr_t* d = dlr_create();
    for (int i = 0; i < record->nfields; i++) {
        xlog(LOG_DEBUG2 | DLR, "%s: Got child `%s'\n", "persist_parsexml_dlr", record->fields[i].name);
        set_xml_field(d, &record->fields[i]);
    }
    d->flags &= ~kStoreFlags;
    int persist = dlr_settings.persistdlrs.exchange(1);
    Outcome outcome = keep(d);
    dlr_settings.persistdlrs = persist;
    return outcome == Outcome::NotSaved ? -1 : 0;
}
