/*
 * Carries a request of the database layer to a plug-in and brings the answer back in that layer's
 * types. The request is rebuilt as an ordinary plug-in call that borrows the caller's strings and
 * works on a copy of its text. Afterwards the text is copied back, and rows, column names and
 * scalar results are translated into a new answer that the caller owns.
 */
#include "extension/plugin/plugindb.h"

#include "base/mem.h"
#include "base/str.h"
#include "extension/plugin/plugin.h"

namespace {

/* A plug-in's row (a pbuf_t of vbuf_t cells) as the database layer's row;
 * the cells move. */
db_row_t* take_row(pbuf_t* cells)
{
    db_row_t* row = db_row_create();
    for (int i = 0; i < pbuf_size(cells); i++) {
        auto* cell = static_cast<vbuf_t*>(pbuf_getat(cells, i));
        // A missing cell becomes an empty one, so the cells after it keep their column positions.
        pbuf_append(row->fields, cell != nullptr ? vbuf_createbuf2(vbuf_tostring(cell), vbuf_length(cell))
                                                 : vbuf_create(0, 0));
    }
    return row;
}

db_pluginresponse_t* translate(pluginresponse_t* answer)
{
    auto* out = static_cast<db_pluginresponse_t*>(zek_calloc(1, sizeof(db_pluginresponse_t)));
    out->result = answer->result;
    out->errorcode = answer->errorcode;
    out->errormessage = answer->errormessage;
    // The message now belongs to out; clearing it here keeps pluginresponse_free from freeing it
    // as well.
    answer->errormessage = nullptr;
    out->value1 = answer->value1;
    out->value2 = answer->value2;
    out->value3 = answer->value3;
    out->handle = answer->handle;
    if (answer->data != nullptr) {
        out->data = pbuf_create(pbuf_size(answer->data) + 1, 0, [](void* r) { db_row_free(static_cast<db_row_t*>(r)); });
        for (int i = 0; i < pbuf_size(answer->data); i++)
            pbuf_append(out->data, take_row(static_cast<pbuf_t*>(pbuf_getat(answer->data, i))));
    }
    if (answer->data2 != nullptr) {
        out->data2 = pbuf_create(pbuf_size(answer->data2) + 1, 0, nullptr);
        for (int i = 0; i < pbuf_size(answer->data2); i++) {
            auto* name = static_cast<vbuf_t*>(pbuf_getat(answer->data2, i));
            pbuf_append(out->data2, xstrdup(name != nullptr ? vbuf_tostring(name) : ""));
        }
    }
    return out;
}

}  // namespace

int plugin_db_call(http_pluginconfig_t* plugin, db_pluginrequest_t* request, db_pluginresponse_t** response)
{
    *response = nullptr;
    pluginrequest_t* call = pluginrequest_create(request->function, nullptr, nullptr);
    call->handle = request->handle;
    call->strings = request->strings;
    call->option = const_cast<xlp_option_t*>(request->option);
    call->value1 = request->value1;
    /* The plug-in works on a copy: a worker that outlives the wait frees
     * the request with it. */
    if (request->vbuf != nullptr)
        call->vbuf = vbuf_createbuf2(vbuf_tostring(request->vbuf), vbuf_length(request->vbuf));
    pluginresponse_t* answer = nullptr;
    int kept = 1;
    int result = plugin_call_keeping(plugin, call, &answer, &kept);
    // The worker that outlived the wait owns call now, so it may be neither read nor freed here.
    if (kept == 0)
        return result;
    if (answer != nullptr && request->vbuf != nullptr && call->vbuf != nullptr) {
        // The copy began with the request's own text, so it replaces that text: "ab" that grew to
        // "abc" would otherwise become "ababc".
        vbuf_init(request->vbuf);
        vbuf_appendbuf(request->vbuf, call->vbuf);
    }
    // The strings are borrowed from request and must not be freed with call.
    call->strings = nullptr;
    pluginrequest_free(call);
    if (answer != nullptr)
        *response = translate(answer);
    pluginresponse_free(answer);
    return result;
}
