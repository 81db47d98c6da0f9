// The MMS codec and the automatic WAP push on one core: decoding and
// writing an M-Send.req of three parts, and building the push of a
// received text with a web address (AUTOWAPPUSH_IN, on the receive path:
// it should cost well under 10 µs).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "connector/connector.h"
#include "internet/internet.h"
#include "internet/mms/mms.h"
#include "internet/mms/mmsbody.h"
#include "internet/mms/mmsqe.h"

namespace {

/* An entry holding an M-Send.req of three parts. */
QE* send_request()
{
    // The caller owns the entry and releases it with qe_free0.
    QE* qe = qe_create();
    qe_set_id_text(qe, 1234, nullptr);
    qe_option_replaceint(qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_MMS);
    qe_option_replaceint(qe, QE_KEY_MSGSUBTYPE, MMS_M_SEND_REQ);
    qe_option_replace(qe, QE_KEY_SUBJECT, "holiday");
    qe_option_replaceint(qe, QE_KEY_VP, 86400);
    vbuf_t field, body;
    vbuf_init0(&field);
    vbuf_init0(&body);
    mms_append_contenttype(&field, "application/vnd.wap.multipart.related", "application/smil", "s.smil");
    // The encoded field is binary, so its length is passed along instead of being found from a
    // terminating zero.
    qe_option_add2(qe, QE_KEY_HEADER, vbuf_notnull(&field), vbuf_length(&field));
    const std::string smil = "<smil><body><par><img src=\"a.jpg\"/><text src=\"t.txt\"/></par></body></smil>";
    const std::string text = "Greetings from the beach, see the picture";
    // The picture's 20,000 bytes far outweigh the 74 of the SMIL and the 41 of the text, so
    // copying it weighs on both codec benchmarks.
    const std::string jpeg(20000, '\xff');
    // A multipart body starts with its number of parts, which must agree with the mms_append_part
    // calls below. One byte is enough for counts under 128.
    vbuf_appendbyte(&body, 3);
    mms_append_part(&body, smil.data(), static_cast<int>(smil.size()), "s.smil", "application/smil");
    mms_append_part(&body, text.data(), static_cast<int>(text.size()), "t.txt", "text/plain");
    mms_append_part(&body, jpeg.data(), static_cast<int>(jpeg.size()), "a.jpg", "image/jpeg");
    qe_option_replace2(qe, QE_KEY_MESSAGE, vbuf_notnull(&body), vbuf_length(&body));
    vbuf_freeptr(&field);
    vbuf_freeptr(&body);
    return qe;
}

// Returns the PDU as a string of its own, built by length because the bytes may include zeros, and
// before the buffers are freed. The addresses are passed beside the entry, which holds none.
std::string encoded(QE* qe)
{
    vbuf_t out, source, dest;
    vbuf_init0(&out);
    vbuf_init0(&source);
    vbuf_init0(&dest);
    vbuf_append(&source, "4612345");
    vbuf_append(&dest, "4670000001");
    mms_encode(&out, nullptr, qe, nullptr, &source, &dest);
    std::string pdu(vbuf_notnull(&out), vbuf_length(&out));
    vbuf_freeptr(&out);
    vbuf_freeptr(&source);
    vbuf_freeptr(&dest);
    return pdu;
}

// One entry serves all rounds; each round also pays for the address buffers and the copy into the
// string.
void BM_EncodeSendRequest(benchmark::State& state)
{
    QE* qe = send_request();
    for (auto _ : state)
        benchmark::DoNotOptimize(encoded(qe));
    qe_free0(qe);
}
BENCHMARK(BM_EncodeSendRequest);

void BM_DecodeSendRequest(benchmark::State& state)
{
    QE* source = send_request();
    const std::string pdu = encoded(source);
    // The PDU no longer depends on the entry it was written from, so that can go before the timing
    // starts.
    qe_free0(source);
    for (auto _ : state) {
        // Decoding fills the entry it is given, so each round needs an empty one; its creation and
        // release are part of the time.
        QE* qe = qe_create();
        int status = 0;
        mms_t* mms = mms_decode(qe, reinterpret_cast<const unsigned char*>(pdu.data()), static_cast<int>(pdu.size()),
                                &status, nullptr);
        // Splitting the body into its parts is a separate step after the headers, and is timed
        // with them.
        mms_parse_binarybody(mms);
        benchmark::DoNotOptimize(mms);
        mms_destroy(mms);
        qe_free0(qe);
    }
}
BENCHMARK(BM_DecodeSendRequest);

void BM_AutomaticPush(benchmark::State& state)
{
    // The push builder is reached through the hooks of connector_internet(), so the installation
    // has to come first.
    internet_install();
    auto push = connector_internet()->wap_push_si;
    QE* qe = qe_create();
    qe->id_private = 77;
    vbuf_t body;
    vbuf_init0(&body);
    for (auto _ : state) {
        // Starting the buffer afresh keeps the pushes of earlier rounds from piling up in it; its
        // memory is freed once, after the loop.
        vbuf_init(&body);
        push(qe, 3, "https://www.example.org/offers/today", "Our offers today", &body);
        benchmark::DoNotOptimize(vbuf_length(&body));
    }
    vbuf_freeptr(&body);
    qe_free0(qe);
}
BENCHMARK(BM_AutomaticPush);

}  // namespace
