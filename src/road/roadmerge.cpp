/*
 * Collects the parts of a concatenated message in a table per connector until the set is complete,
 * then builds one entry from them. connector_merge files a part under a key of addresses,
 * reference and total; when the last open slot fills, it takes the record out of the table and
 * hands the parts to build_joined. connector_merge_expired, connector_unmerge and
 * connector_merge_takeheld are the other ways out of the table. Table and records are reached
 * under mergelock, while the joined entry is built after the lock is released.
 */
#include "road/roadmerge.h"

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "base/charset.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/tree.h"
#include "connector/connectorqueue.h"
#include "model/confkeys.h"
#include "model/dynconf3.h"
#include "store/qedb.h"

namespace {

/* A part's concatenation numbers; false when the entry has none usable. */
struct Concat {
    // The defaults stand for an entry without a header; a total of -1 makes valid_part refuse it.
    int ref = -1;
    int total = -1;
    int seq = -1;
    bool wide = false; /* a 16-bit reference */
};

Concat concat_of(const QE* qe)
{
    Concat c;
    if (qe->udh != nullptr) {
        c.ref = qe->udh->concatref;
        c.total = qe->udh->concatmax;
        c.seq = qe->udh->concatseq;
        c.wide = (qe->udh->flags & UDH_FLAG_CONCAT16) != 0;
    }
    return c;
}

// The upper bound matters because callers index parts[seq - 1]: 3 of 3 gives slot 2, while 4 of 3
// and 1 of 1 are refused.
bool valid_part(const Concat& c) { return c.total >= 2 && c.seq > 0 && c.seq <= c.total; }

// Falls back from the id to the part id and then to an empty string, so log calls can pass the
// result to %s without a test.
const char* label(const QE* qe)
{
    if (qe_id_s(qe)[0] != '\0')
        return qe_id_s(qe);
    const char* part = qe_option_get(qe, QE_KEY_PART_ID);
    return part != nullptr ? part : "";
}

// Looked up at each call, so a record that is created or renewed takes the setting in force at
// that moment.
time_t merge_expires() { return dynconf3_get_long_value(nullptr, CONF_MERGE_EXPIRES, MERGE_EXPIRES_DEFAULT); }

/* The key and record of a held part; the caller holds mergelock. */
qe_mergeinfo_t* record_of(connector_t* c, const vbuf_t* key)
{
    return static_cast<qe_mergeinfo_t*>(tree_getvalue(c->parts, key));
}

bool record_empty(const qe_mergeinfo_t* info)
{
    for (int i = 0; i < info->nparts; i++)
        if (info->parts[i] != nullptr)
            return false;
    return true;
}

bool record_complete(const qe_mergeinfo_t* info)
{
    for (int i = 0; i < info->nparts; i++)
        if (info->parts[i] == nullptr)
            return false;
    return true;
}

/* Removes and frees the record of key; under mergelock. */
void drop_record(connector_t* c, const vbuf_t* key)
{
    // Fetched before the removal, because the key no longer finds the record afterwards. The parts
    // themselves are not freed, so callers empty the slots or copy them out first.
    qe_mergeinfo_t* info = record_of(c, key);
    int count = 0;
    tree_remove(c->parts, key, &count);
    qe_mergeinfo_free(info);
}

int global_text_charcode() { return static_cast<int>(dynconf3_get_long_value(nullptr, CONF_DEFAULT_CHARCODE_TEXT, 0)); }

/* The joined body and its character code. */
struct Body {
    bool convert = false;
    // Tells the two cases without conversion apart: a raw code was found, or no part had a
    // CHARCODE at all.
    bool raw_found = false;
    int raw_charcode = 0;
    int last_text = 0;
};

/* Step through the parts' CHARCODEs: 0 or 8-bit data stops the scan and
 * keeps the bodies raw; any other code asks for conversion. */
Body scan_charcodes(const std::vector<QE*>& parts)
{
    Body b;
    for (QE* part : parts) {
        int code = qe_option_getint(part, QE_KEY_CHARCODE, INT_MIN);
        if (code == INT_MIN)
            continue;
        if (code == CHARCODE_UNKNOWN || code == CHARCODE_8BIT) {
            // Undoes what earlier text parts set: UCS-2 followed by 8-bit data ends as raw with
            // the 8-bit code, and the parts after it are not looked at.
            b.convert = false;
            b.raw_found = true;
            b.raw_charcode = code;
            return b;
        }
        // The last text code wins: GSM7 followed by UCS-2 leaves UCS-2 here.
        b.last_text = code;
        b.convert = true;
    }
    return b;
}

/* UCS-2 of every part, converting runs of one code as one text. */
void convert_bodies(const std::vector<QE*>& parts, vbuf_t* ucs2)
{
    // Used for parts without a CHARCODE, which scan_charcodes skips but whose text still has to be
    // converted.
    int fallback = global_text_charcode();
    vbuf_t run;
    vbuf_init0(&run);
    int run_code = INT_MIN;
    // Converts the collected run and empties it. INT_MIN marks that no run has begun, so the flush
    // made at the first part converts nothing.
    auto flush = [&]() {
        if (run_code != INT_MIN)
            xstrcharset2(vbuf_notnull(&run), vbuf_length(&run), run_code, CHARCODE_UCS2, ucs2);
        vbuf_init(&run);
    };
    for (QE* part : parts) {
        int code = qe_option_getint(part, QE_KEY_CHARCODE, fallback);
        // A change of code closes the run: codes A, A, B give one conversion of parts 1 and 2
        // together and one of part 3.
        if (code != run_code) {
            flush();
            run_code = code;
        }
        int len = 0;
        const char* text = qe_option_get2(part, QE_KEY_MESSAGE, &len);
        if (text != nullptr)
            vbuf_append2(&run, text, len);
    }
    // The last run has no change of code after it, so it is converted here.
    flush();
    vbuf_freeptr(&run);
}

void set_body(QE* qe, int charcode, const void* bytes, int len)
{
    qe_option_replaceint(qe, QE_KEY_CHARCODE, charcode);
    qe_option_replace2(qe, QE_KEY_MESSAGE, bytes, len);
}

/* Sets the UCS-2 body in the wanted code when every character exists
 * there, else as UCS-2. Only the one-byte text codes are narrowed
 * character by character; UTF-8 holds every character but needs its own
 * encoding, and any other code keeps UCS-2, so the body never carries
 * bytes of one code under the label of another. */
void narrow_body(QE* joined, const vbuf_t* ucs2, int wanted)
{
    if (wanted == CHARCODE_UTF8) {
        vbuf_t utf8;
        vbuf_init0(&utf8);
        xstrcharset2(vbuf_notnull(ucs2), vbuf_length(ucs2), CHARCODE_UCS2, CHARCODE_UTF8, &utf8);
        set_body(joined, CHARCODE_UTF8, vbuf_notnull(&utf8), vbuf_length(&utf8));
        vbuf_freeptr(&utf8);
        return;
    }
    char* shrunk = nullptr;
    int shrunklen = 0;
    int code = CHARCODE_UCS2;
    bool one_byte = wanted == CHARCODE_UNKNOWN || wanted == CHARCODE_GSM7 || wanted == CHARCODE_LATIN1;
    // The body is labelled with the code xstrshrink reports, not with the wanted one. When
    // shrinking fails or is not tried, the untouched UCS-2 text is stored.
    if (one_byte && xstrshrink(vbuf_notnull(ucs2), vbuf_length(ucs2), &shrunk, &shrunklen, wanted, &code) == 0)
        set_body(joined, code, shrunk, shrunklen);
    else
        set_body(joined, CHARCODE_UCS2, vbuf_notnull(ucs2), vbuf_length(ucs2));
    zek_free(shrunk);
}

/* CHARCODE and MESSAGE of the joined entry. */
void join_bodies(connector_t* c, const std::vector<QE*>& parts, QE* joined)
{
    Body b = scan_charcodes(parts);
    if (!b.convert) {
        vbuf_t raw;
        vbuf_init0(&raw);
        for (QE* part : parts) {
            int len = 0;
            const char* text = qe_option_get2(part, QE_KEY_MESSAGE, &len);
            if (text != nullptr)
                vbuf_append2(&raw, text, len);
        }
        // The joined entry may still carry the first part's CHARCODE from the option copy, so the
        // raw code that stopped the scan has to replace it.
        if (b.raw_found)
            qe_option_replaceint(joined, QE_KEY_CHARCODE, b.raw_charcode);
        else
            qe_option_delete(joined, QE_KEY_CHARCODE);
        qe_option_replace2(joined, QE_KEY_MESSAGE, vbuf_notnull(&raw), vbuf_length(&raw));
        vbuf_freeptr(&raw);
        return;
    }
    vbuf_t ucs2;
    vbuf_init0(&ucs2);
    convert_bodies(parts, &ucs2);
    int f[3];
    connector_get_all_flags(c, f);
    // The flag has an effect only when the last text code is UCS-2; with any other last code the
    // body still goes through narrow_body.
    if (b.last_text == CHARCODE_UCS2 && (f[1] & CONNECTOR_FLAGBIT_DISABLE_UCS2_DOWNGRADE) != 0) {
        set_body(joined, CHARCODE_UCS2, vbuf_notnull(&ucs2), vbuf_length(&ucs2));
        vbuf_freeptr(&ucs2);
        return;
    }
    int wanted = b.last_text;
    // A last code of UCS-2 is not itself the target: a positive connector default is tried first,
    // else the global one. narrow_body still ends in UCS-2 when the text does not fit a one-byte
    // code.
    if (wanted == CHARCODE_UCS2)
        wanted = c->default_charcode_text_out > 0 ? c->default_charcode_text_out : global_text_charcode();
    narrow_body(joined, &ucs2, wanted);
    vbuf_freeptr(&ucs2);
}

/* The joined entry of a complete set of parts (in sequence order). */
QE* build_joined(connectorchild_t* cc, const std::vector<QE*>& parts, profiling_t* profdata, time_t now)
{
    int total = 0;
    for (QE* part : parts) {
        int len = 0;
        qe_option_get2(part, QE_KEY_MESSAGE, &len);
        total += len;
    }
    xlog(LOG_DEBUG, "%s: %s Found all %d parts for qe %s, total length %d\n", __func__, cc->nameno,
         static_cast<int>(parts.size()), label(parts.front()), total);
    QE* joined = qe_create_at(now);
    // Has to run before join_bodies, which replaces the copied CHARCODE and adds the MESSAGE that
    // the copy leaves out.
    qe_foreach_option(parts.front(), connector_copyfrompart, joined);
    // A missing id is only logged; the joined entry is still built and returned.
    if (qe_db_getid(joined) != 0)
        xlog(LOG_WARNING, "%s: %s no id for the joined message of qe %s\n", __func__, cc->nameno, label(parts.front()));
    // The profile moves to the joined entry, and the caller's copy is reset below so that only one
    // of them holds it. A start of 0 means there is no queue time to pass on.
    if (profdata->start_ns != 0)
        qe_make_extra(joined)->profdata = *profdata;
    profiling_init(profdata);
    // Keeps the parts reachable from the joined entry, in sequence order, through a list created
    // as not owning them.
    qe_set_parts(joined, pbuf_create(static_cast<int>(parts.size()), 1, PBUF_NOTOWNED));
    for (QE* part : parts)
        pbuf_append(qe_parts(joined), part);
    join_bodies(cc->connector, parts, joined);
    // Without this the joined entry could look like a part itself. With a total of -1,
    // connector_shouldmerge lets it pass unheld.
    if (joined->udh != nullptr) {
        joined->udh->concatref = -1;
        joined->udh->concatmax = -1;
        joined->udh->concatseq = -1;
    }
    int len = 0;
    qe_option_get2(joined, QE_KEY_MESSAGE, &len);
    xlog(LOG_DEBUG, "%s: %s QE `%s' has merged body from %d parts, total length %d, udh length %d\n", __func__,
         cc->nameno, qe_id_s(joined), static_cast<int>(parts.size()), len, udh_length(joined->udh));
    return joined;
}

struct FirstDue {
    time_t now;
    qe_mergeinfo_t* info = nullptr;
    const vbuf_t* key = nullptr;
};

}  // namespace

// The zeroed slots mean that no part has arrived yet, which record_empty and record_complete rely
// on.
qe_mergeinfo_t* qe_mergeinfo_create(int nparts, time_t now)
{
    auto* info = static_cast<qe_mergeinfo_t*>(zek_calloc(1, sizeof(qe_mergeinfo_t)));
    info->expires = now + merge_expires();
    info->nparts = nparts;
    profiling_init(&info->profdata);
    info->parts = static_cast<QE**>(zek_calloc(static_cast<size_t>(nparts), sizeof(QE*)));
    return info;
}

void qe_mergeinfo_free(qe_mergeinfo_t* info)
{
    if (info == nullptr)
        return;
    profiling_release(&info->profdata);
    zek_free(info->parts);
    zek_free(info);
}

// The skipped options belong to one part only: the joined entry gets its own id and body, and has
// no place in a sequence. The others are duplicated, so the part keeps its own.
void connector_copyfrompart(xlp_option_t* option, void* target)
{
    switch (option->key) {
    case QE_KEY_ID:
    case QE_KEY_MESSAGE:
    case QE_KEY_CONCATSMSREF:
    case QE_KEY_CONCATSMSSEQ:
    case QE_KEY_CONCATSMSMAX:
        return;
    default:
        qe_option_replace0(static_cast<QE*>(target), xlp_option_dup(option));
    }
}

// The order of the tests sets the log level: a total below 2 is an ordinary message and is logged
// at debug level, while a bad sequence number such as 3 of 2 gives a warning.
int connector_shouldmerge(connectorchild_t* cc, QE* qe)
{
    int f[3];
    connector_get_all_flags(cc->connector, f);
    if ((f[1] & CONNECTOR_FLAGBIT_MERGE) == 0)
        return 0;
    if (qe->udh == nullptr) {
        xlog(LOG_DEBUG2, "%s: %s qe %s has no udh, leaving\n", __func__, cc->nameno, label(qe));
        return 0;
    }
    Concat c = concat_of(qe);
    if (c.total < 2) {
        xlog(LOG_DEBUG2, "%s: %s qe %s doesn't have multiple parts, leaving\n", __func__, cc->nameno, label(qe));
        return 0;
    }
    if (!valid_part(c)) {
        xlog(LOG_WARNING, "%s: %s qe %s has invalid concat info, leaving\n", __func__, cc->nameno, label(qe));
        return 0;
    }
    return 1;
}

// The sequence number is left out so that all parts of a message meet in one record. Source 100,
// destination 200, reference 7 and total 3 give "100/200/7/3", or "100/200/16:7/3" for a 16-bit
// reference.
void connector_build_mergekey(connectorchild_t* cc, QE* qe, vbuf_t* key)
{
    vbuf_init(key);
    const char* source = qe_option_get(qe, QE_KEY_SOURCEADDR);
    const char* dest = qe_option_get(qe, QE_KEY_DESTADDR);
    Concat c = concat_of(qe);
    /* An 8-bit and a 16-bit reference of one value belong to two
     * messages: the 16-bit one is marked. */
    std::string text = std::string(source != nullptr ? source : "") + "/" + (dest != nullptr ? dest : "") + "/" +
                       (c.wide ? "16:" : "") + std::to_string(c.ref) + "/" + std::to_string(c.total);
    vbuf_append(key, text.c_str());
    xlog(LOG_DEBUG2, "%s: %s qe %s merge key %s\n", __func__, cc->nameno, label(qe), text.c_str());
}

QE* connector_merge(connectorchild_t* cc, QE* qe, time_t now)
{
    if (!connector_shouldmerge(cc, qe))
        return qe;
    connector_t* c = cc->connector;
    // Marked before it enters the table: once mergelock is free, another thread may release the
    // part and clear the mark, and a later set would undo that.
    qe_setmerging(qe, 1);
    Concat n = concat_of(qe);
    vbuf_t key;
    vbuf_init0(&key);
    connector_build_mergekey(cc, qe, &key);
    std::vector<QE*> parts;
    profiling_t profdata;
    profiling_init(&profdata);
    {
        mutex_guard guard(c->mergelock);
        qe_mergeinfo_t* info = record_of(c, &key);
        if (info != nullptr) {
            // Each further part restarts the waiting time for the whole record.
            info->expires = now + merge_expires();
        } else {
            info = qe_mergeinfo_create(n.total, now);
            if (const profiling_t* queued = qe_profdata(qe); queued != nullptr)
                info->profdata = *queued;
            tree_setvalue(c->parts, &key, info);
        }
        // The newcomer takes the slot and the older copy goes out alone. If part 1 of 2 arrives
        // twice, the second copy is held and the first is returned. This cannot complete the set,
        // since the slot was already filled.
        QE* older = info->parts[n.seq - 1];
        info->parts[n.seq - 1] = qe;
        if (older != nullptr && older != qe) {
            guard.unlock();
            qe_setmerging(older, 0);
            xlog(LOG_INFO, "%s: %s part %d has already been seen, sending qe %s as is\n", __func__, cc->nameno, n.seq,
                 label(older));
            vbuf_freeptr(&key);
            return older;
        }
        if (!record_complete(info)) {
            guard.unlock();
            vbuf_freeptr(&key);
            return nullptr;
        }
        // Copied out first, because drop_record frees the slot array.
        parts.assign(info->parts, info->parts + info->nparts);
        profdata = info->profdata;
        // The local copy now holds the profile; without this reset, drop_record would release it
        // through the record.
        profiling_init(&info->profdata);
        drop_record(c, &key);
    }
    vbuf_freeptr(&key);
    // The parts have left the table, so conversion and the fetching of an id need no mergelock.
    return build_joined(cc, parts, &profdata, now);
}

// Does not test the MERGE flag, so a held part is still found after the flag is switched off. The
// mark set by qe_setmerging is left as it is.
void connector_unmerge(connectorchild_t* cc, QE* qe)
{
    if (cc == nullptr || qe == nullptr || !valid_part(concat_of(qe)))
        return;
    connector_t* c = cc->connector;
    Concat n = concat_of(qe);
    vbuf_t key;
    vbuf_init0(&key);
    connector_build_mergekey(cc, qe, &key);
    {
        mutex_guard guard(c->mergelock);
        qe_mergeinfo_t* info = record_of(c, &key);
        // Compares the pointer as well as the position, because the slot may hold another copy of
        // the same part.
        if (info != nullptr && n.seq <= info->nparts && info->parts[n.seq - 1] == qe) {
            info->parts[n.seq - 1] = nullptr;
            if (record_empty(info))
                drop_record(c, &key);
        }
    }
    vbuf_freeptr(&key);
}

QE* connector_merge_expired(connectorchild_t* cc, time_t now)
{
    connector_t* c = cc->connector;
    mutex_guard guard(c->mergelock);
    // While nothing is due, the table is walked at most once a second; other calls in that second
    // return here.
    if (now < c->expire_merge_after)
        return nullptr;
    FirstDue due{now};
    tree_foreach(
        c->parts,
        [](void* value, void* arg) {
            auto* due = static_cast<FirstDue*>(arg);
            auto* info = static_cast<qe_mergeinfo_t*>(value);
            // Takes the first due record the walk meets. The bound is inclusive: a part stored at
            // second 100 with a wait of 10 is due at 110.
            if (due->info == nullptr && due->now >= info->expires && !record_empty(info))
                due->info = info;
        },
        &due);
    if (due.info == nullptr) {
        c->expire_merge_after = static_cast<int>(now + 1);
        return nullptr;
    }
    QE* part = nullptr;
    // Stops at the first filled slot, so slots {empty, B, C} give B now and C on a later call.
    // expire_merge_after is not moved, so that call may follow at once.
    for (int i = 0; i < due.info->nparts && part == nullptr; i++) {
        part = due.info->parts[i];
        due.info->parts[i] = nullptr;
    }
    if (record_empty(due.info)) {
        vbuf_t key;
        vbuf_init0(&key);
        // The record does not store its key, so it is built again from the part just taken. The
        // addresses and concatenation numbers of a part must therefore not change while it is
        // held.
        connector_build_mergekey(cc, part, &key);
        drop_record(c, &key);
        vbuf_freeptr(&key);
    }
    qe_setmerging(part, 0);
    xlog(LOG_DEBUG, "%s: %s found qe `%s'\n", __func__, cc->nameno, label(part));
    return part;
}

void connector_merge_takeheld(connector_t* connector, pbuf_t* out)
{
    if (connector == nullptr || connector->parts == nullptr)
        return;
    std::vector<qe_mergeinfo_t*> records;
    {
        mutex_guard guard(connector->mergelock);
        tree_foreach(
            connector->parts,
            [](void* value, void* arg) {
                static_cast<std::vector<qe_mergeinfo_t*>*>(arg)->push_back(static_cast<qe_mergeinfo_t*>(value));
            },
            &records);
        // The records are used and freed below, so this relies on the table leaving its values
        // alone when cleared.
        tree_clear(connector->parts);
        // Lets the next expiry call look at the table without waiting.
        connector->expire_merge_after = 0;
    }
    for (qe_mergeinfo_t* info : records) {
        for (int i = 0; i < info->nparts; i++) {
            if (info->parts[i] == nullptr)
                continue;
            qe_setmerging(info->parts[i], 0);
            pbuf_append(out, info->parts[i]);
        }
        qe_mergeinfo_free(info);
    }
}
