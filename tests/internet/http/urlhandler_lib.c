/* URL handlers for the tests, written in C against the server's records
 * and calling the server's own functions, as handler libraries do. */
#include <stddef.h>

#include "internet/http/httpplugin.h"
#include "model/xlpkeys.h"

/* Answers 200 with "doc=" and the document. */
void echo(http_plugindata_t* data)
{
    data->status = 200;
    vbuf_append(&data->reply, "doc=");
    vbuf_appendbuf(&data->reply, &data->document);
}

/* Answers 200 with the version it was built as. */
void version(http_plugindata_t* data)
{
    data->status = 200;
    vbuf_append(&data->reply, ZEKTEST_VERSION);
}

/* Submits a message with credentials nobody has and answers 200. The
 * credentials are the handler's own, in storage it keeps. */
void submit(http_plugindata_t* data)
{
    static char user_text[16] = "nobody";
    static char pass_text[16] = "wrong";
    static vbuf_t user;
    static vbuf_t pass;
    vbuf_initbuf(&user, user_text, sizeof user_text);
    vbuf_initbuf(&pass, pass_text, sizeof pass_text);
    vbuf_append(&user, "nobody");
    vbuf_append(&pass, "wrong");
    data->username = &user;
    data->password = &pass;
    xlp_option_add(&data->oh, XLP_KEY_DESTADDR, "4670000001");
    data->status = 200;
    vbuf_append(&data->reply, "sent");
}
