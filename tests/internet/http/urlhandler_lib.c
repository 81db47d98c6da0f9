/* URL handlers for the tests, written in C against the server's records
 * and calling the server's own functions, as handler libraries do. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>
#include <time.h>

#include "internet/http/httpplugin.h"
#include "model/xlpkeys.h"

/* Answers 200 with "doc=" and the document. */
void echo(http_plugindata_t* data)
{
    data->status = 200;
    vbuf_append(&data->reply, "doc=");
    vbuf_appendbuf(&data->reply, &data->document);
}

/* Answers 200 with the version it was built as (static: the handlers of
 * another version, loaded with global binding, must not answer for it). */
static void answer_version(http_plugindata_t* data)
{
    data->status = 200;
    vbuf_append(&data->reply, ZEKTEST_VERSION);
}

void version(http_plugindata_t* data) { answer_version(data); }

/* Tells the test program, when it has such a function, that this
 * library was unloaded. */
__attribute__((destructor)) static void note_unloaded(void)
{
    void (*note)(const char*) = (void (*)(const char*))dlsym(RTLD_DEFAULT, "zektest_handler_unloaded");
    if (note != NULL)
        note(ZEKTEST_VERSION);
}

/* Answers as version does, once the test program's gate (when it has
 * one) lets it through. */
void gated_version(http_plugindata_t* data)
{
    void (*gate)(const char*) = (void (*)(const char*))dlsym(RTLD_DEFAULT, "zektest_handler_gate");
    if (gate != NULL)
        gate(ZEKTEST_VERSION);
    answer_version(data);
}

/* Credentials a handler names, in storage it keeps. */
struct credentials {
    char user_text[16];
    char pass_text[16];
    vbuf_t user;
    vbuf_t pass;
};

static void name_credentials(http_plugindata_t* data, struct credentials* c, const char* user, const char* pass)
{
    vbuf_initbuf(&c->user, c->user_text, sizeof c->user_text);
    vbuf_initbuf(&c->pass, c->pass_text, sizeof c->pass_text);
    vbuf_append(&c->user, user);
    vbuf_append(&c->pass, pass);
    data->username = &c->user;
    data->password = &c->pass;
}

/* Submits a message with credentials nobody has and answers 200. */
void submit(http_plugindata_t* data)
{
    static struct credentials nobody;
    name_credentials(data, &nobody, "nobody", "wrong");
    xlp_option_add(&data->oh, XLP_KEY_DESTADDR, "4670000001");
    data->status = 200;
    vbuf_append(&data->reply, "sent");
}

/* Submits a message as the user demo; once it is queued, answers its id
 * and the queueing result. */
void submit_demo(http_plugindata_t* data)
{
    static struct credentials demo;
    if (data->operation == HTTP_OPERATION_AFTER_RECEIVE) {
        vbuf_append(&data->reply, "id=");
        vbuf_append(&data->reply, data->messageid);
        vbuf_append(&data->reply, " result=");
        vbuf_appendint(&data->reply, data->status);
        data->status = 200;
        return;
    }
    name_credentials(data, &demo, "demo", "demopass");
    xlp_option_add(&data->oh, XLP_KEY_DESTADDR, "4670000041");
    xlp_option_add(&data->oh, XLP_KEY_SOURCEADDR, "4612345");
    xlp_option_add(&data->oh, XLP_KEY_MESSAGE, "hi");
    data->status = 200;
}

/* Injects a "delivered" report, as the user demo, for the message centre
 * id given as the document (the path after the prefix and its "/"): the
 * report of a message from 4612345 to 4670000060. Answers 200 "injected". */
void inject_demo(http_plugindata_t* data)
{
    static struct credentials demo;
    name_credentials(data, &demo, "demo", "demopass");
    const char* id = vbuf_tostring(&data->document);
    if (*id == '/')
        id++;
    vbuf_append(&data->keyword, id);
    vbuf_append(&data->source, "4670000060");
    vbuf_append(&data->dest, "4612345");
    data->dlrstatus = XLP_STATUS_DELIVERED;
    data->donedate = time(NULL);
    data->status = 200;
    vbuf_append(&data->reply, "injected");
}
