// Stand-ins for the key readers while they are built elsewhere.
#include "connector/connector.h"
#include "connector/connectorcreate.h"

// Gives connector setup small versions of its key-reading, flag and check calls. Flags are bits in
// the caller's word, set or cleared from a section's number. A PROTOCOL_DLL connector whose
// library fails to open is reported through creation->rc.
void connector_readkeys(conf_section_t* section, creation_t* creation)
{
    if (creation->connector->protocol == PROTOCOL_DLL && connector_openlibrary(section, creation) != 0)
        creation->rc = -1;
}

void connector_set_flag(conf_section_t* section, conf_name_t key, int* word, int bit)
{
    // The current bit is passed as the default, so a missing key keeps it.
    if (dynconf3_section_get_long_value(section, key, (*word & bit) ? 1 : 0) > 0)
        *word |= bit;
    else
        *word &= ~bit;
}

int connector_set_flag2(conf_section_t* section, creation_t*, conf_name_t key, int, int, int* word, int bit)
{
    int found = 0;
    long v = dynconf3_section_get_long_value_or_empty(section, key, 0, &found);
    if (!found)
        return 0;
    *word = v > 0 ? (*word | bit) : (*word & ~bit);
    return 1;
}

int connector_outok(connector_t* connector, const char*) { return connector->type != CONNECTOR_TYPE_INCOMING; }

int connector_validprotocol(creation_t*, connector_t* connector, const char*, int protomask, const char*)
{
    // Protocol value 3, for example, needs mask bit 8.
    return (protomask & (1 << connector->protocol)) != 0;
}
