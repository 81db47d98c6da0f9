/*
 * Gathers the DOMAIN sections into a local collection and hands them, with the worker count, to
 * dns_setup in one call.
 */
#include "daemon/dnsconf.h"

#include <climits>
#include <cstring>
#include <vector>

#include "base/dns.h"

namespace {

struct Collected {
    dnsdomainconf_t defaults = {"*", DNSCONF_UNSET, DNSCONF_UNSET, DNSCONF_UNSET, DNSCONF_UNSET, DNSCONF_UNSET};
    std::vector<dnsdomainconf_t> domains;
};

int section_value(conf_section_t* section, conf_name_t key)
{
    // found tells a missing key from one set to 0. Values beyond int are clamped, and the lower
    // bound INT_MIN + 1 means a set key never yields INT_MIN.
    int found = 0;
    long v = dynconf3_section_get_long_value_or_empty(section, key, 0, &found);
    if (!found)
        return DNSCONF_UNSET;
    return v > INT_MAX ? INT_MAX : (v < INT_MIN + 1 ? INT_MIN + 1 : static_cast<int>(v));
}

void collect(const char* name, conf_section_t* section, void* arg)
{
    auto* all = static_cast<Collected*>(arg);
    dnsdomainconf_t d = {name,
                         section_value(section, CONF_DOMAIN_SESSIONS),
                         section_value(section, CONF_DOMAIN_MAILSPERSESSION),
                         section_value(section, CONF_DOMAIN_MAILSPERMINUTE),
                         section_value(section, CONF_DOMAIN_RETRYTIME),
                         section_value(section, CONF_DOMAIN_PORT)};
    // A further "*" section replaces the defaults whole, so keys it lacks become unset again.
    if (std::strcmp(name, "*") == 0)
        all->defaults = d;
    else
        all->domains.push_back(d);
}

}  // namespace

void dns_init(dynconf3_t* conf)
{
    Collected all;
    dynconf3_foreach_section(conf, CONF_SECTION_DOMAIN, collect, &all);
    dnsconf_t dc = {};
    dc.threads = static_cast<int>(dynconf3_get_long_value(conf, CONF_DNSTHREADS, 1));
    dc.defaults = all.defaults;
    // Taken only after the walk, since a push_back could move the elements. The array ends with
    // this function.
    dc.domains = all.domains.data();
    dc.ndomains = static_cast<int>(all.domains.size());
    dns_setup(&dc);
}
