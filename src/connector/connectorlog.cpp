/*
 * Turns connector events into text log lines and CONNECTORLOG rows, and writes PDU and connection
 * records to the log or the pdulog table. An event starts as a record from logdata_create1 or
 * logdata_create2; connector_log_qe and connector_log_qepdu attach the entry and the PDU, and
 * connector_log filters, prints, optionally stores and then frees it. Handing a record to one of
 * these three gives up ownership, on their early returns too. Printing must come before storing,
 * because logdata_printon leaves in notebuf the text that logdata_savedb puts in the row.
 */
#include "connector/connectorlog.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "base/mem.h"
#include "base/timeutil.h"
#include "connector/cctype.h"
#include "connector/connectorregistry.h"
#include "daemon/run.h"
#include "db/db.h"
#include "model/xlpcodec.h"

namespace {

// While this is null, line_time uses log_gettime. The release store and acquire load let a thread
// that sees a new clock also see what was written before it was set.
std::atomic<connectorlog_clock_t> line_clock{nullptr};

// Indexed by the number of the event, so the order must follow connector_event_t; a new event
// needs its name at the same position.
constexpr const char* kEventNames[] = {
    "CONNECT", "DISCONNECT", "LOGIN",  "LOGOUT", "SEND",    "RECEIVE", "TRUNCATE", "REJECT",
    "EXECFAIL", "MAXFAIL",   "EXPIRE", "FILTER", "PLUGIN", "PACKET",  "QUERY",    "DELETE",
};

/* Room of the line built on the stack before it grows to the heap. */
constexpr int kLineInline = 2048;

/* The notes of a line by flag, in the order they print. */
constexpr struct {
    int flag;
    const char* note;
} kNotes[] = {
    {LOGDATA_FLAG_BEGIN, "begin"},   {LOGDATA_FLAG_END, "end"},
    {LOGDATA_FLAG_QUERY, "query"},   {LOGDATA_FLAG_DELETE, "delete"},
    {LOGDATA_FLAG_MODIFY, "modify"}, {LOGDATA_FLAG_DLR, "dlr"},
    {LOGDATA_FLAG_NOTIFICATION, "notification"}, {LOGDATA_FLAG_ORPHANED, "orphaned"},
};

/* Options whose values print in upper-case hexadecimal. */
constexpr int kHexKeys[] = {
    QE_KEY_UDH,           QE_KEY_KEYWORD,       QE_KEY_REFERENCES,    QE_KEY_QUOTEDREPLY,
    QE_KEY_ITSSESSIONINFO, QE_KEY_XSER_EXTRA,    QE_KEY_SMPP_PDU_HEADER, QE_KEY_SMPP_PDU_BODY,
    QE_KEY_SMPP_DLR_TEXT, QE_KEY_ORIGINAL_UDH,  QE_KEY_HTTP_HEADERS,
};

/* Options whose values never reach a log line. */
constexpr int kSecretKeys[] = {QE_KEY_PASSWORD, QE_KEY_NEWPASSWORD, QE_KEY_AUTHCODE};

/* Row columns written before the entry's options. */
constexpr int kWrittenFirst[] = {QE_KEY_SCTS,      QE_KEY_REMOTEIP, QE_KEY_SMSCOP, QE_KEY_RETCODE,
                                 QE_KEY_CONNECTOR, QE_KEY_INSTANCE, QE_KEY_REASON};

template <size_t N>
bool contains(const int (&keys)[N], int key)
{
    for (int k : keys)
        if (k == key)
            return true;
    return false;
}

// The range check covers negative values as well, so an event outside the table prints as UNKNOWN
// instead of reading past the array.
const char* event_name(connector_event_t event)
{
    int e = static_cast<int>(event);
    return e >= 0 && e < static_cast<int>(sizeof(kEventNames) / sizeof(kEventNames[0])) ? kEventNames[e] : "UNKNOWN";
}

// The result is a length that counts one byte more than connector_log prints, so a replacement
// clock must count the same way.
int line_time(char* stamp, time_t* now)
{
    connectorlog_clock_t clock = line_clock.load(std::memory_order_acquire);
    return clock != nullptr ? clock(stamp, now) : log_gettime(stamp, now);
}

/* A copy of text for the life of a statement; cc->remoteip and the user
 * name change under userlock. */
char* copy_remoteip(connectorchild_t* cc)
{
    // The lock covers only the copy. The caller frees the result with zek_free; null means that no
    // address is set.
    mutex_guard guard(cc->userlock);
    return cc->remoteip != nullptr ? xstrdup(cc->remoteip) : nullptr;
}

// The first note opens the parenthesis, later ones start with a comma, and with no notes nothing
// is written. BEGIN, DLR and OK set, with no PDU and no reason, give " (begin,dlr)".
void append_notes(vbuf_t* line, const logdata_t* ld)
{
    bool any = false;
    auto note = [&](const char* text) {
        vbuf_append(line, any ? "," : " (");
        vbuf_append(line, text);
        any = true;
    };
    for (const auto& n : kNotes)
        if (ld->flags & n.flag)
            note(n.note);
    if (ld->qepdu != nullptr) {
        note("pdu=");
        vbuf_appendint(line, ld->qepdu->seqno);
        vbuf_append(line, "/");
        // The PDU's number comes before the entry's total, so number 2 of 3 prints as pdu=2/3. The
        // total is 0 when the PDU has no entry or the entry lacks the option.
        vbuf_appendint(line, ld->qepdu->qe != nullptr ? qe_option_getint(ld->qepdu->qe, QE_KEY_PDUSEQMAX, 0) : 0);
    }
    // A failed event shows its code even without a reason, a successful one only along with a
    // reason. Code 5 with the reason busy gives info="5 busy".
    if (ld->reason != nullptr || !(ld->flags & LOGDATA_FLAG_OK)) {
        note("info=\"");
        vbuf_appendint(line, ld->errcode);
        if (ld->reason != nullptr) {
            vbuf_append(line, " ");
            vbuf_append(line, ld->reason);
        }
        vbuf_append(line, "\"");
    }
    if (any)
        vbuf_append(line, ")");
}

struct OptionPrint {
    vbuf_t* line;
    const connector_t* connector;
};

// Shows at most logmessage bytes in hexadecimal, then the full length, so a reader can tell that
// the message was cut. With a limit of 4 and 10 bytes, four bytes are followed by " 017:10". A
// negative limit shows the length alone. The 017 label is fixed, also when names are logged.
void print_message(vbuf_t* line, const connector_t* c, const xlp_option_t* option)
{
    int len = 0;
    const char* bytes = xlp_option_get2(option, &len);
    int shown = c->logmessage < len ? c->logmessage : len;
    if (shown > 0)
        vbuf_appendhex2(line, bytes, shown);
    vbuf_append(line, " 017:");
    vbuf_appendint(line, len);
}

bool log_names(const connector_t* c)
{
    auto* mc = const_cast<connector_t*>(c);
    return (connector_getflags(mc, 2) & CONNECTOR_FLAGBIT_LOG_NAMES) != 0;
}

/* One INSERT under construction: the column list and the value list. */
struct Row {
    DBH* dbh;
    const tableinfo_t* table;
    vbuf_t columns;
    vbuf_t values;
};

/* The column of key when the table has it and the key has a keyword. */
const xlp_colinfo_t* row_column(const Row& row, int key)
{
    if (xlp_getkeyword(key) == nullptr)
        return nullptr;
    return tableinfo_findcol(row.table, key);
}

// Keeps the two lists in step: the separator goes into both, and the caller must append exactly
// one value next, or later values would fall under the wrong columns.
void row_add_column(Row& row, int key)
{
    if (vbuf_length(&row.columns) > 0) {
        vbuf_append(&row.columns, ", ");
        vbuf_append(&row.values, ", ");
    }
    const char* keyword = xlp_getkeyword(key);
    vbuf_append_lower(&row.columns, keyword, static_cast<int>(std::strlen(keyword)));
}

void row_add_option(Row& row, const xlp_option_t* option)
{
    const xlp_colinfo_t* col = row_column(row, option->key);
    if (col == nullptr)
        return;
    row_add_column(row, option->key);
    // The type passed is the table column's, not the option's own, so the value is written in the
    // form its column calls for.
    db_appendquoted(row.dbh, &row.values, option, col->valuetype);
}

/* The appenders of one row: each adds its column only when the table has
 * it and its key has a keyword; texts of length 0 are not added. The
 * option that init sets up for key becomes the value. */
template <typename Init>
void append_sql(Row& row, int key, Init init)
{
    // Checked before init runs, so that no option is built, or has to be cleared, for a key the
    // table does not hold.
    if (row_column(row, key) == nullptr)
        return;
    xlp_option_t option;
    init(&option);
    row_add_option(row, &option);
    xlp_option_clear(&option);
}

void logdata_append_sql_int(Row& row, int key, int value)
{
    append_sql(row, key, [&](xlp_option_t* o) { xlp_option_init_int(o, key, value); });
}

void logdata_append_sql_str(Row& row, int key, const char* text)
{
    if (text != nullptr && *text != '\0')
        append_sql(row, key, [&](xlp_option_t* o) { xlp_option_init_string(o, key, text, -1); });
}

void logdata_append_sql_vbuf(Row& row, int key, const vbuf_t* text)
{
    if (vbuf_length(text) > 0)
        logdata_append_sql_str(row, key, vbuf_tostring(text));
}

void logdata_append_sql_time(Row& row, int key, time_t t)
{
    append_sql(row, key, [&](xlp_option_t* o) { xlp_option_init_time(o, key, t); });
}

void row_walk_option(xlp_option_t* option, void* arg)
{
    Row& row = *static_cast<Row*>(arg);
    // logdata_savedb deals with these keys itself. Adding them again from the entry would name a
    // column twice, which SQL rejects in an INSERT.
    if (contains(kWrittenFirst, option->key))
        return;
    // The message's bytes stay out of the row; its length is stored in their place.
    if (option->key == QE_KEY_MESSAGE) {
        logdata_append_sql_int(row, QE_KEY_MESSAGELEN, vbuf_length(&option->vbuf));
        return;
    }
    // Leaving the column out lets the database apply its default, as for the empty texts that
    // logdata_append_sql_str skips.
    if (option->valuetype == XLP_TYPE_STRING && vbuf_length(&option->vbuf) == 0)
        return;
    row_add_option(row, option);
}

// The outcome goes no further than this function: callers release the handle and free their
// buffers in the same way after success and failure.
void run_statement(DBH* dbh, const vbuf_t* sql)
{
    int err = 0;
    db_exec(dbh, sql, 0, &err);
}

/* Appends text as a literal quoted by the profile. */
void append_literal(DBH* dbh, vbuf_t* sql, const char* text)
{
    // A null text becomes the unquoted word NULL. Connection records rely on this, since they have
    // no PDU to store.
    if (text == nullptr) {
        vbuf_append(sql, "NULL");
        return;
    }
    db_appendstring(dbh, sql, text);
}

void append_address(vbuf_t* text, const char* remoteaddr, const char* port)
{
    // A colon within the address marks IPv6; the brackets keep its colons apart from the one
    // before the port.
    bool bracket = std::strchr(remoteaddr, ':') != nullptr;
    if (bracket)
        vbuf_append(text, "[");
    vbuf_append(text, remoteaddr);
    if (bracket)
        vbuf_append(text, "]");
    if (port != nullptr && *port != '\0') {
        vbuf_append(text, ":");
        vbuf_append(text, port);
    }
}

// pthread_t is an opaque type, so its bytes are copied rather than converted to a number. They
// print in memory order: on a little-endian machine an 8-byte id of 0x1234 gives 3412000000000000.
// A shorter type leaves zeros at the end.
void append_thread_id(vbuf_t* text)
{
    pthread_t self = pthread_self();
    unsigned char bytes[8] = {};
    std::memcpy(bytes, &self, sizeof(self) < sizeof(bytes) ? sizeof(self) : sizeof(bytes));
    static const char kDigits[] = "0123456789ABCDEF";
    for (unsigned char b : bytes) {
        vbuf_appendbyte(text, kDigits[b >> 4]);
        vbuf_appendbyte(text, kDigits[b & 0xF]);
    }
}

// An error of 0 is success, a negative one is a negated errno and a positive one an XLP error. An
// outgoing attempt with error -111 reads "Connection to ... failed with errno 111", followed by
// the thread. A disconnect returns early and mentions neither error, protocol nor thread.
void connection_text(vbuf_t* text, connector_event_t event, int incoming, int error, const char* remoteaddr,
                     const char* port, const char* tlsproto)
{
    bool has_address = remoteaddr != nullptr && *remoteaddr != '\0';
    if (event == CONNECTOR_EVENT_DISCONNECT) {
        vbuf_append(text, "Disconnected");
        if (has_address) {
            vbuf_append(text, " from ");
            append_address(text, remoteaddr, port);
        }
        return;
    }
    vbuf_append(text, incoming ? "Incoming connection" : error != 0 ? "Connection" : "Connected");
    if (has_address) {
        vbuf_append(text, incoming ? " from " : " to ");
        append_address(text, remoteaddr, port);
    }
    if (error != 0) {
        vbuf_append(text, incoming ? " rejected with " : " failed with ");
        vbuf_append(text, error < 0 ? "errno " : "XLP error ");
        vbuf_appendint(text, error < 0 ? -error : error);
    } else if (incoming) {
        vbuf_append(text, " accepted");
    }
    if (tlsproto != nullptr && *tlsproto != '\0') {
        vbuf_append(text, ", using SSL protocol `");
        vbuf_append(text, tlsproto);
        vbuf_append(text, "'");
    }
    vbuf_append(text, ", handled by thread ");
    append_thread_id(text);
}

}  // namespace

void connectorlog_set_clock(connectorlog_clock_t clock) { line_clock.store(clock, std::memory_order_release); }

logdata_t* logdata_create1(int flags, int errcode) { return logdata_create2(flags, errcode, nullptr); }

logdata_t* logdata_create2(int flags, int errcode, const char* reason)
{
    /* Every field but the inline note bytes is set: the record is made
     * for each logged event, also when the level drops the line. */
    auto* ld = static_cast<logdata_t*>(zek_malloc(sizeof(logdata_t)));
    ld->flags = flags;
    ld->errcode = errcode;
    // Only the pointer is kept, so the text must outlive the record. An empty reason becomes null,
    // so append_notes has just one case of no reason to test.
    ld->reason = reason != nullptr && *reason != '\0' ? reason : nullptr;
    ld->qe = nullptr;
    ld->qepdu = nullptr;
    ld->udhbuf = nullptr;
    // The buffer starts in the record's own bytes, so a record must be passed by pointer: a copy's
    // buffer would still refer to the first record.
    vbuf_initbuf(&ld->notebuf, ld->notedata, sizeof(ld->notedata));
    return ld;
}

void logdata_free(logdata_t* ld)
{
    if (ld == nullptr)
        return;
    // udhbuf belongs to the record and goes with it. qe, qepdu and reason are borrowed and are
    // left to their owners.
    vbuf_destroy(ld->udhbuf);
    vbuf_freeptr(&ld->notebuf);
    zek_free(ld);
}

// Takes an untyped pointer to fit the check callback of xlog_cb. Without a child there is no
// connector to ask, and the answer is 1.
int connectorchild_logcheck(const void* cc, int flags)
{
    if (cc == nullptr)
        return 1;
    return connector_logcheck(static_cast<const connectorchild_t*>(cc)->connector, flags);
}

void connectorchild_periodic_log(const connectorchild_t* cc, int flags, const char* text)
{
    rotate_params_t* params = cc != nullptr && cc->connector != nullptr ? cc->connector->rotate_params : nullptr;
    // The text is an argument and not the format, so percent signs in it print as they are.
    xlog_cb(connectorchild_logcheck, cc, params, flags, "%s\n", text != nullptr ? text : "");
}

void logdata_print_option(vbuf_t* line, const connector_t* c, const xlp_option_t* option)
{
    if (option == nullptr || xlp_option_isdeleted(option) || vbuf_length(&option->vbuf) == 0)
        return;
    int key = option->key;
    if (key == QE_KEY_HEADER || key == QE_KEY_MESSAGE_NOT_PERSISTED)
        return;
    // A limit of 0 drops the option altogether; print_message would still write the length.
    if (key == QE_KEY_MESSAGE && c->logmessage == 0)
        return;
    vbuf_append(line, " ");
    // A key without a keyword falls back to its number even when names are switched on.
    const char* keyword = log_names(c) ? xlp_getkeyword(key) : nullptr;
    if (keyword != nullptr)
        vbuf_append(line, keyword);
    else
        vbuf_appendint0(line, key, 3);
    vbuf_append(line, ":");
    // The message is tested first because it alone is cut to a limit. Secret values print as four
    // asterisks whatever their length, so the line does not give the length away.
    if (key == QE_KEY_MESSAGE)
        print_message(line, c, option);
    else if (contains(kSecretKeys, key))
        vbuf_append(line, "****");
    else if (contains(kHexKeys, key))
        xlp_option_print(option, line, XLP_FLAG_HEX);
    else if (key == QE_KEY_CUSTOM_OPTION)
        xlp_option_print(option, line, XLP_FLAG_CUSTOM_OPTION);
    else
        xlp_option_print(option, line, 0);
}

// Replaces control bytes (below 0x20, and 0x7F) from offset from onwards, so that data containing
// a line break cannot split a log line. A line feed between a and b gives a\x0Ab. Bytes of 0x80
// and above stay as they are. The output holds no control bytes, so a second run changes nothing.
void connector_log_escape(vbuf_t* text, int from)
{
    if (text == nullptr || from < 0 || static_cast<uint32_t>(from) >= text->len)
        return;
    auto control = [](unsigned char c) { return c < 0x20 || c == 0x7F; };
    std::string_view tail(text->ptr + from, text->len - static_cast<uint32_t>(from));
    if (std::none_of(tail.begin(), tail.end(), [&](char c) { return control(static_cast<unsigned char>(c)); }))
        return;
    // The view points into the buffer that is about to be cut and refilled, so the tail needs its
    // own copy first.
    std::string kept(tail);
    vbuf_truncateat(text, text->ptr + from);
    for (char c : kept) {
        auto u = static_cast<unsigned char>(c);
        if (!control(u)) {
            vbuf_append2(text, &c, 1);
            continue;
        }
        // Room for the backslash, the x, two digits and the terminating zero.
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02X", u);
        vbuf_append(text, hex);
    }
}

// Appends to a line that already holds the time stamp. Instance 2 sending successfully without
// notes adds " (2) SEND OK", then the entry's options.
void logdata_printon(vbuf_t* line, connector_event_t event, connectorchild_t* cc, logdata_t* ld)
{
    int from = static_cast<int>(line->len);
    vbuf_append(line, " (");
    vbuf_appendint(line, cc->instance);
    vbuf_append(line, ") ");
    vbuf_append(line, event_name(event));
    vbuf_append(line, (ld->flags & LOGDATA_FLAG_OK) ? " OK" : " ERR");
    append_notes(line, ld);
    // Escaped before the copy into notebuf, so the database row gets the same text as the log
    // line. The options come after the copy and so stay out of the row's reason.
    connector_log_escape(line, from);
    vbuf_init(&ld->notebuf);
    vbuf_appendbuf(&ld->notebuf, line);
    if (ld->qe != nullptr) {
        // A lambda without captures converts to a plain function pointer, so the line and the
        // connector travel through arg.
        OptionPrint print = {line, cc->connector};
        qe_foreach_option(
            ld->qe,
            [](xlp_option_t* option, void* arg) {
                auto* p = static_cast<OptionPrint*>(arg);
                logdata_print_option(p->line, p->connector, option);
            },
            &print);
    }
    // Starts again at from: the first part is already escaped and passes unchanged, while the
    // options are escaped now. The final line feed must come after this, or it would be escaped
    // too.
    connector_log_escape(line, from);
    vbuf_append(line, "\n");
}

void logdata_savedb(connector_event_t event, connectorchild_t* cc, logdata_t* ld, time_t now)
{
    const tableinfo_t* table = tableinfo_find("CONNECTORLOG");
    // The table is looked up first, so no handle is fetched, and none is left to release, when the
    // table is unknown.
    DBH* dbh = table != nullptr ? dbh_fetch(globalprofile) : nullptr;
    if (dbh == nullptr)
        return;
    Row row = {dbh, table, {}, {}};
    vbuf_init0(&row.columns);
    vbuf_init0(&row.values);
    connector_t* c = cc->connector;
    // Working on a copy means that userlock is not held while the statement runs.
    char* remoteip = copy_remoteip(cc);
    logdata_append_sql_int(row, QE_KEY_INSTANCE, cc->instance);
    logdata_append_sql_int(row, QE_KEY_RETCODE, ld->errcode);
    logdata_append_sql_int(row, QE_KEY_SMSCOP, static_cast<int>(event));
    logdata_append_sql_time(row, QE_KEY_SCTS, now);
    logdata_append_sql_str(row, QE_KEY_CONNECTOR, c->name);
    logdata_append_sql_str(row, QE_KEY_REMOTEIP, remoteip);
    // This is the start of the printed line, with instance, event and notes, and not just
    // ld->reason.
    logdata_append_sql_vbuf(row, QE_KEY_REASON, &ld->notebuf);
    if (ld->qe != nullptr)
        qe_foreach_option(ld->qe, row_walk_option, &row);
    if (ld->qepdu != nullptr)
        logdata_append_sql_int(row, QE_KEY_PDUSEQ, ld->qepdu->seqno);
    vbuf_t sql;
    vbuf_init0(&sql);
    vbuf_append(&sql, "INSERT INTO ");
    db_appendtablename(&sql, "connectorlog");
    vbuf_append(&sql, " (");
    vbuf_appendbuf(&sql, &row.columns);
    vbuf_append(&sql, ") VALUES (");
    vbuf_appendbuf(&sql, &row.values);
    vbuf_append(&sql, ")");
    run_statement(dbh, &sql);
    dbh_release(dbh);
    vbuf_freeptr(&sql);
    vbuf_freeptr(&row.columns);
    vbuf_freeptr(&row.values);
    zek_free(remoteip);
}

void connector_log(int level, connector_event_t event, connectorchild_t* cc, logdata_t* ld)
{
    if (ld == nullptr)
        return;
    connector_t* c = cc != nullptr ? cc->connector : nullptr;
    // This test governs the row as well as the line: an event dropped for its level is not stored,
    // even when logdb_mask selects it.
    if (c == nullptr || (c->protodriver->flags & PROTODRIVER_FLAG_NOLOG) ||
        connector_get_loglevels(c, nullptr) < level) {
        logdata_free(ld);
        return;
    }
    char storage[kLineInline];
    vbuf_t line;
    vbuf_initbuf(&line, storage, sizeof(storage));
    char stamp[LOG_TIMESTAMP_SIZE];
    time_t now = 0;
    int n = line_time(stamp, &now);
    // Appends the stamp without its last counted byte; a clock that returns 0 or less adds no
    // stamp.
    vbuf_append2(&line, stamp, n > 0 ? n - 1 : 0);
    logdata_printon(&line, event, cc, ld);
    xlogconnector(LOGFACILITY_CONNECTOR | (level & LOGLEVEL_MASK), c->name, c->rotate_params, vbuf_tostring(&line),
                  now);
    vbuf_freeptr(&line);
    // The mask keeps the shift within 32 bits. SEND is event 4, so it is stored when logdb_mask
    // has the value 16 set.
    int bit = static_cast<int>(event) & 31;
    if (globalprofile != nullptr && (c->logdb_mask & (1 << bit)) != 0)
        logdata_savedb(event, cc, ld, now);
    logdata_free(ld);
}

// Translates the entry's message type into the flag that append_notes prints, so a delivery report
// shows "dlr". A missing entry or type is read as 0.
void connector_log_qe(connectorchild_t* cc, connector_event_t event, QE* qe, logdata_t* ld)
{
    if (ld == nullptr)
        return;
    ld->qe = qe;
    switch (qe != nullptr ? qe_option_getint(qe, QE_KEY_MSGTYPE, 0) : 0) {
    case XLP_MSGTYPE_DLR:
        ld->flags |= LOGDATA_FLAG_DLR;
        break;
    case XLP_MSGTYPE_QUERY_RESP:
        ld->flags |= LOGDATA_FLAG_QUERY;
        break;
    case XLP_MSGTYPE_DELETE_RESP:
        ld->flags |= LOGDATA_FLAG_DELETE;
        break;
    case XLP_MSGTYPE_MODIFY:
        ld->flags |= LOGDATA_FLAG_MODIFY;
        break;
    case XLP_MSGTYPE_TUNNEL_DLR:
        // Tunnelled delivery reports are not logged. This path bypasses connector_log, so the
        // record has to be freed here.
        logdata_free(ld);
        return;
    default:
        break;
    }
    connector_log(LOG_INFO, event, cc, ld);
}

void connector_log_qepdu(connectorchild_t* cc, qepdu_t* qepdu, logdata_t* ld)
{
    if (ld == nullptr)
        return;
    // The entry is taken from the PDU itself, so the pdu= note and the printed options describe
    // the same message.
    ld->qepdu = qepdu;
    connector_log_qe(cc, CONNECTOR_EVENT_SEND, qepdu != nullptr ? qepdu->qe : nullptr, ld);
}

// Gives the destinations as bits, 0 for none. The file is chosen by the connector's PDULOG flag or
// by a log level above LOG_INFO; the database needs its flag and a default profile.
int connector_logpdu(connectorchild_t* cc)
{
    connector_t* c = cc != nullptr ? cc->connector : nullptr;
    if (c == nullptr)
        return 0;
    int result = 0;
    if (ZEK_ACQUIRE_LOAD(c->flags) & CONNECTOR_FLAGBIT_PDULOG)
        result |= LOGPDU_FILE;
    bool wants_db = (ZEK_ACQUIRE_LOAD(c->flags2) & CONNECTOR_FLAGBIT_PDULOGDB) != 0;
    bool no_profile = wants_db && globalprofile == nullptr;
    // With the flag cleared, later calls no longer ask for the database, so the warning below does
    // not repeat for each PDU. Word 1 is the flags2 loaded above.
    if (no_profile)
        connector_clearflags(c, 1, CONNECTOR_FLAGBIT_PDULOGDB);
    if (connector_get_loglevels(c, nullptr) > LOG_INFO)
        result |= LOGPDU_FILE;
    if (no_profile)
        xlog(LOG_WARNING, "%s: %s LOGPDUDB requires a default DB profile\n", __func__, c->name);
    else if (wants_db)
        result |= LOGPDU_DB;
    return result;
}

void connector_logpdu_db(connectorchild_t* cc, int read, int trn, int status, const char* operation,
                         const char* pdu)
{
    connector_t* c = cc != nullptr ? cc->connector : nullptr;
    DBH* dbh = c != nullptr ? dbh_fetch(globalprofile) : nullptr;
    if (dbh == nullptr)
        return;
    time_t secs = 0;
    int msecs = 0;
    xgettime(&secs, &msecs);
    vbuf_t sql;
    vbuf_init0(&sql);
    vbuf_append(&sql, "INSERT INTO ");
    db_appendtablename(&sql, "pdulog");
    vbuf_append(&sql, " (created, msecs, rw, connector, instance, operation");
    // A negative trn or status means none, and its column is left out. The same tests, in the same
    // order, guard the values below: trn 7 with status -1 names only trn and adds only the 7.
    if (trn >= 0)
        vbuf_append(&sql, ", trn");
    if (status >= 0)
        vbuf_append(&sql, ", status");
    // The quotes around the creation time are part of these fixed texts: one opens here, the other
    // follows calc_prototime.
    vbuf_append(&sql, ", pdu) VALUES ('");
    calc_prototime(&sql, secs, PROTOCOL_NONE, nullptr, 0);
    vbuf_append(&sql, "', ");
    vbuf_appendint(&sql, msecs);
    vbuf_append(&sql, ", ");
    append_literal(dbh, &sql, read ? "R" : "W");
    vbuf_append(&sql, ", ");
    append_literal(dbh, &sql, c->name);
    vbuf_append(&sql, ", ");
    vbuf_appendint(&sql, cc->instance);
    vbuf_append(&sql, ", ");
    append_literal(dbh, &sql, operation);
    if (trn >= 0) {
        vbuf_append(&sql, ", ");
        vbuf_appendint(&sql, trn);
    }
    if (status >= 0) {
        vbuf_append(&sql, ", ");
        vbuf_appendint(&sql, status);
    }
    vbuf_append(&sql, ", ");
    append_literal(dbh, &sql, pdu);
    vbuf_append(&sql, ")");
    run_statement(dbh, &sql);
    dbh_release(dbh);
    vbuf_freeptr(&sql);
}

void connector_logpdu_connection(connectorchild_t* cc, connector_event_t event, int incoming, int error,
                                 const char* remoteaddr, const char* port, const char* tlsproto)
{
    if (event != CONNECTOR_EVENT_CONNECT && event != CONNECTOR_EVENT_DISCONNECT)
        return;
    // The result is also 0 for a missing child or connector, so both can be used below without
    // another check.
    int where = connector_logpdu(cc);
    if (where == 0)
        return;
    vbuf_t text;
    vbuf_init0(&text);
    connection_text(&text, event, incoming, error, remoteaddr, port, tlsproto);
    connector_t* c = cc->connector;
    if (where & LOGPDU_FILE)
        xlog_cb3(nullptr, cc, c->name, c->rotate_params, LOGFACILITY_PDU | LOG_INFO, "%s %s\n", cc->nameno,
                 vbuf_tostring(&text));
    // The sentence goes into the operation column. The two -1 leave out trn and status, and read
    // as 0 marks the row W, for incoming connections too.
    if (where & LOGPDU_DB)
        connector_logpdu_db(cc, 0, -1, -1, vbuf_tostring(&text), nullptr);
    vbuf_freeptr(&text);
}

void connector_log_rotate_walk(log_rotate_name_t rotate)
{
    if (rotate == nullptr)
        return;
    // The walk takes a plain function and one pointer, so the callback itself is passed as that
    // pointer and cast back inside.
    connector_foreach(
        [](connector_t* c, void* arg) {
            auto rotate_name = reinterpret_cast<log_rotate_name_t>(arg);
            // A connector with a rotation interval of its own is passed over; one without
            // parameters, or with an interval of 0, has both its connector and PDU logs rotated
            // here.
            if (c->rotate_params != nullptr && c->rotate_params->secs > 0)
                return;
            rotate_name(LOGFACILITY_CONNECTOR, c->name);
            rotate_name(LOGFACILITY_PDU, c->name);
        },
        reinterpret_cast<void*>(rotate));
}
