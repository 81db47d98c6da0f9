/* The configuration keys: every keyword of the configuration file and of
 * the ZEK_ environment variables, the section type where it may appear,
 * the type of its value and its importance, as one table.
 *
 * Conventions of this module:
 * - One row per key: X(enumerator, section, keyword, type, importance).
 *   section is a suffix of CONF_SECTION_, type of CONF_TYPE_ and
 *   importance of CONF_ (dynconf3.h). The enumerator of a key is CONF_,
 *   the section prefix (none for global keys, CONNECTOR_, CONNECTORGROUP_,
 *   DB_, DOMAIN_, PLUGIN_, SAT_, SERVICE_) and the keyword.
 * - A key without keyword (it can only keep the default of its readers)
 *   has NULL as keyword.
 * - A key with two keywords has its row here under the keyword that names
 *   it, and a row in CONF_KEY_ALIASES for the other one:
 *   A(enumerator, section, keyword). Both keywords set the same values.
 * - The same keyword in two section types is two keys: a global value is
 *   never a default for a section's key.
 * - Key numbers are an internal enumeration, never stored: code names keys
 *   by enumerator, and every reader passes its own default.
 */
#ifndef ZEK_MODEL_CONFKEYS_H
#define ZEK_MODEL_CONFKEYS_H

#define CONF_KEYS(X) \
    X(CONF_DBPROFILE, GENERAL, "DBPROFILE", DATABASE_PROFILE, OPTIONAL) \
    X(CONF_DEBUG, GENERAL, "DEBUG", BOOLEAN, OPTIONAL) \
    X(CONF_DLR_LOGLEVEL, GENERAL, "DLR_LOGLEVEL", LOGLEVEL, OPTIONAL) \
    X(CONF_GENERAL_CONNECTOR_LOGLEVEL, GENERAL, "CONNECTOR_LOGLEVEL", LOGLEVEL, OPTIONAL) \
    X(CONF_LOGLEVEL, GENERAL, "LOGLEVEL", LOGLEVEL, OPTIONAL) \
    X(CONF_LOGYEAR, GENERAL, "LOGYEAR", BOOLEAN, OPTIONAL) \
    X(CONF_NODEID, GENERAL, "NODEID", NON_NEGATIVE_INTEGER, OPTIONAL) \
    X(CONF_NOLOGSERVER, GENERAL, "NOLOGSERVER", BOOLEAN, OPTIONAL) \
    X(CONF_PDULOG, GENERAL, "PDULOG", BOOLEAN, OPTIONAL) \
    X(CONF_PROFILING_THRESHOLD, GENERAL, "PROFILING_THRESHOLD", FLOAT, OPTIONAL) \
    X(CONF_ROTATELOGS, GENERAL, "ROTATELOGS", STRING, OPTIONAL) \
    X(CONF_ROTATELOGS_DEBUG, GENERAL, "ROTATELOGS_DEBUG", STRING, OPTIONAL) \
    X(CONF_SAT_LOGLEVEL, GENERAL, "SAT_LOGLEVEL", LOGLEVEL, OPTIONAL) \
    X(CONF_SMPPTZ, GENERAL, "SMPPTZ", STRING, OPTIONAL) \
    X(CONF_SPOOLDIR, GENERAL, "SPOOLDIR", STRING, OPTIONAL) \
    X(CONF_TABLE_PREFIX, GENERAL, "TABLE_PREFIX", STRING, OPTIONAL) \
    X(CONF_TIME_OFFSET, GENERAL, "TIME_OFFSET", INTEGER, OPTIONAL) \
    X(CONF_VELTRUM_PEER, GENERAL, "VELTRUM_PEER", ADDRESS, OPTIONAL) \
    X(CONF_CONNECTOR_ADDRESS, CONNECTOR, "ADDRESS", ADDRESS, OPTIONAL) \
    X(CONF_CONNECTOR_DLR_LOGLEVEL, CONNECTOR, "DLR_LOGLEVEL", LOGLEVEL, OPTIONAL) \
    X(CONF_CONNECTOR_INHERIT, CONNECTOR, "INHERIT", CONNECTOR_NAME, OPTIONAL) \
    X(CONF_CONNECTOR_LOGLEVEL, CONNECTOR, "LOGLEVEL", LOGLEVEL, OPTIONAL) \
    X(CONF_CONNECTOR_PDULOG, CONNECTOR, "PDULOG", BOOLEAN, OPTIONAL) \
    X(CONF_CONNECTOR_ROTATELOGS, CONNECTOR, "ROTATELOGS", STRING, OPTIONAL) \
    X(CONF_CONNECTOR_SMPPTZ, CONNECTOR, "SMPPTZ", STRING, OPTIONAL) \
    X(CONF_CONNECTORGROUP_CONNECTOR, CONNECTORGROUP, "CONNECTOR", STRING, MANDATORY) \
    X(CONF_CONNECTORGROUP_TYPE, CONNECTORGROUP, "TYPE", STRING, OPTIONAL) \
    X(CONF_DB_ADDRESS, DB, "ADDRESS", ADDRESS, OPTIONAL) \
    X(CONF_DB_REPLICANAME, DB, NULL, STRING, OPTIONAL) \
    X(CONF_DB_TYPE, DB, "TYPE", STRING, MANDATORY) \
    X(CONF_DB_WRITE_CONCERN, DB, NULL, STRING, OPTIONAL) \
    X(CONF_DOMAIN_PORT, DOMAIN, "PORT", PORT, OPTIONAL) \
    X(CONF_PLUGIN_LIBRARY, PLUGIN, "LIBRARY", FILE_NAME, OPTIONAL) \
    X(CONF_SAT_ADDRESSRANGE, SATPOOL, "ADDRESSRANGE", STRING, MANDATORY) \
    X(CONF_SERVICE_URL, SERVICE, "URL", ADDRESS, MANDATORY)

#define CONF_KEY_ALIASES(A) \
    A(CONF_PDULOG, GENERAL, "LOGPDU") \
    A(CONF_CONNECTOR_PDULOG, CONNECTOR, "LOGPDU")

#define CONF_KEY_ENUMERATOR(name, section, keyword, type, importance) name,

typedef enum conf_name_t {
    CONF_NO_NAME = 0,
    CONF_KEYS(CONF_KEY_ENUMERATOR)
    CONF_NAME_COUNT
} conf_name_t;

#undef CONF_KEY_ENUMERATOR

#endif
