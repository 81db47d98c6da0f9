/* A plug-in library for the tests, written in C against the records the
 * server gives plug-ins. Every function counts its calls; the tests steer
 * before_send through request->value1:
 *   0 go on; 1 refuse with 3 and errorcode 5; 2 answer -1;
 *   3 wait until zektest_release (or 10 s), then answer 4;
 *   4 answer the number the serving worker's own object holds.
 * before_receive refuses destination 999 with 11; route answers the
 * CONFIG text, or the connector's argument text when there is none.
 * zektest_held_records sets up and clears a request and an answer held
 * inside a record of its own, as a plug-in that keeps them does. */
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "extension/plugintype.h"

static atomic_int calls[PLUGIN_FUNCTIONS];
static atomic_int starts, stops, made, destroyed, released, in_flight, most_in_flight;

typedef struct test_config_t {
    char name[64];
    char text[128];
} test_config_t;

int zektest_calls(int function) { return function >= 0 && function < PLUGIN_FUNCTIONS ? calls[function] : -1; }
int zektest_starts(void) { return starts; }
int zektest_stops(void) { return stops; }
int zektest_configs_made(void) { return made; }
int zektest_configs_destroyed(void) { return destroyed; }
int zektest_most_in_flight(void) { return most_in_flight; }
void zektest_release(void) { released = 1; }

void zektest_reset(void)
{
    for (int i = 0; i < PLUGIN_FUNCTIONS; i++)
        calls[i] = 0;
    starts = stops = made = destroyed = released = in_flight = most_in_flight = 0;
}

static char* copy(const char* s, size_t len)
{
    char* out = malloc(len + 1);
    memcpy(out, s, len);
    out[len] = 0;
    return out;
}

void* create_config(char* name, char* configstr)
{
    test_config_t* c = calloc(1, sizeof *c);
    strncpy(c->name, name != NULL ? name : "", sizeof c->name - 1);
    strncpy(c->text, configstr != NULL ? configstr : "", sizeof c->text - 1);
    made++;
    return c;
}

void destroy_config(void* config)
{
    free(config);
    destroyed++;
}

void* plugin_thread_start(void* config, void* pluginconfig)
{
    (void)config;
    (void)pluginconfig;
    int* own = malloc(sizeof *own);
    *own = ++starts;
    return own;
}

void plugin_thread_stop(void* own)
{
    free(own);
    stops++;
}

static void pause_ms(int ms)
{
    struct timespec t = {0, ms * 1000000L};
    nanosleep(&t, NULL);
}

int before_receive(void* config, pluginrequest_t* request, pluginresponse_t* response)
{
    (void)config;
    calls[1]++;
    int destlen = 0;
    const char* dest = request->qe != NULL ? qe_option_get2(request->qe, QE_KEY_DESTADDR, &destlen) : NULL;
    if (dest != NULL && destlen == 3 && memcmp(dest, "999", 3) == 0) {
        response->errorcode = 11;
        response->errormessage = copy("no such destination", 19);
        return 11;
    }
    return 0;
}

int before_send(void* config, pluginrequest_t* request, pluginresponse_t* response)
{
    (void)config;
    calls[2]++;
    int now = ++in_flight;
    while (now > most_in_flight)
        most_in_flight = now;
    int result = 0;
    switch (request->value1) {
    case 1:
        response->errorcode = 5;
        result = 3;
        break;
    case 2:
        result = -1;
        break;
    case 3:
        for (int i = 0; i < 10000 && !released; i++)
            pause_ms(1);
        result = 4;
        break;
    case 4:
        result = request->threadlocal != NULL ? *(int*)request->threadlocal : -5;
        break;
    default:
        break;
    }
    in_flight--;
    return result;
}

int route(void* config, pluginrequest_t* request, pluginresponse_t* response)
{
    calls[5]++;
    const test_config_t* c = config;
    if (c != NULL && c->text[0] != 0)
        response->route = copy(c->text, strlen(c->text));
    else if (request->ccarg != NULL)
        response->route = copy(request->ccarg->ptr, request->ccarg->len);
    return 0;
}

#define COUNTING(name, number)                                                              \
    int name(void* config, pluginrequest_t* request, pluginresponse_t* response)           \
    {                                                                                       \
        (void)config;                                                                       \
        (void)request;                                                                      \
        (void)response;                                                                     \
        calls[number]++;                                                                    \
        return 0;                                                                           \
    }

COUNTING(after_send, 3)
COUNTING(after_dlr, 4)
COUNTING(before_route, 6)
COUNTING(after_reload, 7)
COUNTING(before_dlr, 8)

/* Database functions: db_exec answers one row holding the statement and
 * "x", under the columns "sql" and "x"; db_appendquoted appends 'q'. They
 * build their answer with the server's own functions. */
static void free_cell(void* cell) { vbuf_destroy(cell); }
static void free_row(void* row) { pbuf_free(row); }

int db_exec(void* config, pluginrequest_t* request, pluginresponse_t* response)
{
    (void)config;
    calls[22]++;
    pbuf_t* row = pbuf_create(2, 0, free_cell);
    pbuf_append(row, vbuf_createbuf2(vbuf_tostring(request->vbuf), vbuf_length(request->vbuf)));
    pbuf_append(row, vbuf_createbuf("x"));
    response->data = pbuf_create(1, 0, free_row);
    pbuf_append(response->data, row);
    response->data2 = pbuf_create(2, 0, free_cell);
    pbuf_append(response->data2, vbuf_createbuf("sql"));
    pbuf_append(response->data2, vbuf_createbuf("x"));
    response->value1 = 1;
    response->value2 = 2;
    response->value3 = 7;
    return 0;
}

int db_appendquoted(void* config, pluginrequest_t* request, pluginresponse_t* response)
{
    (void)config;
    (void)response;
    calls[23]++;
    vbuf_append(request->vbuf, "'q'");
    return 0;
}

/* A record of the plug-in's own that holds a request and an answer. */
typedef struct held_t {
    int tag;
    pluginrequest_t request;
    pluginresponse_t response;
} held_t;

/* 0 when init and clear behave as create and free do on records held
 * inside another record, else the number of the first check that failed;
 * leaks show under the sanitizers. */
int zektest_held_records(void)
{
    held_t held;
    memset(&held, 0xA5, sizeof held);
    held.tag = 7;
    pluginrequest_init(&held.request, 5, NULL, NULL);
    if (held.request.function != 5 || held.request.still_waiting != 1 || held.request.vbuf != NULL ||
        held.request.responseq != NULL || vbuf_length(&held.request.route) != 0)
        return 1;
    held.request.vbuf = vbuf_createbuf("select 1");
    held.request.ccarg = vbuf_createbuf("argument");
    vbuf_append(&held.request.route, "centre");
    vbuf_append(&held.request.route_data, "carried");
    pluginrequest_clear(&held.request);
    if (held.request.vbuf != NULL || held.request.ccarg != NULL || vbuf_length(&held.request.route) != 0 ||
        vbuf_length(&held.request.route_data) != 0)
        return 2;
    pluginrequest_clear(&held.request);

    pluginresponse_init(&held.response);
    if (held.response.result != 0 || held.response.errormessage != NULL || held.response.route != NULL ||
        held.response.data != NULL || vbuf_length(&held.response.route_data) != 0)
        return 3;
    held.response.errormessage = copy("refused", 7);
    held.response.route = copy("centre", 6);
    vbuf_append(&held.response.route_data, "carried");
    held.response.data = pbuf_create(1, 0, free_cell);
    pbuf_append(held.response.data, vbuf_createbuf("cell"));
    held.response.data2 = pbuf_create(1, 0, free_cell);
    pluginresponse_clear(&held.response);
    if (held.response.errormessage != NULL || held.response.data != NULL || held.response.data2 != NULL ||
        vbuf_length(&held.response.route_data) != 0)
        return 4;
    if (held.response.route == NULL || strcmp(held.response.route, "centre") != 0)
        return 5;
    free(held.response.route);
    pluginresponse_clear(&held.response);
    return held.tag == 7 ? 0 : 6;
}
