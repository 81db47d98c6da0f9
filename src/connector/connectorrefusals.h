/* The log line of a listener's refusals under a flood: each refused
 * connection is counted by kind and address, and said as one line at
 * most once a period with how many came since the last line, so that
 * thousands of refused connections a second write a line every few
 * seconds instead of filling the disk. The first refusal of a quiet
 * period is said at once, so a single refusal is still seen. The period
 * itself is base/periodic's counted line. C++ only, not exported.
 *
 * Conventions of this module:
 * - No lock and no clock of its own: the gate's loop owns each record and
 *   passes the time in whole seconds of its monotonic clock (from 1), so
 *   that tests move it.
 * - What a tally remembers is bounded: its counts, and at most
 *   kRefusalAddresses addresses (the ones seen most, kept as the
 *   space-saving count does: a new address takes the place of the least
 *   seen one and inherits its count, so an address seen often is never
 *   lost among many seen once).
 */
#ifndef ZEK_CONNECTOR_CONNECTORREFUSALS_H
#define ZEK_CONNECTOR_CONNECTORREFUSALS_H

#ifdef __cplusplus

#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "base/periodic.h"

/* Why the gate refused a connection before an instance served it. */
enum gate_refusal_t {
    GATE_REFUSED_BY_FRAME,    /* its protocol's check refused its first frame */
    GATE_REFUSED_NO_FRAME,    /* its bytes were no first frame within the budget */
    GATE_REFUSED_CUT,         /* it ended its side in the middle of a frame */
    GATE_REFUSED_FULL,        /* the gate held its most bytes of frames */
    GATE_REFUSED_NO_SESSION,  /* its address found no free place in time */
    GATE_REFUSED_NO_INSTANCE, /* no instance took it in time */
    GATE_REFUSALS
};

/* The addresses a tally keeps. */
constexpr size_t kRefusalAddresses = 16;
/* The addresses a line names. */
constexpr size_t kRefusalAddressesSaid = 3;

/* The refusals of one listener since its last line about them. */
struct refusal_tally_t {
    periodic_line_t line{};
    long by_reason[GATE_REFUSALS] = {};
    std::vector<std::pair<std::string, long>> addresses; /* at most kRefusalAddresses */
};

/* What a refusal is called in the lines. */
const char* gate_refusal_text(gate_refusal_t why);
/* Counts one refusal of a client at ip; true when the tally's line is due
 * now (refusal_line then writes it). */
bool refusal_count(refusal_tally_t* tally, gate_refusal_t why, const char* ip, time_t now, int period_seconds);
/* True when refusals wait and their period has passed at now. */
bool refusal_due(refusal_tally_t* tally, time_t now, int period_seconds);
/* The line about the refusals counted since the last one: their number,
 * how many of each kind and the addresses seen most ("connections refused
 * since the last such line: 3 (2 refused at the gate by its first frame,
 * 1 found no free instance in time), most from 127.0.0.2 (2), 127.0.0.3
 * (1)"), without a line end; the tally starts again. */
std::string refusal_line(refusal_tally_t* tally);

#endif

#endif
