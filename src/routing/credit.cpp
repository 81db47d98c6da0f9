/*
 * Tests whether a database user can pay for a message and books what the message costs. A test
 * turns the user's flags into an SQL condition, which accessuser_reload evaluates, and the answer
 * is remembered in the user's credit_checks slots. On acceptance access_charge takes a reserve;
 * after sending, access_chargemore settles which user pays, what was reserved and how many PDUs
 * count, and accessuser_adjust books the difference. Charges work on a Payer copied under the
 * locks, so the statements run with no lock held. Corrections of creditssend are executed
 * directly, while charge_balance changes go through user_add_op.
 */
#include "routing/credit.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/charset.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/mutex.h"
#include "connector/connector.h"
#include "connector/connectorflags.h"
#include "daemon/refresh.h"
#include "db/db.h"
#include "model/xlp.h"
#include "routing/amount.h"
#include "routing/filterlist.h"
#include "routing/userdb.h"
#include "routing/userops.h"

namespace {

// Applies only when DEFAULT_CHARGE is set but does not parse; an empty DEFAULT_CHARGE is a
// separate case and means one unit.
constexpr const char* kFallbackCharge = "0.0001";

const char* nameno(const connectorchild_t* cc)
{
    return cc != nullptr && cc->connector != nullptr ? cc->connector->name : "";
}

// CONNECTOR_FLAG(...) supplies both the word and the bit, so callers appear to pass one argument
// less than declared. A null connector counts as having the flag clear.
bool has_flag(connector_t* c, int word, int bit) { return c != nullptr && (connector_getflags(c, word) & bit) != 0; }

std::string shortest(const amount_t& a)
{
    vbuf_t b;
    vbuf_init0(&b);
    vbuf_appendamount(&b, a);
    std::string s = vbuf_tostring(&b);
    vbuf_freeptr(&b);
    return s;
}

/* A column name spliced into a statement: letters, digits and '_' only. */
bool column_ok(const char* name)
{
    if (name == nullptr || name[0] == '\0')
        return false;
    // isalnum is undefined for negative values, hence the cast for bytes above 127.
    for (const char* p = name; *p != '\0'; p++)
        if (!std::isalnum(static_cast<unsigned char>(*p)) && *p != '_')
            return false;
    return true;
}

/* DEFAULT_CHARGE in shortest form; "" when it is empty. */
std::string default_charge()
{
    const char* text = vbuf_notnull(&server_settings.default_charge);
    // Callers treat the empty result as a case of its own: price_of turns it into "1", and the
    // credit test then compares the balance with the bare PDU count.
    if (text[0] == '\0')
        return "";
    amount_t a{};
    if (credit_price_parse(text, &a) == 0)
        return shortest(a);
    xlog(LOG_ERROR, "%s: DEFAULT_CHARGE `%s' is no amount, %s applies\n", "credit", text, kFallbackCharge);
    return kFallbackCharge;
}

/* A reserve text, "X" or "N * X", in shortest form; false when it is
 * neither. */
bool reserve_text(const char* text, std::string* out)
{
    const char* star = std::strchr(text, '*');
    amount_t price{};
    if (star == nullptr) {
        if (credit_price_parse(text, &price) != 0)
            return false;
        *out = shortest(price);
        return true;
    }
    // For "3 * 0.05" the count is read from "3 " and the price from " 0.05"; the parser skips the
    // blanks on both sides. "1.5 * 2" is refused because a count must be whole.
    std::string count(text, star);
    amount_t n{};
    if (credit_price_parse(count.c_str(), &n) != 0 || n.d != 0 || credit_price_parse(star + 1, &price) != 0)
        return false;
    *out = std::to_string(n.i) + " * " + shortest(price);
    return true;
}

accessuserholder_t* holder_of(const connector_t* c) { return c != nullptr ? c->auh : nullptr; }

// Finds the profile for the users of c, which need not be cc's own connector; cc only names the
// session in the log. NULL without a warning means that c has no database users, and callers then
// charge nobody.
dbprofile_t* profile_of(const connectorchild_t* cc, const connector_t* c, const char* f)
{
    accessuserholder_t* auh = holder_of(c);
    if (auh == nullptr || auh->dbname == nullptr)
        return nullptr;
    dbprofile_t* profile = auh->dbprofile != nullptr ? auh->dbprofile : db_findprofile(auh->dbname);
    if (profile == nullptr)
        xlog(LOG_WARNING, "%s: %s Can't find dbqueue `%s'!\n", f, nameno(cc), auh->dbname);
    return profile;
}

/* The remembered answer of the expression, under the user's lock: its own
 * slot, else an unused one, else one not re-read in the current second,
 * taken over with no answer. */
accessuser_creditcheck_t* creditcheck_of(accessuser_t* au, const char* sql)
{
    // Slot 0 is the candidate until a better one turns up. With slot 0 fresh, slot 1 stale and
    // slot 2 unused, the candidate moves from 0 to 1 to 2. If every slot is fresh, slot 0 is given
    // up. The pointer returned holds only while the user's lock is held, since the next call may
    // hand the slot to another expression.
    accessuser_creditcheck_t* pick = &au->credit_checks[0];
    for (accessuser_creditcheck_t& check : au->credit_checks) {
        if (check.sql != nullptr && std::strcmp(check.sql, sql) == 0)
            return &check;
        if (pick->sql != nullptr && (check.sql == nullptr || (pick->fresh && !check.fresh)))
            pick = &check;
    }
    zek_free(pick->sql);
    pick->sql = xstrdup(sql);
    // -1 stands for no answer and forces a re-read, even if the slot is marked fresh before the
    // answer arrives.
    pick->result = -1;
    pick->fresh = 0;
    return pick;
}

/* What a charge needs of a user, copied so that no record is used after
 * its session may have let it go. */
struct Payer {
    std::string name;
    accessuser_t au{};
    // The user name is copied, so the source may free its own afterwards. au.user points into
    // name, so a Payer must not be copied or moved once filled. Of charges only the pointer is
    // taken, not the list.
    void take(const accessuser_t* from)
    {
        name = from->user != nullptr ? from->user : "";
        au.userid = from->userid;
        au.flags = from->flags;
        au.charges = from->charges;
        au.user = name.data();
    }
};

/* The session's user, copied: false without one. */
bool session_payer(connectorchild_t* cc, Payer* payer)
{
    // The session's lock keeps cc->au from being exchanged while the user's own lock is taken.
    // Both are released on return, before the caller touches the database.
    mutex_guard session(cc->userlock);
    if (cc->au == nullptr)
        return false;
    mutex_guard record(cc->au->lock);
    payer->take(cc->au);
    return true;
}

// Each non-empty term starts with " + ", as in " + 2 * 0.03", on both sides: being in adds or in
// subs decides the direction, not the sign in the text. Unbatched changes are flushed at once.
void queue_or_flush(dbprofile_t* profile, accessuser_t* au, user_column_t col, const std::string& adds,
                    const std::string& subs, int batched)
{
    user_add_op(profile, au, col, adds.data(), static_cast<int>(adds.size()), subs.data(),
                static_cast<int>(subs.size()));
    if (!batched)
        user_ops_flush(0);
}

/* The price per PDU of the message, in shortest form. */
std::string price_of(connectorchild_t* cc, QE* qe, filterlist_t* charges)
{
    // The sources are tried in order of precedence, and one that does not parse only logs a
    // warning and lets the next one decide.
    amount_t a{};
    const char* charge = qe_option_get(qe, QE_KEY_CHARGE);
    if (charge != nullptr && charge[0] != '\0') {
        if (credit_price_parse(charge, &a) == 0)
            return shortest(a);
        xlog(LOG_WARNING, "%s: %s CHARGE `%s' of message `%s' is no price, ignored\n", "accessuser_adjust",
             nameno(cc), charge, qe_id_s(qe));
    }
    if (charges != nullptr) {
        vbuf_t result;
        vbuf_init0(&result);
        // A match with an empty result counts as no price and falls through without a warning.
        bool found = filterlist_match(charges, qe, &result) > 0 && vbuf_length(&result) > 0;
        std::string text = vbuf_notnull(&result);
        vbuf_freeptr(&result);
        if (found && credit_price_parse(text.c_str(), &a) == 0)
            return shortest(a);
        if (found)
            xlog(LOG_WARNING, "%s: %s price `%s' of the price list is no amount, ignored\n", "accessuser_adjust",
                 nameno(cc), text.c_str());
    }
    std::string def = default_charge();
    return def.empty() ? "1" : def;
}

// Gives a number its explicit sign so that it can follow a column name directly: 5 becomes "+5",
// -3 becomes "-3" and 0 becomes "+0".
std::string signed_number(long long n) { return (n < 0 ? "" : "+") + std::to_string(n); }

}  // namespace

// Checks the shape by hand before converting, so a sign, an exponent or trailing text is refused:
// " 0.05 " passes, while "-1", ".5" and "1e3" do not.
int credit_price_parse(const char* text, amount_t* price)
{
    if (text == nullptr || price == nullptr)
        return -1;
    const char* p = text;
    while (*p == ' ' || *p == '\t')
        p++;
    const char* digits = p;
    while (std::isdigit(static_cast<unsigned char>(*p)))
        p++;
    if (p == digits)
        return -1;
    if (*p == '.') {
        const char* fraction = ++p;
        while (std::isdigit(static_cast<unsigned char>(*p)))
            p++;
        // "1." fails for want of a fraction digit, and a tenth digit would be finer than the 10^-9
        // units in which creditssenddec counts.
        if (p == fraction || p - fraction > 9)
            return -1;
    }
    while (*p == ' ' || *p == '\t')
        p++;
    if (*p != '\0')
        return -1;
    // *price is written from here on only; the refusals above leave it as it was.
    return amount_parseptr(price, text) == 0 ? 0 : -1;
}

// A column name overrides both kinds of credit. Otherwise the creditssend flag is looked at first,
// so a user with both flags is tested on creditssend alone.
void accessuser_build_creditcheck_sql(const accessuser_t* au, int npdus, const char* colname, vbuf_t* sql)
{
    if (au == nullptr || sql == nullptr)
        return;
    if (colname != nullptr) {
        /* A column that is no plain name tests nothing but refuses. */
        vbuf_append(sql, column_ok(colname) ? colname : "0");
        vbuf_append(sql, " >= 1");
        return;
    }
    if (au->flags & ACCESSUSER_FLAG_CREDITSSEND) {
        vbuf_append(sql, "allowpostpaid or creditssend >= ");
        vbuf_appendint(sql, npdus);
        return;
    }
    if ((au->flags & ACCESSUSER_FLAG_CHARGE_BALANCE) == 0)
        return;
    // A postpaid user passes without a limit or with a balance above it. Anyone else, including a
    // postpaid user at the limit, needs the whole price in the balance.
    vbuf_append(sql, "(allowpostpaid and (charge_balance_postpaid_limit is null or charge_balance > "
                     "charge_balance_postpaid_limit)) or charge_balance >= ");
    std::string def = default_charge();
    if (def.empty()) {
        vbuf_appendint(sql, npdus);
    } else {
        // Three PDUs at 0.05 end in "charge_balance >= 3 * 0.05" and one PDU in "charge_balance >=
        // 0.05".
        if (npdus != 1) {
            vbuf_appendint(sql, npdus);
            vbuf_append(sql, " * ");
        }
        vbuf_append(sql, def.c_str());
    }
    vbuf_append(sql, " AS cansend");
}

// Works in two lock holds with the query between them: the first looks for a usable answer or
// announces a re-read, the second stores what the re-read returned. Users without a database
// profile name are accepted untested.
int access_check_for_au(connectorchild_t* cc, accessuser_t* au, const char* creditsql)
{
    if (cc == nullptr || au == nullptr || cc->connector == nullptr)
        return ACCESS_OK;
    accessuserholder_t* auh = cc->connector->auh;
    if (auh == nullptr || auh->dbname == nullptr)
        return ACCESS_OK;
    const char* sql = creditsql != nullptr ? creditsql : "";
    time_t now = access_now();
    int ret = -1;
    {
        mutex_guard guard(au->lock);
        /* The answers of an earlier second answer nothing without a
         * re-read, but stay in force while it runs. */
        if (au->credit_check_at != now)
            for (accessuser_creditcheck_t& check : au->credit_checks)
                check.fresh = 0;
        accessuser_creditcheck_t* check = creditcheck_of(au, sql);
        if (has_flag(cc->connector, CONNECTOR_FLAG(CACHE_USER_READS)) && check->fresh)
            ret = check->result;
        // Marking the slot fresh before the query lets other calls of the same second use the
        // previous answer when CACHE_USER_READS is set. A newly taken slot still holds -1, so
        // those calls query as well.
        if (ret < 0) {
            au->credit_check_at = now;
            check->fresh = 1;
        }
    }
    if (ret < 0) {
        ret = accessuser_reload(cc, au, creditsql);
        // The slot is looked up again because the lock was open during the query and another
        // expression may have taken it over.
        mutex_guard guard(au->lock);
        /* Kept unless a later second's re-read began meanwhile. */
        if (au->credit_check_at == now)
            creditcheck_of(au, sql)->result = ret;
    }
    if (ret != ACCESS_OK)
        return ret;
    mutex_guard guard(au->lock);
    // This runs for remembered answers too, so a lock-out noted in the record refuses the user
    // without waiting for the next re-read.
    if (now < au->lockeduntil) {
        cc_setflags(cc, CC_FLAG_KICK);
        return ACCESS_DENIED;
    }
    return ACCESS_OK;
}

int access_checkcredit_for_au(connectorchild_t* cc, accessuser_t* au, int npdus, const char* colname)
{
    if (au == nullptr)
        return ACCESS_OK;
    // The flags are copied under the lock for the log line.
    int flags;
    {
        mutex_guard guard(au->lock);
        flags = au->flags;
    }
    xlog(LOG_DEBUG, "%s: %s Checking for credits for %d pdus, user flags is 0x%02x\n", "access_checkcredit_for_au",
         nameno(cc), npdus, flags);
    vbuf_t sql;
    vbuf_init0(&sql);
    accessuser_build_creditcheck_sql(au, npdus, colname, &sql);
    int ret = access_check_for_au(cc, au, vbuf_notnull(&sql));
    vbuf_freeptr(&sql);
    if (ret != ACCESS_OK)
        xlog(LOG_DEBUG2, "%s: %s access_check_locked returned %d\n", "access_checkcredit_for_au", nameno(cc), ret);
    return ret;
}

int access_checkcredit_for_pdus(connectorchild_t* cc, int npdus, const char* colname)
{
    if (cc == nullptr)
        return ACCESS_OK;
    // Only the pointer is fetched under the session's lock, which must be released before the test
    // because the test may query the database.
    accessuser_t* au = nullptr;
    {
        mutex_guard guard(cc->userlock);
        au = cc->au;
    }
    return access_checkcredit_for_au(cc, au, npdus, colname);
}

// Books one reserve, whatever the number of PDUs; the correction after sending accounts for the
// rest. For creditssend the reserve is one credit, without regard to DEFAULT_CHARGE.
void accessuser_subtract_default(dbprofile_t* profile, accessuser_t* au, int batched)
{
    if (au->flags & ACCESSUSER_FLAG_CREDITSSEND) {
        queue_or_flush(profile, au, COL_CREDITSSEND, "", " + 1", batched);
    } else if (au->flags & ACCESSUSER_FLAG_CHARGE_BALANCE) {
        std::string def = default_charge();
        queue_or_flush(profile, au, COL_CHARGE_BALANCE, "", " + " + (def.empty() ? std::string("1") : def), batched);
    }
}

void access_charge(connectorchild_t* cc)
{
    if (server_settings.disable_credits || cc == nullptr || cc->connector == nullptr)
        return;
    dbprofile_t* profile = profile_of(cc, cc->connector, "access_charge");
    if (profile == nullptr)
        return;
    Payer payer;
    // Flags of 0 mean that the user has neither kind of credit, so there is nothing to book.
    if (!session_payer(cc, &payer) || payer.au.flags == 0)
        return;
    xlog(LOG_DEBUG, "%s: %s subtracting charges from user `%s' with flags 0x%02x\n", "access_charge", nameno(cc),
         payer.name.c_str(), payer.au.flags);
    accessuser_subtract_default(profile, &payer.au,
                                has_flag(cc->connector, CONNECTOR_FLAG(BATCH_USER_UPDATES)) ? 1 : 0);
}

// A schema number of 44 or less books nothing for a look-up.
void accessuser_charge_lookup(dbprofile_t* profile, accessuser_t* au, int batched)
{
    if (globalprofile_schema > 44)
        queue_or_flush(profile, au, COL_CREDITSLOOKUP, "", " + 1", batched);
}

void access_chargemore(connectorchild_t* cc, QE* qe)
{
    if (server_settings.disable_credits || cc == nullptr || qe == nullptr)
        return;
    int msgtype = qe_option_getint(qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_NORMAL);
    // Reports, queries and their kin, raw messages and tunnelled reports end here without a
    // correction.
    if (msgtype == XLP_MSGTYPE_DLR || (msgtype >= XLP_MSGTYPE_QUERY && msgtype <= XLP_MSGTYPE_MODIFY) ||
        msgtype == XLP_MSGTYPE_RAW || msgtype == XLP_MSGTYPE_TUNNEL_DLR)
        return;
    Payer payer;
    std::string reserve;
    dbprofile_t* profile = nullptr;
    connector_t* chosen = nullptr;
    // The user to charge belongs to the connector that received the message, not to cc, which sent
    // it. Its record is therefore read by name from the receiving connector.
    const char* from = qe_option_get(qe, QE_KEY_CONNECTOR);
    connector_t* receiving = from != nullptr ? connector_getbyname(from) : nullptr;
    const char* username = qe_option_get(qe, QE_KEY_USERNAME);
    if (receiving != nullptr && username != nullptr &&
        (profile = profile_of(cc, receiving, "access_chargemore")) != nullptr) {
        xlog(LOG_DEBUG, "%s: %s updating charges for user `%s' after sending MT `%s'\n", "access_chargemore",
             nameno(cc), username, qe_id_s(qe));
        accessuser_t info{};
        accessuser_getau_info_of(receiving, username, &info);
        // An unknown user leaves the payer's flags at 0, which ends the function further down.
        if (info.user != nullptr)
            payer.take(&info);
        zek_free(info.user);
        reserve = default_charge();
        chosen = receiving;
    } else if (const char* charge = qe_option_get(qe, QE_KEY_CHARGE);
               charge != nullptr && charge[0] != '\0' &&
               (profile = profile_of(cc, cc->connector, "access_chargemore")) != nullptr && session_payer(cc, &payer)) {
        // A message that carries its own CHARGE but names no chargeable receiving user is charged
        // to the session's user on cc, with a charge_balance reserve of 0 to give back.
        reserve = "0";
        chosen = cc->connector;
    } else {
        xlog(LOG_DEBUG2, "%s: %s no extra charge for message `%s'\n", "access_chargemore", nameno(cc), qe_id_s(qe));
        return;
    }
    if (payer.au.flags == 0)
        return;
    int batched = has_flag(chosen, CONNECTOR_FLAG(BATCH_USER_UPDATES)) ? 1 : 0;
    // A look-up costs one unit of creditslookup and has no price, so it never reaches the PDU
    // count.
    if (msgtype == XLP_MSGTYPE_HLR_LOOKUP) {
        accessuser_charge_lookup(profile, &payer.au, batched);
        return;
    }
    int npdus = qe_option_getint(qe, QE_KEY_PDUSEQMAX, 0);
    xlog(LOG_DEBUG, "%s: %s message `%s' has %d pdus %d acked %d nacked\n", "access_chargemore", nameno(cc),
         qe_id_s(qe), npdus, qe->npdusacked, qe->npdusnaked);
    // With NOCHARGEFAILED only acknowledged PDUs count; with none acknowledged the count is 0 and
    // the reserve is given back.
    if (has_flag(cc->connector, CONNECTOR_FLAG(NOCHARGEFAILED)))
        npdus = qe->npdusacked;
    // Three merged parts with a reserve of 0.05 give back "3 * 0.05", and at least three PDUs are
    // charged. An empty reserve counts as 1 per part.
    if (int parts = qe_merged_parts(qe) != nullptr ? pbuf_size(qe_merged_parts(qe)) : 0; parts > 1) {
        reserve = std::to_string(parts) + " * " + (reserve.empty() ? std::string("1") : reserve);
        if (npdus < parts)
            npdus = parts;
    }
    // The user's own price list replaces the connector's; the two are not combined.
    filterlist_t* charges = payer.au.charges != nullptr ? payer.au.charges : cc->connector->charges;
    accessuser_adjust(cc, profile, qe, charges, &payer.au, npdus, reserve.empty() ? nullptr : reserve.c_str(),
                      batched);
}

void accessuser_adjust(connectorchild_t* cc, dbprofile_t* profile, QE* qe, filterlist_t* charges, accessuser_t* au,
                       int npdus, const char* reserved, int batched)
{
    std::string price = price_of(cc, qe, charges);
    xlog(LOG_DEBUG, "%s: %s correct charge for message `%s' with %d pdus is %s (per pdu)\n", "accessuser_adjust",
         nameno(cc), qe_id_s(qe), npdus, price.c_str());
    // creditssend is corrected by an UPDATE of its own because two columns may change together;
    // batched and reserved have no effect here.
    if (au->flags & ACCESSUSER_FLAG_CREDITSSEND) {
        vbuf_t sql;
        vbuf_init0(&sql);
        if (accessuser_build_adjust_credits_sql(npdus, price.c_str(), &sql) == 0)
            access_update_user(profile, au, vbuf_notnull(&sql));
        vbuf_freeptr(&sql);
    } else if (au->flags & ACCESSUSER_FLAG_CHARGE_BALANCE) {
        vbuf_t adds, subs;
        vbuf_init0(&adds);
        vbuf_init0(&subs);
        if (accessuser_build_adjust_charge_sql(npdus, price.c_str(), reserved, &adds, &subs) == 0)
            queue_or_flush(profile, au, COL_CHARGE_BALANCE, vbuf_notnull(&adds), vbuf_notnull(&subs), batched);
        vbuf_freeptr(&adds);
        vbuf_freeptr(&subs);
    }
}

int accessuser_build_adjust_credits_sql(int npdus, const char* price, vbuf_t* sql)
{
    amount_t p{};
    if (credit_price_parse(price, &p) != 0)
        return -1;
    if (npdus == 1 && amount_cmp(&p, 1, 0) == 0)
        return 0;
    amount_t correction{};
    // The correction is npdus times the price less the one credit reserved. Zero PDUs give -1,
    // which becomes "creditssend+1" and returns the credit.
    amount_multiply(&p, npdus, &correction);
    amount_t one{-1, 0};
    amount_add(&correction, &one);
    if (correction.i == 0 && correction.d == 0)
        return 0;
    std::string units = correction.i != 0 ? signed_number(-static_cast<long long>(correction.i)) : "";
    if (correction.d == 0) {
        vbuf_append(sql, ("creditssend = creditssend" + units).c_str());
        return 0;
    }
    /* The fraction stays in 0 to 999999999: whole units carry into
     * creditssend in the same statement (both assignments read the old
     * creditssenddec). */
    std::string sum = "(creditssenddec" + signed_number(-static_cast<long long>(correction.d)) + ")";
    // Three PDUs at 1.5 correct by 3.5. From 10 credits and a fraction of 200000000, sum is
    // -300000000 and carry is -1, so creditssend becomes 10-3-1 = 6 and the fraction 700000000:
    // 10.2 less 3.5 is 6.7.
    std::string carry = "FLOOR(" + sum + "/1000000000)";
    vbuf_append(sql, ("creditssend = creditssend" + units + "+" + carry + ", creditssenddec = " + sum +
                      "-1000000000*" + carry)
                         .c_str());
    return 0;
}

int accessuser_build_adjust_charge_sql(int npdus, const char* price, const char* reserved, vbuf_t* adds, vbuf_t* subs)
{
    amount_t p{};
    std::string reserve;
    // Both texts are checked before anything is appended, so a failure leaves adds and subs
    // untouched.
    if (credit_price_parse(price, &p) != 0 || !reserve_text(reserved != nullptr ? reserved : "1", &reserve))
        return -1;
    vbuf_append(adds, (" + " + reserve).c_str());
    // Without PDUs only the reserve goes back. Two PDUs at 0.03 against 0.05 give adds " + 0.05"
    // and subs " + 2 * 0.03".
    if (npdus == 0)
        return 0;
    std::string term = " + ";
    if (npdus != 1)
        term += std::to_string(npdus) + " * ";
    vbuf_append(subs, (term + shortest(p)).c_str());
    return 0;
}

// query is spliced in as it stands, so callers must build it from checked numbers and fixed column
// names. Of au only userid is used.
int access_update_user(dbprofile_t* profile, accessuser_t* au, const char* query)
{
    if (query == nullptr || query[0] == '\0')
        return 1;
    DBH* dbh = dbh_fetch(profile);
    if (dbh == nullptr)
        return 0;
    vbuf_t sql;
    vbuf_init0(&sql);
    vbuf_append(&sql, "UPDATE ");
    db_appendtablename(&sql, "zekuser");
    vbuf_append(&sql, " SET ");
    vbuf_append(&sql, query);
    vbuf_append(&sql, " WHERE userid=");
    vbuf_appendint(&sql, au->userid);
    int err = 0;
    int rc = db_exec(dbh, &sql, CHARCODE_LATIN1, &err);
    dbh_release(dbh);
    vbuf_freeptr(&sql);
    return rc == 0 ? 1 : 0;
}

int zekuser_get_balance(connectorchild_t* cc, dbprofile_t* profile, vbuf_t* balance, const char* colname,
                        const char* username)
{
    if (colname != nullptr && !column_ok(colname))
        return -1;
    Payer payer;
    // Only a look-up by session needs the payer; without a column name that user must be of the
    // charge_balance kind.
    if (username == nullptr) {
        if (cc == nullptr || !session_payer(cc, &payer))
            return -1;
        if (colname == nullptr && (payer.au.flags & ACCESSUSER_FLAG_CHARGE_BALANCE) == 0)
            return -1;
    }
    DBH* dbh = dbh_fetch(profile);
    if (dbh == nullptr)
        return -1;
    vbuf_t sql;
    vbuf_init0(&sql);
    vbuf_append(&sql, "SELECT ");
    vbuf_append(&sql, colname != nullptr ? colname : "charge_balance");
    vbuf_append(&sql, " from ");
    db_appendtablename(&sql, "zekuser");
    if (username != nullptr) {
        vbuf_append(&sql, " WHERE username = ");
        // The name comes from outside, so it is written through the database handle's own string
        // routine and not appended raw.
        db_appendstring(dbh, &sql, username);
    } else {
        vbuf_append(&sql, " WHERE userid = ");
        vbuf_appendint(&sql, payer.au.userid);
    }
    dbresult_t* set = dbh_fetch_sql(dbh, &sql, CHARCODE_LATIN1);
    dbh_release(dbh);
    vbuf_freeptr(&sql);
    vbuf_t** row = set != nullptr ? dbresult_fetchrow(set) : nullptr;
    // No row leaves balance as it was and the result is still 0, so callers cannot tell an unknown
    // user by the return value.
    if (row != nullptr && set->nfields > 0 && row[0] != nullptr)
        vbuf_appendbuf(balance, row[0]);
    dbresult_free(set);
    return 0;
}

void access_get_charge_balance(connectorchild_t* cc, vbuf_t* balance, const char* colname, const char* username)
{
    if (balance == nullptr)
        return;
    // Initialised before the remaining checks, so a missing session or profile still leaves a
    // buffer the caller can read.
    vbuf_init(balance);
    if (cc == nullptr)
        return;
    if (dbprofile_t* profile = profile_of(cc, cc->connector, "access_get_charge_balance"))
        zekuser_get_balance(cc, profile, balance, colname, username);
}
