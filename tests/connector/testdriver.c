/* A driver library for connectors of PROTOCOL DLL, built twice: with
 * driver_setup, and without it (NO_SETUP) as a library the server must
 * refuse. Its set-up answers the number in LIBRARY_CONFIG as its flags. */
#include <stdlib.h>

struct connector_t;
struct connectorchild_t;

#ifndef NO_SETUP
int driver_setup(const char* config, struct connector_t* connector)
{
    (void)connector;
    return config != NULL ? (int)strtol(config, NULL, 0) : 0;
}
#endif

int driver_encodelogin(struct connectorchild_t* cc, void* arg)
{
    (void)cc;
    (void)arg;
    return 0;
}

int driver_encodemessage(struct connectorchild_t* cc, void* arg)
{
    (void)cc;
    (void)arg;
    return 0;
}

void transport_init(struct connectorchild_t* cc) { (void)cc; }

int transport_write2(struct connectorchild_t* cc, void* arg)
{
    (void)cc;
    (void)arg;
    return 0;
}
