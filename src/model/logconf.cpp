/*
 * Turns the log settings of a configuration into the logging layer's state: rotation limits, the
 * flush and year switches, and four log levels. Numbers are read with a default, so an absent key
 * still gives a value. Rotation text passes through one parser that writes its result only after
 * scaling succeeds, which lets callers preload defaults. logserver_initvalues zeroes the rotation
 * limits, so log_update_rotate_values has to run after it for configured limits to hold.
 */
#include "model/logconf.h"

#include <climits>

#include "base/configreader.h"

namespace {

/* A vbuf_t released when it goes out of scope. */
class owned_vbuf {
public:
    owned_vbuf() = default;
    // Copying is barred because two owners would destroy the same buffer.
    owned_vbuf(const owned_vbuf&) = delete;
    owned_vbuf& operator=(const owned_vbuf&) = delete;
    ~owned_vbuf() { vbuf_destroy(buf_); }
    vbuf_t** slot() { return &buf_; }
    vbuf_t* get() const { return buf_; }

private:
    vbuf_t* buf_ = nullptr;
};

/* Reads key into params when it is set and parses. */
void apply_rotate_key(dynconf3_t* conf, conf_name_t key, const char* keyword, rotate_params_t* params)
{
    owned_vbuf value;
    dynconf3_get_string_value(conf, key, value.slot());
    // An unset, empty or unparsable value leaves params as the caller filled it, so the parser's
    // result can be ignored.
    if (vbuf_length(value.get()) > 0)
        log_parse_rotate_values(keyword, value.get(), params);
}

}  // namespace

void logserver_initvalues(dynconf3_t* dc3)
{
    rotate_params_t cleared = {0, 0, 0};
    log_set_rotate_params(&cleared, nullptr);
    ZEK_RELAXED_STORE(flushlogs, dynconf3_get_long_value(dc3, CONF_NOLOGSERVER, 0) > 0);
    ZEK_RELAXED_STORE(logyear, dynconf3_get_long_value(dc3, CONF_LOGYEAR, 1) > 0);
}

void log_setlevels(dynconf3_t* dc3, int fromcmd, int first)
{
    // The first call from the command line leaves the levels as they are.
    if (fromcmd && first)
        return;
    // A positive DEBUG wins over LOGLEVEL, which is then not read. The result is also the default
    // for the three area levels, but an area level set explicitly still overrides it.
    int level = dynconf3_get_long_value(dc3, CONF_DEBUG, 0) > 0
                    ? LOG_DEBUG2
                    : static_cast<int>(dynconf3_get_long_value(dc3, CONF_LOGLEVEL, LOG_INFO));
    int cc = static_cast<int>(dynconf3_get_long_value(dc3, CONF_GENERAL_CONNECTOR_LOGLEVEL, level));
    int dlr = static_cast<int>(dynconf3_get_long_value(dc3, CONF_DLR_LOGLEVEL, level));
    int sat = static_cast<int>(dynconf3_get_long_value(dc3, CONF_SAT_LOGLEVEL, level));
    ZEK_RELAXED_STORE(xloglevel, level);
    ZEK_RELAXED_STORE(cc_loglevel, cc);
    ZEK_RELAXED_STORE(dlr_loglevel, dlr);
    ZEK_RELAXED_STORE(sat_loglevel, sat);
    // One area above LOG_INFO is enough, even when the general level is lower.
    log_set_debug_enabled(level > LOG_INFO || cc > LOG_INFO || dlr > LOG_INFO || sat > LOG_INFO);
    xlog(LOG_DEBUG, "%s: loglevels %d/%d/%d/%d\n", __func__, level, cc, dlr, sat);
}

void log_update_rotate_values(const dynconf3_t* conf)
{
    /* The getters read without changing the configuration. */
    auto* dc3 = const_cast<dynconf3_t*>(conf);
    rotate_params_t global = {0, LOG_DEFAULT_ROTATE_SIZE, LOG_DEFAULT_ROTATE_COUNT};
    apply_rotate_key(dc3, CONF_ROTATELOGS, "ROTATELOGS", &global);
    // Debug logs inherit the global result, so ROTATELOGS_DEBUG only has to be set where they
    // differ.
    rotate_params_t debug = global;
    apply_rotate_key(dc3, CONF_ROTATELOGS_DEBUG, "ROTATELOGS_DEBUG", &debug);
    log_set_rotate_params(&global, &debug);
}

int log_parse_rotate_values(const char* parameter, vbuf_t* vbuf, rotate_params_t* parsed_values)
{
    int64_t values[2];
    int count = 0;
    int unit = 0;
    if (dynconf_parse_rotate_values(parameter, vbuf_notnull(vbuf), values, &count, &unit) != 0)
        return 0;
    // Without an output the number of values is returned before any scaling.
    if (!parsed_values)
        return count;
    // A single value is an interval, otherwise the pair is size and count. Each branch zeroes the
    // other's limit, so a preset default cannot stay active beside it.
    if (count == 1) {
        int64_t secs;
        if (dynconf_scale_value(parameter, values[0], dynconf_time_unit(unit), &secs) != 0)
            return 0;
        // Clamped, not wrapped: with a 32-bit int, 3000000000 seconds becomes 2147483647.
        parsed_values->secs = secs > INT_MAX ? INT_MAX : static_cast<int>(secs);
        parsed_values->size = 0;
        xlog(LOG_DEBUG, "%s: rotatelogseconds = %d\n", __func__, parsed_values->secs);
    } else {
        int64_t size;
        if (dynconf_scale_value(parameter, values[0], dynconf_size_unit(unit), &size) != 0)
            return 0;
        parsed_values->size = size;
        parsed_values->count = values[1] > INT_MAX ? INT_MAX : static_cast<int>(values[1]);
        parsed_values->secs = 0;
        xlog(LOG_DEBUG, "%s: rotatelogsize %lld rotatelogcount %d\n", __func__,
             static_cast<long long>(parsed_values->size), parsed_values->count);
    }
    return count;
}
