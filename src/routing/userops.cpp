/*
 * Collects credit changes as SQL text per user and column, and turns them into one statement for
 * each pair at a flush. In shared mode two of the columns go to this node's own rows in
 * zekuser_credits, and the balance in zekuser is rebuilt from the rows of the nodes. Raised totals
 * are published through Veltrum; totals from peers wait in memory until a summarizing flush writes
 * them and re-sums their users. user_ops_init has to run first, since it sets the node id and the
 * mode that route each statement.
 */
#include "routing/userops.h"

#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <random>

#include "base/charset.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/mutex.h"
#include "db/db.h"
#include "db/service.h"
#include "model/confkeys.h"
#include "routing/amount.h"
#include "routing/veltrum.h"
#include "store/seqno.h"

namespace {

// Indexed by user_column_t, so the order must match that enum. The names go into SQL and counter
// names as they are, and sql_update_t points at them without owning them.
constexpr const char* kColumnNames[COL_COUNT] = {"creditslookup", "creditssend", "creditssenddec", "charge_balance"};

// take_all calls user_needs_summing with this lock held, so the order is user_ops_lock, then
// user_info_lock. Taking them the other way round could deadlock.
mutex_t user_ops_lock = MUTEX_INITIALIZER;
using Key = std::pair<dbprofile_t*, int>;
/* Guarded by user_ops_lock; entries stay after a flush with empty terms. */
std::map<Key, user_ops_t*>* user_ops = nullptr;

/* Shared credit counters: this node's id, whether the mode is on (set at
 * start-up, read by every flush), and the node that shares them. */
int node_id = 0;
int shared_mode = 0;
veltrum_t* node = nullptr;

/* One user and column known in zekuser_credits: when to re-sum it next,
 * and the highest own totals already published. */
struct user_replication_info_t {
    // 0 lies in the past, so a new entry is due at once.
    time_t replicate_after = 0;
    int delta = 1;
    int flags = 0; /* 0x1: re-sum at the next flush */
    double p = 0;
    double n = 0;
    double all_n = 0;     /* every node's subtractions at the last re-sum */
    time_t summed_at = 0; /* when that was */
};
using UserColumn = std::pair<std::string, std::string>;
mutex_t user_info_lock = MUTEX_INITIALIZER;
/* Guarded by user_info_lock. */
std::map<UserColumn, user_replication_info_t>* user_info = nullptr;

/* Totals that peers raised, waiting for the main loop's flush to write
 * them: the receive thread must not run SQL under the node's locks. Keyed
 * by counter name and node; repeated values keep the larger totals. */
struct peer_totals_t {
    double p;
    double n;
};
std::mutex peer_values_lock;
std::map<std::pair<std::string, nodeid_t>, peer_totals_t> peer_values;

bool is_shared()
{
    return ZEK_RELAXED_LOAD(shared_mode) != 0;
}

/* The columns that the re-sum rebuilds from every node's totals; charges
 * of the other columns go to zekuser directly. */
bool summed_column(const char* colname)
{
    return std::strcmp(colname, "charge_balance") == 0 || std::strcmp(colname, "creditslookup") == 0;
}

bool goes_to_shared_table(const sql_update_t* op)
{
    // resum_statement overwrites these columns in zekuser from zekuser_credits, so in shared mode
    // a charge written straight to zekuser would be lost at the next re-sum. Users of profiles
    // other than globalprofile are not re-summed and keep the direct update.
    return is_shared() && node_id > 0 && op->dbprofile != nullptr && op->dbprofile == globalprofile &&
           summed_column(op->colname);
}

/* Marks (user, column) for re-sum at the next flush. */
void user_needs_summing(const std::string& username, const std::string& colname)
{
    mutex_guard guard(&user_info_lock);
    if (user_info == nullptr)
        user_info = new std::map<UserColumn, user_replication_info_t>();
    // Creates the entry when it is new. Setting delta back to 2 starts the quick re-sums again for
    // a user whose interval had already grown to an hour.
    user_replication_info_t& info = (*user_info)[UserColumn(username, colname)];
    info.flags |= 0x1;
    info.delta = 2;
}

user_ops_t* ops_create(const char* username)
{
    // Allocated with zek_calloc, so ops_free must use zek_free. An entry stays in the map until
    // user_ops_shutdown.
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
    // The op comes from new in take_all, hence delete. colname is a constant from kColumnNames and
    // is not freed.
    vbuf_freeptr(&op->username);
    vbuf_freeptr(&op->adds);
    vbuf_freeptr(&op->subs);
    delete op;
}

/* Moves the text of from into to, emptying from. */
void move_text(vbuf_t* to, vbuf_t* from)
{
    // to is initialised here, so it must not hold a text yet. from stays usable for the next
    // terms.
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
    // The operator[] adds an empty slot for a new user, filled on the next line. username matters
    // just then; later calls with the same profile and userid keep the first name.
    user_ops_t*& ops = (*user_ops)[Key(profile, userid)];
    if (ops == nullptr)
        ops = ops_create(username);
    if (adds != nullptr && addlen > 0)
        vbuf_append2(&ops->adds[col], adds, addlen);
    if (subs != nullptr && sublen > 0)
        vbuf_append2(&ops->subs[col], subs, sublen);
    // The bound is on the adds and subs of this one column together, not on the user's other
    // columns.
    return vbuf_length(&ops->adds[col]) + vbuf_length(&ops->subs[col]) > USER_OPS_FLUSH_BYTES;
}

/* Takes every pending term out of the map as statements. */
std::vector<sql_update_t*> take_all()
{
    std::vector<sql_update_t*> out;
    // The text is moved out under the lock, so when two flushes run at once a term ends up in one
    // of them. The statements run later, without the lock, and belong to the caller.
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
            // Marked before the statement runs; a summarizing flush executes its statements first
            // and re-sums afterwards, so its sums include them.
            if (goes_to_shared_table(op))
                user_needs_summing(vbuf_tostring(&op->username), op->colname);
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

// Skips blanks even when the word does not follow. fold_terms needs that: after its last term,
// trailing blanks are gone and the end of the text is found.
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
    // Traced for " + 3 + 2 * 0.5": 3 is added, then 2 is read as a count and 0.5 as its price,
    // which makes 1, and the sum is 4. The count must be whole, because amount_multiply is given
    // value.i alone. After a false result *sum may hold part of the chain and must not be used.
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
    // A chain that does not fold is passed on unchanged, so no charge is lost. Otherwise many
    // terms become one, which keeps the text short when a database stays away over several
    // flushes.
    if (!fold_terms(terms, &sum)) {
        vbuf_appendbuf(out, terms);
        return;
    }
    // The leading " + " keeps the result a term like the others, so it can stand in front of terms
    // added since.
    vbuf_append(out, " + ");
    vbuf_appendamount(out, sum);
}

/* A statement that never ran goes back to the head of its user's terms. */
void keep(const sql_update_t* op)
{
    // Turns the column name back into its index, as the statement carries the name alone.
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
        // Called without terms, just to make sure that the user's entry exists before the texts
        // are put in at its head.
        add_locked(op->dbprofile, op->userid, vbuf_tostring(&op->username), static_cast<user_column_t>(col),
                   nullptr, 0, nullptr, 0);
        user_ops_t* ops = (*user_ops)[Key(op->dbprofile, op->userid)];
        vbuf_insertbuf(&ops->adds[col], &adds);
        vbuf_insertbuf(&ops->subs[col], &subs);
    }
    vbuf_freeptr(&adds);
    vbuf_freeptr(&subs);
}

// The three results matter to user_ops_flush: 1 means there was no handle and the statement never
// ran, so its terms may be queued again; -1 means it failed after it was handed to the database; 0
// is success.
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
    // Flushed after the block has released user_ops_lock, because take_all takes that lock again.
    // The SQL runs on the caller's thread; the 0 leaves out the re-sum.
    if (full)
        user_ops_flush(0);
}

// The terms go out as text and the receiver has to add them up, for example { "userid": 7,
// "column": "creditslookup", "adds": "", "subs": " + 3 + 2 * 0.5" }.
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

/* This node's totals: INSERT ... ON DUPLICATE KEY UPDATE of its own row. */
void shared_statement(DBH* dbh, const sql_update_t* op, vbuf_t* sql)
{
    // At least one side must have terms, or nothing would follow ON DUPLICATE KEY UPDATE; take_all
    // leaves out columns where both are empty. p collects the additions and n the subtractions, so
    // both totals grow and the balance is p - n.
    bool adds = vbuf_length(&op->adds) > 0;
    bool subs = vbuf_length(&op->subs) > 0;
    vbuf_append(sql, "INSERT INTO ");
    db_appendtablename(sql, "zekuser_credits");
    vbuf_append(sql, " (nodeid, username, colname, p, n) VALUES (");
    vbuf_appendint(sql, node_id);
    vbuf_append(sql, ", ");
    db_appendstring(dbh, sql, vbuf_tostring(&op->username));
    vbuf_append(sql, ",");
    db_appendstring(dbh, sql, op->colname);
    vbuf_append(sql, ",");
    if (adds)
        vbuf_appendbuf(sql, &op->adds);
    else
        vbuf_append(sql, " 0");
    vbuf_append(sql, ",");
    if (subs)
        vbuf_appendbuf(sql, &op->subs);
    else
        vbuf_append(sql, " 0");
    // Works on this node's existing row if the table has a unique key over nodeid, username and
    // colname; without one, each flush would insert another row. With adds " + 5" the insert gives
    // p the value + 5 and the update reads p = p + 5.
    vbuf_append(sql, ") ON DUPLICATE KEY UPDATE ");
    if (adds) {
        vbuf_append(sql, "p = p");
        vbuf_appendbuf(sql, &op->adds);
    }
    if (adds && subs)
        vbuf_append(sql, ", ");
    if (subs) {
        vbuf_append(sql, "n = n");
        vbuf_appendbuf(sql, &op->subs);
    }
}

void sql_update_statement(DBH* dbh, const sql_update_t* op, vbuf_t* sql)
{
    if (goes_to_shared_table(op)) {
        shared_statement(dbh, op, sql);
        return;
    }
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
    // A profile with a credit service has the change sent there first, and an answer of 0 ends the
    // work. The return value otherwise is that of run_statement, whose sign tells user_ops_flush
    // whether to keep the op.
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

namespace {

/* Runs sql on dbh; false when it failed (logged by the database layer). */
bool run_sql(DBH* dbh, vbuf_t* sql)
{
    int err = 0;
    bool ok = db_exec(dbh, sql, CHARCODE_LATIN1, &err) == 0;
    // Emptied after a failure too, because callers build their next statement in the same buffer.
    vbuf_init(sql);
    return ok;
}

/* Splits a counter name: "user/column", or "user" for charge_balance.
 * false for a name that no credit column of a user can have. */
bool split_counter_name(const std::string& name, std::string* user, std::string* col)
{
    // Splits at the last slash, so "a/b/creditslookup" is column creditslookup of user "a/b", and
    // "bob" is charge_balance of bob. "a/b" alone gives column "b" and is refused.
    size_t slash = name.rfind('/');
    *user = slash == std::string::npos ? name : name.substr(0, slash);
    *col = slash == std::string::npos ? "charge_balance" : name.substr(slash + 1);
    return !user->empty() && user->size() <= 64 && summed_column(col->c_str());
}

/* Writes the totals that peers raised into their rows (they only grow)
 * and marks their users for re-sum. */
void write_peer_values()
{
    std::map<std::pair<std::string, nodeid_t>, peer_totals_t> values;
    {
        std::lock_guard<std::mutex> guard(peer_values_lock);
        // The swap empties the shared map in one step, so the thread that receives totals does not
        // wait while the SQL runs.
        values.swap(peer_values);
    }
    if (values.empty())
        return;
    DBH* dbh = dbh_fetch(globalprofile);
    if (dbh == nullptr) {
        std::lock_guard<std::mutex> guard(peer_values_lock);
        for (auto& [key, v] : values) {
            // Puts the totals back for the next flush. A peer may have raised the same counter
            // since the swap, so the larger value of each total is kept.
            peer_totals_t& kept = peer_values.try_emplace(key, v).first->second;
            kept.p = std::max(kept.p, v.p);
            kept.n = std::max(kept.n, v.n);
        }
        return;
    }
    vbuf_t sql;
    vbuf_init0(&sql);
    char number[64];
    for (auto& [key, v] : values) {
        std::string user, col;
        if (!split_counter_name(key.first, &user, &col))
            continue;
        vbuf_append(&sql, "INSERT INTO ");
        db_appendtablename(&sql, "zekuser_credits");
        vbuf_append(&sql, " (nodeid, username, colname, p, n) VALUES (");
        vbuf_appendint(&sql, static_cast<int>(key.second));
        vbuf_append(&sql, ", ");
        db_appendstring(dbh, &sql, user.c_str());
        vbuf_append(&sql, ", ");
        db_appendstring(dbh, &sql, col.c_str());
        std::snprintf(number, sizeof number, ",%.4lf, %.4lf", v.p, v.n);
        vbuf_append(&sql, number);
        vbuf_append(&sql, ") ON DUPLICATE KEY UPDATE ");
        // GREATEST stops a late message from lowering a total: with 10 in the row, 8 leaves 10 and
        // 12 raises it to 12. COALESCE is needed because GREATEST with a NULL argument gives NULL.
        std::snprintf(number, sizeof number, "p = GREATEST(COALESCE(p, 0), %.4lf), ", v.p);
        vbuf_append(&sql, number);
        std::snprintf(number, sizeof number, "n = GREATEST(COALESCE(n, 0), %.4lf)", v.n);
        vbuf_append(&sql, number);
        if (run_sql(dbh, &sql))
            user_needs_summing(user, col);
    }
    vbuf_freeptr(&sql);
    dbh_release(dbh);
}

/* The next re-sum interval after delta seconds: doubling up to an hour,
 * then an hour give or take five minutes. */
int next_delta(int delta)
{
    // From 2 the interval goes to 4, 8 and so on to 2048; the next doubling, 4096, passes 3599 and
    // is replaced. The signed cast lets the remainder be negative, so the result lies between 3301
    // and 3899. The random part keeps users that reached the hour from falling due together.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    delta *= 2;
    if (delta > 3599)
        delta = 3600 - static_cast<int>(static_cast<int64_t>(rng()) % 300);
    return delta;
}

struct due_t {
    // A copy of the map's entry, so that the SQL can run after user_info_lock is released.
    std::string username;
    std::string colname;
    double p;
    double n;
    double all_n = 0;
    time_t summed_at = 0;
    bool send_now = false; /* the totals go to the other nodes at once */
};

/* The users and columns to re-sum now; their next time is set. */
std::vector<due_t> take_due(time_t now)
{
    std::vector<due_t> due;
    mutex_guard guard(&user_info_lock);
    if (user_info == nullptr)
        return due;
    for (auto& [key, info] : *user_info) {
        // A marked entry is taken at once and keeps its delta of 2, so it comes up again two
        // seconds later; after that the interval doubles with each turn. Entries that are neither
        // marked nor due are skipped.
        if (info.flags & 0x1)
            info.flags &= ~0x1;
        else if (info.replicate_after > now)
            continue;
        else
            info.delta = next_delta(info.delta);
        info.replicate_after = now + info.delta;
        // The map is sorted by user and then column, so a user's columns stand next to each other
        // in due; resum relies on that.
        due.push_back(due_t{key.first, key.second, info.p, info.n, info.all_n, info.summed_at});
    }
    return due;
}

// Sets the balance from the totals and not by a difference, so running it again does no harm: rows
// with p 100, n 30 and p 20, n 15 give 120 - 45 = 75. A user without rows for a column gets NULL
// there, as SUM over no rows is NULL.
void resum_statement(DBH* dbh, const std::string& user, vbuf_t* sql)
{
    vbuf_append(sql, "UPDATE ");
    db_appendtablename(sql, "zekuser");
    vbuf_append(sql, " e SET e.charge_balance = (SELECT SUM(ec.p) - SUM(ec.n) FROM ");
    db_appendtablename(sql, "zekuser_credits");
    vbuf_append(sql, " ec WHERE ec.username = e.username AND ec.colname = 'charge_balance')");
    if (globalprofile_schema > 44) {
        vbuf_append(sql, ", e.creditslookup = (SELECT SUM(ec2.p) - SUM(ec2.n) FROM ");
        db_appendtablename(sql, "zekuser_credits");
        vbuf_append(sql, " ec2 WHERE ec2.username = e.username AND ec2.colname = 'creditslookup')");
    }
    vbuf_append(sql, " WHERE e.username = ");
    db_appendstring(dbh, sql, user.c_str());
}

/* This node's row of (user, column): true when it was read. */
bool own_totals(DBH* dbh, const due_t& d, double* p, double* n)
{
    vbuf_t sql;
    vbuf_init0(&sql);
    vbuf_append(&sql, "SELECT p, n FROM ");
    db_appendtablename(&sql, "zekuser_credits");
    vbuf_append(&sql, " WHERE username =");
    db_appendstring(dbh, &sql, d.username.c_str());
    vbuf_append(&sql, " AND nodeid = ");
    vbuf_appendint(&sql, node_id);
    vbuf_append(&sql, " AND colname = ");
    db_appendstring(dbh, &sql, d.colname.c_str());
    dbresult_t* rows = dbh_fetch_sql(dbh, &sql, CHARCODE_LATIN1);
    vbuf_freeptr(&sql);
    vbuf_t** row = rows != nullptr && rows->nfields >= 2 ? dbresult_fetchrow(rows) : nullptr;
    bool found = row != nullptr;
    if (found) {
        *p = row[0] != nullptr ? std::strtod(vbuf_tostring(row[0]), nullptr) : 0;
        *n = row[1] != nullptr ? std::strtod(vbuf_tostring(row[1]), nullptr) : 0;
    }
    dbresult_free(rows);
    // Values that are not finite count as not read, so they are not published to the peers.
    return found && std::isfinite(*p) && std::isfinite(*n);
}

/* The sums of every node's rows of (user, column): true when read. */
bool column_sums(DBH* dbh, const due_t& d, double* p, double* n)
{
    vbuf_t sql;
    vbuf_init0(&sql);
    vbuf_append(&sql, "SELECT SUM(p), SUM(n) FROM ");
    db_appendtablename(&sql, "zekuser_credits");
    vbuf_append(&sql, " WHERE username =");
    db_appendstring(dbh, &sql, d.username.c_str());
    vbuf_append(&sql, " AND colname = ");
    db_appendstring(dbh, &sql, d.colname.c_str());
    dbresult_t* rows = dbh_fetch_sql(dbh, &sql, CHARCODE_LATIN1);
    vbuf_freeptr(&sql);
    vbuf_t** row = rows != nullptr && rows->nfields >= 2 ? dbresult_fetchrow(rows) : nullptr;
    // SUM gives a row even when nothing matches, but with NULL cells, so the cells have to be
    // tested and not just the row.
    bool found = row != nullptr && row[0] != nullptr && row[1] != nullptr;
    if (found) {
        *p = std::strtod(vbuf_tostring(row[0]), nullptr);
        *n = std::strtod(vbuf_tostring(row[1]), nullptr);
    }
    dbresult_free(rows);
    return found && std::isfinite(*p) && std::isfinite(*n);
}

/* Re-sums the balances of the users due from every node's rows, then
 * publishes this node's raised totals to the peers, with no lock of this
 * module held. */
void resum()
{
    time_t now = time(nullptr);
    std::vector<due_t> due = take_due(now);
    if (due.empty())
        return;
    DBH* dbh = dbh_fetch(globalprofile);
    if (dbh == nullptr)
        return;
    std::vector<due_t> raised;
    std::string last_user;
    vbuf_t sql;
    vbuf_init0(&sql);
    for (const due_t& d : due) {
        // One statement rebuilds the user's columns together, so the next entry of the same user
        // does not need it again.
        if (d.username != last_user) {
            resum_statement(dbh, d.username, &sql);
            run_sql(dbh, &sql);
            last_user = d.username;
        }
        double p = 0, n = 0;
        // Totals that have not grown since they were last published are not sent again. After a
        // start the published values are 0, so totals above 0 go out on the first turn.
        if (!own_totals(dbh, d, &p, &n) || (p <= d.p && n <= d.n))
            continue;
        xlog(LOG_DEBUG2, "%s: nodeid %d username `%s' colname `%s' got updated values\n", "user_ops_flush",
             node_id, d.username.c_str(), d.colname.c_str());
        due_t r{d.username, d.colname, p, n, d.all_n, d.summed_at};
        double all_p = 0, all_n = 0;
        if (column_sums(dbh, d, &all_p, &all_n)) {
            // The first sum has nothing to compare with, so spent and seconds are passed as 0 and
            // just an exhausted balance asks for sending at once.
            bool before = d.summed_at != 0; /* the spending since then is known */
            r.send_now = user_send_now(all_p - all_n, before ? all_n - d.all_n : 0,
                                       before ? static_cast<double>(now - d.summed_at) : 0) == 1;
            r.all_n = all_n;
            r.summed_at = now;
        }
        if (r.send_now)
            xlog(LOG_DEBUG, "%s: %s of `%s' is short (%.4f left), its totals go to the other nodes at once\n",
                 "user_ops_flush", d.colname.c_str(), d.username.c_str(), all_p - all_n);
        raised.push_back(r);
    }
    vbuf_freeptr(&sql);
    dbh_release(dbh);
    // Published after the database handle is released. The name is built as "user/column", the
    // form that split_counter_name takes apart on the receiving node.
    for (const due_t& r : raised) {
        std::string name = r.username + "/" + r.colname;
        uint32_t flags = r.send_now ? VL_COUNTER_SEND_NOW : 0;
        vl_counter_value_t v{name.c_str(), static_cast<nodeid_t>(node_id), flags, r.p, r.n};
        vl_set_counter(node, &v);
    }
    mutex_guard guard(&user_info_lock);
    for (const due_t& r : raised) {
        user_replication_info_t& info = (*user_info)[UserColumn(r.username, r.colname)];
        // Another flush may have stored higher values while this one ran without the lock, so the
        // larger ones stay.
        info.p = std::max(info.p, r.p);
        info.n = std::max(info.n, r.n);
        info.all_n = std::max(info.all_n, r.all_n);
        info.summed_at = std::max(info.summed_at, r.summed_at);
    }
}

/* Marks every user and column of zekuser_credits for re-sum. */
void load_replication_list()
{
    vbuf_t sql;
    vbuf_init0(&sql);
    vbuf_append(&sql, "SELECT username, colname FROM ");
    db_appendtablename(&sql, "zekuser_credits");
    // The table has a row per node, and the grouping leaves each pair of user and column once.
    vbuf_append(&sql, " GROUP BY 1, 2");
    dbresult_t* rows = db_fetch_sql(globalprofile, &sql);
    vbuf_freeptr(&sql);
    if (rows == nullptr)
        return;
    while (vbuf_t** row = rows->nfields >= 2 ? dbresult_fetchrow(rows) : nullptr) {
        if (row[0] != nullptr && row[1] != nullptr)
            user_needs_summing(vbuf_tostring(row[0]), vbuf_tostring(row[1]));
    }
    dbresult_free(rows);
}

/* Whether zekuser_credits is there with every column shared mode needs. */
bool verify_zekuser_credits()
{
    constexpr const char* fn = "user_ops_init";
    vbuf_t sql;
    vbuf_init0(&sql);
    vbuf_append(&sql, "DESCRIBE ");
    db_appendtablename(&sql, "zekuser_credits");
    dbresult_t* rows = globalprofile != nullptr ? db_fetch_sql(globalprofile, &sql) : nullptr;
    vbuf_freeptr(&sql);
    if (rows == nullptr || rows->nrows == 0) {
        dbresult_free(rows);
        xlog(LOG_WARNING, "%s: USE_ZEKUSER_CREDIT is set, but the zekuser_credits table cannot be found.\n", fn);
        return false;
    }
    // DESCRIBE gives one row per table column with the name in its first cell.
    std::vector<std::string> columns;
    while (vbuf_t** row = rows->nfields >= 1 ? dbresult_fetchrow(rows) : nullptr)
        if (row[0] != nullptr)
            columns.emplace_back(vbuf_tostring(row[0]));
    dbresult_free(rows);
    bool ok = true;
    // Goes through the whole list without stopping at the first gap, so the log names each missing
    // column in one start.
    for (const char* need : {"id", "nodeid", "username", "colname", "p", "n"}) {
        bool there = false;
        for (const auto& c : columns)
            there = there || c == need;
        if (!there) {
            xlog(LOG_WARNING, "%s: the zekuser_credits table is missing the %s column\n", fn, need);
            ok = false;
        }
    }
    return ok;
}

/* Starts the node of VELTRUM_ME and contacts the configured peers. */
void start_node(dynconf3_t* conf)
{
    vbuf_t* me = nullptr;
    vbuf_t* listen = nullptr;
    dynconf3_get_string_value(conf, CONF_VELTRUM_ME, &me);
    dynconf3_get_string_value(conf, CONF_VELTRUM_LISTEN, &listen);
    if (vbuf_length(me) > 0) {
        // Uses node_id, so user_ops_init has to set that before. Without a listen value NULL is
        // passed on; without VELTRUM_ME no node is started and the peers are not contacted.
        node = vl_init(vbuf_tostring(me), static_cast<nodeid_t>(node_id),
                       vbuf_length(listen) > 0 ? vbuf_tostring(listen) : nullptr);
        if (node == nullptr)
            xlog(LOG_ERROR, "%s: VELTRUM_ME is set, but Veltrum cannot be started\n", "user_ops_init");
    }
    vbuf_destroy(me);
    vbuf_destroy(listen);
    if (node == nullptr)
        return;
    // Set before the first contact, so that totals a peer sends right away find the callback in
    // place.
    vl_set_counter_cb(node, user_counter_cb);
    pbuf_t peers;
    pbuf_init(&peers, 4, 4, reinterpret_cast<pbuf_func_free_t>(vbuf_destroy));
    dynconf3_append_pbuf(conf, CONF_VELTRUM_PEER, CONF_TYPE_STRING, &peers);
    int found = 0;
    for (int i = 0; i < pbuf_size(&peers); i++)
        found += vl_contact(node, vbuf_tostring(static_cast<vbuf_t*>(pbuf_getat(&peers, i)))) == 0 ? 1 : 0;
    pbuf_destroy(&peers);
    xlog(LOG_INFO, "%s: found %d peers\n", "user_ops_init", found);
}

}  // namespace

// Decides whether a balance may run out before the other nodes hear of the spending. Nothing left
// means yes; without a known rate the answer is no. Otherwise spent / seconds is the rate: 20
// spent in 10 seconds is 2 per second, and the answer is yes when left is below 2 times
// USER_SEND_NOW_ROUNDS.
int user_send_now(double left, double spent, double seconds)
{
    if (left <= 0)
        return 1;
    if (seconds <= 0 || spent <= 0)
        return 0;
    return left < USER_SEND_NOW_ROUNDS * spent / seconds ? 1 : 0;
}

void user_counter_cb(veltrum_t* from, const vl_counter_value_t* value)
{
    (void)from;
    if (value == nullptr || value->name == nullptr)
        return;
    xlog(LOG_DEBUG, "%s: Veltrum update: key %s nodeid %d p %.4lf n %.4lf\n", "user_counter_cb", value->name,
         static_cast<int>(value->nodeid), value->p, value->n);
    std::lock_guard<std::mutex> guard(peer_values_lock);
    auto key = std::make_pair(std::string(value->name), value->nodeid);
    // try_emplace leaves an existing entry alone, so the two maxima below work for a new key as
    // well as for a known one.
    peer_totals_t& kept = peer_values.try_emplace(key, peer_totals_t{value->p, value->n}).first->second;
    kept.p = std::max(kept.p, value->p);
    kept.n = std::max(kept.n, value->n);
}

void user_ops_flush(int summarize)
{
    std::vector<sql_update_t*> ops = take_all();
    if (!ops.empty())
        xlog(LOG_DEBUG2, "%s: flush %d sql operation%s\n", "user_ops_flush", static_cast<int>(ops.size()),
             ops.size() == 1 ? "" : "s");
    for (sql_update_t* op : ops) {
        // Terms go back when the statement never ran, which run_statement reports as 1. A result
        // of -1 is dropped after the error log, because the statement may have run and a second
        // try could charge the user twice.
        if (sql_update_flush(op) > 0)
            keep(op);
        op_free(op);
    }
    if (summarize && is_shared()) {
        // The order matters: this node's statements have run, then the peers' totals are written
        // and their users marked, and the re-sum after that sees both.
        write_peer_values();
        resum();
    }
}

int user_ops_init(dynconf3_t* conf)
{
    node_id = get_nodeid(conf);
    bool use = dynconf3_get_long_value(conf, CONF_USE_ZEKUSER_CREDIT, 0) > 0;
    // Without a node id there is no row to call this node's own, so shared mode stays off and no
    // Veltrum node is started. The function returns 0 here too: a bad setting turns the mode off
    // but does not stop the start-up.
    if (node_id <= 0) {
        if (use)
            xlog(LOG_WARNING, "%s: USE_ZEKUSER_CREDIT is set, but NODEID is not. USE_ZEKUSER_CREDIT is therefore "
                              "disabled.\n", "user_ops_init");
        ZEK_RELAXED_STORE(shared_mode, 0);
        return 0;
    }
    if (use && !verify_zekuser_credits()) {
        ZEK_RELAXED_STORE(shared_mode, 0);
        return 0;
    }
    ZEK_RELAXED_STORE(shared_mode, use ? 1 : 0);
    // Runs without USE_ZEKUSER_CREDIT as well, as long as VELTRUM_ME is set; the list of users is
    // loaded for shared mode alone.
    start_node(conf);
    if (use)
        load_replication_list();
    return 0;
}

void user_ops_reload(dynconf3_t* conf)
{
    (void)conf;
    // Picks up users added to zekuser_credits since the start. The node id, the mode and the peers
    // are not read again.
    if (is_shared())
        load_replication_list();
}

int xlp_genveltruminfo(connectorchild_t* ct, xlp_oh_t* oh)
{
    (void)ct;
    xlp_genveltruminfo_t info{0, time(nullptr), oh};
    // The result comes back in info.rc, which starts at 0.
    vl_generate_xlp(node, &info);
    return info.rc;
}

void user_ops_shutdown(void)
{
    // Has to come first: with shared mode still on, the last charges go to zekuser_credits, while
    // a direct update of zekuser would be overwritten by a later re-sum.
    user_ops_flush(0);
    vl_shutdown(&node);
    ZEK_RELAXED_STORE(shared_mode, 0);
    {
        // This lock is released again before user_ops_lock is taken below, which respects the
        // order that take_all sets.
        mutex_guard guard(&user_info_lock);
        delete user_info;
        user_info = nullptr;
    }
    {
        std::lock_guard<std::mutex> guard(peer_values_lock);
        // Cleared after the node has been shut down, so that its callback does not fill the map
        // again.
        peer_values.clear();
    }
    mutex_guard guard(&user_ops_lock);
    if (user_ops == nullptr)
        return;
    for (auto& [key, ops] : *user_ops)
        ops_free(ops);
    delete user_ops;
    user_ops = nullptr;
}
