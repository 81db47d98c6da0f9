/* A protocol driver library for the tests of DLL connectors, in C against
 * the records the server gives drivers. It speaks a small form protocol
 * over the default HTTP transport: "op=login", "op=send&cycle=N&to=..&
 * text=..", "op=poll&held=0|1", "op=logout". A message's text steers it:
 *   cycles2  two write/read cycles before the message is done
 *   holdme   the reply's follow-up call puts the connector on hold (a poll
 *            releases it)
 *   slow     waits at most one second for the reply
 * A reply "id=X" gives the message centre id X, a line "mo=1" an incoming
 * message, and each poll reply line "dlr ID STATUS" a delivery report.
 * The connector's LIBRARY_CONFIG words: "flags=N" (the driver flags),
 * "loginfail" (the login asks to be refused). Built a second time with
 * DLL_NO_ENCODER, without driver_encodemessage. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/mem.h"
#include "connector/connectorsend.h"
#include "extension/plugin/dll.h"
#include "model/queuetype.h"
#include "model/xlpkeys.h"
#include "road/roadaftersend.h"

/* By connector name: the record given to driver_setup may be one the
 * configuration is read into, not the one the instances run with. */
typedef struct conf_t {
    char name[64];
    int flags;
    int loginfail;
} conf_t;

static conf_t confs[32];
static int nconfs;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

/* What one instance keeps. */
typedef struct inst_t {
    int cycles;
    int cycle;
    int acked;  /* an incoming message's status waits to be sent */
    int ack_status;
    char ack_id[64];
} inst_t;

static conf_t conf_of(connector_t* c)
{
    conf_t found = {"", 0, 0};
    pthread_mutex_lock(&lock);
    for (int i = 0; i < nconfs; i++)
        if (strcmp(confs[i].name, c->name) == 0)
            found = confs[i];
    pthread_mutex_unlock(&lock);
    return found;
}

int driver_setup(const char* config, connector_t* connector)
{
    conf_t conf = {"", 0, 0};
    snprintf(conf.name, sizeof conf.name, "%s", connector->name);
    const char* f = strstr(config, "flags=");
    if (f != NULL)
        conf.flags = atoi(f + 6);
    conf.loginfail = strstr(config, "loginfail") != NULL;
    pthread_mutex_lock(&lock);
    int i = 0;
    while (i < nconfs && strcmp(confs[i].name, conf.name) != 0)
        i++;
    if (i < 32) {
        confs[i] = conf;
        if (i == nconfs)
            nconfs++;
    }
    pthread_mutex_unlock(&lock);
    return conf.flags;
}

void driver_init(connectorchild_t* cc) { cc->driverinfo = calloc(1, sizeof(inst_t)); }

void driver_free(connectorchild_t* cc)
{
    free(cc->driverinfo);
    cc->driverinfo = NULL;
}

static void field(vbuf_t* b, const char* key, const char* value)
{
    if (vbuf_length(b) > 0)
        vbuf_append(b, "&");
    vbuf_append(b, key);
    vbuf_append(b, "=");
    vbuf_appendurldata(b, value);
}

/* The status of the last incoming message rides on the next request. */
static void add_ack(inst_t* in, vbuf_t* b)
{
    if (!in->acked)
        return;
    char text[96];
    snprintf(text, sizeof text, "%d:%s", in->ack_status, in->ack_id);
    field(b, "mo_ack", text);
    in->acked = 0;
}

int driver_encodelogin(connectorchild_t* cc, dll_encoder_arg_t* arg)
{
    if (arg->first) {
        field(arg->vbuf, "op", "login");
        if (conf_of(cc->connector).loginfail)
            field(arg->vbuf, "fail", "1");
        return 1;
    }
    return strncmp(vbuf_notnull(arg->vbuf), "ok", 2) == 0 ? 0 : 2;
}

#ifndef DLL_NO_ENCODER
static const char* text_of(dll_encoder_arg_t* arg)
{
    if (arg->message != NULL)
        return vbuf_notnull(&arg->message->message);
    const char* t = arg->qe != NULL ? qe_option_get(arg->qe, XLP_KEY_MESSAGE) : NULL;
    return t != NULL ? t : "";
}

static const char* dest_of(dll_encoder_arg_t* arg)
{
    if (arg->message != NULL)
        return vbuf_notnull(&arg->message->destaddr);
    const char* t = arg->qe != NULL ? qe_option_get(arg->qe, XLP_KEY_DESTADDR) : NULL;
    return t != NULL ? t : "";
}

static void send_request(inst_t* in, dll_encoder_arg_t* arg)
{
    char cycle[16];
    snprintf(cycle, sizeof cycle, "%d", in->cycle);
    vbuf_init(arg->vbuf);
    field(arg->vbuf, "op", "send");
    field(arg->vbuf, "cycle", cycle);
    field(arg->vbuf, "to", dest_of(arg));
    field(arg->vbuf, "text", text_of(arg));
    field(arg->vbuf, "unpacked", arg->message != NULL ? "1" : "0");
    add_ack(in, arg->vbuf);
}

static void take_incoming(dll_encoder_arg_t* arg, const char* reply)
{
    if (strstr(reply, "mo=1") == NULL)
        return;
    message_t* m = message_create();
    vbuf_append(&m->sourceaddr, "4711111");
    vbuf_append(&m->destaddr, "4722222");
    vbuf_append(&m->message, "incoming hello");
    m->len = vbuf_length(&m->message);
    pbuf_append(arg->messages, m);
}

int driver_encodemessage(connectorchild_t* cc, dll_encoder_arg_t* arg)
{
    inst_t* in = cc->driverinfo;
    const char* text = text_of(arg);
    if (arg->first) {
        in->cycles = strstr(text, "cycles2") != NULL ? 2 : 1;
        in->cycle = 0;
        if (strstr(text, "slow") != NULL)
            arg->timeout = 1;
        send_request(in, arg);
        return 1;
    }
    const char* reply = vbuf_notnull(arg->vbuf);
    take_incoming(arg, reply);
    if (strstr(text, "holdme") != NULL)
        arg->flags |= 0x2;
    if (++in->cycle < in->cycles) {
        send_request(in, arg);
        return 1;
    }
    const char* id = strstr(reply, "id=");
    if (id != NULL) {
        size_t n = strcspn(id + 3, " \r\n");
        arg->receipt = vbuf_createbuf2(id + 3, (int)n);
    }
    if ((conf_of(cc->connector).flags & DLL_DRIVER_FLAG_COMPLETES) != 0 && arg->qe != NULL) {
        connector_after_send(arg->ct, arg->qe, XLP_SMSCOP_SEND, 0, NULL, AFTERSEND_FLAG_OK);
        if (arg->message != NULL)
            arg->message->qe = NULL;
        arg->qe = NULL;
    }
    return 0;
}
#endif

void driver_setmessagestatus(connectorchild_t* cc, message_t* message, int status)
{
    inst_t* in = cc->driverinfo;
    in->acked = 1;
    in->ack_status = status;
    snprintf(in->ack_id, sizeof in->ack_id, "%s", message->id != NULL ? message->id : "-");
}

int driver_encodepoll(connectorchild_t* cc, dll_encoder_arg_t* arg)
{
    inst_t* in = cc->driverinfo;
    if (arg->first) {
        field(arg->vbuf, "op", "poll");
        field(arg->vbuf, "held", (arg->flags & 0x2) ? "1" : "0");
        add_ack(in, arg->vbuf);
        return 1;
    }
    arg->flags &= ~0x2;
    const char* line = vbuf_notnull(arg->vbuf);
    while ((line = strstr(line, "dlr ")) != NULL) {
        char id[64] = "";
        int status = 0;
        if (sscanf(line, "dlr %63s %d", id, &status) == 2) {
            message_t* r = message_create();
            r->receipt = xstrdup(id);
            r->status = status;
            pbuf_append(arg->dlrs, r);
        }
        line += 4;
    }
    return 0;
}

int driver_encodelogout(connectorchild_t* cc, dll_encoder_arg_t* arg)
{
    (void)cc;
    if (arg->first) {
        field(arg->vbuf, "op", "logout");
        return 1;
    }
    return 0;
}
