#include "model/queuetype.h"

#include <sys/time.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <unordered_map>

#include "base/charset.h"
#include "base/dns.h"
#include "base/encode.h"
#include "base/hooks.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/mutex.h"

namespace {

/* Where a key lives in the entry. */
enum class Kind {
    holder,     /* the option holder */
    id,         /* id_private and id_s */
    text,       /* a text option member */
    textbuf,    /* REMOTEIP, XUSERNAME: a plain buffer */
    number,     /* an integer option member */
    deltime,    /* deltime and the holder */
    instance,   /* instance and the holder */
    endsecs,    /* plain member */
    endmsecs,   /* plain member */
    udhfield,   /* a port or concatenation field of udh */
    udh,        /* the whole header */
    messagelen, /* derived, cannot be set */
};

struct Member {
    int key;
    size_t offset;
    Kind kind;
};

constexpr Member members[] = {
    {QE_KEY_SOURCEADDR, offsetof(QE, sourceaddr), Kind::text},
    {QE_KEY_SOURCEADDRTON, offsetof(QE, sourceaddrton), Kind::number},
    {QE_KEY_SOURCEADDRNPI, offsetof(QE, sourceaddrnpi), Kind::number},
    {QE_KEY_SOURCESUBADDRESS, offsetof(QE, sourcesubaddr), Kind::text},
    {QE_KEY_DESTADDR, offsetof(QE, destaddr), Kind::text},
    {QE_KEY_DESTADDRTON, offsetof(QE, destaddrton), Kind::number},
    {QE_KEY_DESTADDRNPI, offsetof(QE, destaddrnpi), Kind::number},
    {QE_KEY_MESSAGE, offsetof(QE, message), Kind::text},
    {QE_KEY_VP, offsetof(QE, vp), Kind::number},
    {QE_KEY_DLR, offsetof(QE, dlr), Kind::number},
    {QE_KEY_USERNAME, offsetof(QE, username), Kind::text},
    {QE_KEY_MSGTYPE, offsetof(QE, msgtype), Kind::number},
    {QE_KEY_MSGCLASS, offsetof(QE, msgclass), Kind::number},
    {QE_KEY_CHARCODE, offsetof(QE, charcode), Kind::number},
    {QE_KEY_PRIORITY, offsetof(QE, priority), Kind::number},
    {QE_KEY_SMSCOP, offsetof(QE, smscop), Kind::number},
    {QE_KEY_ROUTE, offsetof(QE, route), Kind::text},
    {QE_KEY_MESSAGEMODE, offsetof(QE, msgmode), Kind::number},
    {QE_KEY_CONNECTOR, offsetof(QE, connector), Kind::text},
    {QE_KEY_STATUS, offsetof(QE, xlpstatus), Kind::number},
    {QE_KEY_SMSCID, offsetof(QE, smscid), Kind::text},
    {QE_KEY_STARTSECS, offsetof(QE, startsecs), Kind::number},
    {QE_KEY_STARTMSECS, offsetof(QE, startmsecs), Kind::number},
    {QE_KEY_DCS, offsetof(QE, dcs), Kind::number},
    {QE_KEY_QPRIORITY, offsetof(QE, qpriority), Kind::number},
    {QE_KEY_PDUSEQMAX, offsetof(QE, npdus), Kind::number},
    {QE_KEY_ORIGSOURCEADDR, offsetof(QE, origsourceaddr), Kind::text},
    {QE_KEY_ORIGDESTADDR, offsetof(QE, origdestaddr), Kind::text},
    {QE_KEY_CHARGE, offsetof(QE, charge), Kind::text},
    {QE_KEY_CHARGE_COST, offsetof(QE, charge_cost), Kind::text},
    {QE_KEY_CHARGE_RESELLER, offsetof(QE, charge_reseller), Kind::text},
};

/* Where a key that is not a member lives. */
constexpr Kind kind_of_other(int key)
{
    switch (key) {
    case QE_KEY_ID:
        return Kind::id;
    case QE_KEY_REMOTEIP:
    case QE_KEY_XUSERNAME:
        return Kind::textbuf;
    case QE_KEY_DELTIME:
        return Kind::deltime;
    case QE_KEY_INSTANCE:
        return Kind::instance;
    case QE_KEY_ENDSECS:
        return Kind::endsecs;
    case QE_KEY_ENDMSECS:
        return Kind::endmsecs;
    case QE_KEY_SOURCEPORT:
    case QE_KEY_DESTPORT:
    case QE_KEY_CONCATSMSREF:
    case QE_KEY_CONCATSMSSEQ:
    case QE_KEY_CONCATSMSMAX:
        return Kind::udhfield;
    case QE_KEY_UDH:
        return Kind::udh;
    case QE_KEY_MESSAGELEN:
        return Kind::messagelen;
    default:
        return Kind::holder;
    }
}

/* Every read and write of an entry's option asks where its key lives:
 * the answer for each key of the table is worked out once, when the
 * program is compiled. Keys past the table are kept in the holder. */
constexpr int kPlacedKeys = 256;

struct Place {
    int member; /* index into members, or -1 */
    Kind kind;
};

constexpr std::array<Place, kPlacedKeys> make_places()
{
    std::array<Place, kPlacedKeys> places{};
    for (int key = 0; key < kPlacedKeys; key++)
        places[static_cast<size_t>(key)] = {-1, kind_of_other(key)};
    for (size_t i = 0; i < std::size(members); i++)
        places[static_cast<size_t>(members[i].key)] = {static_cast<int>(i), members[i].kind};
    return places;
}

constexpr std::array<Place, kPlacedKeys> places = make_places();

bool placed(int key) { return key >= 0 && key < kPlacedKeys; }

const Member* find_member(int key)
{
    if (!placed(key))
        return nullptr;
    int member = places[static_cast<size_t>(key)].member;
    return member >= 0 ? &members[member] : nullptr;
}

Kind kind_of(int key) { return placed(key) ? places[static_cast<size_t>(key)].kind : kind_of_other(key); }

/* Keys whose value is an integer kept outside the holder. */
bool is_integer_cached(Kind kind)
{
    switch (kind) {
    case Kind::number:
    case Kind::deltime:
    case Kind::instance:
    case Kind::endsecs:
    case Kind::endmsecs:
    case Kind::udhfield:
        return true;
    default:
        return false;
    }
}

xlp_option_t* member_option(QE* qe, int key)
{
    const Member* m = find_member(key);
    return m ? reinterpret_cast<xlp_option_t*>(reinterpret_cast<char*>(qe) + m->offset) : nullptr;
}

const xlp_option_t* member_option(const QE* qe, int key)
{
    const Member* m = find_member(key);
    return m ? reinterpret_cast<const xlp_option_t*>(reinterpret_cast<const char*>(qe) + m->offset) : nullptr;
}

vbuf_t* text_buffer(QE* qe, int key) { return key == QE_KEY_REMOTEIP ? &qe->remoteip : &qe->xusername; }

const vbuf_t* text_buffer(const QE* qe, int key) { return key == QE_KEY_REMOTEIP ? &qe->remoteip : &qe->xusername; }

int32_t* udh_field(udh_t* udh, int key)
{
    switch (key) {
    case QE_KEY_SOURCEPORT:
        return &udh->sourceport;
    case QE_KEY_DESTPORT:
        return &udh->destport;
    case QE_KEY_CONCATSMSREF:
        return &udh->concatref;
    case QE_KEY_CONCATSMSSEQ:
        return &udh->concatseq;
    default:
        return &udh->concatmax;
    }
}

int clamp_int(int64_t value)
{
    return value < INT_MIN ? INT_MIN : value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

bool fits_int(int64_t value) { return value >= INT_MIN && value <= INT_MAX; }

bool is_present(const xlp_option_t* option) { return option && !(option->flags & XLP_OPTION_DELETED); }

/* The leading number of len bytes with base prefix (decimal, 0x
 * hexadecimal, leading-0 octal); false when no number leads or it does
 * not fit in 64 bits. */
bool leading_number(const void* bytes, int len, int64_t* out)
{
    if (!bytes || len <= 0)
        return false;
    std::string text(static_cast<const char*>(bytes), static_cast<size_t>(len));
    const char* start = text.c_str();
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(start, &end, 0);
    if (end == start || errno == ERANGE)
        return false;
    *out = value;
    return true;
}

void set_id(QE* qe, int64_t id)
{
    qe->id_private = id;
    std::snprintf(qe->id_s, sizeof qe->id_s, "%lld", static_cast<long long>(id));
}

/* Releases that later layers install. */
qe_hooks_t hooks;

/* Objects that a copy shares with its source: how many holders beyond
 * the first each one has. */
mutex_t share_lock = MUTEX_INITIALIZER;
std::unordered_map<const void*, int> shared_objects;

void share_one(const void* object)
{
    if (!object)
        return;
    mutex_guard guard(&share_lock);
    shared_objects[object]++;
}

/* True when another entry still holds the object: this holder only
 * drops its share. */
bool unshare_one(const void* object)
{
    if (!object)
        return false;
    mutex_guard guard(&share_lock);
    auto it = shared_objects.find(object);
    if (it == shared_objects.end())
        return false;
    if (--it->second == 0)
        shared_objects.erase(it);
    return true;
}

void release_list(pbuf_t* list, bool owns_elements)
{
    if (!list || unshare_one(list))
        return;
    if (!owns_elements)
        list->func_free = PBUF_NOTOWNED;
    pbuf_free(list);
}

void release_with(void* object, pbuf_func_free_t release)
{
    if (!object || unshare_one(object))
        return;
    if (release)
        release(object);
    else
        zek_free(object);
}

void refuse_messagelen(const QE* qe, const char* func, int value)
{
    xlog(LOG_WARNING, "%s: Trying to set message len to %d on message %s\n", func, value, qe->id_s);
}

void ensure_udh(QE* qe)
{
    if (!qe->udh)
        qe->udh = udh_create(UDH_FLAG_ALWAYS_CONCAT);
}

/* An int option while the value fits, else a 64-bit one. */
void set_int64(xlp_option_t* option, int64_t value)
{
    if (fits_int(value))
        xlp_option_setint(option, static_cast<int>(value));
    else
        xlp_option_setint64(option, value);
}

/* Stores an integer value of a cached key. Returns false for DELTIME and
 * INSTANCE, whose writer also keeps a holder entry. */
bool store_cached(QE* qe, int key, int64_t value)
{
    switch (kind_of(key)) {
    case Kind::id:
        set_id(qe, value);
        return true;
    case Kind::text:
    case Kind::number:
        set_int64(member_option(qe, key), value);
        return true;
    case Kind::textbuf: {
        vbuf_t* buffer = text_buffer(qe, key);
        vbuf_init(buffer);
        vbuf_appendint64(buffer, value);
        return true;
    }
    case Kind::deltime:
        qe->deltime = static_cast<time_t>(value);
        return false;
    case Kind::instance:
        qe->instance = clamp_int(value);
        return false;
    case Kind::endsecs:
        qe->endsecs = static_cast<time_t>(value);
        return true;
    case Kind::endmsecs:
        qe->endmsecs = clamp_int(value);
        return true;
    case Kind::udhfield:
        ensure_udh(qe);
        *udh_field(qe->udh, key) = clamp_int(value);
        return true;
    default:
        return true;
    }
}

/* The holder entry that an adder reuses: the first deleted one, else a
 * new one; NULL for a key of 0 or below, which the holder never takes. */
xlp_option_t* reuse_deleted(QE* qe, int key)
{
    xlp_option_t* option = xlp_oh_get_deleted(&qe->oh, key);
    if (option || key <= 0)
        return option;
    option = xlp_option_create(key);
    xlp_oh_add0(&qe->oh, option);
    return option;
}

/* The one path of the integer adders and replacers: MESSAGELEN is refused
 * (logged under caller), UDH is not set from a number, a cached key is
 * stored in its member; hold (kind) then writes the holder entry of a
 * holder key, and of DELTIME and INSTANCE, which are kept in both. */
template <typename Hold>
void set_integer(QE* qe, int key, int64_t value, const char* caller, Hold hold)
{
    if (!qe)
        return;
    Kind kind = kind_of(key);
    if (kind == Kind::messagelen) {
        refuse_messagelen(qe, caller, clamp_int(value));
        return;
    }
    if (kind == Kind::udh)
        return;
    if (kind == Kind::holder || !store_cached(qe, key, value))
        hold(kind);
}

/* An option written by add0 to a text member: a copy with state NEW that
 * keeps the source's presence. */
void replace_member(xlp_option_t* member, const xlp_option_t* option)
{
    int key = member->key;
    xlp_option_clear(member);
    xlp_option_init_from(member, option);
    member->key = key;
    xlp_option_setdeleted(member, xlp_option_isdeleted(option));
}

/* The generated options of the walk live on the stack. */
struct TempOption {
    xlp_option_t option;
    explicit TempOption(int key) { xlp_option_init_with_key(&option, key); }
    ~TempOption() { xlp_option_clear(&option); }
    TempOption(const TempOption&) = delete;
    TempOption& operator=(const TempOption&) = delete;
};

/* Calls func for an option of the fixed walk when it matches the walk:
 * present ones in the present walk, deleted ones in the deleted walk. */
void visit(xlp_option_t* option, bool present, qe_option_func_t func, void* arg, int deleted)
{
    if (present == !deleted)
        func(option, arg);
}

void visit_member(QE* qe, int key, qe_option_func_t func, void* arg, int deleted)
{
    xlp_option_t* option = member_option(qe, key);
    visit(option, is_present(option), func, arg, deleted);
}

/* A member written only above a threshold in the present walk; in the
 * deleted walk it appears when deleted. */
void visit_member_if(QE* qe, int key, bool wanted, qe_option_func_t func, void* arg, int deleted)
{
    xlp_option_t* option = member_option(qe, key);
    if (deleted ? !is_present(option) : (is_present(option) && wanted))
        func(option, arg);
}

void visit_text_buffer(const vbuf_t* buffer, int key, qe_option_func_t func, void* arg, int deleted)
{
    TempOption temp(key);
    bool present = vbuf_length(buffer) > 0;
    if (present)
        xlp_option_setstring(&temp.option, vbuf_tostring(buffer), vbuf_length(buffer));
    xlp_option_setdeleted(&temp.option, !present);
    visit(&temp.option, present, func, arg, deleted);
}

void visit_udh(QE* qe, qe_option_func_t func, void* arg, int deleted)
{
    TempOption temp(QE_KEY_UDH);
    udh_generate(qe->udh, &temp.option.vbuf);
    bool present = vbuf_length(&temp.option.vbuf) > 0;
    temp.option.valuetype = XLP_TYPE_STRING;
    temp.option.state = qe->udh_state;
    xlp_option_setdeleted(&temp.option, !present);
    if (present == !deleted) {
        func(&temp.option, arg);
        qe->udh_state = temp.option.state;
    }
}

int member_int(const QE* qe, int key, int defval) { return xlp_option_getint(member_option(qe, key), defval); }

/* The XML form. */

/* Keys always written in hexadecimal. */
constexpr int xml_hex_keys[] = {5, 11, 14, 16, 115, 116, 156, 171, 181};

bool is_xml_hex_key(int key)
{
    for (int k : xml_hex_keys)
        if (k == key)
            return true;
    return false;
}

void xml_name(int key, vbuf_t* name)
{
    const char* keyword = xlp_getkeyword(key);
    if (keyword) {
        vbuf_append_lower(name, keyword, static_cast<int>(std::strlen(keyword)));
        return;
    }
    vbuf_append(name, "num_");
    vbuf_appendint(name, key);
}

}  // namespace

void qe_hooks_install(const qe_hooks_t* installed) { hooks_install(hooks, installed); }

const qe_hooks_t* qe_get_hooks(void) { return &hooks; }

/* Creation and release. */

namespace {

/* The state every entry starts in, apart from what each entry owns (its
 * option holder's array and its lock) and its time. */
QE* build_fresh_entry()
{
    auto* qe = static_cast<QE*>(zek_calloc(1, sizeof(QE)));
    qe->endmsecs = INT_MIN;
    qe->instance = -1;
    qe->deltime = -1;
    qe->endsecs = -1;
    for (const Member& m : members)
        xlp_option_init_with_key(member_option(qe, m.key), m.key);
    xlp_option_setint(&qe->msgtype, XLP_MSGTYPE_NORMAL);
    xlp_option_setint(&qe->xlpstatus, XLP_STATUS_QUEUED);
    xlp_option_setint(&qe->msgmode, -1);
    xlp_option_setint(&qe->priority, XLP_PRIORITY_NORMAL);
    xlp_option_setint(&qe->qpriority, 3);
    vbuf_init0(&qe->remoteip);
    vbuf_init0(&qe->xusername);
    qe->udh_state = XLP_STATE_NEW;
    profiling_init(&qe->profdata);
    return qe;
}

/* Built once and copied for every message and report: setting up each
 * member anew cost several times what the copy does. Its buffers hold
 * their text in their inline area, so a copy owns nothing of it. */
const QE& fresh_entry()
{
    static const QE* const built = build_fresh_entry();
    return *built;
}

/* A copied buffer still points at the inline area of the one it was
 * copied from. */
void rebase(vbuf_t* copy, const vbuf_t* source)
{
    if (source->ptr == source->abuf)
        copy->ptr = copy->abuf;
}

xlp_option_t* option_at(QE* qe, const Member& m)
{
    return reinterpret_cast<xlp_option_t*>(reinterpret_cast<char*>(qe) + m.offset);
}

const xlp_option_t* option_at(const QE* qe, const Member& m)
{
    return reinterpret_cast<const xlp_option_t*>(reinterpret_cast<const char*>(qe) + m.offset);
}

}  // namespace

QE* qe_create_at2(time_t secs, int usecs)
{
    const QE& fresh = fresh_entry();
    auto* qe = static_cast<QE*>(zek_malloc(sizeof(QE)));
    std::memcpy(static_cast<void*>(qe), &fresh, sizeof(QE));
    for (const Member& m : members)
        rebase(&option_at(qe, m)->vbuf, &option_at(&fresh, m)->vbuf);
    rebase(&qe->remoteip, &fresh.remoteip);
    rebase(&qe->xusername, &fresh.xusername);
    xlp_oh_init(&qe->oh, 8);
    qe->holduntil.tv_sec = secs;
    qe->holduntil.tv_usec = usecs;
    qe->lock = mutex_create2();
    return qe;
}

QE* qe_create_at(time_t secs) { return qe_create_at2(secs, 0); }

QE* qe_create_at_timeval(const struct timeval* tv)
{
    return tv ? qe_create_at2(tv->tv_sec, static_cast<int>(tv->tv_usec)) : qe_create_at2(0, 0);
}

QE* qe_create(void)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    return qe_create_at_timeval(&now);
}

void qe_share(QE* copy, const QE* source)
{
    if (!copy || !source)
        return;
    copy->parts = source->parts;
    copy->merged_parts = source->merged_parts;
    copy->dlr_post_response = source->dlr_post_response;
    copy->post_response = source->post_response;
    copy->dlr_proxydata = source->dlr_proxydata;
    copy->entryinfo = source->entryinfo;
    copy->proxydata = source->proxydata;
    copy->proxydata_free = source->proxydata_free;
    share_one(copy->parts);
    share_one(copy->merged_parts);
    share_one(copy->dlr_proxydata);
    share_one(copy->entryinfo);
    share_one(copy->proxydata);
}

void qe_free0(QE* qe)
{
    if (!qe)
        return;
    xlp_oh_destroy(&qe->oh);
    /* The entry goes: its texts are released, not set up anew. */
    for (const Member& m : members)
        vbuf_freeptr(&option_at(qe, m)->vbuf);
    vbuf_freeptr(&qe->remoteip);
    vbuf_freeptr(&qe->xusername);
    udh_free(qe->udh);
    release_list(qe->parts, true);
    release_list(qe->preferredroute, false);
    release_list(qe->merged_parts, true);
    url_free(qe->url);
    release_with(qe->mms, hooks.mms_destroy);
    release_with(qe->dlr_proxydata, nullptr);
    release_with(qe->entryinfo, hooks.entryinfo_free);
    release_with(qe->proxydata, qe->proxydata_free);
    if (qe->op) {
        if (qe->op_free)
            qe->op_free(qe->op);
        else
            zek_free(qe->op);
    }
    zek_free(qe->fetched_for);
    mutex_destroy(qe->lock);
    profiling_release(&qe->profdata);
    zek_free(qe);
}

void qe_free2(QE* qe, int dounlink)
{
    if (!qe)
        return;
    if (dounlink && (qe->flags & QE_FLAG_STORED) && hooks.store_remove)
        hooks.store_remove(qe);
    dns_releasedomain(qe->domaininfo);
    qe_free0(qe);
}

void qe_free(QE* qe) { qe_free2(qe, 1); }

int qe_lock(QE* qe) { return qe ? mutex_lock(qe->lock) : 0; }

const char* qe_id_s(const QE* qe) { return qe ? qe->id_s : ""; }

int64_t qe_id_i(const QE* qe) { return qe ? qe->id_private : 0; }

int qe_gettries(const QE* qe) { return qe ? qe->tries : 0; }

/* Reading options. */

const char* qe_get_message(const QE* qe, int* len, int* flags)
{
    if (!qe) {
        if (len)
            *len = 0;
        return nullptr;
    }
    const xlp_option_t* shadow = xlp_option_get0(&qe->oh, QE_KEY_MESSAGE_NOT_PERSISTED);
    if (shadow) {
        if (flags)
            *flags |= 1;
        return xlp_option_get2(shadow, len);
    }
    return xlp_option_get2(&qe->message, len);
}

const char* qe_option_get2(const QE* qe, int key, int* len)
{
    if (len)
        *len = 0;
    if (!qe)
        return nullptr;
    switch (kind_of(key)) {
    case Kind::id:
        if (!qe->id_s[0])
            return nullptr;
        if (len)
            *len = static_cast<int>(std::strlen(qe->id_s));
        return qe->id_s;
    case Kind::text:
        if (key == QE_KEY_MESSAGE)
            return qe_get_message(qe, len, nullptr);
        return xlp_option_get2(member_option(qe, key), len);
    case Kind::textbuf: {
        const vbuf_t* buffer = text_buffer(qe, key);
        if (vbuf_length(buffer) == 0)
            return nullptr;
        if (len)
            *len = vbuf_length(buffer);
        return vbuf_tostring(buffer);
    }
    default:
        return xlp_oh_get2(&qe->oh, key, len);
    }
}

const char* qe_option_get(const QE* qe, int key) { return qe_option_get2(qe, key, nullptr); }

void qe_option_to_vbuf(const QE* qe, int key, vbuf_t* vbuf)
{
    if (!vbuf)
        return;
    vbuf_init(vbuf);
    int len = 0;
    const char* text = qe_option_get2(qe, key, &len);
    vbuf_append2(vbuf, text, len);
}

int qe_option_getint(const QE* qe, int key, int defval)
{
    if (!qe)
        return defval;
    switch (kind_of(key)) {
    case Kind::number:
        if (key == QE_KEY_MESSAGEMODE)
            return member_int(qe, key, -1);
        if (key == QE_KEY_STARTSECS)
            return static_cast<int>(qe_option_gettime(qe, key, defval));
        return member_int(qe, key, defval);
    case Kind::messagelen:
        return is_present(&qe->message) ? vbuf_length(&qe->message.vbuf) : 0;
    case Kind::deltime:
        return static_cast<int>(static_cast<uint32_t>(qe->deltime));
    case Kind::instance:
        return qe->instance;
    case Kind::endsecs:
        return static_cast<int>(qe_option_gettime(qe, key, defval));
    case Kind::endmsecs:
        return qe->endmsecs >= 0 ? qe->endmsecs : defval;
    case Kind::udhfield: {
        if (!qe->udh)
            return defval;
        int value = *udh_field(qe->udh, key);
        return value >= 0 ? value : defval;
    }
    default:
        return xlp_oh_getint(&qe->oh, key, defval);
    }
}

int64_t qe_option_getint64(const QE* qe, int key, int64_t defval)
{
    if (!qe)
        return defval;
    switch (kind_of(key)) {
    case Kind::id:
    case Kind::text:
    case Kind::textbuf:
    case Kind::udh:
    case Kind::holder:
        return xlp_oh_getint64(&qe->oh, key, defval);
    case Kind::number:
        if (key == QE_KEY_MESSAGEMODE)
            return member_int(qe, key, -1);
        return xlp_option_getint64(member_option(qe, key), defval);
    case Kind::deltime:
        return qe->deltime;
    case Kind::endsecs:
        return qe->endsecs >= 0 ? qe->endsecs : defval;
    default:
        return qe_option_getint(qe, key, clamp_int(defval));
    }
}

time_t qe_option_gettime(const QE* qe, int key, time_t defval)
{
    if (!qe)
        return defval;
    switch (key) {
    case QE_KEY_VP:
        return member_int(qe, key, static_cast<int>(defval));
    case QE_KEY_DELTIME:
        return qe->deltime;
    case QE_KEY_STARTSECS:
        return xlp_option_gettime(&qe->startsecs, defval);
    case QE_KEY_ENDSECS:
        return qe->endsecs >= 0 ? qe->endsecs : defval;
    default:
        return xlp_oh_gettime(&qe->oh, key, defval);
    }
}

int qe_option_gettype(const QE* qe, int key)
{
    if (!qe)
        return -1;
    switch (kind_of(key)) {
    case Kind::text:
    case Kind::textbuf:
        return XLP_TYPE_STRING;
    case Kind::number:
        if (key == QE_KEY_PDUSEQMAX)
            break;
        return XLP_TYPE_INT;
    case Kind::deltime:
    case Kind::instance:
    case Kind::endsecs:
    case Kind::endmsecs:
    case Kind::udhfield:
    case Kind::messagelen:
        return XLP_TYPE_INT;
    default:
        break;
    }
    const xlp_option_t* option = xlp_option_get0(&qe->oh, key);
    return option ? option->valuetype : -1;
}

/* Writing options. */

void qe_option_delete(QE* qe, int key)
{
    if (!qe)
        return;
    switch (kind_of(key)) {
    case Kind::text:
    case Kind::number:
        if (key == QE_KEY_MSGTYPE)
            xlp_option_setint(&qe->msgtype, XLP_MSGTYPE_NORMAL);
        else
            xlp_option_setdeleted(member_option(qe, key), 1);
        return;
    case Kind::textbuf:
        vbuf_init(text_buffer(qe, key));
        return;
    case Kind::deltime:
        /* Both copies go, so that a deleted deferral does not come back
         * from the store. */
        qe->deltime = -1;
        xlp_option_delete(&qe->oh, key);
        return;
    case Kind::instance:
        qe->instance = -1;
        xlp_option_delete(&qe->oh, key);
        return;
    case Kind::endsecs:
        qe->endsecs = -1;
        return;
    case Kind::endmsecs:
        qe->endmsecs = INT_MIN;
        return;
    case Kind::udhfield:
        /* -1 is "none": a deleted port is never sent as port 0. */
        if (qe->udh)
            *udh_field(qe->udh, key) = -1;
        return;
    default:
        xlp_option_delete(&qe->oh, key);
        return;
    }
}

void qe_option_add2(QE* qe, int key, const void* value, int len)
{
    if (!qe || len < 0)
        return;
    if (!value)
        len = 0;
    Kind kind = kind_of(key);
    int64_t number = 0;
    switch (kind) {
    case Kind::messagelen:
        refuse_messagelen(qe, __func__, leading_number(value, len, &number) ? clamp_int(number) : 0);
        return;
    case Kind::id:
        if (leading_number(value, len, &number))
            set_id(qe, number);
        return;
    case Kind::udh:
        qe_update_udh(qe, value, nullptr, len, 0);
        return;
    case Kind::textbuf: {
        vbuf_t* buffer = text_buffer(qe, key);
        vbuf_init(buffer);
        vbuf_append2(buffer, value, len);
        return;
    }
    case Kind::text:
        xlp_option_setstring(member_option(qe, key), value ? value : "", len);
        return;
    default:
        break;
    }
    if (key == QE_KEY_CHARCODE) {
        std::string name(value ? static_cast<const char*>(value) : "", static_cast<size_t>(len));
        int code = charcode_parse(name.c_str());
        qe_option_addint(qe, key, code < 0 ? CHARCODE_LATIN1 : code);
        return;
    }
    if (is_integer_cached(kind)) {
        qe_option_delete(qe, key);
        if (!leading_number(value, len, &number))
            return;
        if (store_cached(qe, key, number))
            return;
        set_int64(reuse_deleted(qe, key), number);
        return;
    }
    xlp_option_t* option = xlp_oh_get_deleted(&qe->oh, key);
    if (option) {
        xlp_option_setstring(option, value ? value : "", len);
        return;
    }
    option = xlp_option_create(key);
    xlp_option_setstring(option, value ? value : "", len);
    qe_option_add0(qe, option);
}

void qe_option_add(QE* qe, int key, const char* text)
{
    if (!text)
        return;
    qe_option_add2(qe, key, text, static_cast<int>(std::strlen(text)));
}

void qe_option_add0(QE* qe, xlp_option_t* option)
{
    if (!option)
        return;
    if (!qe) {
        xlp_option_free(option);
        return;
    }
    int key = option->key;
    Kind kind = kind_of(key);
    if (kind == Kind::holder) {
        xlp_oh_add0(&qe->oh, option);
        return;
    }
    if (kind == Kind::text) {
        replace_member(member_option(qe, key), option);
        xlp_option_free(option);
        return;
    }
    if (!is_present(option)) {
        xlp_option_free(option);
        return;
    }
    if (kind == Kind::messagelen) {
        refuse_messagelen(qe, __func__, xlp_option_getint(option, 0));
        xlp_option_free(option);
        return;
    }
    if (option->valuetype == XLP_TYPE_STRING || !is_integer_cached(kind)) {
        /* Text for an integer key, and the keys set from text (ID, UDH,
         * REMOTEIP, XUSERNAME), take the text path. */
        int len = 0;
        const char* text = xlp_option_get2(option, &len);
        qe_option_add2(qe, key, text, len);
        xlp_option_free(option);
        return;
    }
    if (store_cached(qe, key, xlp_option_getint64(option, 0))) {
        xlp_option_free(option);
        return;
    }
    xlp_oh_add0(&qe->oh, option);
}

void qe_option_addint(QE* qe, int key, int value)
{
    set_integer(qe, key, value, __func__, [=](Kind) { xlp_option_setint(reuse_deleted(qe, key), value); });
}

void qe_option_addint64(QE* qe, int key, int64_t value)
{
    if (fits_int(value)) {
        qe_option_addint(qe, key, static_cast<int>(value));
        return;
    }
    set_integer(qe, key, value, __func__, [=](Kind kind) {
        if (kind == Kind::holder)
            xlp_option_addint64(&qe->oh, key, value);
        else
            xlp_option_setint64(reuse_deleted(qe, key), value);
    });
}

void qe_option_addtime(QE* qe, int key, time_t t)
{
    if (!qe)
        return;
    switch (key) {
    case QE_KEY_STARTSECS:
        set_int64(&qe->startsecs, t);
        return;
    case QE_KEY_ENDSECS:
        qe->endsecs = t;
        return;
    default:
        qe_option_add0(qe, xlp_option_create_time(key, t));
        return;
    }
}

void qe_option_replaceint(QE* qe, int key, int value)
{
    set_integer(qe, key, value, __func__, [=](Kind) { xlp_option_replaceint(&qe->oh, key, value); });
}

void qe_option_replaceint64(QE* qe, int key, int64_t value)
{
    if (fits_int(value)) {
        qe_option_replaceint(qe, key, static_cast<int>(value));
        return;
    }
    set_integer(qe, key, value, __func__, [=](Kind) { xlp_option_replaceint64(&qe->oh, key, value); });
}

void qe_option_replace2(QE* qe, int key, const void* value, int len)
{
    if (!qe || len < 0)
        return;
    qe_option_delete(qe, key);
    if (value)
        qe_option_add2(qe, key, value, len);
}

void qe_option_replace(QE* qe, int key, const char* text)
{
    qe_option_replace2(qe, key, text, text ? static_cast<int>(std::strlen(text)) : 0);
}

void qe_option_replacetime(QE* qe, int key, time_t t)
{
    if (!qe)
        return;
    qe_option_delete(qe, key);
    qe_option_addtime(qe, key, t);
}

void qe_option_replace0(QE* qe, xlp_option_t* option)
{
    if (!option)
        return;
    qe_option_delete(qe, option->key);
    qe_option_add0(qe, option);
}

void qe_option_set_vbuf(QE* qe, int key, const vbuf_t* vbuf)
{
    if (vbuf_length(vbuf) == 0)
        return;
    qe_option_replace2(qe, key, vbuf_tostring(vbuf), vbuf_length(vbuf));
}

void qe_set_message_from_hex(QE* qe, const char* hexmsg, int hexlen)
{
    if (!qe || !hexmsg || hexlen < 0 || hexlen % 2)
        return;
    for (int i = 0; i < hexlen; i++)
        if (!std::isxdigit(static_cast<unsigned char>(hexmsg[i])))
            return;
    std::string bytes(static_cast<size_t>(hexlen / 2) + 1, '\0');
    int n = hex_decode2(hexmsg, bytes.data(), hexlen);
    qe_option_replace2(qe, QE_KEY_MESSAGE, bytes.data(), n);
}

void qe_option_add_custom(QE* qe, const char* key, int keylen, const void* value, int len)
{
    if (!qe || !key || keylen < 0 || keylen > 255 || len < 0 || (len > 0 && !value))
        return;
    std::string custom;
    custom.reserve(static_cast<size_t>(1 + keylen + len));
    custom.push_back(static_cast<char>(keylen));
    custom.append(key, static_cast<size_t>(keylen));
    if (len > 0)
        custom.append(static_cast<const char*>(value), static_cast<size_t>(len));
    qe_option_add2(qe, QE_KEY_CUSTOM_OPTION, custom.data(), static_cast<int>(custom.size()));
}

void qe_option_add_int_custom(QE* qe, int numkey, const void* value, int len)
{
    if (len <= 0)
        return;
    char name[16];
    int n = std::snprintf(name, sizeof name, "0x%x", static_cast<unsigned>(numkey));
    qe_option_add_custom(qe, name, n, value, len);
}

void qe_delete_nonsystem(QE* qe)
{
    if (!qe)
        return;
    constexpr int keys[] = {QE_KEY_DESTADDR, QE_KEY_DLR, QE_KEY_MESSAGE, QE_KEY_SOURCEADDR,
                            QE_KEY_VP, QE_KEY_CHARGE, QE_KEY_CHARGE_COST, QE_KEY_CHARGE_RESELLER};
    for (int key : keys)
        qe_option_delete(qe, key);
    for (int i = 0; i < qe->oh.noptions; i++) {
        xlp_option_t* option = qe->oh.options[i];
        if (is_present(option) && !xlp_issystemkwh(xlp_getkwhfromkey(option->key)))
            xlp_option_setdeleted(option, 1);
    }
}

int qe_update_udh(QE* qe, const void* bytes, int* len, int maxlen, int cdma)
{
    if (len)
        *len = 0;
    if (!qe)
        return -1;
    bool had = qe->udh != nullptr;
    bool stored = had && qe->udh_state != XLP_STATE_NEW;
    qe->udh_flags &= static_cast<unsigned char>(~QE_UDH_GENERATED);
    int consumed = 0;
    qe->udh = cdma ? udh_parse_cdma(qe->udh, bytes, &consumed, maxlen) : udh_parse(qe->udh, bytes, &consumed, maxlen);
    if (len)
        *len = consumed;
    if (!qe->udh) {
        if (had)
            qe->udh_flags |= QE_UDH_GENERATED;
        return -1;
    }
    qe->udh_state = stored ? XLP_STATE_UPDATED : XLP_STATE_NEW;
    return 0;
}

void qe_setmerging(QE* qe, int on)
{
    if (!qe)
        return;
    if (on)
        qe->flags |= QE_FLAG_MERGING;
    else
        qe->flags &= ~QE_FLAG_MERGING;
}

int qe_ismerging(const QE* qe) { return qe && (qe->flags & QE_FLAG_MERGING) ? 1 : 0; }

int qe_statusok(int status) { return status == XLP_STATUS_DELIVERED || status == XLP_STATUS_RELAYED ? 1 : 0; }

time_t qe_expire_at(const QE* qe)
{
    if (!qe || !is_present(&qe->startsecs))
        return 0;
    int vp = member_int(qe, QE_KEY_VP, INT_MIN);
    if (vp <= 0)
        return 0;
    return xlp_option_gettime(&qe->startsecs, 0) + vp;
}

/* Walking options. */

void qe_foreach_option2(QE* qe, qe_option_func_t func, void* arg, int deleted)
{
    if (!qe || !func)
        return;
    {
        TempOption id(QE_KEY_ID);
        bool present = qe->id_s[0] != '\0';
        if (present)
            xlp_option_setstring(&id.option, qe->id_s, -1);
        xlp_option_setdeleted(&id.option, !present);
        visit(&id.option, present, func, arg, deleted);
    }
    for (int key : {QE_KEY_SOURCEADDR, QE_KEY_SOURCEADDRTON, QE_KEY_SOURCEADDRNPI, QE_KEY_SOURCESUBADDRESS,
                    QE_KEY_DESTADDR, QE_KEY_DESTADDRTON, QE_KEY_DESTADDRNPI})
        visit_member(qe, key, func, arg, deleted);
    visit_udh(qe, func, arg, deleted);
    for (int key : {QE_KEY_MESSAGE, QE_KEY_VP, QE_KEY_DLR, QE_KEY_USERNAME, QE_KEY_MSGTYPE, QE_KEY_MSGCLASS,
                    QE_KEY_CHARCODE})
        visit_member(qe, key, func, arg, deleted);
    int priority = member_int(qe, QE_KEY_PRIORITY, 0);
    visit_member_if(qe, QE_KEY_PRIORITY, priority == 1 || priority == 2, func, arg, deleted);
    visit_text_buffer(&qe->remoteip, QE_KEY_REMOTEIP, func, arg, deleted);
    visit_member(qe, QE_KEY_SMSCOP, func, arg, deleted);
    visit_member(qe, QE_KEY_ROUTE, func, arg, deleted);
    visit_member_if(qe, QE_KEY_MESSAGEMODE, member_int(qe, QE_KEY_MESSAGEMODE, -1) > 0, func, arg, deleted);
    for (int key : {QE_KEY_CONNECTOR, QE_KEY_STATUS, QE_KEY_SMSCID, QE_KEY_STARTSECS, QE_KEY_STARTMSECS})
        visit_member(qe, key, func, arg, deleted);
    {
        TempOption endsecs(QE_KEY_ENDSECS);
        bool present = qe->endsecs > 0;
        if (present)
            xlp_option_settime(&endsecs.option, qe->endsecs);
        xlp_option_setdeleted(&endsecs.option, !present);
        visit(&endsecs.option, present, func, arg, deleted);
    }
    {
        TempOption endmsecs(QE_KEY_ENDMSECS);
        bool present = qe->endmsecs != INT_MIN;
        if (present)
            xlp_option_setint(&endmsecs.option, qe->endmsecs);
        xlp_option_setdeleted(&endmsecs.option, !present);
        visit(&endmsecs.option, present, func, arg, deleted);
    }
    visit_member(qe, QE_KEY_DCS, func, arg, deleted);
    visit_member(qe, QE_KEY_QPRIORITY, func, arg, deleted);
    visit_text_buffer(&qe->xusername, QE_KEY_XUSERNAME, func, arg, deleted);
    visit_member_if(qe, QE_KEY_PDUSEQMAX, member_int(qe, QE_KEY_PDUSEQMAX, 0) > 0, func, arg, deleted);
    for (int key : {QE_KEY_ORIGSOURCEADDR, QE_KEY_ORIGDESTADDR, QE_KEY_CHARGE, QE_KEY_CHARGE_COST,
                    QE_KEY_CHARGE_RESELLER})
        visit_member(qe, key, func, arg, deleted);
    for (int i = 0; i < qe->oh.noptions; i++) {
        xlp_option_t* option = qe->oh.options[i];
        visit(option, is_present(option), func, arg, deleted);
    }
}

void qe_foreach_option(QE* qe, qe_option_func_t func, void* arg) { qe_foreach_option2(qe, func, arg, 0); }

void qe_foreach_oh_option(QE* qe, qe_option_func_t func, void* arg)
{
    if (!qe || !func)
        return;
    for (int i = 0; i < qe->oh.noptions; i++)
        if (is_present(qe->oh.options[i]))
            func(qe->oh.options[i], arg);
}

void qe_foreach_keyed_option(QE* qe, int key, qe_option_func_t func, void* arg)
{
    if (!qe || !func)
        return;
    for (int i = 0; i < qe->oh.noptions; i++) {
        xlp_option_t* option = qe->oh.options[i];
        if (option->key == key && is_present(option))
            func(option, arg);
    }
}

void qe_copy_to_oh(QE* qe, xlp_oh_t* oh)
{
    if (!oh)
        return;
    qe_foreach_option(
        qe,
        [](xlp_option_t* option, void* target) {
            xlp_oh_add0(static_cast<xlp_oh_t*>(target), xlp_option_dup(option));
        },
        oh);
}

/* Queue order. */

int queuecompare(const void* a, const void* b)
{
    auto* x = static_cast<const QE*>(a);
    auto* y = static_cast<const QE*>(b);
    if (x->id_private == y->id_private)
        return 0;
    int px = member_int(x, QE_KEY_QPRIORITY, 3);
    int py = member_int(y, QE_KEY_QPRIORITY, 3);
    if (px != py)
        return px < py ? -1 : 1;
    if (x->holduntil.tv_sec != y->holduntil.tv_sec)
        return x->holduntil.tv_sec < y->holduntil.tv_sec ? -1 : 1;
    if (x->holduntil.tv_usec != y->holduntil.tv_usec)
        return x->holduntil.tv_usec < y->holduntil.tv_usec ? -1 : 1;
    if (x->retry_offset != y->retry_offset)
        return x->retry_offset < y->retry_offset ? -1 : 1;
    return x->id_private < y->id_private ? -1 : 1;
}

/* The XML form. */

void qe_printxml(xlp_option_t* option, void* arg)
{
    auto* fp = static_cast<FILE*>(arg);
    if (!option || !fp)
        return;
    vbuf_t line;
    vbuf_init0(&line);
    vbuf_t name;
    vbuf_init0(&name);
    xml_name(option->key, &name);
    bool hex = is_xml_hex_key(option->key) ||
               xml_text_needs_hex(vbuf_tostring(&option->vbuf), vbuf_length(&option->vbuf));
    vbuf_append(&line, " <");
    vbuf_appendbuf(&line, &name);
    vbuf_append(&line, hex ? " encoding='hex'>" : ">");
    xlp_option_print(option, &line, hex ? XLP_FLAG_HEX : XLP_FLAG_CDATAENCODED);
    vbuf_append(&line, "</");
    vbuf_appendbuf(&line, &name);
    vbuf_append(&line, ">\n");
    std::fwrite(vbuf_tostring(&line), 1, static_cast<size_t>(vbuf_length(&line)), fp);
    vbuf_freeptr(&name);
    vbuf_freeptr(&line);
}

int xml_text_needs_hex(const char* text, int len)
{
    if (text == nullptr)
        return 0;
    size_t n = len < 0 ? std::strlen(text) : static_cast<size_t>(len);
    auto* p = reinterpret_cast<const unsigned char*>(text);
    for (size_t i = 0; i < n; i++) {
        unsigned char c = p[i];
        if (c >= 0x80 || (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F)
            return 1;
    }
    return 0;
}

void queue_printxml(FILE* fp, QE* qe)
{
    if (!fp || !qe)
        return;
    std::fputs("<qe>\n", fp);
    qe_foreach_option(qe, qe_printxml, fp);
    if (qe->holduntil.tv_sec != 0)
        std::fprintf(fp, " <holduntil>%ld</holduntil>\n", static_cast<long>(qe->holduntil.tv_sec));
    if (qe->tries != 0)
        std::fprintf(fp, " <tries>%d</tries>\n", qe->tries);
    std::fputs("</qe>\n", fp);
}
