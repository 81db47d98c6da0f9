/*
 * Keeps phone books and their entries in two tables of the global profile's database and serves
 * the requests that list or change them. A change runs through pb_action: the options are checked
 * first, then a handle is taken, the caller's right to the book is looked up, and one SQL
 * statement is built and run. Listing takes the same handle and lookup but writes its rows
 * straight into the reply. Administrators skip the ownership lookup on both paths. Results are
 * numeric codes: the ones defined here, or the database's own code once a statement has given a
 * result.
 */
#include "extension/xlp/xlppb.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/charset.h"
#include "base/log.h"
#include "connector/ccsession.h"
#include "extension/xlp/xlpframe.h"
#include "model/xlpoptions.h"

namespace {

using xlp::Options;
using xlp::Text;

// A required option is absent or malformed (2), the user may not touch the book (10), or no handle
// or no result could be had (14).
constexpr int kRetMissing = 2;
constexpr int kRetDenied = 10;
constexpr int kRetNoData = 14;

// Values of querytype: whether the id passed to find_book names a book or one entry in it.
constexpr int kByBook = 1;
constexpr int kByEntry = 2;

/* An integer option: true with *value when present and wholly a decimal
 * number, false when absent or not a number (*present tells which). */
bool integer_option(const xlp_oh_t* oh, int key, int64_t* value, bool* present)
{
    const char* text = xlp_oh_get(oh, key);
    *present = text != nullptr;
    // An empty value counts as present but invalid, so a listing with an empty PBID is answered
    // with 2 instead of the list of books.
    if (text == nullptr || *text == '\0')
        return false;
    // strtoll reports overflow only through errno and does not clear it on success, so an old
    // error would reject a good number.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text, &end, 10);
    // strtoll itself skips leading blanks and takes a plus sign; the test of the first character
    // refuses both. "12x" and a lone "-" fail because *end is not the terminator.
    if (errno != 0 || *end != '\0' || !(std::isdigit(static_cast<unsigned char>(*text)) || *text == '-'))
        return false;
    *value = v;
    return true;
}

/* A handle of the global profile, given back on every path. */
class Handle {
public:
    Handle() : dbh_(dbh_fetch(globalprofile)) {}
    ~Handle() { dbh_release(dbh_); }
    // A copy would release the same handle a second time.
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    DBH* get() const { return dbh_; }

private:
    DBH* dbh_;
};

// With found false the type stays 0 and the owner empty, the same as for NULL columns, so callers
// that must tell these apart have to look at found.
struct Book {
    bool found = false;
    int type = 0;
    std::string owner;
};

/* The book by its id, or the book holding the entry with that id. */
Book find_book(DBH* dbh, int64_t id, int querytype)
{
    Book book;
    if (querytype != kByBook && querytype != kByEntry)
        return book;
    Text sql;
    if (querytype == kByBook) {
        vbuf_append(&sql.v, "SELECT pbtype, username FROM ");
        db_appendtablename(&sql.v, "pb");
        vbuf_append(&sql.v, " WHERE pbid=");
    } else {
        // The join goes from the entry to its book, because type and owner are stored only with
        // the book. An entry whose book row is gone therefore finds nothing.
        vbuf_append(&sql.v, "SELECT pb1.pbtype, pb1.username FROM ");
        db_appendtablename(&sql.v, "pb");
        vbuf_append(&sql.v, " pb1, ");
        db_appendtablename(&sql.v, "pbentry");
        vbuf_append(&sql.v, " pbentry1 WHERE pb1.pbid=pbentry1.pbid AND pbentry1.id=");
    }
    vbuf_appendint64(&sql.v, id);
    dbresult_t* result = dbh_fetch_sql(dbh, &sql.v, CHARCODE_LATIN1);
    if (result == nullptr)
        return book;
    if (vbuf_t** row = dbresult_fetchrow(result)) {
        book.found = true;
        book.type = row[0] != nullptr ? std::atoi(vbuf_tostring(row[0])) : 0;
        if (result->nfields > 1 && row[1] != nullptr)
            book.owner = vbuf_tostring(row[1]);
    }
    dbresult_free(result);
    return book;
}

bool is_own(const Book& book, const char* username)
{
    // A caller without a name owns nothing; otherwise an empty name would match a book whose owner
    // column is NULL.
    return book.found && username != nullptr && *username != '\0' && book.owner == username;
}

/* A text option as a quoted literal. */
void append_text(DBH* dbh, vbuf_t* sql, const xlp_oh_t* oh, int key)
{
    int len = 0;
    const char* text = xlp_oh_get2(oh, key, &len);
    db_appendstring2(dbh, sql, text, len);
}

/* "INSERT INTO <table> (<columns>) VALUES (" with the driver's id of a
 * new row as the first value when the driver makes ids; else without
 * the first column. */
void insert_into(DBH* dbh, vbuf_t* sql, const char* table, const char* columns)
{
    vbuf_append(sql, "INSERT INTO ");
    db_appendtablename(sql, table);
    Text id;
    db_appendid(dbh, &id.v, table);
    // Skips the first column and the comma and blank after it: "pbid, pbtype, pbname, username"
    // becomes "pbtype, pbname, username". The list must therefore have at least two columns,
    // separated by exactly ", ".
    const char* rest = std::strchr(columns, ',') + 2;
    vbuf_append(sql, " (");
    vbuf_append(sql, vbuf_length(&id.v) > 0 ? columns : rest);
    vbuf_append(sql, ") VALUES (");
    // The statement is left open after this: the caller appends the values of the remaining
    // columns in the order of the list, and the closing bracket.
    if (vbuf_length(&id.v) > 0) {
        vbuf_append2(sql, vbuf_tostring(&id.v), vbuf_length(&id.v));
        vbuf_append(sql, ",");
    }
}

/* The statement of one change; the arguments were checked. */
void build_change(DBH* dbh, vbuf_t* sql, const xlp_oh_t* request, int op, int64_t pbid, int64_t pbtype,
                  const char* username)
{
    // pbid is the id of a book for PBDELETE and PBADD, but the id of an entry for PBUPDATE and for
    // the removal in the default branch.
    switch (op) {
    case XLP_OP_PBCREATE: {
        insert_into(dbh, sql, "pb", "pbid, pbtype, pbname, username");
        vbuf_appendint64(sql, pbtype);
        vbuf_append(sql, ", ");
        append_text(dbh, sql, request, XLP_KEY_PBNAME);
        vbuf_append(sql, ", ");
        db_appendstring(dbh, sql, username);
        vbuf_append(sql, ")");
        break;
    }
    case XLP_OP_PBDELETE:
        vbuf_append(sql, "DELETE FROM ");
        db_appendtablename(sql, "pb");
        vbuf_append(sql, " WHERE pbid=");
        vbuf_appendint64(sql, pbid);
        break;
    case XLP_OP_PBADD: {
        insert_into(dbh, sql, "pbentry", "id, pbid, company, name, destaddr");
        vbuf_appendint64(sql, pbid);
        for (int key : {XLP_KEY_COMPANY, XLP_KEY_NAME, XLP_KEY_DESTADDR}) {
            vbuf_append(sql, ", ");
            append_text(dbh, sql, request, key);
        }
        vbuf_append(sql, ")");
        break;
    }
    case XLP_OP_PBUPDATE: {
        vbuf_append(sql, "UPDATE ");
        db_appendtablename(sql, "pbentry");
        vbuf_append(sql, " SET ");
        static constexpr struct {
            int key;
            const char* column;
        } kColumns[] = {{XLP_KEY_COMPANY, "company="}, {XLP_KEY_NAME, "name="}, {XLP_KEY_DESTADDR, "destaddr="}};
        bool first = true;
        for (const auto& c : kColumns) {
            if (xlp_oh_get(request, c.key) == nullptr)
                continue;
            if (!first)
                vbuf_append(sql, ", ");
            first = false;
            vbuf_append(sql, c.column);
            append_text(dbh, sql, request, c.key);
        }
        vbuf_append(sql, " WHERE id=");
        vbuf_appendint64(sql, pbid);
        break;
    }
    default:
        vbuf_append(sql, "DELETE FROM ");
        db_appendtablename(sql, "pbentry");
        vbuf_append(sql, " WHERE id=");
        vbuf_appendint64(sql, pbid);
        break;
    }
}

/* The argument checks of one change: 0 or 2 (10 for a public book made
 * by someone who is no administrator). */
int check_change(const xlp_oh_t* request, int op, int isadmin, int64_t* pbid, int64_t* pbtype)
{
    bool present = false;
    if (op == XLP_OP_PBCREATE) {
        if (!integer_option(request, XLP_KEY_PBTYPE, pbtype, &present) || xlp_oh_get(request, XLP_KEY_PBNAME) == nullptr)
            return kRetMissing;
        // The type is known only after integer_option has stored it, so a malformed type gives 2
        // before the right to make a public book is considered.
        return *pbtype == PB_TYPE_PUBLIC && !isadmin ? kRetDenied : 0;
    }
    if (!integer_option(request, XLP_KEY_PBID, pbid, &present))
        return kRetMissing;
    if (op == XLP_OP_PBADD || op == XLP_OP_PBUPDATE) {
        for (int key : {XLP_KEY_COMPANY, XLP_KEY_NAME, XLP_KEY_DESTADDR})
            if (xlp_oh_get(request, key) == nullptr)
                return kRetMissing;
    }
    return 0;
}

}  // namespace

int pb_gettype(DBH* dbh, int64_t id, int querytype)
{
    Book book = find_book(dbh, id, querytype);
    return book.found ? book.type : 0;
}

int pb_action(const xlp_oh_t* request, int op, const char* username, int isadmin)
{
    // This has to come first, since build_change treats every operation it does not name as the
    // removal of an entry.
    if (op < XLP_OP_PBCREATE || op > XLP_OP_PBREMOVE)
        return kRetMissing;
    // Only one of the two is filled: PBCREATE sets pbtype, the others pbid. build_change does not
    // read the one left at -1.
    int64_t pbid = -1, pbtype = -1;
    if (int rc = check_change(request, op, isadmin, &pbid, &pbtype); rc != 0)
        return rc;
    Handle handle;
    DBH* dbh = handle.get();
    if (dbh == nullptr)
        return kRetNoData;
    if (!isadmin && op != XLP_OP_PBCREATE) {
        /* Only the owner changes a private book; a public one only an
         * administrator. */
        Book book = find_book(dbh, pbid, op == XLP_OP_PBDELETE || op == XLP_OP_PBADD ? kByBook : kByEntry);
        // A public book is refused even to the user named as its owner. An unknown id is refused
        // as well, so the caller gets 10 both for a missing book and for someone else's.
        if (book.type == PB_TYPE_PUBLIC || !is_own(book, username))
            return kRetDenied;
    }
    Text sql;
    build_change(dbh, &sql.v, request, op, pbid, pbtype, username != nullptr ? username : "");
    dbresult_t* result = dbh_fetch_sql(dbh, &sql.v, CHARCODE_LATIN1);
    if (result == nullptr)
        return kRetNoData;
    int rc = result->err;
    dbresult_free(result);
    return rc;
}

void pb_genlist_to(const xlp_oh_t* request, const char* username, int isadmin, xlp_oh_t* reply)
{
    xlog(LOG_DEBUG, "%s: enter\n", __func__);
    int64_t pbid = -1;
    bool present = false;
    bool by_book = integer_option(request, XLP_KEY_PBID, &pbid, &present);
    // Only an absent PBID asks for the list of books; a malformed one such as "abc" ends here with
    // 2.
    if (present && !by_book) {
        xlp_option_addint(reply, XLP_KEY_RETCODE, kRetMissing);
        return;
    }
    Handle handle;
    DBH* dbh = handle.get();
    if (dbh == nullptr)
        return;
    const char* user = username != nullptr ? username : "";
    Text sql;
    static const int kBookKeys[] = {XLP_KEY_PBID, XLP_KEY_PBTYPE, XLP_KEY_PBNAME};
    // The entry's own id is sent as PBID, which is the option a later PBUPDATE or PBREMOVE reads
    // it from.
    static const int kEntryKeys[] = {XLP_KEY_PBID, XLP_KEY_COMPANY, XLP_KEY_NAME, XLP_KEY_DESTADDR};
    if (by_book) {
        if (!isadmin) {
            Book book = find_book(dbh, pbid, kByBook);
            // Reading is wider than changing: a public book is open to every user here, while
            // pb_action keeps it for administrators.
            if (book.type != PB_TYPE_PUBLIC && !is_own(book, user)) {
                xlp_option_addint(reply, XLP_KEY_RETCODE, kRetDenied);
                return;
            }
        }
        vbuf_append(&sql.v, "SELECT id, company, name, destaddr FROM ");
        db_appendtablename(&sql.v, "pbentry");
        vbuf_append(&sql.v, " WHERE pbid=");
        vbuf_appendint64(&sql.v, pbid);
    } else {
        vbuf_append(&sql.v, "SELECT pbid, pbtype, pbname FROM ");
        db_appendtablename(&sql.v, "pb");
        // Administrators get no condition and so see all books; others see their own and the
        // public ones.
        if (!isadmin) {
            vbuf_append(&sql.v, " WHERE username=");
            db_appendstring(dbh, &sql.v, user);
            vbuf_append(&sql.v, " OR pbtype=");
            vbuf_appendint(&sql.v, PB_TYPE_PUBLIC);
        }
    }
    dbresult_t* result = dbh_fetch_sql(dbh, &sql.v, CHARCODE_LATIN1);
    if (result == nullptr) {
        xlp_option_addint(reply, XLP_KEY_RETCODE, kRetNoData);
        return;
    }
    xlog(LOG_DEBUG, "%s: err=%d\n", __func__, result->err);
    // Added before the rows, so an empty list still carries a RETCODE and the reply is not taken
    // for a failed one by xlp_handle_pb_list.
    xlp_option_addint(reply, XLP_KEY_RETCODE, result->err);
    const int* keys = by_book ? kEntryKeys : kBookKeys;
    int nkeys = by_book ? 4 : 3;
    while (vbuf_t** row = dbresult_fetchrow(result)) {
        xlog(LOG_DEBUG, "%s: field 1=%s\n", __func__, row[0] != nullptr ? vbuf_tostring(row[0]) : "");
        // A NULL column is sent as an empty value, not left out, so that each row gives the same
        // options in the same order and a new row can be told by its PBID.
        for (int i = 0; i < nkeys && i < result->nfields; i++) {
            if (row[i] != nullptr)
                xlp_option_addbuf(reply, keys[i], row[i]);
            else
                xlp_option_add(reply, keys[i], "");
        }
    }
    dbresult_free(result);
}

void xlp_handle_pb_list(connectorthread_t* ct, const xlp_oh_t* request)
{
    connectorchild_t* cc = ct->cc;
    Options reply(16);
    pb_genlist_to(request, vbuf_tostring(&ct->username), connector_havepermission(cc, XLP_PERM_PB_ADMIN), &reply.oh);
    // pb_genlist_to leaves the reply empty when it gets no database handle; the client is then
    // told 14.
    if (reply.oh.noptions == 0)
        xlp_option_addint(&reply.oh, XLP_KEY_RETCODE, kRetNoData);
    xlp_post_operation(cc, XLP_OP_PBLIST + XLP_OP_REPLY, &reply.oh, 0);
}
