#include "routing/routelog.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "base/mem.h"
#include "base/str.h"
#include "base/threadtype.h"
#include "base/timeutil.h"
#include "db/db.h"
#include "routing/dlr.h"
#include "store/qeinfodb.h"

namespace {

/* ROUTELOGSIZE; 0 switches adds and updates off. */
std::atomic<int> maxsize{ROUTELOG_DEFAULT_SIZE};
/* ROUTELOGDB, as the start check left it. */
std::atomic<int> indb{0};
/* The start check found no usable global profile: a reload does not turn
 * the database form on again. */
std::atomic<bool> db_unusable{false};
/* The local store is open: its writes go to the writer. */
std::atomic<bool> store_open{false};

/* Schema version from which MCC and MNC have columns of their own. */
constexpr int kMccColumnsSchema = 40;

/* A column of the routelog table and the type its value is written as. */
struct Column {
    int key;
    const char* name;
    int type;
};

constexpr Column kColumns[] = {
    {XLP_KEY_SOURCEADDR, "sourceaddr", XLP_TYPE_STRING},
    {XLP_KEY_SOURCEADDRTON, "sourceaddrton", XLP_TYPE_STRING},
    {XLP_KEY_SOURCEADDRNPI, "sourceaddrnpi", XLP_TYPE_STRING},
    {XLP_KEY_DESTADDR, "destaddr", XLP_TYPE_STRING},
    {XLP_KEY_DESTADDRTON, "destaddrton", XLP_TYPE_STRING},
    {XLP_KEY_DESTADDRNPI, "destaddrnpi", XLP_TYPE_STRING},
    {XLP_KEY_DLR, "dlrvalue", XLP_TYPE_INT},
    {XLP_KEY_MSGTYPE, "msgtype", XLP_TYPE_INT},
    {XLP_KEY_CHARCODE, "charcode", XLP_TYPE_INT},
    {XLP_KEY_CONNECTOR, "inconnector", XLP_TYPE_STRING},
    {XLP_KEY_OUTCONNECTOR, "outconnector", XLP_TYPE_STRING},
    {XLP_KEY_SMSCID, "smscid", XLP_TYPE_STRING},
    {XLP_KEY_STARTSECS, "starttime", XLP_TYPE_TIME},
    {XLP_KEY_STARTMSECS, "startmsecs", XLP_TYPE_INT},
    {XLP_KEY_ENDSECS, "endtime", XLP_TYPE_TIME},
    {XLP_KEY_ENDMSECS, "endmsecs", XLP_TYPE_INT},
    {XLP_KEY_NOTE, "note", XLP_TYPE_STRING},
    {XLP_KEY_REASON, "reason", XLP_TYPE_STRING},
    {XLP_KEY_PDUSEQMAX, "npdus", XLP_TYPE_INT},
    {XLP_KEY_ORIGID, "origid", XLP_TYPE_INT},
    {XLP_KEY_REASONTEXT, "reasontext", XLP_TYPE_STRING},
    {XLP_KEY_LASTDLRSECS, "lastdlrsecs", XLP_TYPE_INT64},
    {XLP_KEY_LASTDLRMSECS, "lastdlrmsecs", XLP_TYPE_INT},
    {XLP_KEY_BUFFEREDSTATUS, "bufferedstatus", XLP_TYPE_INT},
    {XLP_KEY_CHARGE, "charge", XLP_TYPE_STRING},
    {XLP_KEY_CHARGE_COST, "charge_cost", XLP_TYPE_STRING},
    {XLP_KEY_CHARGE_PRICE_ID, "charge_price_id", XLP_TYPE_INT},
    {XLP_KEY_CHARGE_COST_PRICE_ID, "charge_cost_price_id", XLP_TYPE_INT},
    {XLP_KEY_CHARGE_RESELLER, "charge_reseller", XLP_TYPE_STRING},
    {XLP_KEY_CHARGE_RESELLER_PRICE_ID, "charge_reseller_price_id", XLP_TYPE_INT},
    {XLP_KEY_MCC, "mcc", XLP_TYPE_INT},
    {XLP_KEY_MNC, "mnc", XLP_TYPE_INT},
    {XLP_KEY_DLR_MCC, "dlr_mcc", XLP_TYPE_INT},
    {XLP_KEY_DLR_MNC, "dlr_mnc", XLP_TYPE_INT},
};

bool is_mcc_key(int key)
{
    return key == XLP_KEY_MCC || key == XLP_KEY_MNC || key == XLP_KEY_DLR_MCC || key == XLP_KEY_DLR_MNC;
}

const Column* column_of(int key)
{
    if (is_mcc_key(key) && globalprofile_schema < kMccColumnsSchema)
        return nullptr;
    for (const Column& c : kColumns)
        if (c.key == key)
            return &c;
    return nullptr;
}

/* Options whose values are binary and go to messageoption in hexadecimal. */
bool is_hex_key(int key)
{
    return key == XLP_KEY_UDH || key == XLP_KEY_HEADER || key == XLP_KEY_SMPP_PDU_HEADER ||
           key == XLP_KEY_SMPP_PDU_BODY || key == XLP_KEY_ORIGINAL_UDH;
}

struct OptionFree {
    void operator()(xlp_option_t* o) const { xlp_option_free(o); }
};
using Option = std::unique_ptr<xlp_option_t, OptionFree>;

/* A copy of an option to write; a deleted option keeps its mark. */
Option copy_of(const xlp_option_t* option)
{
    Option copy(xlp_option_dup(option));
    xlp_option_setdeleted(copy.get(), xlp_option_isdeleted(option));
    return copy;
}

/* The statements of one message, gathered on the caller's thread and
 * written by the writer. */
struct Write {
    /* INSERT, UPDATE, STATUS: database statements; LOCAL: a status of the
     * local store made or changed with the start time and user,
     * LOCAL_STATUS: the status of a record that exists. */
    enum Kind { INSERT, UPDATE, STATUS, LOCAL, LOCAL_STATUS } kind = INSERT;
    std::string id;
    int status = 0;
    bool has_out = false;
    std::string outconnector;
    bool has_user = false;
    std::string username;
    bool has_charcode = false;
    bool has_destaddr = false;
    std::vector<Option> columns;
    std::vector<Option> option_rows;    /* messageoption rows to insert */
    std::vector<Option> option_updates; /* messageoption rows changed */
    std::vector<int> option_deletes;    /* messageoption keys deleted */
    enum Body { NONE, BODY_INSERT, BODY_UPDATE, BODY_DELETE } body = NONE;
    std::string text;
    /* LOCAL: the message's start time (0: none); trim after it. */
    time_t start = 0;
    bool trim = false;
    /* STATUS: the report's time and values. */
    time_t secs = 0;
    int msecs = 0;
    int bufferedstatus = -1;
    int npdus = 0;
};

/* Gathers one message's changed options into a write. */
struct Gather {
    Write* w;
    bool body;
    bool extra;
    bool deleted_pass = false;
};

void handle_option(xlp_option_t* option, void* arg)
{
    auto* g = static_cast<Gather*>(arg);
    Write* w = g->w;
    bool update = w->kind == Write::UPDATE;
    bool deleted = xlp_option_isdeleted(option);
    /* A deleted option is written only by the pass over deleted options
     * of an update, and only when it was written before. */
    if (deleted != g->deleted_pass)
        return;
    if (deleted ? option->state == XLP_STATE_NEW : option->state == XLP_STATE_SAVED)
        return;
    int key = option->key;
    if (key == XLP_KEY_ID || key == XLP_KEY_REMOTEIP || key == XLP_KEY_STATUS)
        return;
    if (key == XLP_KEY_CHARCODE && !deleted)
        w->has_charcode = true;
    if (key == XLP_KEY_DESTADDR && !deleted)
        w->has_destaddr = true;
    if (key == XLP_KEY_MESSAGE) {
        if (!g->body)
            return;
        int len = 0;
        const char* text = xlp_option_get2(option, &len);
        if (deleted || len == 0) {
            if (update)
                w->body = Write::BODY_DELETE;
        } else {
            w->body = update ? Write::BODY_UPDATE : Write::BODY_INSERT;
            w->text.assign(text, static_cast<size_t>(len));
        }
    } else if (key == XLP_KEY_USERNAME || key == XLP_KEY_XUSERNAME) {
        const char* name = xlp_option_get(option);
        if (deleted || name == nullptr || name[0] == '\0')
            return;
        w->has_user = true;
        w->username = name;
    } else if (column_of(key) != nullptr) {
        w->columns.push_back(copy_of(option));
    } else {
        if (!g->extra || key == XLP_KEY_MESSAGE_NOT_PERSISTED)
            return;
        if (g->deleted_pass)
            w->option_deletes.push_back(key);
        else if (option->state == XLP_STATE_UPDATED)
            w->option_updates.push_back(copy_of(option));
        else
            w->option_rows.push_back(copy_of(option));
    }
    xlp_option_setstate(option, XLP_STATE_SAVED);
}

/* The writer: one thread runs the writes handed in. A write goes to the
 * lane of its message id, so the writes of one message keep their order
 * while threads logging different messages take different locks; there
 * is no lock every message passes through. */
constexpr size_t kLanes = 16;
constexpr size_t kLaneMax = ROUTELOG_MAX_PENDING / kLanes;

struct Lane {
    std::mutex lock; /* guards every field below */
    std::condition_variable drained;
    std::deque<std::unique_ptr<Write>> queue;
    uint64_t handed = 0;  /* writes queued so far */
    uint64_t written = 0; /* writes done so far */
    uint64_t dropped = 0; /* writes refused for a full lane, not yet logged */
};

struct Writer {
    Lane lanes[kLanes];
    std::mutex lock; /* guards stop and the writer's sleep */
    std::condition_variable work;
    std::condition_variable stopped;
    bool stop = false;
    std::atomic<bool> running{false};
    /* The writer found every lane empty and waits on work: a hand-off
     * then wakes it (under lock, so the wake-up cannot fall between its
     * last look at the lanes and its wait). */
    std::atomic<bool> sleeping{false};
};

/* Never destroyed: a write handed in late (a worker logging while the
 * program ends) starts the thread again, and destroying the condition
 * variables it sleeps on at exit would wait on it for ever. */
Writer& writer = *new Writer;
std::mutex start_lock; /* serialises starting and stopping the thread */
/* Set once the writer was started, so that a hand-off takes no lock to
 * learn it; cleared when it is stopped. */
std::atomic<bool> started{false};

Lane& lane_of(const std::string& id) { return writer.lanes[std::hash<std::string>{}(id) % kLanes]; }

bool lanes_empty()
{
    for (Lane& lane : writer.lanes) {
        std::lock_guard<std::mutex> held(lane.lock);
        if (!lane.queue.empty())
            return false;
    }
    return true;
}

void append_id(DBH* dbh, vbuf_t* sql, const std::string& id) { db_appendstring(dbh, sql, id.c_str()); }

/* status, or for orphaned, relayed and unknown a value that never
 * overwrites a stored final or queued status. */
void append_status(vbuf_t* sql, int status)
{
    if (status >= XLP_STATUS_ORPHANED && status <= 11) {
        vbuf_append(sql, "CASE WHEN status<8 THEN status ELSE ");
        vbuf_appendint(sql, status);
        vbuf_append(sql, " END");
        return;
    }
    vbuf_appendint(sql, status);
}

void append_hex(vbuf_t* sql, const char* bytes, int len)
{
    static const char digits[] = "0123456789ABCDEF";
    vbuf_append(sql, "'");
    for (int i = 0; i < len; i++) {
        auto b = static_cast<unsigned char>(bytes[i]);
        char pair[2] = {digits[b >> 4], digits[b & 15]};
        vbuf_append2(sql, pair, 2);
    }
    vbuf_append(sql, "'");
}

void append_value(DBH* dbh, vbuf_t* sql, const xlp_option_t* option, int type)
{
    if (is_hex_key(option->key) && !xlp_option_isdeleted(option)) {
        int len = 0;
        const char* bytes = xlp_option_get2(option, &len);
        append_hex(sql, bytes, len);
        return;
    }
    db_appendquoted(dbh, sql, option, type);
}

void append_int_option(DBH* dbh, vbuf_t* sql, int64_t value, int type)
{
    xlp_option_t* o = type == XLP_TYPE_TIME    ? xlp_option_create_time(0, static_cast<time_t>(value))
                      : type == XLP_TYPE_INT64 ? xlp_option_create_int64(0, value)
                                               : xlp_option_create_int(0, static_cast<int>(value));
    db_appendquoted(dbh, sql, o, type);
    xlp_option_free(o);
}

void run(DBH* dbh, vbuf_t* sql)
{
    dbh_run_sql(dbh, sql);
    vbuf_freeptr(sql);
    vbuf_init0(sql);
}

void run_option_rows(DBH* dbh, const Write& w, vbuf_t* sql)
{
    if (w.option_rows.empty())
        return;
    vbuf_append(sql, "INSERT INTO ");
    db_appendtablename(sql, "messageoption");
    vbuf_append(sql, " (id, optionkey, data) VALUES");
    const char* sep = " (";
    for (const Option& o : w.option_rows) {
        vbuf_append(sql, sep);
        append_id(dbh, sql, w.id);
        vbuf_append(sql, ", ");
        vbuf_appendint(sql, o->key);
        vbuf_append(sql, ", ");
        append_value(dbh, sql, o.get(), XLP_TYPE_STRING);
        vbuf_append(sql, ")");
        sep = ", (";
    }
    run(dbh, sql);
}

void run_body(DBH* dbh, const Write& w, vbuf_t* sql)
{
    if (w.body == Write::NONE)
        return;
    if (w.body == Write::BODY_INSERT) {
        vbuf_append(sql, "INSERT INTO ");
        db_appendtablename(sql, "messagebody");
        vbuf_append(sql, " (id, data) VALUES (");
        append_id(dbh, sql, w.id);
        vbuf_append(sql, ", ");
        append_hex(sql, w.text.data(), static_cast<int>(w.text.size()));
        vbuf_append(sql, ")");
    } else if (w.body == Write::BODY_UPDATE) {
        vbuf_append(sql, "UPDATE ");
        db_appendtablename(sql, "messagebody");
        vbuf_append(sql, " SET data=");
        append_hex(sql, w.text.data(), static_cast<int>(w.text.size()));
        vbuf_append(sql, " WHERE id=");
        append_id(dbh, sql, w.id);
    } else {
        vbuf_append(sql, "DELETE FROM ");
        db_appendtablename(sql, "messagebody");
        vbuf_append(sql, " WHERE id=");
        append_id(dbh, sql, w.id);
    }
    run(dbh, sql);
}

void run_insert(DBH* dbh, const Write& w, vbuf_t* sql)
{
    vbuf_t values;
    vbuf_init0(&values);
    vbuf_append(sql, "INSERT INTO ");
    db_appendtablename(sql, "routelog");
    vbuf_append(sql, " (msgid, status");
    append_id(dbh, &values, w.id);
    vbuf_append(&values, ", ");
    vbuf_appendint(&values, w.status);
    for (const Option& o : w.columns) {
        const Column* c = column_of(o->key);
        vbuf_append(sql, ", ");
        vbuf_append(sql, c->name);
        vbuf_append(&values, ", ");
        append_value(dbh, &values, o.get(), c->type);
        if (o->key == XLP_KEY_STARTSECS) {
            vbuf_append(sql, ", startsecs");
            vbuf_append(&values, ", ");
            append_int_option(dbh, &values, xlp_option_getint64(o.get(), 0), XLP_TYPE_INT64);
        }
    }
    if (!w.has_charcode) {
        vbuf_append(sql, ", charcode");
        vbuf_append(&values, ", 0");
    }
    if (w.has_user) {
        vbuf_append(sql, ", username");
        vbuf_append(&values, ", ");
        db_appendstring(dbh, &values, w.username.c_str());
    }
    if (!w.has_destaddr) {
        vbuf_append(sql, ", destaddr");
        vbuf_append(&values, ", ''");
    }
    if (w.has_out) {
        vbuf_append(sql, ", outconnector");
        vbuf_append(&values, ", ");
        db_appendstring(dbh, &values, w.outconnector.c_str());
    }
    vbuf_append(sql, ") VALUES (");
    vbuf_appendbuf(sql, &values);
    vbuf_append(sql, ")");
    vbuf_freeptr(&values);
    run(dbh, sql);
    run_option_rows(dbh, w, sql);
    run_body(dbh, w, sql);
}

void run_update(DBH* dbh, const Write& w, vbuf_t* sql)
{
    vbuf_append(sql, "UPDATE ");
    db_appendtablename(sql, "routelog");
    vbuf_append(sql, " SET status=");
    append_status(sql, w.status);
    if (w.has_out) {
        vbuf_append(sql, ", outconnector=");
        db_appendstring(dbh, sql, w.outconnector.c_str());
    }
    for (const Option& o : w.columns) {
        const Column* c = column_of(o->key);
        vbuf_append(sql, ", ");
        vbuf_append(sql, c->name);
        vbuf_append(sql, "=");
        append_value(dbh, sql, o.get(), c->type);
        if (o->key == XLP_KEY_ENDSECS) {
            vbuf_append(sql, ", endsecs=");
            append_int_option(dbh, sql, xlp_option_getint64(o.get(), 0), XLP_TYPE_INT);
        }
    }
    if (w.has_user) {
        vbuf_append(sql, ", username=");
        db_appendstring(dbh, sql, w.username.c_str());
    }
    vbuf_append(sql, " WHERE msgid=");
    append_id(dbh, sql, w.id);
    run(dbh, sql);
    if (!w.option_deletes.empty()) {
        vbuf_append(sql, "DELETE FROM ");
        db_appendtablename(sql, "messageoption");
        vbuf_append(sql, " WHERE id=");
        append_id(dbh, sql, w.id);
        vbuf_append(sql, " AND optionkey IN (");
        for (size_t i = 0; i < w.option_deletes.size(); i++) {
            if (i > 0)
                vbuf_append(sql, ", ");
            vbuf_appendint(sql, w.option_deletes[i]);
        }
        vbuf_append(sql, ")");
        run(dbh, sql);
    }
    run_option_rows(dbh, w, sql);
    for (const Option& o : w.option_updates) {
        vbuf_append(sql, "UPDATE ");
        db_appendtablename(sql, "messageoption");
        vbuf_append(sql, " SET data=");
        append_value(dbh, sql, o.get(), XLP_TYPE_STRING);
        vbuf_append(sql, " WHERE optionkey=");
        vbuf_appendint(sql, o->key);
        vbuf_append(sql, " AND id=");
        append_id(dbh, sql, w.id);
        run(dbh, sql);
    }
    run_body(dbh, w, sql);
}

void run_status(DBH* dbh, const Write& w, vbuf_t* sql)
{
    vbuf_append(sql, "UPDATE ");
    db_appendtablename(sql, "routelog");
    vbuf_append(sql, " SET status=");
    append_status(sql, w.status);
    vbuf_append(sql, ", lastdlrsecs=");
    append_int_option(dbh, sql, w.secs, XLP_TYPE_INT64);
    vbuf_append(sql, ", lastdlrmsecs=");
    vbuf_appendint(sql, w.msecs);
    if (w.bufferedstatus >= 0) {
        vbuf_append(sql, ", bufferedstatus=");
        vbuf_appendint(sql, w.bufferedstatus);
    }
    if (w.npdus > 0) {
        vbuf_append(sql, ", npdus=");
        vbuf_appendint(sql, w.npdus);
    }
    if (w.status == XLP_STATUS_ORPHANED) {
        vbuf_append(sql, ", endtime=");
        append_int_option(dbh, sql, w.secs, XLP_TYPE_TIME);
        vbuf_append(sql, ", endsecs=");
        append_int_option(dbh, sql, w.secs, XLP_TYPE_INT);
        vbuf_append(sql, ", endmsecs=");
        vbuf_appendint(sql, w.msecs);
    }
    vbuf_append(sql, " WHERE msgid=");
    append_id(dbh, sql, w.id);
    run(dbh, sql);
}

void run_write(DBH* dbh, const Write& w)
{
    vbuf_t sql;
    vbuf_init0(&sql);
    switch (w.kind) {
    case Write::INSERT: run_insert(dbh, w, &sql); break;
    case Write::UPDATE: run_update(dbh, w, &sql); break;
    case Write::STATUS: run_status(dbh, w, &sql); break;
    case Write::LOCAL:
    case Write::LOCAL_STATUS: break;
    }
    vbuf_freeptr(&sql);
}

void run_text(DBH* dbh, const char* text)
{
    vbuf_t sql;
    vbuf_init0(&sql);
    vbuf_append(&sql, text);
    dbh_run_sql(dbh, &sql);
    vbuf_freeptr(&sql);
}

/* The database writes of one batch in one transaction: the database
 * flushes its log once for the batch instead of once a statement. */
void run_batch(DBH* dbh, const std::vector<const Write*>& batch)
{
    run_text(dbh, "START TRANSACTION");
    for (const Write* w : batch)
        run_write(dbh, *w);
    run_text(dbh, "COMMIT");
}

/* What the local writes of one batch leave of one message. */
struct LocalChange {
    std::string id;
    bool create;
    int status;
    time_t start;
    bool has_user;
    std::string username;
};

/* The local writes of one batch, one change per message in the order the
 * messages came: a message queued, sent and reported within one batch
 * costs the store one write. */
void apply_local(const std::vector<const Write*>& batch)
{
    std::vector<LocalChange> changes;
    std::unordered_map<std::string, size_t> index;
    bool trim = false;
    time_t trim_at = 0;
    for (const Write* w : batch) {
        if (w->trim) {
            trim = true;
            trim_at = std::max(trim_at, w->start);
        }
        auto [at, added] = index.try_emplace(w->id, changes.size());
        if (added) {
            changes.push_back({w->id, w->kind == Write::LOCAL, w->status, w->start, w->has_user, w->username});
            continue;
        }
        LocalChange& c = changes[at->second];
        c.status = w->status;
        if (w->kind != Write::LOCAL)
            continue;
        c.create = true;
        if (c.start == 0)
            c.start = w->start;
        if (w->has_user) {
            c.has_user = true;
            c.username = w->username;
        }
    }
    /* The whole batch is one write of the store. */
    std::vector<qeinfo_change_t> out;
    out.reserve(changes.size());
    for (const LocalChange& c : changes)
        out.push_back(qeinfo_change_t{c.id.c_str(), c.status, nullptr, c.create ? 1 : 0, c.create ? c.start : 0,
                                      c.create && c.has_user ? c.username.c_str() : nullptr});
    qeinfo_db_apply(out.data(), static_cast<int>(out.size()));
    if (trim)
        qeinfo_db_trim(maxsize, trim_at);
}

void run_writes(const std::deque<std::unique_ptr<Write>>& batch)
{
    std::vector<const Write*> local;
    std::vector<const Write*> database;
    for (const auto& w : batch)
        (w->kind == Write::LOCAL || w->kind == Write::LOCAL_STATUS ? local : database).push_back(w.get());
    if (!local.empty())
        apply_local(local);
    if (database.empty())
        return;
    DBH* dbh = dbh_fetch(globalprofile);
    if (dbh == nullptr) {
        xlog(LOG_ERROR, "%s: no handle of the global profile, %zu route-log writes lost\n", "routelog",
             database.size());
        return;
    }
    run_batch(dbh, database);
    dbh_release(dbh);
}

void wake_writer(void*)
{
    std::lock_guard<std::mutex> held(writer.lock);
    writer.stop = true;
    writer.work.notify_all();
}

/* Takes every lane's queued writes in order; counts[i] receives how many
 * came from lane i. */
std::deque<std::unique_ptr<Write>> take_all(size_t* counts, uint64_t* dropped)
{
    std::deque<std::unique_ptr<Write>> batch;
    for (size_t i = 0; i < kLanes; i++) {
        Lane& lane = writer.lanes[i];
        std::lock_guard<std::mutex> held(lane.lock);
        counts[i] = lane.queue.size();
        for (auto& w : lane.queue)
            batch.push_back(std::move(w));
        lane.queue.clear();
        *dropped += lane.dropped;
        lane.dropped = 0;
        lane.drained.notify_all();
    }
    return batch;
}

/* A turn that finds fewer writes than this waits kGatherPause for more
 * before it writes: under load each turn then writes many rows at once,
 * so the store is written, and the writer woken, far less often than
 * once a message. Nobody waits for the writer meanwhile (hand-offs see it
 * awake and go on), and a status reaches the store that much later. */
constexpr size_t kGatherBelow = 256;
constexpr auto kGatherPause = std::chrono::milliseconds(1);

bool stopping()
{
    std::lock_guard<std::mutex> held(writer.lock);
    return writer.stop;
}

/* take_all, once more after kGatherPause when it found few writes. */
std::deque<std::unique_ptr<Write>> gather(size_t* counts, uint64_t* dropped)
{
    std::deque<std::unique_ptr<Write>> batch = take_all(counts, dropped);
    if (batch.empty() || batch.size() >= kGatherBelow || stopping())
        return batch;
    std::this_thread::sleep_for(kGatherPause);
    size_t more[kLanes];
    for (std::unique_ptr<Write>& w : take_all(more, dropped))
        batch.push_back(std::move(w));
    for (size_t i = 0; i < kLanes; i++)
        counts[i] += more[i];
    return batch;
}

/* Runs the queued writes in batches, one handle per batch, until asked
 * to stop with nothing left. */
int writer_main(void*, zekthread_t* self)
{
    zekthread_set_wakeup(self, wake_writer, nullptr);
    for (;;) {
        size_t counts[kLanes];
        uint64_t dropped = 0;
        std::deque<std::unique_ptr<Write>> batch = gather(counts, &dropped);
        if (dropped > 0)
            xlog(LOG_WARNING, "%s: %llu route-log writes dropped, the database does not keep up\n", "routelog",
                 static_cast<unsigned long long>(dropped));
        if (batch.empty()) {
            std::unique_lock<std::mutex> held(writer.lock);
            if (writer.stop)
                break;
            writer.sleeping = true;
            if (lanes_empty())
                writer.work.wait(held);
            writer.sleeping = false;
            continue;
        }
        run_writes(batch);
        batch.clear();
        for (size_t i = 0; i < kLanes; i++) {
            Lane& lane = writer.lanes[i];
            std::lock_guard<std::mutex> held(lane.lock);
            lane.written += counts[i];
            lane.drained.notify_all();
        }
    }
    {
        std::lock_guard<std::mutex> held(writer.lock);
        writer.running = false;
        writer.stopped.notify_all();
    }
    for (Lane& lane : writer.lanes) {
        std::lock_guard<std::mutex> held(lane.lock);
        lane.drained.notify_all();
    }
    zekthread_set_wakeup(self, nullptr, nullptr);
    return 1;
}

void start_writer()
{
    std::lock_guard<std::mutex> starting(start_lock);
    {
        std::lock_guard<std::mutex> held(writer.lock);
        if (writer.running)
            return;
        writer.running = true;
        writer.stop = false;
    }
    if (zekthread_create(writer_main, nullptr) != 0) {
        std::lock_guard<std::mutex> held(writer.lock);
        writer.running = false;
        return;
    }
    started = true;
}

void stop_writer()
{
    std::lock_guard<std::mutex> stopping(start_lock);
    started = false;
    std::unique_lock<std::mutex> held(writer.lock);
    writer.stop = true;
    writer.work.notify_all();
    writer.stopped.wait(held, [] { return !writer.running; });
}

/* Hands a write to the writer. When too many wait in its lane, a
 * database write is dropped (and counted): the database is a peer that
 * may stall for long. A write of the local store waits for room instead,
 * so no status is lost and the order of one message's writes holds. */
void hand_off(std::unique_ptr<Write> w)
{
    if (!started)
        start_writer();
    bool local = w->kind == Write::LOCAL || w->kind == Write::LOCAL_STATUS;
    Lane& lane = lane_of(w->id);
    {
        std::unique_lock<std::mutex> held(lane.lock);
        if (local)
            lane.drained.wait(held, [&lane] { return !writer.running || lane.queue.size() < kLaneMax; });
        if (!writer.running || lane.queue.size() >= kLaneMax) {
            lane.dropped++;
            return;
        }
        lane.queue.push_back(std::move(w));
        lane.handed++;
    }
    if (writer.sleeping) {
        std::lock_guard<std::mutex> held(writer.lock);
        writer.work.notify_one();
    }
}

bool any_option_saved(QE* qe)
{
    bool saved = false;
    qe_foreach_option2(
        qe,
        [](xlp_option_t* o, void* arg) {
            if (o->state != XLP_STATE_NEW)
                *static_cast<bool*>(arg) = true;
        },
        &saved, 0);
    return saved;
}

void log_to_db(QE* qe, Write::Kind kind, int status, const char* outconnector, int body, int extra)
{
    auto w = std::make_unique<Write>();
    w->kind = kind;
    w->id = qe_id_s(qe);
    w->status = status;
    w->has_out = outconnector != nullptr;
    if (outconnector != nullptr)
        w->outconnector = outconnector;
    Gather g{w.get(), body != 0, extra != 0};
    qe_foreach_option2(qe, handle_option, &g, 0);
    if (kind == Write::UPDATE) {
        g.deleted_pass = true;
        qe_foreach_option2(qe, handle_option, &g, 1);
        /* An update writes charcode and destaddr only when they changed. */
        w->has_charcode = w->has_destaddr = true;
    }
    hand_off(std::move(w));
}

/* Ids in the database are numbers: any other text names no row, and
 * MariaDB would read its leading digits as one. */
bool is_decimal_id(const char* id)
{
    if (id == nullptr || id[0] == '\0')
        return false;
    for (const char* p = id; *p != '\0'; p++)
        if (*p < '0' || *p > '9')
            return false;
    return true;
}

bool logged_type(const QE* qe)
{
    int type = qe_option_getint(qe, XLP_KEY_MSGTYPE, 0);
    return type != 15 && type != 20;
}

/* The message's status for the local store, handed to the writer; a
 * closed store takes nothing. */
void log_local(QE* qe, Write::Kind kind, int status, bool trim)
{
    if (!store_open)
        return;
    auto w = std::make_unique<Write>();
    w->kind = kind;
    w->id = qe_id_s(qe);
    w->status = status;
    w->start = qe_option_gettime(qe, XLP_KEY_STARTSECS, 0);
    w->trim = trim;
    const char* user = qe_option_get(qe, XLP_KEY_XUSERNAME);
    if (user == nullptr)
        user = qe_option_get(qe, XLP_KEY_USERNAME);
    if (user != nullptr && user[0] != '\0') {
        w->has_user = true;
        w->username = user;
    }
    hand_off(std::move(w));
}

void open_local_store()
{
    if (store_open)
        return;
    store_open = qeinfo_db_init() == 0;
}

}  // namespace

routelogentry_t* rle_create(void)
{
    auto* entry = static_cast<routelogentry_t*>(zek_calloc(1, sizeof(routelogentry_t)));
    entry->oh = xlp_options_alloc(15);
    return entry;
}

void routelogentry_free(routelogentry_t* entry)
{
    if (entry == nullptr)
        return;
    zek_free(entry->id);
    xlp_options_free(entry->oh);
    zek_free(entry);
}

void routelog_refresh(dynconf3_t* conf)
{
    int size = static_cast<int>(dynconf3_get_long_value(conf, CONF_ROUTELOGSIZE, ROUTELOG_DEFAULT_SIZE));
    int db = dynconf3_get_long_value(conf, CONF_ROUTELOGDB, 0) > 0 && !db_unusable ? 1 : 0;
    if (db)
        size = 100;
    maxsize = size;
    indb = db;
    xlog(LOG_DEBUG, "%s: routelog size=%d\n", __func__, size);
}

int routelog_init(dynconf3_t* conf)
{
    db_unusable = false;
    routelog_refresh(conf);
    if (indb)
        return 0;
    int r = qeinfo_db_init();
    store_open = r == 0;
    return r;
}

int routelog_load(void)
{
    xlog(LOG_DEBUG, "%s: enter\n", __func__);
    if (!indb)
        return 0;
    if (globalprofile == nullptr) {
        xlog(LOG_ERROR, "%s: Can't use ROUTELOGDB without DBPROFILE\n", __func__);
        db_unusable = true;
        indb = 0;
        open_local_store();
        return 0;
    }
    DBH* dbh = dbh_fetch(globalprofile);
    if (dbh == nullptr) {
        xlog(LOG_ERROR, "%s: Can't find handler for the global database queue, ROUTELOGDB ignored!\n", __func__);
        db_unusable = true;
        indb = 0;
        open_local_store();
        return 0;
    }
    dbh_release(dbh);
    start_writer();
    return 0;
}

void routelog_destroy(void)
{
    stop_writer();
    if (store_open)
        qeinfo_db_shutdown();
    store_open = false;
}

void routelog_add(QE* qe, int status, const char* outconnector, int enable_messagebody, int enable_messageoption)
{
    if (qe == nullptr || maxsize == 0)
        return;
    if (indb && any_option_saved(qe)) {
        routelog_update(qe, status, outconnector, enable_messagebody, enable_messageoption);
        return;
    }
    if (!logged_type(qe))
        return;
    xlog(LOG_DEBUG, "%s: id=%s status=%d\n", __func__, qe_id_s(qe), status);
    if (indb) {
        log_to_db(qe, Write::INSERT, status, outconnector, enable_messagebody, enable_messageoption);
        return;
    }
    log_local(qe, Write::LOCAL, status, true);
}

void routelog_update(QE* qe, int status, const char* outconnector, int enable_messagebody,
                     int enable_messageoption)
{
    if (qe == nullptr || maxsize == 0)
        return;
    xlog(LOG_DEBUG, "%s: id=`%s' status=%d flags=0x%02x\n", __func__, qe_id_s(qe), status, qe->flags);
    if ((qe->flags & QE_FLAG_MERGEDPART) != 0)
        return;
    if (indb) {
        log_to_db(qe, Write::UPDATE, status, outconnector, enable_messagebody, enable_messageoption);
        return;
    }
    log_local(qe, Write::LOCAL, status, false);
}

void routelog_updatestatus(const char* id, dlrinfo_t* info)
{
    if (id == nullptr || id[0] == '\0' || info == nullptr)
        return;
    if (!indb) {
        if (!store_open)
            return;
        auto w = std::make_unique<Write>();
        w->kind = Write::LOCAL_STATUS;
        w->id = id;
        w->status = info->status;
        hand_off(std::move(w));
        return;
    }
    if (!is_decimal_id(id))
        return;
    auto w = std::make_unique<Write>();
    w->kind = Write::STATUS;
    w->id = id;
    w->status = info->status;
    xgettime(&w->secs, &w->msecs);
    w->bufferedstatus = info->bufferedstatus;
    w->npdus = info->npdus;
    hand_off(std::move(w));
}

void routelog_flush(void)
{
    for (Lane& lane : writer.lanes) {
        std::unique_lock<std::mutex> held(lane.lock);
        uint64_t target = lane.handed;
        lane.drained.wait(held, [&lane, target] { return lane.written >= target || !writer.running; });
    }
}

namespace {

/* The columns routelog_find reads, in the order of its SELECT, and the
 * options they become. */
struct FoundColumn {
    const char* expr;
    int key;
    int type;
};

constexpr FoundColumn kFound[] = {
    {"msgid", 0, XLP_TYPE_STRING},
    {"startsecs", XLP_KEY_STARTSECS, XLP_TYPE_TIME},
    {"startmsecs", XLP_KEY_STARTMSECS, XLP_TYPE_INT},
    {"endsecs", XLP_KEY_ENDSECS, XLP_TYPE_TIME},
    {"endmsecs", XLP_KEY_ENDMSECS, XLP_TYPE_INT},
    {"status", XLP_KEY_STATUS, XLP_TYPE_INT},
    {"username", XLP_KEY_USERNAME, XLP_TYPE_STRING},
    {"sourceaddr", XLP_KEY_SOURCEADDR, XLP_TYPE_STRING},
    {"destaddr", XLP_KEY_DESTADDR, XLP_TYPE_STRING},
    {"reason", XLP_KEY_REASON, XLP_TYPE_STRING},
    {"note", XLP_KEY_NOTE, XLP_TYPE_STRING},
    {"smscid", XLP_KEY_SMSCID, XLP_TYPE_STRING},
    {"inconnector", XLP_KEY_CONNECTOR, XLP_TYPE_STRING},
    {"outconnector", XLP_KEY_OUTCONNECTOR, XLP_TYPE_STRING},
    {"reasontext", XLP_KEY_REASONTEXT, XLP_TYPE_STRING},
    {"npdus", XLP_KEY_PDUSEQMAX, XLP_TYPE_INT},
    {"msgtype", XLP_KEY_MSGTYPE, XLP_TYPE_INT},
    {"origid", XLP_KEY_ORIGID, XLP_TYPE_INT},
    {"unix_timestamp(starttime)", 0, XLP_TYPE_TIME},
    {"unix_timestamp(endtime)", 0, XLP_TYPE_TIME},
    {"lastdlrsecs", XLP_KEY_LASTDLRSECS, XLP_TYPE_TIME},
    {"charcode", XLP_KEY_CHARCODE, XLP_TYPE_INT},
};
constexpr int kStartTimestamp = 18;
constexpr int kEndTimestamp = 19;

void add_found(xlp_oh_t* oh, int key, int type, const vbuf_t* cell)
{
    if (cell == nullptr)
        return;
    const char* text = vbuf_tostring(cell);
    if (type == XLP_TYPE_STRING)
        xlp_option_add(oh, key, text);
    else if (type == XLP_TYPE_TIME)
        xlp_option_addtime(oh, key, static_cast<time_t>(std::strtoll(text, nullptr, 10)));
    else
        xlp_option_addint(oh, key, static_cast<int>(std::strtol(text, nullptr, 10)));
}

routelogentry_t* find_in_db(const char* id)
{
    if (!is_decimal_id(id))
        return nullptr;
    routelog_flush();
    DBH* dbh = dbh_fetch(globalprofile);
    if (dbh == nullptr)
        return nullptr;
    vbuf_t sql;
    vbuf_init0(&sql);
    vbuf_append(&sql, "SELECT ");
    for (size_t i = 0; i < std::size(kFound); i++) {
        if (i > 0)
            vbuf_append(&sql, ", ");
        vbuf_append(&sql, kFound[i].expr);
    }
    vbuf_append(&sql, " FROM ");
    db_appendtablename(&sql, "routelog");
    vbuf_append(&sql, " WHERE msgid=");
    db_appendstring(dbh, &sql, id);
    dbresult_t* set = dbh_fetch_sql(dbh, &sql, 0);
    dbh_release(dbh);
    vbuf_freeptr(&sql);
    vbuf_t** row = set != nullptr ? dbresult_fetchrow(set) : nullptr;
    if (row == nullptr || set->nfields < static_cast<int>(std::size(kFound))) {
        dbresult_free(set);
        return nullptr;
    }
    routelogentry_t* entry = rle_create();
    entry->id = xstrdup(row[0] != nullptr ? vbuf_tostring(row[0]) : id);
    for (int i = 1; i < static_cast<int>(std::size(kFound)); i++) {
        const FoundColumn& c = kFound[i];
        if (c.key == 0)
            continue;
        const vbuf_t* cell = row[i];
        if (c.key == XLP_KEY_STARTSECS && row[kStartTimestamp] != nullptr)
            cell = row[kStartTimestamp];
        if (c.key == XLP_KEY_ENDSECS && row[kEndTimestamp] != nullptr)
            cell = row[kEndTimestamp];
        add_found(entry->oh, c.key, c.type, cell);
    }
    for (int i = 0; i < entry->oh->noptions; i++)
        xlp_option_setstate(entry->oh->options[i], XLP_STATE_SAVED);
    dbresult_free(set);
    xlog(LOG_DEBUG, "%s: loaded routelogentry %s, username %s, status %s\n", "routelog_find", entry->id,
         xgetnotnull(xlp_oh_get(entry->oh, XLP_KEY_USERNAME)),
         xgetnotnull(xlp_oh_get(entry->oh, XLP_KEY_STATUS)));
    return entry;
}

}  // namespace

routelogentry_t* routelog_find(const char* id)
{
    if (id == nullptr || id[0] == '\0')
        return nullptr;
    if (indb)
        return find_in_db(id);
    routelog_flush();
    qeinfo_t info;
    qeinfo_init(&info);
    routelogentry_t* entry = nullptr;
    if (qeinfo_db_find(id, &info) == 1) {
        entry = rle_create();
        entry->id = xstrdup(id);
        xlp_option_addint(entry->oh, XLP_KEY_STATUS, info.status);
        if (vbuf_length(&info.username) > 0)
            xlp_option_add(entry->oh, XLP_KEY_USERNAME, vbuf_tostring(&info.username));
    }
    qeinfo_destroy(&info);
    return entry;
}
