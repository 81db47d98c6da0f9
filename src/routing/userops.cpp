#include "routing/userops.h"

#include <cctype>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/mem.h"
#include "base/mutex.h"
#include "db/db.h"
#include "base/charset.h"
#include "db/service.h"
#include "model/confkeys.h"
#include "routing/amount.h"

namespace {

constexpr const char* kColumnNames[COL_COUNT] = {"creditslookup", "creditssend", "creditssenddec", "charge_balance"};

mutex_t user_ops_lock = MUTEX_INITIALIZER;
using Key = std::pair<dbprofile_t*, int>;
/* Guarded by user_ops_lock; entries stay after a flush with empty terms. */
std::map<Key, user_ops_t*>* user_ops = nullptr;

user_ops_t* ops_create(const char* username)
{
    auto* ops = static_cast<user_ops_t*>(zek_calloc(1, sizeof(user_ops_t)));
    vbuf_init0(&ops->username);
    vbuf_append(&ops->username, username != nullptr ? username : "");
    for (int c = 0; c < COL_COUNT; c++) {
        vbuf_init0(&ops->adds[c]);
        vbuf_init0(&ops->subs[c]);
    }
    return ops;
}

void ops_free(user_ops_t* ops)
{
    vbuf_freeptr(&ops->username);
    for (int c = 0; c < COL_COUNT; c++) {
        vbuf_freeptr(&ops->adds[c]);
        vbuf_freeptr(&ops->subs[c]);
    }
    zek_free(ops);
}

void op_free(sql_update_t* op)
{
    vbuf_freeptr(&op->username);
    vbuf_freeptr(&op->adds);
    vbuf_freeptr(&op->subs);
    delete op;
}

/* Moves the text of from into to, emptying from. */
void move_text(vbuf_t* to, vbuf_t* from)
{
    vbuf_init0(to);
    vbuf_appendbuf(to, from);
    vbuf_init(from);
}

/* Appends to the user's column; 1 when its terms now pass the bound.
 * Caller holds user_ops_lock. */
bool add_locked(dbprofile_t* profile, int userid, const char* username, user_column_t col, const char* adds,
                int addlen, const char* subs, int sublen)
{
    if (user_ops == nullptr)
        user_ops = new std::map<Key, user_ops_t*>();
    user_ops_t*& ops = (*user_ops)[Key(profile, userid)];
    if (ops == nullptr)
        ops = ops_create(username);
    if (adds != nullptr && addlen > 0)
        vbuf_append2(&ops->adds[col], adds, addlen);
    if (subs != nullptr && sublen > 0)
        vbuf_append2(&ops->subs[col], subs, sublen);
    return vbuf_length(&ops->adds[col]) + vbuf_length(&ops->subs[col]) > USER_OPS_FLUSH_BYTES;
}

/* Takes every pending term out of the map as statements. */
std::vector<sql_update_t*> take_all()
{
    std::vector<sql_update_t*> out;
    mutex_guard guard(&user_ops_lock);
    if (user_ops == nullptr)
        return out;
    for (auto& [key, ops] : *user_ops) {
        for (int c = 0; c < COL_COUNT; c++) {
            if (vbuf_length(&ops->adds[c]) == 0 && vbuf_length(&ops->subs[c]) == 0)
                continue;
            auto* op = new sql_update_t{};
            op->dbprofile = key.first;
            op->userid = key.second;
            vbuf_init0(&op->username);
            vbuf_appendbuf(&op->username, &ops->username);
            op->colname = kColumnNames[c];
            move_text(&op->adds, &ops->adds[c]);
            move_text(&op->subs, &ops->subs[c]);
            out.push_back(op);
        }
    }
    return out;
}

/* Reads one number at p (no sign), advancing p; false when there is none. */
bool read_amount(const char*& p, amount_t* value)
{
    const char* start = p;
    while (std::isdigit(static_cast<unsigned char>(*p)) || *p == '.')
        p++;
    if (p == start)
        return false;
    std::string text(start, p);
    return amount_parseptr(value, text.c_str()) == 0;
}

bool skip(const char*& p, const char* word)
{
    while (*p == ' ')
        p++;
    size_t n = std::strlen(word);
    if (std::strncmp(p, word, n) != 0)
        return false;
    p += n;
    while (*p == ' ')
        p++;
    return true;
}

/* The sum of a chain of terms " + X" and " + N * X"; false when a term is
 * of another form. */
bool fold_terms(const vbuf_t* terms, amount_t* sum)
{
    *sum = {0, 0};
    const char* p = vbuf_notnull(terms);
    while (skip(p, "+")) {
        amount_t value{};
        if (!read_amount(p, &value))
            return false;
        if (skip(p, "*")) {
            amount_t price{};
            if (value.d != 0 || !read_amount(p, &price))
                return false;
            amount_multiply(&price, value.i, &value);
        }
        amount_add(sum, &value);
    }
    return *p == '\0';
}

/* The terms as one, or as they are when they do not fold. */
void folded(const vbuf_t* terms, vbuf_t* out)
{
    amount_t sum{};
    if (vbuf_length(terms) == 0)
        return;
    if (!fold_terms(terms, &sum)) {
        vbuf_appendbuf(out, terms);
        return;
    }
    vbuf_append(out, " + ");
    vbuf_appendamount(out, sum);
}

/* A statement that never ran goes back to the head of its user's terms. */
void keep(const sql_update_t* op)
{
    int col = 0;
    while (col < COL_COUNT && std::strcmp(kColumnNames[col], op->colname) != 0)
        col++;
    if (col == COL_COUNT)
        return;
    vbuf_t adds, subs;
    vbuf_init0(&adds);
    vbuf_init0(&subs);
    folded(&op->adds, &adds);
    folded(&op->subs, &subs);
    {
        mutex_guard guard(&user_ops_lock);
        add_locked(op->dbprofile, op->userid, vbuf_tostring(&op->username), static_cast<user_column_t>(col),
                   nullptr, 0, nullptr, 0);
        user_ops_t* ops = (*user_ops)[Key(op->dbprofile, op->userid)];
        vbuf_insertbuf(&ops->adds[col], &adds);
        vbuf_insertbuf(&ops->subs[col], &subs);
    }
    vbuf_freeptr(&adds);
    vbuf_freeptr(&subs);
}

int run_statement(sql_update_t* op)
{
    DBH* dbh = dbh_fetch(op->dbprofile);
    if (dbh == nullptr)
        return 1;
    vbuf_t sql;
    vbuf_init0(&sql);
    sql_update_statement(dbh, op, &sql);
    int err = 0;
    int rc = db_exec(dbh, &sql, CHARCODE_LATIN1, &err);
    dbh_release(dbh);
    vbuf_freeptr(&sql);
    return rc == 0 ? 0 : -1;
}

}  // namespace

const char* user_column_name(user_column_t col)
{
    return col >= 0 && col < COL_COUNT ? kColumnNames[col] : nullptr;
}

void user_add_op(dbprofile_t* profile, accessuser_t* au, user_column_t col, const char* adds, int addlen,
                 const char* subs, int sublen)
{
    if (profile == nullptr || au == nullptr || col < 0 || col >= COL_COUNT)
        return;
    bool full;
    {
        mutex_guard guard(&user_ops_lock);
        full = add_locked(profile, au->userid, au->user, col, adds, addlen, subs, sublen);
    }
    if (full)
        user_ops_flush(0);
}

void sql_update_json(const sql_update_t* op, vbuf_t* body)
{
    vbuf_append(body, "{ \"userid\": ");
    vbuf_appendint(body, op->userid);
    vbuf_append(body, ", \"column\": \"");
    vbuf_append(body, op->colname);
    vbuf_append(body, "\", \"adds\": \"");
    vbuf_appendbuf(body, &op->adds);
    vbuf_append(body, "\", \"subs\": \"");
    vbuf_appendbuf(body, &op->subs);
    vbuf_append(body, "\" }");
}

void sql_update_statement(DBH* dbh, const sql_update_t* op, vbuf_t* sql)
{
    (void)dbh;
    vbuf_append(sql, "UPDATE ");
    db_appendtablename(sql, "zekuser");
    vbuf_append(sql, " SET ");
    vbuf_append(sql, op->colname);
    vbuf_append(sql, " = ");
    vbuf_append(sql, op->colname);
    vbuf_appendbuf(sql, &op->adds);
    if (vbuf_length(&op->subs) > 0) {
        vbuf_append(sql, " - (");
        vbuf_appendbuf(sql, &op->subs);
        vbuf_append(sql, " )");
    }
    vbuf_append(sql, " WHERE userid=");
    vbuf_appendint(sql, op->userid);
}

int sql_update_flush(sql_update_t* op)
{
    if (service_t* service = db_get_credit_service(op->dbprofile)) {
        vbuf_t body, resp;
        vbuf_init0(&body);
        vbuf_init0(&resp);
        sql_update_json(op, &body);
        int rc = service_perform(service, nullptr, "/credits/update", nullptr, &body, &resp);
        vbuf_freeptr(&body);
        vbuf_freeptr(&resp);
        if (rc == 0)
            return 0;
        xlog(LOG_WARNING, "%s: credit service of %s answered %d for user %d, updating the table instead\n",
             "sql_update_flush", op->dbprofile->name, rc, op->userid);
    }
    int rc = run_statement(op);
    if (rc < 0)
        xlog(LOG_ERROR, "%s: credit update of user `%s' (%d) column %s failed and may have run: adds `%s' subs `%s'\n",
             "sql_update_flush", vbuf_tostring(&op->username), op->userid, op->colname, vbuf_notnull(&op->adds),
             vbuf_notnull(&op->subs));
    return rc;
}

void user_ops_flush(int summarize)
{
    (void)summarize;
    std::vector<sql_update_t*> ops = take_all();
    if (ops.empty())
        return;
    xlog(LOG_DEBUG2, "%s: flush %d sql operation%s\n", "user_ops_flush", static_cast<int>(ops.size()),
         ops.size() == 1 ? "" : "s");
    for (sql_update_t* op : ops) {
        if (sql_update_flush(op) > 0)
            keep(op);
        op_free(op);
    }
}

int user_ops_init(dynconf3_t* conf)
{
    if (dynconf3_get_long_value(conf, CONF_USE_ZEKUSER_CREDIT, 0) > 0)
        xlog(LOG_WARNING, "%s: USE_ZEKUSER_CREDIT is set, but this build keeps no shared credit counters: charges "
                          "go to the user table directly.\n", "user_ops_init");
    return 0;
}

void user_ops_shutdown(void)
{
    user_ops_flush(0);
    mutex_guard guard(&user_ops_lock);
    if (user_ops == nullptr)
        return;
    for (auto& [key, ops] : *user_ops)
        ops_free(ops);
    delete user_ops;
    user_ops = nullptr;
}
