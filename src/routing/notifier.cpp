/*
 * Turns rule texts into rate-limited alert rules and fires them on connector events.
 * notifier_create_from_list runs RuleParser over the texts and sorts the rules by type into nested
 * arrays that own them. At run time a notify_* function picks the rules of its type, reads the
 * clock once and offers the event to each rule. The per-rule function takes the rule's lock, asks
 * take_turn and composes the text; notifier_notify builds the entry and routes it. Concurrent
 * events share a rule's not_before, so the lock is held from the due test until notifier_notify
 * gives it up for routing.
 */
#include "routing/notifier.h"

#include <atomic>
#include <cctype>
#include <climits>
#include <string>
#include <string_view>

#include "base/mem.h"
#include "base/timeutil.h"
#include "connector/connectorchild.h"
#include "connector/connectorentry.h"
#include "connector/connectorlog.h"
#include "connector/connectorqueue.h"
#include "routing/routeselect.h"

namespace {

// Null selects the system clock in read_clock. Atomic, because events may read it on one thread
// while notifier_set_clock stores on another.
std::atomic<notifier_clock_t> event_clock{nullptr};

void read_clock(struct timeval* now)
{
    // Loaded once, so the pointer tested for null is the one called even if another is stored in
    // between.
    notifier_clock_t clock = event_clock.load(std::memory_order_acquire);
    if (clock != nullptr) {
        clock(now);
        return;
    }
    time_t secs = 0;
    int usecs = 0;
    xgettime2(&secs, &usecs);
    tv_assign2(now, secs, usecs);
}

/* A decimal number that fits an int after multiplying by unit; -1 when
 * it does not (an empty text is 0). */
long long parse_count(std::string_view digits, int unit)
{
    // long long leaves room for the check: v is at most INT_MAX before the next digit is added.
    // With a 32-bit int and unit 60, "90" gives 5400, "35791394" gives 2147483640 and still fits,
    // "35791395" gives -1.
    long long v = 0;
    // Digits are not verified here: step_type_value and step_interval have already tested the
    // characters with isdigit.
    for (char ch : digits) {
        v = v * 10 + (ch - '0');
        if (v * unit > INT_MAX)
            return -1;
    }
    return v * unit;
}

// The cast is needed because isalnum is undefined for negative char values other than EOF.
bool is_name_char(char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_'; }

/* The rule parser: one pass over the text with the states of the rule
 * grammar; every error is logged and ends the parse. */
class RuleParser {
public:
    // text must be NUL-terminated, as log lines print it with %s, and must outlive the parser,
    // which keeps a view of it. rule is borrowed and written field by field, so after a failure it
    // may be half filled and the caller has to free it.
    RuleParser(const char* text, notifier_t* rule) : text_(text), rule_(rule) {}

    /* The rule's type, or -1 when the text is invalid. */
    int run()
    {
        // A last field has no separator behind it, so the loop leaves it for finish, where pos_
        // equals the text's length and field() reaches to the end.
        for (pos_ = 0; pos_ < text_.size(); pos_++)
            if (!step(text_[pos_]))
                return -1;
        return finish() ? type_ : -1;
    }

private:
    std::string_view field() const { return text_.substr(start_, pos_ - start_); }
    // Called while pos_ stands on a separator, so the next field begins one character later. Take
    // field() before this call, since start_ moves.
    void next_field(notifier_parse_state_t state)
    {
        start_ = pos_ + 1;
        state_ = state;
    }

    bool fail_type()
    {
        xlog(LOG_ERROR, "%s: unknown notifier type `%.*s'\n", "notifier_create_from_str", static_cast<int>(pos_),
             text_.data());
        return false;
    }

    bool fail_separator(char ch)
    {
        xlog(LOG_ERROR, "%s: invalid separator `%c' after interval in `%s'\n", "notifier_create_from_str", ch,
             text_.data());
        return false;
    }

    bool fail_range()
    {
        xlog(LOG_ERROR, "%s: number out of range in `%s'\n", "notifier_create_from_str", text_.data());
        return false;
    }

    // Letters are collected up to the first other character; then name and separator are judged
    // together. `FLOOD:` and `QUEUESIZE>` pass, `FLOOD>` and `QUEUESIZE:` fail, and case matters.
    bool step_type(char ch)
    {
        if (std::isalpha(static_cast<unsigned char>(ch)))
            return true;
        std::string_view before = text_.substr(0, pos_);
        if (ch == ':' && (before == "STATECHANGE" || before == "FLOOD")) {
            type_ = before == "FLOOD" ? NOTIFIER_FLOOD : NOTIFIER_STATE_CHANGE;
            next_field(STATE_INTERVAL);
            return true;
        }
        if (ch == '>' && before == "QUEUESIZE") {
            type_ = NOTIFIER_QUEUE_SIZE_OVER;
            next_field(STATE_TYPE_VALUE);
            return true;
        }
        return fail_type();
    }

    // Reads the threshold: for `QUEUESIZE>50:` the field is "50" and value becomes 50. Without
    // digits it becomes 0.
    bool step_type_value(char ch)
    {
        if (std::isdigit(static_cast<unsigned char>(ch)))
            return true;
        if (ch != ':')
            return fail_separator(ch);
        long long value = parse_count(field(), 1);
        if (value < 0)
            return fail_range();
        rule_->value = static_cast<int>(value);
        next_field(STATE_INTERVAL);
        return true;
    }

    // Collects digits and notes where they end, because a unit letter behind them is not part of
    // the number. The value is computed in step_interval_separator once the colon is seen.
    bool step_interval(char ch)
    {
        if (std::isdigit(static_cast<unsigned char>(ch)))
            return true;
        if (ch == 'm' || ch == 's') {
            unit_ = ch == 'm' ? 60 : 1;
            digits_end_ = pos_;
            state_ = STATE_INTERVAL_WAIT_FOR_SEPARATOR;
            return true;
        }
        if (ch == ':') {
            unit_ = 1;
            digits_end_ = pos_;
            state_ = STATE_INTERVAL_WAIT_FOR_SEPARATOR;
            // The colon is already the separator, so it is passed on to the state just set;
            // consuming it here would make the parser demand a second one.
            return step(ch);
        }
        xlog(LOG_ERROR, "%s: unknown time unit %c in `%s'\n", "notifier_create_from_str", ch, text_.data());
        return false;
    }

    bool step_interval_separator(char ch)
    {
        if (ch != ':')
            return fail_separator(ch);
        // For `5m:` the digits are "5" and unit_ is 60, so interval becomes 300; `30:` and `30s:`
        // both give 30. No digits give 0.
        long long interval = parse_count(text_.substr(start_, digits_end_ - start_), unit_);
        if (interval < 0)
            return fail_range();
        rule_->interval = static_cast<int>(interval);
        next_field(STATE_CONNECTOR);
        return true;
    }

    bool step_option_name(char ch)
    {
        if (is_name_char(ch))
            return true;
        if (ch != '=') {
            xlog(LOG_ERROR, "%s: invalid character `%c' in option name in `%s'\n", "notifier_create_from_str", ch,
                 text_.data());
            return false;
        }
        std::string name(field());
        xlp_kwh_t* kwh = xlp_getkwh(name.c_str());
        if (kwh == nullptr || xlp_issystemkwh(kwh)) {
            xlog(LOG_ERROR, "%s: invalid option name `%s'\n", "notifier_create_from_str", name.c_str());
            return false;
        }
        // Remembered until the value is complete, when add_option stores the pair.
        option_key_ = kwh->key;
        next_field(STATE_OPTION_VALUE);
        return true;
    }

    void add_option(std::string_view value)
    {
        xlp_option_add2(&rule_->oh, option_key_, value.data(), static_cast<int>(value.size()));
    }

    // Hands one character to the current state; false ends the parse. `QUEUESIZE>10:5m:ops:4711`
    // gives value 10, interval 300, connector `ops` and, through finish, destaddr `4711`.
    bool step(char ch)
    {
        switch (state_) {
        case STATE_TYPE:
            return step_type(ch);
        case STATE_TYPE_VALUE:
            return step_type_value(ch);
        case STATE_INTERVAL:
            return step_interval(ch);
        case STATE_INTERVAL_WAIT_FOR_SEPARATOR:
            return step_interval_separator(ch);
        case STATE_CONNECTOR:
            // The connector and the address end at the first colon and are taken unchecked, so
            // neither can contain a colon.
            if (ch == ':') {
                vbuf_append2(&rule_->connector, field().data(), static_cast<int>(field().size()));
                next_field(STATE_DESTADDR);
            }
            return true;
        case STATE_DESTADDR:
            if (ch == ':') {
                vbuf_append2(&rule_->destaddr, field().data(), static_cast<int>(field().size()));
                next_field(STATE_OPTION_NAME);
            }
            return true;
        case STATE_OPTION_NAME:
            return step_option_name(ch);
        case STATE_OPTION_VALUE:
            // A comma is what ends a value, so a value may hold colons and equals signs but no
            // comma.
            if (ch == ',') {
                add_option(field());
                next_field(STATE_OPTION_NAME);
            }
            return true;
        }
        return false;
    }

    // Options may be left out, so a text may end in the address or in an option value. A trailing
    // colon after the address or a trailing comma has already moved the state to STATE_OPTION_NAME
    // and is refused, like an earlier end.
    bool finish()
    {
        if (state_ == STATE_DESTADDR) {
            vbuf_append2(&rule_->destaddr, field().data(), static_cast<int>(field().size()));
            return true;
        }
        if (state_ == STATE_OPTION_VALUE) {
            add_option(field());
            return true;
        }
        xlog(LOG_ERROR, "%s: notifier config `%s' missing one or more fields\n", "notifier_create_from_str",
             text_.data());
        return false;
    }

    std::string_view text_;
    notifier_t* rule_;
    notifier_parse_state_t state_ = STATE_TYPE;
    size_t pos_ = 0;
    size_t start_ = 0;
    size_t digits_end_ = 0;
    int unit_ = 1;
    int type_ = -1;
    int option_key_ = 0;
};

/* The rules of one type of the instance's connector; NULL when none. */
pbuf_t* rules_of(connectorchild_t* cc, notifier_type_t type)
{
    if (cc == nullptr || cc->connector == nullptr)
        return nullptr;
    auto* rules = static_cast<pbuf_t*>(pbuf_getat(cc->connector->notifiers, type));
    // An empty array counts as none, so the events return before they read the clock or count the
    // queue.
    return pbuf_size(rules) > 0 ? rules : nullptr;
}

notifier_t* rule_at(pbuf_t* rules, int i) { return static_cast<notifier_t*>(pbuf_getat(rules, i)); }

/* Under the rule's lock: true (and not_before moved) when the rule may
 * send at now. */
bool take_turn(notifier_t* rule, const struct timeval* now)
{
    // At exactly not_before the rule is still silent. After an alert at 100 s with interval 60, an
    // event at 160 s is dropped and the next later one sends.
    if (tv_compare(&rule->not_before, now) >= 0)
        return false;
    // Counted from this alert; dropped events do not lengthen the wait.
    rule->not_before = *now;
    rule->not_before.tv_sec += rule->interval;
    return true;
}

// With free_rule, the element destructors of the nested arrays: freeing the outer array frees the
// array of each type, which frees its rules.
void free_rules(void* rules) { pbuf_free(static_cast<pbuf_t*>(rules)); }

void free_rule(void* rule) { notifier_free(static_cast<notifier_t*>(rule)); }

/* The instance label of alert texts: "(" connector "," instance ")". */
const char* label_of(const connectorchild_t* cc) { return cc->nameno != nullptr ? cc->nameno : ""; }

void add_rule_option(xlp_option_t* option, QE* qe)
{
    if (option == nullptr || xlp_option_isdeleted(option))
        return;
    // The entry gets a duplicate, since the rule needs its own options for later alerts.
    qe_option_add0(qe, xlp_option_dup(option));
}

}  // namespace

// The release store pairs with the acquire load in read_clock, so data written before this call is
// visible to the new clock function.
void notifier_set_clock(notifier_clock_t clock) { event_clock.store(clock, std::memory_order_release); }

void notifier_install(void)
{
    // static, so the table stays valid after this function returns.
    static const connector_notifier_t notifier = {
        .state_change = notify_state_change,
        .queue_size = notify_queue_size,
    };
    connector_hooks_t hooks = {};
    hooks.notifier = &notifier;
    connector_install_hooks(&hooks);
}

notifier_t* notifier_create(void)
{
    // Zeroed memory leaves not_before at time 0, so a fresh rule is due at its first event.
    auto* n = static_cast<notifier_t*>(zek_calloc(1, sizeof(notifier_t)));
    n->lock = mutex_create2();
    vbuf_init0(&n->connector);
    vbuf_init0(&n->destaddr);
    xlp_oh_init(&n->oh, 4);
    return n;
}

// No other thread may hold or await the rule's lock, which is destroyed first.
void notifier_free(notifier_t* notifier)
{
    if (notifier == nullptr)
        return;
    mutex_destroy(notifier->lock);
    vbuf_freeptr(&notifier->connector);
    vbuf_freeptr(&notifier->destaddr);
    xlp_oh_destroy(&notifier->oh);
    zek_free(notifier);
}

notifier_t* notifier_create_from_str(const char* text, int* type)
{
    if (text == nullptr)
        return nullptr;
    xlog(LOG_DEBUG2, "%s: parse `%s'\n", __func__, text);
    notifier_t* rule = notifier_create();
    // The rule stays with this function: it is freed on failure, otherwise returned to the caller,
    // who then owns it.
    int parsed = RuleParser(text, rule).run();
    if (parsed < 0) {
        notifier_free(rule);
        return nullptr;
    }
    if (type != nullptr)
        *type = parsed;
    xlog(LOG_DEBUG2, "%s: notifier at %p has type %d (value %d) and interval %d, notify via `%s' to `%s'\n", __func__,
         static_cast<void*>(rule), parsed, rule->value, rule->interval, vbuf_tostring(&rule->connector),
         vbuf_tostring(&rule->destaddr));
    return rule;
}

pbuf_t* notifier_create_from_list(pbuf_t* list)
{
    int count = pbuf_size(list);
    if (count == 0)
        return nullptr;
    xlog(LOG_DEBUG2, "%s: creating %d notifier%s\n", __func__, count, count == 1 ? "" : "s");
    pbuf_t* result = pbuf_create(NOTIFIER_TYPES, 0, free_rules);
    for (int i = 0; i < count; i++) {
        auto* text = static_cast<const char*>(pbuf_getat(list, i));
        int type = 0;
        notifier_t* rule = notifier_create_from_str(text, &type);
        if (rule == nullptr) {
            // One bad rule discards the whole list. Freeing result also frees the rules appended
            // so far; the failed one was already freed by notifier_create_from_str.
            pbuf_free(result);
            return nullptr;
        }
        auto* rules = static_cast<pbuf_t*>(pbuf_getat(result, type));
        // The array of a type is made with its first rule and destroys its rules when freed.
        if (rules == nullptr) {
            rules = pbuf_create(4, 0, free_rule);
            pbuf_putat(result, type, rules);
        }
        pbuf_append(rules, rule);
    }
    return result;
}

// Returns with the lock held on both paths, so the callers unlock exactly once.
void notifier_notify(notifier_t* notifier, connectorchild_t* cc, const vbuf_t* text)
{
    QE* qe = qe_create();
    qe_option_set_vbuf(qe, QE_KEY_MESSAGE, text);
    connector_t* target = connector_getbyname(vbuf_tostring(&notifier->connector));
    // take_turn has already moved not_before, so an alert dropped here still uses up the interval.
    if (target == nullptr) {
        qe_free(qe);
        return;
    }
    qe_option_replace(qe, QE_KEY_ROUTE, target->name);
    qe_option_replace(qe, QE_KEY_DESTADDR, vbuf_tostring(&notifier->destaddr));
    for (int i = 0; i < notifier->oh.noptions; i++)
        add_rule_option(notifier->oh.options[i], qe);
    // Routing may queue the alert and so raise a queue-size event that takes rule locks again,
    // perhaps this one. not_before has already moved, so such an event finds the rule not due
    // within its interval. What the alert needs from the rule is in qe by now.
    mutex_unlock(notifier->lock);
    connector_routeto(cc, qe, 0, target, nullptr);
    mutex_lock(notifier->lock);
}

void notifier_state_change(notifier_t* notifier, connectorchild_t* cc, int new_state, const struct timeval* now)
{
    mutex_lock(notifier->lock);
    // The text is composed after the turn is won, so events within the interval cost little more
    // than the lock.
    if (take_turn(notifier, now)) {
        vbuf_t text;
        vbuf_init0(&text);
        vbuf_append(&text, "Connector instance ");
        vbuf_append(&text, label_of(cc));
        vbuf_append(&text, " has new state ");
        vbuf_append(&text, connector_getstatestr(new_state));
        vbuf_append(&text, ".\n");
        notifier_notify(notifier, cc, &text);
        vbuf_freeptr(&text);
    }
    mutex_unlock(notifier->lock);
}

void notifier_queue_size(notifier_t* notifier, connectorchild_t* cc, int size, const struct timeval* now)
{
    mutex_lock(notifier->lock);
    // The size is tested first because take_turn moves not_before: in the other order a short
    // queue would use up the interval. With value 10, size 10 is silent and 11 may alert.
    if (notifier->value < size && take_turn(notifier, now)) {
        vbuf_t text;
        vbuf_init0(&text);
        vbuf_append(&text, "Connector ");
        vbuf_append(&text, cc->connector->name);
        vbuf_append(&text, " has queue size ");
        vbuf_appendint(&text, size);
        vbuf_append(&text, ".\n");
        notifier_notify(notifier, cc, &text);
        vbuf_freeptr(&text);
    }
    mutex_unlock(notifier->lock);
}

void notifier_flood(notifier_t* notifier, connectorchild_t* cc, const char* username, const char* destaddr,
                    const struct timeval* now)
{
    mutex_lock(notifier->lock);
    if (take_turn(notifier, now)) {
        vbuf_t text;
        vbuf_init0(&text);
        vbuf_append(&text, "Flooding");
        // notify_flood passes an empty string when no user name is set, so empty and null both
        // leave out this part.
        if (username != nullptr && *username != '\0') {
            vbuf_append(&text, " by ");
            vbuf_append(&text, username);
        }
        vbuf_append(&text, " on ");
        vbuf_append(&text, label_of(cc));
        vbuf_append(&text, " to destination ");
        vbuf_append(&text, destaddr != nullptr ? destaddr : "");
        vbuf_append(&text, ".\n");
        notifier_notify(notifier, cc, &text);
        vbuf_freeptr(&text);
    }
    mutex_unlock(notifier->lock);
}

void notify_state_change(connectorchild_t* cc, int new_state)
{
    pbuf_t* rules = rules_of(cc, NOTIFIER_STATE_CHANGE);
    if (rules == nullptr)
        return;
    xlog_cb(connectorchild_logcheck, cc, cc->connector->rotate_params, LOG_DEBUG,
            "%s: %s new state 0x%02x, checking %d notifiers\n", __func__, label_of(cc), new_state, pbuf_size(rules));
    // One clock reading serves all rules of the event, so they are judged at the same instant.
    struct timeval now;
    read_clock(&now);
    for (int i = 0; i < pbuf_size(rules); i++)
        notifier_state_change(rule_at(rules, i), cc, new_state, &now);
}

void notify_queue_size(connectorchild_t* cc)
{
    pbuf_t* rules = rules_of(cc, NOTIFIER_QUEUE_SIZE_OVER);
    if (rules == nullptr)
        return;
    xlog_cb(connectorchild_logcheck, cc, cc->connector->rotate_params, LOG_DEBUG,
            "%s: %s queue size changed, checking %d notifiers\n", __func__, label_of(cc), pbuf_size(rules));
    struct timeval now;
    read_clock(&now);
    // One more than the count returned: with 10 counted, size is 11 and a `QUEUESIZE>10` rule
    // applies.
    int size = connector_queuesize(cc->connector, now.tv_sec, 0) + 1;
    for (int i = 0; i < pbuf_size(rules); i++)
        notifier_queue_size(rule_at(rules, i), cc, size, &now);
}

void notify_flood(connectorchild_t* cc, const char* destaddr)
{
    pbuf_t* rules = rules_of(cc, NOTIFIER_FLOOD);
    if (rules == nullptr)
        return;
    mutex_lock(cc->userlock);
    // Copied under userlock, so the lock is released before rule locks are taken and alerts are
    // routed.
    std::string username = cc->username != nullptr ? cc->username : "";
    mutex_unlock(cc->userlock);
    xlog_cb(connectorchild_logcheck, cc, cc->connector->rotate_params, LOG_DEBUG,
            "%s: %s flooding by `%s' to `%s'\n", __func__, label_of(cc), username.c_str(),
            destaddr != nullptr ? destaddr : "");
    struct timeval now;
    read_clock(&now);
    for (int i = 0; i < pbuf_size(rules); i++)
        notifier_flood(rule_at(rules, i), cc, username.c_str(), destaddr, &now);
}
